// The AVX2 and FMA kernels: the shared body (firKernelsBody.h) on pairs of
// 4-lane registers, built with this file's target flags and chosen only on
// processors that report both. Nothing here may be inline code shared with
// other translation units.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <utility>

#include "engine/fir/firKernels.h"
#include "engine/meters/peakMeter.h"

namespace {

struct Avx2 {
    static constexpr int lanes = 4;
    static constexpr int rowGroup = 4;
    static constexpr bool pinsRegisters = true;
    static constexpr int blockGroup = 3;
    static constexpr bool sixteenFloats = false;
    using Reg = __m256d;

    static Reg fmadd(Reg a, Reg b, Reg c) { return _mm256_fmadd_pd(a, b, c); }
    template <typename Floats>
    static Floats fmaddFloats(Floats a, Floats b, Floats c) {
        return reinterpret_cast<Floats>(
            _mm256_fmadd_ps(reinterpret_cast<__m256>(a), reinterpret_cast<__m256>(b), reinterpret_cast<__m256>(c)));
    }
    static Reg loadPart(const double* p, int used) {
        const __m256i lane = _mm256_setr_epi64x(0, 1, 2, 3);
        return _mm256_maskload_pd(p, _mm256_cmpgt_epi64(_mm256_set1_epi64x(used), lane));
    }

    // Four rows at once, transposed as they are added; only the first Rows are
    // stored, so a row's bits never depend on the rows beside it.
    template <int Rows>
    static void reduceRows(const Reg acc[4][2], double* out, std::ptrdiff_t outStride) {
        Reg quad[4];
        _Pragma("GCC unroll 4") for (int i = 0; i < 4; ++i) quad[i] = _mm256_add_pd(acc[i][0], acc[i][1]);
        // (quad0 + quad2, quad1 + quad3) of two rows per register.
        Reg pairs[2];
        _Pragma("GCC unroll 2") for (int h = 0; h < 2; ++h)
            pairs[h] = _mm256_add_pd(_mm256_permute2f128_pd(quad[2 * h], quad[2 * h + 1], 0x20),
                                     _mm256_permute2f128_pd(quad[2 * h], quad[2 * h + 1], 0x31));
        // Rows in the order 0 2 1 3.
        alignas(32) double sum[4];
        _mm256_store_pd(sum,
                        _mm256_add_pd(_mm256_unpacklo_pd(pairs[0], pairs[1]), _mm256_unpackhi_pd(pairs[0], pairs[1])));
        const int at[4] = {0, 2, 1, 3};
        _Pragma("GCC unroll 4") for (int i = 0; i < Rows; ++i) out[i * outStride] = sum[at[i]];
    }

    static void spreadEight(const double* from, double* to) {
        for (int q = 0; q < 8; q += 4) {
            __m256d a = _mm256_loadu_pd(from + 2 * q), b = _mm256_loadu_pd(from + 2 * q + 4);
            // a = r0 i0 r1 i1, b = r2 i2 r3 i3: unpack gives r0 r2 r1 r3, then restore the order.
            _mm256_storeu_pd(to + q, _mm256_permute4x64_pd(_mm256_unpacklo_pd(a, b), 0xd8));
            _mm256_storeu_pd(to + 8 + q, _mm256_permute4x64_pd(_mm256_unpackhi_pd(a, b), 0xd8));
        }
    }
};

using V = Avx2;
#include "engine/fir/firKernelsBody.h"
#include "engine/meters/peakMeterBody.h"

const FirKernels firKernels = {dotRows,         foldSpectra, spreadBins,  foldQuietSpectra,
                               spreadQuietBins, unfoldSums,  scatterRows, "avx2"};
const ConvolveKernels convolveKernels = {convolveAdd};
const PeakMeterKernels peakMeterKernels = {meterPeaks};

}  // namespace

const KernelTables kernelTablesAvx2 = {&firKernels, &convolveKernels, &peakMeterKernels};
