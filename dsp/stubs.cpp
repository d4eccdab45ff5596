// Placeholder until the primitives land.
#include "dsp/primitives.h"
// Answers every vector operation with -1, whatever the arguments and without reading or writing a
// buffer; -1 is none of the named kit codes, so a caller testing for nonzero sees a failure
// distinct from a bad size or null pointer.
int ippsCopy_32f(const void*, void*, int) { return -1; }
int ippsConvert_16s32f_Sfs(const int16_t*, float*, int, int) { return -1; }
int ippsConvert_32s64f_Sfs(const int32_t*, double*, int, int) { return -1; }
int ippsConvert_32f64f(const float*, double*, int) { return -1; }
int ippsConvert_64f32s_Sfs(const double*, int32_t*, int, int, int) { return -1; }
int ippsConvert_32s16s_Sfs(const int32_t*, int16_t*, int, int) { return -1; }
int ippsAdd_32s_ISfs(const int32_t*, int32_t*, int, int) { return -1; }
int ippsMulC_32s_ISfs(int32_t, int32_t*, int, int) { return -1; }
// The state behind the seed pointer does not advance, and dst keeps its earlier contents.
int ippsRandUniform_Direct_16s(int16_t*, int, int16_t, int16_t, uint32_t*) { return -1; }
int ippsDeinterleave_16s(const int16_t*, int, int, int16_t* const[]) { return -1; }
int ippsDeinterleave_32f(const void*, int, int, void* const[]) { return -1; }
int ippsInterleave_16s(const int16_t* const[], int, int, int16_t*) { return -1; }
int ippsInterleave_32f(const void* const[], int, int, void*) { return -1; }
