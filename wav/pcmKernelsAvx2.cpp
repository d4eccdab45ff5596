// The AVX2 decoding and packing loops: the shared body (pcmKernelsBody.h) on
// 256-bit registers, built with this file's target flags and chosen only on
// processors that report AVX2. Nothing here may be inline code shared with
// other translation units: only intrinsics and this file's anonymous namespace.
#include <immintrin.h>

#include <cstring>

#include "dsp/primitives.h"
#include "wav/pcmKernels.h"

namespace {

#include "dsp/lanesAvx2.h"

using V = Avx2;
#include "wav/pcmKernelsBody.h"

}  // namespace

const PcmKernels pcmKernelsAvx2 = {decode16, decodePacked24, decodeWords, decodeFloats, pack16, "avx2"};
