// The instruction sets the decoding, encoding and FIR kernels are built for,
// and the one choice among them that every kernel table of the process follows.
// The processor is asked once; the environment variable QUILLON_ISA, or a test
// (dsp/isaForTests.h), may force a variant the processor supports. Every
// variant gives the same PCM bits; the FIR kernels keep one summation order
// (see engine/fir/firKernels.h).
#pragma once
#include <cstddef>
#include <span>

enum class KernelVariant { automatic, portable, avx2, avx512, neon };

// Whether this build holds the variant's kernels and the processor can run
// them: AVX2 with FMA; AVX-512 F, BW and DQ; NEON on aarch64. automatic and
// portable always.
bool kernelVariantSupported(KernelVariant variant);
// The variant the kernel tables use now: the best one supported unless forced.
KernelVariant kernelVariant();
// "portable", "avx2", "avx512", "neon"; the variant in use for automatic.
const char* kernelVariantName(KernelVariant variant);
// The variant of such a name; automatic for null or any other name.
KernelVariant kernelVariantNamed(const char* name);

// Whether QUILLON_ISA ("portable", "avx2", "avx512" or "neon") can be followed:
// followed when it is unset or names a variant the processor runs (automatic
// then stands for it); unnamed when it names no variant; unsupported when it
// names one the processor cannot run (automatic then stands for the best one).
enum class KernelRequest { followed, unnamed, unsupported };
KernelRequest kernelEnvironment();

// The L1 data cache of one core in bytes, as the processor reports it (32 KiB
// where it reports nothing), which the FIR stage's loops are sized by; or the
// size a test last assumed (dsp/isaForTests.h).
std::size_t levelOneDataCache();

// The entry of a variant (automatic: the one in use) among a room's kernel
// tables, listed in the order of the variants: portable, avx2, avx512, neon. A
// room that lists fewer (the portable entry alone, say, in a build for another
// processor than x86) serves the variants past its last entry with the first.
template <typename Entry>
const Entry& kernelEntryOf(KernelVariant variant, std::span<const Entry> entries) {
    const auto at = static_cast<size_t>(variant == KernelVariant::automatic ? kernelVariant() : variant) - 1;
    return entries[at < entries.size() ? at : 0];
}
