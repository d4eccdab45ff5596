#include "dsp/isa.h"
#include "engine/quantize/quantizeKernels.h"

namespace {

// This build's tables in the order of the variants (dsp/isa.h): the vector
// ones exist only in x86 builds.
constexpr const QuantizeKernels* tables[] = {
    &quantizeKernelsPortable,
#if defined(__x86_64__)
    &quantizeKernelsAvx2,
    &quantizeKernelsAvx512,
#endif
};

}  // namespace

const QuantizeKernels* quantizeKernelsOf(KernelVariant variant) {
    return kernelEntryOf(variant, std::span<const QuantizeKernels* const>(tables));
}

const QuantizeKernels* quantizeKernels() { return quantizeKernelsOf(kernelVariant()); }
