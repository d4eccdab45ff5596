// The NEON kernels of 64-bit ARM: the shared body (firKernelsBody.h) on 2-lane
// registers with fused multiply-adds, which the portable kernels leave apart.
// Every aarch64 processor has NEON, so this is the variant such a build
// chooses. Nothing here may be inline code shared with other translation units.
#include <arm_neon.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <utility>

#include "engine/fir/firKernels.h"
#include "engine/meters/peakMeter.h"

namespace {

struct Neon {
    static constexpr int lanes = 2;
    static constexpr int rowGroup = 4;
    static constexpr int blockGroup = 4;  // 16 of the 32 registers hold the sums
    static constexpr bool pinsRegisters = true;
    static constexpr bool sixteenFloats = false;
    using Reg = float64x2_t;

    static Reg fmadd(Reg a, Reg b, Reg c) { return vfmaq_f64(c, a, b); }
    // The compiler's vectors of floats, four lanes at a time.
    template <typename Floats>
    static Floats fmaddFloats(Floats a, Floats b, Floats c) {
        static_assert(sizeof(Floats) % sizeof(float32x4_t) == 0);
        Floats sum;
        for (size_t at = 0; at < sizeof(Floats); at += sizeof(float32x4_t)) {
            float32x4_t x, y, z;
            std::memcpy(&x, reinterpret_cast<const char*>(&a) + at, sizeof x);
            std::memcpy(&y, reinterpret_cast<const char*>(&b) + at, sizeof y);
            std::memcpy(&z, reinterpret_cast<const char*>(&c) + at, sizeof z);
            z = vfmaq_f32(z, x, y);
            std::memcpy(reinterpret_cast<char*>(&sum) + at, &z, sizeof z);
        }
        return sum;
    }
    static Reg loadPart(const double* p, int used) {
        Reg x = vdupq_n_f64(0.0);
        if (used > 0) x = vsetq_lane_f64(p[0], x, 0);
        if (used > 1) x = vsetq_lane_f64(p[1], x, 1);
        return x;
    }

    // The portable kernels' order: (l0 + l4, l1 + l5) + (l2 + l6, l3 + l7), then
    // its two lanes.
    template <int Rows>
    static void reduceRows(const Reg acc[4][4], double* out, std::ptrdiff_t outStride) {
        for (int i = 0; i < Rows; ++i) {
            const Reg sum = vaddq_f64(vaddq_f64(acc[i][0], acc[i][2]), vaddq_f64(acc[i][1], acc[i][3]));
            out[i * outStride] = vgetq_lane_f64(sum, 0) + vgetq_lane_f64(sum, 1);
        }
    }

    // Loads that take interleaved pairs apart.
    static void spreadEight(const double* from, double* to) {
        for (int q = 0; q < 8; q += 2) {
            const float64x2x2_t bins = vld2q_f64(from + 2 * q);
            vst1q_f64(to + q, bins.val[0]);
            vst1q_f64(to + 8 + q, bins.val[1]);
        }
    }
};

using V = Neon;
#include "engine/fir/firKernelsBody.h"
#include "engine/meters/peakMeterBody.h"

const FirKernels firKernels = {dotRows,         foldSpectra, spreadBins,  foldQuietSpectra,
                               spreadQuietBins, unfoldSums,  scatterRows, "neon"};
const ConvolveKernels convolveKernels = {convolveAdd};
const PeakMeterKernels peakMeterKernels = {meterPeaks};

}  // namespace

const KernelTables kernelTablesNeon = {&firKernels, &convolveKernels, &peakMeterKernels};
