#include <atomic>

#include "wav/pcmKernels.h"
#include "wav/wav.h"

// The one place that picks the decoding and encoding loops: once at start-up
// by what the processor reports, and again only when a test or a benchmark
// forces a variant.
namespace {

bool avx2Present() { return __builtin_cpu_supports("avx2"); }

// The AVX-512 loops shuffle bytes in 512-bit registers, hence BW beside F.
bool avx512Present() { return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw"); }

const PcmKernels* bestKernels() {
    __builtin_cpu_init();
    if (avx512Present()) return &pcmKernelsAvx512;
    if (avx2Present()) return &pcmKernelsAvx2;
    return &pcmKernelsPortable;
}

std::atomic<const PcmKernels*> kernels{bestKernels()};

}  // namespace

const PcmKernels* pcmKernels() { return kernels.load(std::memory_order_relaxed); }

bool pcmKernelSupported(PcmKernelVariant variant) {
    __builtin_cpu_init();
    switch (variant) {
    case PcmKernelVariant::automatic:
    case PcmKernelVariant::portable: return true;
    case PcmKernelVariant::avx2: return avx2Present();
    case PcmKernelVariant::avx512: return avx512Present();
    }
    return false;
}

int pcmUseKernels(PcmKernelVariant variant) {
    if (!pcmKernelSupported(variant)) return -1;
    const PcmKernels* chosen = variant == PcmKernelVariant::portable ? &pcmKernelsPortable
                               : variant == PcmKernelVariant::avx2   ? &pcmKernelsAvx2
                               : variant == PcmKernelVariant::avx512 ? &pcmKernelsAvx512
                                                                     : bestKernels();
    kernels.store(chosen);
    return 0;
}

const char* pcmKernelName() { return pcmKernels()->name; }
