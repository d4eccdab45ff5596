// Two static per-channel scratch areas of 384000 bytes, adjacent, shared by
// decoding and encoding for the life of the process. The five views alias the
// same memory; 4-byte words are moved as integers or bytes, never through
// floating-point loads and stores, so every bit pattern survives.
#pragma once
#include <cstdint>

constexpr int channelAreaBytes = 384000;

extern unsigned char channelArea[2 * channelAreaBytes];

extern int16_t* const chanS16[2];
extern int16_t* const chanS16Out[2];
extern int32_t* const chanS32[2];
extern float* const chanF32[2];
extern float* const chanF32Out[2];
