// Plain C++ kernels: the reference for the vector variants and the fallback on
// processors without AVX2. Built without any target flags.
#include "engine/firKernels.h"

namespace {

// Floating-point addition is not associative, so regrouping these additions would change the last
// bits of a result and break agreement with the vector variants.
double reduceLanes(const double* v) {
    double low0 = v[0] + v[4], low1 = v[1] + v[5], low2 = v[2] + v[6], low3 = v[3] + v[7];
    return (low0 + low2) + (low1 + low3);
}

void dotRows(const double* taps, int tapCount, const double* x, std::ptrdiff_t xStride, int rows, double* out,
             std::ptrdiff_t outStride) {
    for (int i = 0; i < rows; ++i) {
        const double* row = x + i * xStride;
        double acc[8] = {};
        // Tap k goes to lane k mod 8, as in a vector register: with 11 taps, lanes 0 to 2 take two
        // products and the others one. The second bound keeps a short last group from reading past
        // either array.
        for (int k = 0; k < tapCount; k += 8)
            for (int lane = 0; lane < 8 && k + lane < tapCount; ++lane) acc[lane] += taps[k + lane] * row[k + lane];
        out[i * outStride] = reduceLanes(acc);
    }
}

void foldSpectra(const double* spectra, int spectrumCount, int laneGroups, int foldCount,
                 const double* const blocks[], int blockCount, double* sums, int laneBegin, int laneEnd) {
    for (int v = laneBegin; v < laneEnd; ++v)
        for (int g = 0; g < spectrumCount; ++g) {
            const double* gp = spectra + (static_cast<std::ptrdiff_t>(v) * spectrumCount + g) * foldCount * 16;
            for (int b = 0; b < blockCount; ++b) {
                const double* xp = blocks[b] + static_cast<std::ptrdiff_t>(v) * foldCount * 16;
                // Kept apart, the four sums yield both G X = (rr - ii) + i(ri + ir) and conj(G) X
                // = (rr + ii) + i(ri - ir), so one spectrum can serve two classes.
                double rr[8] = {}, ii[8] = {}, ri[8] = {}, ir[8] = {};
                for (int f = 0; f < foldCount; ++f) {
                    const double* gf = gp + f * 16;
                    const double* xf = xp + f * 16;
                    for (int lane = 0; lane < 8; ++lane) {
                        rr[lane] += gf[lane] * xf[lane];
                        ii[lane] += gf[8 + lane] * xf[8 + lane];
                        ri[lane] += gf[lane] * xf[8 + lane];
                        ir[lane] += gf[8 + lane] * xf[lane];
                    }
                }
                double* s = sums + ((static_cast<std::ptrdiff_t>(b) * spectrumCount + g) * laneGroups + v) * 32;
                for (int lane = 0; lane < 8; ++lane) {
                    // Stored, not added, so sums needs no clearing beforehand.
                    s[lane] = rr[lane];
                    s[8 + lane] = ii[lane];
                    s[16 + lane] = ri[lane];
                    s[24 + lane] = ir[lane];
                }
            }
        }
}

void spreadBins(const double* bins, int foldBins, int laneGroups, int foldCount, double* folded) {
    for (int v = 0; v < laneGroups; ++v) spreadPartialGroup(bins, foldBins, v, foldCount, folded);
}

}  // namespace

// A fold uses foldBins + 1 bins. With foldBins = 80, group 9 has used = 9 and fills all lanes,
// while group 10 has used = 1 and zeros lanes 1 to 7.
void spreadPartialGroup(const double* bins, int foldBins, int v, int foldCount, double* folded) {
    const int used = foldBins + 1 - v * 8;
    double* dst = folded + static_cast<std::ptrdiff_t>(v) * foldCount * 16;
    for (int f = 0; f < foldCount; ++f) {
        // Folds start foldBins apart, so each one's last bin is also the next one's first.
        const double* from = bins + 2 * (static_cast<std::ptrdiff_t>(f) * foldBins + v * 8);
        for (int lane = 0; lane < 8; ++lane) {
            // Testing the lane before reading keeps the last fold inside the spectrum.
            dst[f * 16 + lane] = lane < used ? from[2 * lane] : 0.0;
            dst[f * 16 + 8 + lane] = lane < used ? from[2 * lane + 1] : 0.0;
        }
    }
}

const FirKernels firKernelsPortable = {dotRows, foldSpectra, spreadBins, "portable"};
