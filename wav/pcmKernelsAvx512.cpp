// The AVX-512 (F and BW) decoding and packing loops: the shared body
// (pcmKernelsBody.h) on 512-bit registers, built with this file's target flags
// and chosen only on processors that report both extensions. Nothing here may
// be inline code shared with other translation units.
#include <cstring>

#include "dsp/intrinsicsAvx512.h"
#include "dsp/primitives.h"
#include "wav/pcmKernels.h"

namespace {

#include "dsp/lanesAvx512.h"

using V = Avx512;
#include "wav/pcmKernelsBody.h"

}  // namespace

const PcmKernels pcmKernelsAvx512 = {decode16, decodePacked24, decodeWords, decodeFloats, pack16, "avx512"};
