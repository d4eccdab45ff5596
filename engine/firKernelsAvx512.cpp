// AVX-512 kernels, built with their own target flags; chosen at start-up only
// on processors that report AVX-512F. Nothing here may be inline code shared
// with other translation units, or the linker could pick this build of it.
#include <immintrin.h>
#include "engine/firKernels.h"

namespace {

// GCC 12 warns of the undefined pass-through operand of the plain shuffles; with
// every lane selected the masked forms are the same instructions.
template <int Imm>
__m512d shuffleQuarters(__m512d a, __m512d b) {
    return _mm512_mask_shuffle_f64x2(a, 0xff, a, b, Imm);
}

// Each row's lanes summed as ((l0 + l4) + (l2 + l6)) + ((l1 + l5) + (l3 + l7)),
// the order of the other variants, for eight rows at once by transposing as it
// adds; only the first `rows` are stored, so a row's bits never depend on the
// rows beside it.
template <int Rows>
void reduceEight(const __m512d acc[8], double* out, std::ptrdiff_t outStride) {
    // Each row's lanes l + l + 4, two rows per register.
    __m512d low[4];
    _Pragma("GCC unroll 4") for (int q = 0; q < 4; ++q)
        low[q] = _mm512_add_pd(shuffleQuarters<0x44>(acc[2 * q], acc[2 * q + 1]),
                               shuffleQuarters<0xee>(acc[2 * q], acc[2 * q + 1]));
    // (low0 + low2, low1 + low3) of four rows per register.
    __m512d pairs[2];
    _Pragma("GCC unroll 2") for (int h = 0; h < 2; ++h)
        pairs[h] = _mm512_add_pd(shuffleQuarters<0x88>(low[2 * h], low[2 * h + 1]),
                                 shuffleQuarters<0xdd>(low[2 * h], low[2 * h + 1]));
    // Rows in the order 0 4 1 5 2 6 3 7.
    alignas(64) double sum[8];
    _mm512_store_pd(sum, _mm512_add_pd(_mm512_mask_unpacklo_pd(pairs[0], 0xff, pairs[0], pairs[1]),
                                        _mm512_mask_unpackhi_pd(pairs[0], 0xff, pairs[0], pairs[1])));
    _Pragma("GCC unroll 8") for (int i = 0; i < Rows; ++i) out[i * outStride] = sum[i < 4 ? 2 * i : 2 * (i - 4) + 1];
}

template <int Rows>
void dotRowGroup(const double* taps, int tapCount, const double* x, std::ptrdiff_t xStride, double* out,
                 std::ptrdiff_t outStride) {
    // Rows past Rows stay zero for the reduction; the loops are unrolled so that
    // every accumulator lives in a register.
    __m512d acc[8];
    _Pragma("GCC unroll 8") for (int i = 0; i < 8; ++i) acc[i] = _mm512_setzero_pd();
    int k = 0;
    for (; k + 8 <= tapCount; k += 8) {
        __m512d t = _mm512_loadu_pd(taps + k);
        _Pragma("GCC unroll 8") for (int i = 0; i < Rows; ++i)
            acc[i] = _mm512_fmadd_pd(t, _mm512_loadu_pd(x + i * xStride + k), acc[i]);
    }
    if (k < tapCount) {
        // The taps past tapCount are zero; the inputs past it may not exist.
        const __mmask8 used = static_cast<__mmask8>((1u << (tapCount - k)) - 1);
        __m512d t = _mm512_loadu_pd(taps + k);
        _Pragma("GCC unroll 8") for (int i = 0; i < Rows; ++i)
            acc[i] = _mm512_fmadd_pd(t, _mm512_maskz_loadu_pd(used, x + i * xStride + k), acc[i]);
    }
    reduceEight<Rows>(acc, out, outStride);
}

void dotRows(const double* taps, int tapCount, const double* x, std::ptrdiff_t xStride, int rows, double* out,
             std::ptrdiff_t outStride) {
    int i = 0;
    for (; i + 8 <= rows; i += 8) dotRowGroup<8>(taps, tapCount, x + i * xStride, xStride, out + i * outStride, outStride);
    x += i * xStride;
    out += i * outStride;
    switch (rows - i) {
    case 1: dotRowGroup<1>(taps, tapCount, x, xStride, out, outStride); break;
    case 2: dotRowGroup<2>(taps, tapCount, x, xStride, out, outStride); break;
    case 3: dotRowGroup<3>(taps, tapCount, x, xStride, out, outStride); break;
    case 4: dotRowGroup<4>(taps, tapCount, x, xStride, out, outStride); break;
    case 5: dotRowGroup<5>(taps, tapCount, x, xStride, out, outStride); break;
    case 6: dotRowGroup<6>(taps, tapCount, x, xStride, out, outStride); break;
    case 7: dotRowGroup<7>(taps, tapCount, x, xStride, out, outStride); break;
    default: break;
    }
}

// One spectrum g of lane group v against Blocks blocks over folds fBegin ... fEnd - 1,
// the four partial sums of each block in registers, continued from the sums of the
// folds before (so the order of every sum is the same whatever the chunking).
template <int Blocks>
void foldGroup(const double* spectra, int spectrumCount, int laneGroups, int foldCount, const double* const blocks[],
               double* sums, int v, int g, int fBegin, int fEnd) {
    const double* xp[Blocks];
    _Pragma("GCC unroll 8") for (int b = 0; b < Blocks; ++b) xp[b] = blocks[b] + static_cast<std::ptrdiff_t>(v) * foldCount * 16;
    const double* gp = spectra + (static_cast<std::ptrdiff_t>(v) * spectrumCount + g) * foldCount * 16;
    // The same folds of the next spectrum, fetched while this one is summed: the
    // spectra stream from memory, the blocks stay in cache.
    const double* next = gp + static_cast<std::ptrdiff_t>(foldCount) * 16;
    double* s[Blocks];
    __m512d rr[Blocks], ii[Blocks], ri[Blocks], ir[Blocks];
    _Pragma("GCC unroll 8") for (int b = 0; b < Blocks; ++b) {
        s[b] = sums + ((static_cast<std::ptrdiff_t>(b) * spectrumCount + g) * laneGroups + v) * 32;
        if (fBegin == 0) {
            rr[b] = ii[b] = ri[b] = ir[b] = _mm512_setzero_pd();
        } else {
            rr[b] = _mm512_load_pd(s[b]);
            ii[b] = _mm512_load_pd(s[b] + 8);
            ri[b] = _mm512_load_pd(s[b] + 16);
            ir[b] = _mm512_load_pd(s[b] + 24);
        }
    }
    for (int f = fBegin; f < fEnd; ++f) {
        _mm_prefetch(reinterpret_cast<const char*>(next + f * 16), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(next + f * 16 + 8), _MM_HINT_T0);
        __m512d gr = _mm512_load_pd(gp + f * 16);
        __m512d gi = _mm512_load_pd(gp + f * 16 + 8);
        _Pragma("GCC unroll 8") for (int b = 0; b < Blocks; ++b) {
            __m512d xr = _mm512_load_pd(xp[b] + f * 16);
            __m512d xi = _mm512_load_pd(xp[b] + f * 16 + 8);
            rr[b] = _mm512_fmadd_pd(gr, xr, rr[b]);
            ii[b] = _mm512_fmadd_pd(gi, xi, ii[b]);
            ri[b] = _mm512_fmadd_pd(gr, xi, ri[b]);
            ir[b] = _mm512_fmadd_pd(gi, xr, ir[b]);
        }
    }
    _Pragma("GCC unroll 8") for (int b = 0; b < Blocks; ++b) {
        _mm512_store_pd(s[b], rr[b]);
        _mm512_store_pd(s[b] + 8, ii[b]);
        _mm512_store_pd(s[b] + 16, ri[b]);
        _mm512_store_pd(s[b] + 24, ir[b]);
    }
}

// Loops lane group -> range of folds -> spectrum: the pass's blocks over one range
// of folds (about 24 KB) stay in L1 while every spectrum's part of it streams by,
// and the partial sums of one lane group (about 75 KB) stay in L2. Up to 8 blocks
// share each pass over a spectrum: the first group of 4 reads it from memory, the
// second from cache.
void foldSpectra(const double* spectra, int spectrumCount, int laneGroups, int foldCount,
                 const double* const blocks[], int blockCount, double* sums, int laneBegin, int laneEnd) {
    const int chunk = blockCount <= 4 ? 48 : 24;
    for (int v = laneBegin; v < laneEnd; ++v)
        for (int fBegin = 0; fBegin < foldCount; fBegin += chunk) {
            const int fEnd = fBegin + chunk < foldCount ? fBegin + chunk : foldCount;
            for (int g = 0; g < spectrumCount; ++g)
                for (int first = 0; first < blockCount; first += 4) {
                    const int n = blockCount - first < 4 ? blockCount - first : 4;
                    const double* const* b = blocks + first;
                    double* s = sums + static_cast<std::ptrdiff_t>(first) * spectrumCount * laneGroups * 32;
                    switch (n) {
                    case 1: foldGroup<1>(spectra, spectrumCount, laneGroups, foldCount, b, s, v, g, fBegin, fEnd); break;
                    case 2: foldGroup<2>(spectra, spectrumCount, laneGroups, foldCount, b, s, v, g, fBegin, fEnd); break;
                    case 3: foldGroup<3>(spectra, spectrumCount, laneGroups, foldCount, b, s, v, g, fBegin, fEnd); break;
                    default: foldGroup<4>(spectra, spectrumCount, laneGroups, foldCount, b, s, v, g, fBegin, fEnd); break;
                    }
                }
        }
}

void spreadBins(const double* bins, int foldBins, int laneGroups, int foldCount, double* folded) {
    const __m512i even = _mm512_setr_epi64(0, 2, 4, 6, 8, 10, 12, 14);
    const __m512i odd = _mm512_setr_epi64(1, 3, 5, 7, 9, 11, 13, 15);
    int v = 0;
    for (; v < laneGroups && v * 8 + 7 <= foldBins; ++v) {
        double* dst = folded + static_cast<std::ptrdiff_t>(v) * foldCount * 16;
        for (int f = 0; f < foldCount; ++f) {
            const double* from = bins + 2 * (static_cast<std::ptrdiff_t>(f) * foldBins + v * 8);
            __m512d a = _mm512_loadu_pd(from), b = _mm512_loadu_pd(from + 8);
            _mm512_store_pd(dst + f * 16, _mm512_permutex2var_pd(a, even, b));
            _mm512_store_pd(dst + f * 16 + 8, _mm512_permutex2var_pd(a, odd, b));
        }
    }
    for (; v < laneGroups; ++v) spreadPartialGroup(bins, foldBins, v, foldCount, folded);
}

}  // namespace

const FirKernels firKernelsAvx512 = {dotRows, foldSpectra, spreadBins, "avx512"};
