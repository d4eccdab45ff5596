// The AVX-512 (F and BW) quantizing loops: the shared body
// (quantizeKernelsBody.h) on 512-bit registers, built with this file's target flags
// and chosen only on processors that report both extensions. Nothing here may
// be inline code shared with other translation units.
// GCC 12's AVX-512 header passes a deliberately undefined register through the
// unmasked forms, and warns of it as uninitialised wherever one is inlined;
// the warning stays on for this file's own code, which uses the masked forms
// with every lane selected (the same instructions) where the warning arises.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#include <cstring>

#include "dsp/primitives.h"
#include "engine/quantize/quantizeKernels.h"

namespace {

#include "dsp/lanesAvx512.h"

using V = Avx512;
#include "engine/quantize/quantizeKernelsBody.h"

}  // namespace

const QuantizeKernels quantizeKernelsAvx512 = {quantize16, quantize16Shorts, quantize32, drawUniform16, "avx512"};
