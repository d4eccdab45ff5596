// The engine's kernel tables of every variant this build holds, and what the
// variants share. Built without target flags, so that every processor runs it.
#include "dsp/isa.h"
#include "engine/fir/firKernels.h"

namespace {

// In the order of the variants (dsp/isa.h): the AVX ones exist only in x86
// builds, NEON only in aarch64 ones, where the AVX places hold the portable
// tables (never chosen there).
constexpr const KernelTables* tables[] = {
    &kernelTablesPortable,
#if defined(__x86_64__)
    &kernelTablesAvx2,
    &kernelTablesAvx512,
#elif defined(__aarch64__)
    &kernelTablesPortable,
    &kernelTablesPortable,
    &kernelTablesNeon,
#endif
};

const KernelTables& tablesOf(KernelVariant variant) {
    return *kernelEntryOf(variant, std::span<const KernelTables* const>(tables));
}

}  // namespace

const FirKernels* firKernelsOf(KernelVariant variant) { return tablesOf(variant).fir; }
const ConvolveKernels* convolveKernelsOf(KernelVariant variant) { return tablesOf(variant).convolve; }
const PeakMeterKernels* peakMeterKernelsOf(KernelVariant variant) { return tablesOf(variant).peakMeter; }

void spreadPartialGroup(const double* bins, int foldBins, int v, int foldCount, double* folded) {
    const int used = foldBins + 1 - v * 8;
    double* dst = folded + static_cast<std::ptrdiff_t>(v) * foldCount * 16;
    for (int f = 0; f < foldCount; ++f) {
        const double* from = bins + 2 * (static_cast<std::ptrdiff_t>(f) * foldBins + v * 8);
        for (int lane = 0; lane < 8; ++lane) {
            dst[f * 16 + lane] = lane < used ? from[2 * lane] : 0.0;
            dst[f * 16 + 8 + lane] = lane < used ? from[2 * lane + 1] : 0.0;
        }
    }
}
