// AVX2 and FMA kernels, built with their own target flags; chosen at start-up
// only on processors that report both. Each logical 8-lane vector is a pair of
// 4-lane registers, so the sums follow the same order as the other variants.
// Nothing here may be inline code shared with other translation units.
#include <immintrin.h>
#include "engine/firKernels.h"

namespace {

// Each row's lanes summed as ((l0 + l4) + (l2 + l6)) + ((l1 + l5) + (l3 + l7)),
// the order of the other variants, for four rows at once by transposing as it
// adds; only the first Rows are stored, so a row's bits never depend on the rows
// beside it.
template <int Rows>
void reduceFour(const __m256d low[4], const __m256d high[4], double* out, std::ptrdiff_t outStride) {
    __m256d quad[4];
    _Pragma("GCC unroll 4") for (int i = 0; i < 4; ++i) quad[i] = _mm256_add_pd(low[i], high[i]);
    // (quad0 + quad2, quad1 + quad3) of two rows per register.
    __m256d pairs[2];
    _Pragma("GCC unroll 2") for (int h = 0; h < 2; ++h)
        pairs[h] = _mm256_add_pd(_mm256_permute2f128_pd(quad[2 * h], quad[2 * h + 1], 0x20),
                                 _mm256_permute2f128_pd(quad[2 * h], quad[2 * h + 1], 0x31));
    // Rows in the order 0 2 1 3.
    alignas(32) double sum[4];
    _mm256_store_pd(sum, _mm256_add_pd(_mm256_unpacklo_pd(pairs[0], pairs[1]), _mm256_unpackhi_pd(pairs[0], pairs[1])));
    const int at[4] = {0, 2, 1, 3};
    _Pragma("GCC unroll 4") for (int i = 0; i < Rows; ++i) out[i * outStride] = sum[at[i]];
}

template <int Rows>
void dotRowGroup(const double* taps, int tapCount, const double* x, std::ptrdiff_t xStride, double* out,
                 std::ptrdiff_t outStride) {
    // Rows past Rows stay zero for the reduction; the loops are unrolled so that
    // every accumulator lives in a register.
    __m256d low[4], high[4];
    _Pragma("GCC unroll 4") for (int i = 0; i < 4; ++i) low[i] = high[i] = _mm256_setzero_pd();
    int k = 0;
    for (; k + 8 <= tapCount; k += 8) {
        __m256d t0 = _mm256_loadu_pd(taps + k), t1 = _mm256_loadu_pd(taps + k + 4);
        _Pragma("GCC unroll 4") for (int i = 0; i < Rows; ++i) {
            low[i] = _mm256_fmadd_pd(t0, _mm256_loadu_pd(x + i * xStride + k), low[i]);
            high[i] = _mm256_fmadd_pd(t1, _mm256_loadu_pd(x + i * xStride + k + 4), high[i]);
        }
    }
    if (k < tapCount) {
        // The taps past tapCount are zero; the inputs past it may not exist.
        const __m256i lane = _mm256_setr_epi64x(0, 1, 2, 3);
        const __m256i lowUsed = _mm256_cmpgt_epi64(_mm256_set1_epi64x(tapCount - k), lane);
        const __m256i highUsed = _mm256_cmpgt_epi64(_mm256_set1_epi64x(tapCount - k - 4), lane);
        __m256d t0 = _mm256_loadu_pd(taps + k), t1 = _mm256_loadu_pd(taps + k + 4);
        _Pragma("GCC unroll 4") for (int i = 0; i < Rows; ++i) {
            low[i] = _mm256_fmadd_pd(t0, _mm256_maskload_pd(x + i * xStride + k, lowUsed), low[i]);
            high[i] = _mm256_fmadd_pd(t1, _mm256_maskload_pd(x + i * xStride + k + 4, highUsed), high[i]);
        }
    }
    reduceFour<Rows>(low, high, out, outStride);
}

void dotRows(const double* taps, int tapCount, const double* x, std::ptrdiff_t xStride, int rows, double* out,
             std::ptrdiff_t outStride) {
    int i = 0;
    for (; i + 4 <= rows; i += 4) dotRowGroup<4>(taps, tapCount, x + i * xStride, xStride, out + i * outStride, outStride);
    x += i * xStride;
    out += i * outStride;
    switch (rows - i) {
    case 1: dotRowGroup<1>(taps, tapCount, x, xStride, out, outStride); break;
    case 2: dotRowGroup<2>(taps, tapCount, x, xStride, out, outStride); break;
    case 3: dotRowGroup<3>(taps, tapCount, x, xStride, out, outStride); break;
    default: break;
    }
}

// One spectrum g of lane group v against Blocks blocks, one 4-lane half at a time.
template <int Blocks>
void foldGroup(const double* spectra, int spectrumCount, int laneGroups, int foldCount, const double* const blocks[],
               double* sums, int v, int g) {
    for (int half = 0; half < 8; half += 4) {
        const double* xp[Blocks];
        _Pragma("GCC unroll 8") for (int b = 0; b < Blocks; ++b)
            xp[b] = blocks[b] + static_cast<std::ptrdiff_t>(v) * foldCount * 16 + half;
        const double* gp = spectra + (static_cast<std::ptrdiff_t>(v) * spectrumCount + g) * foldCount * 16 + half;
        __m256d rr[Blocks], ii[Blocks], ri[Blocks], ir[Blocks];
        _Pragma("GCC unroll 8") for (int b = 0; b < Blocks; ++b) rr[b] = ii[b] = ri[b] = ir[b] = _mm256_setzero_pd();
        for (int f = 0; f < foldCount; ++f) {
            __m256d gr = _mm256_load_pd(gp + f * 16);
            __m256d gi = _mm256_load_pd(gp + f * 16 + 8);
            _Pragma("GCC unroll 8") for (int b = 0; b < Blocks; ++b) {
                __m256d xr = _mm256_load_pd(xp[b] + f * 16);
                __m256d xi = _mm256_load_pd(xp[b] + f * 16 + 8);
                rr[b] = _mm256_fmadd_pd(gr, xr, rr[b]);
                ii[b] = _mm256_fmadd_pd(gi, xi, ii[b]);
                ri[b] = _mm256_fmadd_pd(gr, xi, ri[b]);
                ir[b] = _mm256_fmadd_pd(gi, xr, ir[b]);
            }
        }
        _Pragma("GCC unroll 8") for (int b = 0; b < Blocks; ++b) {
            double* s = sums + ((static_cast<std::ptrdiff_t>(b) * spectrumCount + g) * laneGroups + v) * 32 + half;
            _mm256_store_pd(s, rr[b]);
            _mm256_store_pd(s + 8, ii[b]);
            _mm256_store_pd(s + 16, ri[b]);
            _mm256_store_pd(s + 24, ir[b]);
        }
    }
}

void foldSpectra(const double* spectra, int spectrumCount, int laneGroups, int foldCount,
                 const double* const blocks[], int blockCount, double* sums, int laneBegin, int laneEnd) {
    for (int v = laneBegin; v < laneEnd; ++v)
        for (int g = 0; g < spectrumCount; ++g)
            for (int first = 0; first < blockCount; first += 4) {
                const int n = blockCount - first < 4 ? blockCount - first : 4;
                const double* const* b = blocks + first;
                double* s = sums + static_cast<std::ptrdiff_t>(first) * spectrumCount * laneGroups * 32;
                switch (n) {
                case 1: foldGroup<1>(spectra, spectrumCount, laneGroups, foldCount, b, s, v, g); break;
                case 2: foldGroup<2>(spectra, spectrumCount, laneGroups, foldCount, b, s, v, g); break;
                case 3: foldGroup<3>(spectra, spectrumCount, laneGroups, foldCount, b, s, v, g); break;
                default: foldGroup<4>(spectra, spectrumCount, laneGroups, foldCount, b, s, v, g); break;
                }
            }
}

void spreadBins(const double* bins, int foldBins, int laneGroups, int foldCount, double* folded) {
    int v = 0;
    for (; v < laneGroups && v * 8 + 7 <= foldBins; ++v) {
        double* dst = folded + static_cast<std::ptrdiff_t>(v) * foldCount * 16;
        for (int f = 0; f < foldCount; ++f) {
            const double* from = bins + 2 * (static_cast<std::ptrdiff_t>(f) * foldBins + v * 8);
            for (int q = 0; q < 8; q += 4) {
                __m256d a = _mm256_loadu_pd(from + 2 * q), b = _mm256_loadu_pd(from + 2 * q + 4);
                // a = r0 i0 r1 i1, b = r2 i2 r3 i3: unpack gives r0 r2 r1 r3, then restore the order.
                __m256d re = _mm256_permute4x64_pd(_mm256_unpacklo_pd(a, b), 0xd8);
                __m256d im = _mm256_permute4x64_pd(_mm256_unpackhi_pd(a, b), 0xd8);
                _mm256_store_pd(dst + f * 16 + q, re);
                _mm256_store_pd(dst + f * 16 + 8 + q, im);
            }
        }
    }
    for (; v < laneGroups; ++v) spreadPartialGroup(bins, foldBins, v, foldCount, folded);
}

}  // namespace

const FirKernels firKernelsAvx2 = {dotRows, foldSpectra, spreadBins, "avx2"};
