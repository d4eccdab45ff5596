#include "engine/fir/decimator.h"

#include <algorithm>
#include <new>
#include <vector>

#include "dsp/isa.h"
#include "engine/fir/firKernels.h"
#include "engine/threads/workerPool.h"

namespace {

constexpr int maxFactor = 8;
// Outputs per pass over the phases.
constexpr int lineChunk = 1024;

// What one phase r of the decimation does with its stream x_r: a sub-filter of
// several taps, its one tap, or nothing.
struct Phase {
    std::vector<double> reversed;  // the sub-filter, oldest input first (empty: not filtered)
    double lone = 0.0;             // else its one tap (0: none)
    int loneDelay = 0;             // at this position
    // The stream's last samples the phase reads again, oldest first: the
    // sub-filter's length - 1, or the lone tap's delay; then room for a call's.
    std::vector<double> line;
    int kept = 0;
};

}  // namespace

struct DecimatorState {
    int factor;
    Phase phases[maxFactor];
    double previous[maxFactor];      // previous[k]: the sample k before the next call's first (0 before the first)
    const ConvolveKernels* kernels;  // the process's variant when made, or the one its owner chose
};

quillon_status decimatorInit(DecimatorState** state, const double* taps, int tapCount, int factor) {
    if (!state) return QUILLON_INTERNAL;
    *state = nullptr;
    if (!taps || tapCount < 1 || factor < 2 || factor > maxFactor) return QUILLON_INTERNAL;
    DecimatorState* s = new (std::nothrow) DecimatorState{};
    if (!s) return QUILLON_OUT_OF_MEMORY;
    s->factor = factor;
    s->kernels = convolveKernelsOf(KernelVariant::automatic);
    for (int r = 0; r < factor; ++r) {
        std::vector<double> sub;
        for (int j = r; j < tapCount; j += factor) sub.push_back(taps[j]);
        const auto nonzero = std::count_if(sub.begin(), sub.end(), [](double h) { return h != 0.0; });
        Phase& phase = s->phases[r];
        if (nonzero == 1) {
            const auto at = std::find_if(sub.begin(), sub.end(), [](double h) { return h != 0.0; });
            phase.lone = *at;
            phase.loneDelay = static_cast<int>(at - sub.begin());
            phase.kept = phase.loneDelay;
        } else if (nonzero > 1) {
            phase.reversed.assign(sub.rbegin(), sub.rend());
            phase.kept = static_cast<int>(sub.size()) - 1;
        }
        phase.line.assign(static_cast<size_t>(phase.kept) + lineChunk, 0.0);
    }
    *state = s;
    return QUILLON_OK;
}

void decimatorFree(DecimatorState* state) { delete state; }

quillon_status decimatorUseKernels(DecimatorState* state, KernelVariant variant) {
    if (!state) return QUILLON_INTERNAL;
    if (!kernelVariantSupported(variant)) return QUILLON_KERNEL_VARIANT;
    state->kernels = convolveKernelsOf(variant);
    return QUILLON_OK;
}

namespace {

// One channel's call: y[n] = sum over r, in order, of the phases' terms. The
// outputs go a chunk at a time, so that the streams stay in the first caches.
void decimate(const double* src, double* dst, int outputs, DecimatorState* s) {
    const int D = s->factor;
    for (int first = 0; first < outputs; first += lineChunk) {
        const int count = std::min(lineChunk, outputs - first);
        const double* __restrict in = src + static_cast<size_t>(D) * first;
        double* __restrict out = dst + first;
        bool written = false;
        for (int r = 0; r < D; ++r) {
            Phase& phase = s->phases[r];
            if (phase.reversed.empty() && phase.lone == 0.0) continue;
            // The line: the kept samples, then x_r[B + m] = x[D (B + m) - r], which
            // is the chunk's sample D m - r, the first one from before it when r > 0.
            double* __restrict line = phase.line.data();
            double* __restrict stream = line + phase.kept;
            stream[0] = r == 0 ? in[0] : s->previous[r];
            for (int m = 1; m < count; ++m) stream[m] = in[D * m - r];
            if (!written) std::fill(out, out + count, 0.0);
            written = true;
            if (!phase.reversed.empty()) {
                s->kernels->convolveAdd(phase.reversed.data(), static_cast<int>(phase.reversed.size()), line, count,
                                        out);
            } else {
                // The lone tap reads its stream loneDelay samples back.
                const double lone = phase.lone;
                for (int n = 0; n < count; ++n) out[n] += lone * line[n];
            }
            std::copy(stream + count - phase.kept, stream + count, line);
        }
        if (!written) std::fill(out, out + count, 0.0);
        for (int k = 1; k < D; ++k) s->previous[k] = in[D * count - k];
    }
}

}  // namespace

quillon_status decimateChannels(const double* const src[], double* const dst[], int outputs,
                                DecimatorState* const states[], int channelCount, int threads, Crew* crew) {
    if (!src || !dst || !states || outputs < 1 || channelCount < 1 || channelCount > 2) return QUILLON_INTERNAL;
    for (int c = 0; c < channelCount; ++c)
        if (!src[c] || !dst[c] || !states[c]) return QUILLON_INTERNAL;
    // A channel per thread; which thread runs a channel does not change its bytes.
    const int parts = threads == 1 || channelCount == 1 ? 1 : crewParts(crew, channelCount);
    auto channel = [&](int part) {
        for (int c = part; c < channelCount; c += parts) decimate(src[c], dst[c], outputs, states[c]);
    };
    runOnCrew(crew, parts, channel);
    return QUILLON_OK;
}
