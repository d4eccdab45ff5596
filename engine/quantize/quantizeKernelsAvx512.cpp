// The AVX-512 (F and BW) quantizing loops: the shared body
// (quantizeKernelsBody.h) on 512-bit registers, built with this file's target flags
// and chosen only on processors that report both extensions. Nothing here may
// be inline code shared with other translation units.
#include <cstring>

#include "dsp/intrinsicsAvx512.h"
#include "dsp/primitives.h"
#include "engine/quantize/quantizeKernels.h"

namespace {

#include "dsp/lanesAvx512.h"

using V = Avx512;
#include "engine/quantize/quantizeKernelsBody.h"

}  // namespace

const QuantizeKernels quantizeKernelsAvx512 = {quantize16, quantize16Shorts, quantize32, drawUniform16, "avx512"};
