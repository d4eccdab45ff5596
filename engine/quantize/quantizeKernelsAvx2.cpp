// The AVX2 quantizing loops: the shared body (quantizeKernelsBody.h) on
// 256-bit registers, built with this file's target flags and chosen only on
// processors that report AVX2. Nothing here may be inline code shared with
// other translation units: only intrinsics and this file's anonymous namespace.
#include <immintrin.h>

#include <cstring>

#include "dsp/primitives.h"
#include "engine/quantize/quantizeKernels.h"

namespace {

#include "dsp/lanesAvx2.h"

using V = Avx2;
#include "engine/quantize/quantizeKernelsBody.h"

}  // namespace

const QuantizeKernels quantizeKernelsAvx2 = {quantize16, quantize16Shorts, quantize32, drawUniform16, "avx2"};
