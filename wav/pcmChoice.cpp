#include "dsp/isa.h"
#include "wav/pcmKernels.h"

// The decoding and encoding loops follow the process's one kernel variant
// (dsp/isa.h); the vector tables exist only in x86 builds.
const PcmKernels* pcmKernelsOf(KernelVariant variant) {
    switch (variant == KernelVariant::automatic ? kernelVariant() : variant) {
#if defined(__x86_64__)
    case KernelVariant::avx2: return &pcmKernelsAvx2;
    case KernelVariant::avx512: return &pcmKernelsAvx512;
#endif
    default: return &pcmKernelsPortable;
    }
}

const PcmKernels* pcmKernels() { return pcmKernelsOf(kernelVariant()); }
