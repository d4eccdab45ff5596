// AVX2 and FMA kernels, built with their own target flags; chosen at start-up
// only on processors that report both. Each logical 8-lane vector is a pair of
// 4-lane registers, so the sums follow the same order as the other variants.
// Nothing here may be inline code shared with other translation units.
#include <immintrin.h>
#include "engine/firKernels.h"

namespace {

double reduceLanes(__m256d low, __m256d high) {
    __m256d quad = _mm256_add_pd(low, high);
    __m128d pair = _mm_add_pd(_mm256_castpd256_pd128(quad), _mm256_extractf128_pd(quad, 1));
    return _mm_cvtsd_f64(_mm_add_sd(pair, _mm_unpackhi_pd(pair, pair)));
}

template <int Rows>
void dotRowGroup(const double* taps, int tapCount, const double* x, std::ptrdiff_t xStride, double* out,
                 std::ptrdiff_t outStride) {
    __m256d low[Rows], high[Rows];
    _Pragma("GCC unroll 8") for (int i = 0; i < Rows; ++i) low[i] = high[i] = _mm256_setzero_pd();
    int k = 0;
    for (; k + 8 <= tapCount; k += 8) {
        __m256d t0 = _mm256_loadu_pd(taps + k), t1 = _mm256_loadu_pd(taps + k + 4);
        _Pragma("GCC unroll 8") for (int i = 0; i < Rows; ++i) {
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
        _Pragma("GCC unroll 8") for (int i = 0; i < Rows; ++i) {
            low[i] = _mm256_fmadd_pd(t0, _mm256_maskload_pd(x + i * xStride + k, lowUsed), low[i]);
            high[i] = _mm256_fmadd_pd(t1, _mm256_maskload_pd(x + i * xStride + k + 4, highUsed), high[i]);
        }
    }
    _Pragma("GCC unroll 8") for (int i = 0; i < Rows; ++i) out[i * outStride] = reduceLanes(low[i], high[i]);
}

void dotRows(const double* taps, int tapCount, const double* x, std::ptrdiff_t xStride, int rows, double* out,
             std::ptrdiff_t outStride) {
    int i = 0;
    for (; i + 4 <= rows; i += 4) dotRowGroup<4>(taps, tapCount, x + i * xStride, xStride, out + i * outStride, outStride);
    for (; i < rows; ++i) dotRowGroup<1>(taps, tapCount, x + i * xStride, xStride, out + i * outStride, outStride);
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
