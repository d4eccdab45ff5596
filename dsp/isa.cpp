#include "dsp/isa.h"
#include "dsp/isaForTests.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include <unistd.h>

namespace {

// The one place that asks the processor what it can run. The FIR kernels use
// AVX-512 DQ's conversions and VL's 32 registers of 256 bits, the PCM loops
// BW's byte shuffles; aarch64 runs the FIR stage's NEON kernels.
bool runsAnywhere() { return true; }
#if defined(__x86_64__)
bool runsAvx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}
bool runsAvx512() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
}
#else
bool runsAvx2() { return false; }
bool runsAvx512() { return false; }
#endif
// Every aarch64 processor has NEON (Advanced SIMD).
#if defined(__aarch64__)
bool runsNeon() { return true; }
#else
bool runsNeon() { return false; }
#endif

// Every variant, from the plainest to the best: its name (QUILLON_ISA's value)
// and whether this build holds it and the processor runs it.
constexpr struct {
    KernelVariant variant;
    const char* name;
    bool (*runs)();
} variants[] = {{KernelVariant::portable, "portable", runsAnywhere},
                {KernelVariant::avx2, "avx2", runsAvx2},
                {KernelVariant::avx512, "avx512", runsAvx512},
                {KernelVariant::neon, "neon", runsNeon}};

bool processorRuns(KernelVariant variant) {
    for (const auto& entry : variants)
        if (entry.variant == variant) return entry.runs();
    return variant == KernelVariant::automatic;
}

KernelVariant bestVariant() {
    for (auto entry = std::rbegin(variants); entry != std::rend(variants); ++entry)
        if (entry->runs()) return entry->variant;
    return KernelVariant::portable;
}

// The variant QUILLON_ISA names, automatic when it is unset or names nothing.
KernelVariant environmentVariant() { return kernelVariantNamed(std::getenv("QUILLON_ISA")); }

// What automatic stands for: the variant QUILLON_ISA forces when the processor
// runs it, so that every program of the project (tests and benchmarks too)
// follows the variable; the best one otherwise. The program itself refuses a
// value it cannot follow before this is ever asked.
KernelVariant defaultVariant() {
    static const KernelVariant chosen = [] {
        KernelVariant forced = environmentVariant();
        return forced != KernelVariant::automatic && processorRuns(forced) ? forced : bestVariant();
    }();
    return chosen;
}

// automatic until the first use decides; relaxed is enough, since the tables
// are constant and every variant computes the same.
std::atomic<KernelVariant> current{KernelVariant::automatic};

}  // namespace

bool kernelVariantSupported(KernelVariant variant) { return processorRuns(variant); }

KernelVariant kernelVariant() {
    KernelVariant now = current.load(std::memory_order_relaxed);
    if (now != KernelVariant::automatic) return now;
    KernelVariant chosen = defaultVariant();
    current.store(chosen, std::memory_order_relaxed);
    return chosen;
}

quillon_status useKernelVariant(KernelVariant variant) {
    if (!kernelVariantSupported(variant)) return QUILLON_KERNEL_VARIANT;
    current.store(variant == KernelVariant::automatic ? defaultVariant() : variant, std::memory_order_relaxed);
    return QUILLON_OK;
}

KernelVariant kernelVariantNamed(const char* name) {
    if (name)
        for (const auto& entry : variants)
            if (std::strcmp(name, entry.name) == 0) return entry.variant;
    return KernelVariant::automatic;
}

const char* kernelVariantName(KernelVariant variant) {
    if (variant == KernelVariant::automatic) variant = kernelVariant();
    for (const auto& entry : variants)
        if (entry.variant == variant) return entry.name;
    return "portable";
}

KernelRequest kernelEnvironment() {
    const char* wanted = std::getenv("QUILLON_ISA");
    if (!wanted || !*wanted) return KernelRequest::followed;
    const KernelVariant named = environmentVariant();
    if (named == KernelVariant::automatic) return KernelRequest::unnamed;
    return processorRuns(named) ? KernelRequest::followed : KernelRequest::unsupported;
}

namespace {

std::atomic<std::size_t> assumedCache{0};

std::size_t reportedCache() {
    static const std::size_t bytes = [] {
        const long reported = sysconf(_SC_LEVEL1_DCACHE_SIZE);
        return reported > 0 ? static_cast<std::size_t>(reported) : std::size_t{32} << 10;
    }();
    return bytes;
}

}  // namespace

std::size_t levelOneDataCache() {
    const std::size_t assumed = assumedCache.load(std::memory_order_relaxed);
    return assumed != 0 ? assumed : reportedCache();
}

void assumeLevelOneDataCache(std::size_t bytes) { assumedCache.store(bytes, std::memory_order_relaxed); }
