// What every layer takes a sample and a block call to be: the file's decoder,
// the FIR stage and the library's input alike.
#pragma once
#include <cstdint>

// Float samples are audio only within a generous headroom: +24 dBFS, far past
// any real master's overs. Beyond it a value is clamped where it comes in, and
// a NaN or infinity is silence; one such sample would otherwise fill the FIR
// stage's whole block with its rounding noise.
inline constexpr double sampleHeadroom = 16.0;

// The most frames a block call reads or writes: one second at 96 kHz. The
// conversion's blocks are sized to it, and the FIR stage's calls hold no more
// input frames than it.
inline constexpr int32_t largestBlockFrames = 96000;
