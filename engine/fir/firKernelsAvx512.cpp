// The AVX-512 kernels: the shared body (firKernelsBody.h) on 8-lane registers,
// built with this file's target flags and chosen only on processors that report
// AVX-512. Nothing here may be inline code shared with other translation units,
// or the linker could pick this build of it.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <utility>

#include "engine/fir/firKernels.h"
#include "engine/meters/peakMeter.h"

namespace {

// GCC 12 warns of the undefined pass-through operand of the plain shuffles; with
// every lane selected the masked forms are the same instructions.
template <int Imm>
__m512d shuffleQuarters(__m512d a, __m512d b) {
    return _mm512_mask_shuffle_f64x2(a, 0xff, a, b, Imm);
}

struct Avx512 {
    static constexpr int lanes = 8;
    static constexpr int rowGroup = 8;
    static constexpr bool pinsRegisters = true;
    static constexpr int blockGroup = 4;
    static constexpr bool sixteenFloats = true;
    using Reg = __m512d;

    static Reg fmadd(Reg a, Reg b, Reg c) { return _mm512_fmadd_pd(a, b, c); }
    template <typename Sixteen>
    static Sixteen fmaddFloats(Sixteen a, Sixteen b, Sixteen c) {
        return reinterpret_cast<Sixteen>(
            _mm512_fmadd_ps(reinterpret_cast<__m512>(a), reinterpret_cast<__m512>(b), reinterpret_cast<__m512>(c)));
    }
    static Reg loadPart(const double* p, int used) {
        return _mm512_maskz_loadu_pd(static_cast<__mmask8>((1u << used) - 1), p);
    }

    // Eight rows at once, transposed as they are added; only the first Rows are
    // stored, so a row's bits never depend on the rows beside it.
    template <int Rows>
    static void reduceRows(const Reg acc[8][1], double* out, std::ptrdiff_t outStride) {
        // Each row's lanes l + l + 4, two rows per register.
        __m512d low[4];
        _Pragma("GCC unroll 4") for (int q = 0; q < 4; ++q)
            low[q] = _mm512_add_pd(shuffleQuarters<0x44>(acc[2 * q][0], acc[2 * q + 1][0]),
                                   shuffleQuarters<0xee>(acc[2 * q][0], acc[2 * q + 1][0]));
        // (low0 + low2, low1 + low3) of four rows per register.
        __m512d pairs[2];
        _Pragma("GCC unroll 2") for (int h = 0; h < 2; ++h) pairs[h] = _mm512_add_pd(
            shuffleQuarters<0x88>(low[2 * h], low[2 * h + 1]), shuffleQuarters<0xdd>(low[2 * h], low[2 * h + 1]));
        // Rows in the order 0 4 1 5 2 6 3 7.
        alignas(64) double sum[8];
        _mm512_store_pd(sum, _mm512_add_pd(_mm512_mask_unpacklo_pd(pairs[0], 0xff, pairs[0], pairs[1]),
                                           _mm512_mask_unpackhi_pd(pairs[0], 0xff, pairs[0], pairs[1])));
        _Pragma("GCC unroll 8") for (int i = 0; i < Rows; ++i)
            out[i * outStride] = sum[i < 4 ? 2 * i : 2 * (i - 4) + 1];
    }

    static void spreadEight(const double* from, double* to) {
        const __m512i even = _mm512_setr_epi64(0, 2, 4, 6, 8, 10, 12, 14);
        const __m512i odd = _mm512_setr_epi64(1, 3, 5, 7, 9, 11, 13, 15);
        __m512d a = _mm512_loadu_pd(from), b = _mm512_loadu_pd(from + 8);
        _mm512_storeu_pd(to, _mm512_permutex2var_pd(a, even, b));
        _mm512_storeu_pd(to + 8, _mm512_permutex2var_pd(a, odd, b));
    }
};

using V = Avx512;
#include "engine/fir/firKernelsBody.h"
#include "engine/meters/peakMeterBody.h"

const FirKernels firKernels = {dotRows,         foldSpectra, spreadBins,  foldQuietSpectra,
                               spreadQuietBins, unfoldSums,  scatterRows, "avx512"};
const ConvolveKernels convolveKernels = {convolveAdd};
const PeakMeterKernels peakMeterKernels = {meterPeaks};

}  // namespace

const KernelTables kernelTablesAvx512 = {&firKernels, &convolveKernels, &peakMeterKernels};
