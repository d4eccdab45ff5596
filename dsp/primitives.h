// The thirteen vector operations that PCM decoding and encoding are built on.
// Every operation returns 0, or a negative status when len <= 0 or a pointer is
// null (it then does nothing). A scale factor sf means result = value * 2^-sf.
// Results are the same on every processor.
#pragma once
#include <cstdint>

enum : int { kitOk = 0, kitBadArgument = -5, kitNullPointer = -8, kitBadSize = -6, kitNoMemory = -9 };

int ippsCopy_32f(const void* src, void* dst, int len);
int ippsConvert_16s32f_Sfs(const int16_t* src, float* dst, int len, int sf);
int ippsConvert_32s64f_Sfs(const int32_t* src, double* dst, int len, int sf);
int ippsConvert_32f64f(const float* src, double* dst, int len);
// Round mode 1: to nearest, ties to even (0: toward zero); the result saturates to
// the int32 range, and NaN converts to 0.
int ippsConvert_64f32s_Sfs(const double* src, int32_t* dst, int len, int roundMode, int sf);
// dst may start at the same address as src: the narrowing runs in ascending order.
int ippsConvert_32s16s_Sfs(const int32_t* src, int16_t* dst, int len, int sf);
int ippsAdd_32s_ISfs(const int32_t* src, int32_t* srcDst, int len, int sf);
int ippsMulC_32s_ISfs(int32_t value, int32_t* srcDst, int len, int sf);
// Uniform integers low ... high (low > high is a bad argument). The seed is the
// generator's whole state: the same seed gives the same values on every machine,
// and the call leaves the state that continues the sequence.
int ippsRandUniform_Direct_16s(int16_t* dst, int len, int16_t low, int16_t high, uint32_t* seed);
int ippsDeinterleave_16s(const int16_t* src, int channels, int len, int16_t* const dst[]);
// The 32-bit moves carry 4-byte words bit for bit (integers or floats alike).
int ippsDeinterleave_32f(const void* src, int channels, int len, void* const dst[]);
int ippsInterleave_16s(const int16_t* const src[], int channels, int len, int16_t* dst);
int ippsInterleave_32f(const void* const src[], int channels, int len, void* dst);
