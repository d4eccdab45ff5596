#include "dsp/isa.h"
#include "wav/pcmKernels.h"

namespace {

// This build's tables in the order of the variants (dsp/isa.h): the vector
// ones exist only in x86 builds.
constexpr const PcmKernels* tables[] = {
    &pcmKernelsPortable,
#if defined(__x86_64__)
    &pcmKernelsAvx2,
    &pcmKernelsAvx512,
#endif
};

}  // namespace

const PcmKernels* pcmKernelsOf(KernelVariant variant) {
    return kernelEntryOf(variant, std::span<const PcmKernels* const>(tables));
}

const PcmKernels* pcmKernels() { return pcmKernelsOf(kernelVariant()); }
