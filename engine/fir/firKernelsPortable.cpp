// The portable kernels: the shared body (firKernelsBody.h) in plain C++, the
// reference for the vector variants and what runs where they do not (older x86,
// other architectures). Built without any target flags.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <utility>

#include "engine/fir/firKernels.h"
#include "engine/meters/peakMeter.h"

namespace {

// Two doubles as the compiler's own vector type: plain arithmetic, which each
// architecture's compiler maps to what it has (an SSE2 or a NEON register, or
// two scalars). The multiply and the add round separately.
using Two = double __attribute__((vector_size(16)));
// The single-precision folds use 32-byte vectors of the same kind (this file is
// built with -Wno-psabi: they never leave it, see engine/CMakeLists.txt).

struct Portable {
    static constexpr int lanes = 2;
    static constexpr int rowGroup = 4;
    static constexpr bool pinsRegisters = false;
    static constexpr int blockGroup = 4;
    static constexpr bool sixteenFloats = false;
    using Reg = Two;

    static Reg fmadd(Reg a, Reg b, Reg c) { return a * b + c; }
    template <typename Floats>
    static Floats fmaddFloats(Floats a, Floats b, Floats c) {
        return a * b + c;
    }
    static Reg loadPart(const double* p, int used) {
        Reg x{};
        for (int lane = 0; lane < lanes && lane < used; ++lane) x[lane] = p[lane];
        return x;
    }

    template <int Rows>
    static void reduceRows(const Reg acc[4][4], double* out, std::ptrdiff_t outStride) {
        for (int i = 0; i < Rows; ++i) {
            // (l0 + l4, l1 + l5) + (l2 + l6, l3 + l7), then its two lanes.
            Reg sum = (acc[i][0] + acc[i][2]) + (acc[i][1] + acc[i][3]);
            out[i * outStride] = sum[0] + sum[1];
        }
    }

    static void spreadEight(const double* from, double* to) {
        for (int lane = 0; lane < 8; ++lane) {
            to[lane] = from[2 * lane];
            to[8 + lane] = from[2 * lane + 1];
        }
    }
};

using V = Portable;
#include "engine/fir/firKernelsBody.h"
#include "engine/meters/peakMeterBody.h"

const FirKernels firKernels = {dotRows,         foldSpectra, spreadBins,  foldQuietSpectra,
                               spreadQuietBins, unfoldSums,  scatterRows, "portable"};
const ConvolveKernels convolveKernels = {convolveAdd};
const PeakMeterKernels peakMeterKernels = {meterPeaks};

}  // namespace

const KernelTables kernelTablesPortable = {&firKernels, &convolveKernels, &peakMeterKernels};
