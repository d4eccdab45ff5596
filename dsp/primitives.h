// The thirteen vector operations that PCM decoding and encoding are built on.
// Every operation returns QUILLON_OK, or QUILLON_BAD_ARGUMENT when len <= 0, a
// pointer is null or an argument is out of its range (it then does nothing). A scale factor sf means result = value *
// 2^-sf. Results are the same on every processor.
#pragma once
#include <cstdint>

#include "quillon/status.h"

quillon_status ippsCopy_32f(const void* src, void* dst, int len);
quillon_status ippsConvert_16s32f_Sfs(const int16_t* src, float* dst, int len, int sf);
quillon_status ippsConvert_32s64f_Sfs(const int32_t* src, double* dst, int len, int sf);
quillon_status ippsConvert_32f64f(const float* src, double* dst, int len);
// Round mode 1: to nearest, ties to even (0: toward zero); the result saturates to
// the int32 range, and NaN converts to 0.
quillon_status ippsConvert_64f32s_Sfs(const double* src, int32_t* dst, int len, int roundMode, int sf);
// dst may start at the same address as src: the narrowing runs in ascending order.
quillon_status ippsConvert_32s16s_Sfs(const int32_t* src, int16_t* dst, int len, int sf);
quillon_status ippsAdd_32s_ISfs(const int32_t* src, int32_t* srcDst, int len, int sf);
quillon_status ippsMulC_32s_ISfs(int32_t value, int32_t* srcDst, int len, int sf);
// Uniform integers low ... high (low > high is a bad argument). The seed is the
// generator's whole state: the same seed gives the same values on every machine,
// and the call leaves the state that continues the sequence.
quillon_status ippsRandUniform_Direct_16s(int16_t* dst, int len, int16_t low, int16_t high, uint32_t* seed);
quillon_status ippsDeinterleave_16s(const int16_t* src, int channels, int len, int16_t* const dst[]);
// The 32-bit moves carry 4-byte words bit for bit (integers or floats alike).
quillon_status ippsDeinterleave_32f(const void* src, int channels, int len, void* const dst[]);
quillon_status ippsInterleave_16s(const int16_t* const src[], int channels, int len, int16_t* dst);
quillon_status ippsInterleave_32f(const void* const src[], int channels, int len, void* dst);
