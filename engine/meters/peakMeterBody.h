// The true-peak meter's loop (engine/meters/peakMeter.h), written once for every
// instruction set: each FIR kernel file includes it inside its own anonymous
// namespace, after the FIR kernels' body, whose vectors of eight floats
// (Floats, loadFloats) it uses, so that every copy is built with that file's
// target flags only. The multiplies and adds round separately in every set (no
// contraction), so every set reports the same values.
//
// No include guard: each kernel file includes it once, in its own namespace.

using FloatBits = uint32_t __attribute__((vector_size(32)));

Floats magnitudes(Floats x) { return reinterpret_cast<Floats>(reinterpret_cast<FloatBits>(x) & 0x7FFFFFFFu); }
Floats larger(Floats a, Floats b) { return a > b ? a : b; }

float largestLane(Floats x) {
    x = larger(x, __builtin_shufflevector(x, x, 4, 5, 6, 7, 0, 1, 2, 3));
    x = larger(x, __builtin_shufflevector(x, x, 2, 3, 0, 1, 6, 7, 4, 5));
    x = larger(x, __builtin_shufflevector(x, x, 1, 0, 3, 2, 5, 4, 7, 6));
    return x[0];
}

// No value a phase makes from inputs of magnitude at most 1 exceeds this (the
// largest sum of a phase's tap magnitudes, 2.0228, with room for rounding).
constexpr float phaseGainBound = 2.0229f;
constexpr int meterInputs = truePeakTaps - 1;
// Phase 3 is phase 0 reversed and phase 2 is phase 1 reversed: the first six
// taps of phases 0 and 1 plus (paired) and minus (mirrored) their mirror taps
// 11 - k, which multiply the sums and the differences of mirrored inputs.
struct FoldedTaps {
    float taps[2][truePeakTaps / 2];
};
constexpr FoldedTaps foldTaps(int sign) {
    FoldedTaps folded{};
    for (int p = 0; p < 2; ++p)
        for (int k = 0; k < truePeakTaps / 2; ++k)
            folded.taps[p][k] = truePeakPhases[p][k] + sign * truePeakPhases[p][truePeakTaps - 1 - k];
    return folded;
}
constexpr FoldedTaps pairedTapsFolded = foldTaps(1), mirroredTapsFolded = foldTaps(-1);
constexpr const auto& pairedTaps = pairedTapsFolded.taps;
constexpr const auto& mirroredTaps = mirroredTapsFolded.taps;
constexpr int meterGroup = 32;
constexpr int meterChunkSize = 2048;

// x holds the 11 samples before the chunk, then the chunk's count samples. Each
// chunk sample raises *samplePeak to its magnitude, and the phases between the
// samples that end with it raise *truePeak to theirs: the middle pairs (1 and 2)
// of the four, or both pairs (peakMeter.h, truePeakPairs). Outputs go 32 at a
// time; a group whose inputs are too small to reach the true peak met before
// the chunk is not computed.
void meterChunk(const float* x, int count, int pairs, float* samplePeak, float* truePeak) {
    const int firstPair = 2 - pairs;
    Floats samples{};
    Floats values{};
    const float reachable = *truePeak / phaseGainBound;
    int n = 0;
    for (; n + meterGroup <= count; n += meterGroup) {
        // The group's new samples x[n + 11 ... n + 42], then all its inputs from x[n].
        Floats fresh = magnitudes(loadFloats(x + n + meterInputs));
        _Pragma("GCC unroll 4") for (int j = 8; j < meterGroup; j += 8)
            fresh = larger(fresh, magnitudes(loadFloats(x + n + meterInputs + j)));
        samples = larger(samples, fresh);
        const Floats reach = larger(fresh, larger(magnitudes(loadFloats(x + n)), magnitudes(loadFloats(x + n + 8))));
        if (pairs == 0 || largestLane(reach) <= reachable) continue;
        _Pragma("GCC unroll 4") for (int j = 0; j < meterGroup; j += 8) {
            // Phase 3 is phase 0 reversed and phase 2 is phase 1 reversed, so each
            // pair is a symmetric part on the sums of mirrored inputs and an
            // antisymmetric part on their differences: y0,3 = (S0 +- D0) / 2,
            // y1,2 = (S1 +- D1) / 2, and the larger magnitude of each pair is
            // (|S| + |D|) / 2. Half the multiplies of the four phases.
            Floats even[2] = {}, odd[2] = {};
            _Pragma("GCC unroll 6") for (int k = 0; k < truePeakTaps / 2; ++k) {
                const Floats early = loadFloats(x + n + j + k), late = loadFloats(x + n + j + truePeakTaps - 1 - k);
                const Floats both = early + late, apart = early - late;
                _Pragma("GCC unroll 2") for (int p = firstPair; p < 2; ++p) {
                    even[p] += pairedTaps[p][k] * both;
                    odd[p] += mirroredTaps[p][k] * apart;
                }
            }
            _Pragma("GCC unroll 2") for (int p = firstPair; p < 2; ++p)
                values = larger(values, magnitudes(even[p]) + magnitudes(odd[p]));
        }
    }
    float sample = std::max(*samplePeak, largestLane(samples));
    float peak = std::max(*truePeak, 0.5f * largestLane(values));
    for (; n < count; ++n) {
        sample = std::max(sample, std::fabs(x[n + meterInputs]));
        for (int p = firstPair; p < 4 - firstPair; ++p) {
            float sum = 0.0f;
            for (int k = 0; k < truePeakTaps; ++k) sum += truePeakPhases[p][k] * x[n + k];
            peak = std::max(peak, std::fabs(sum));
        }
    }
    *samplePeak = sample;
    // The signal passes through its samples: the true peak is never below them.
    *truePeak = std::max(peak, sample);
}

void meterPeaks(float* history, const double* samples, int count, float limit, int pairs, float* samplePeak,
                float* truePeak) {
    // The kept history, then a chunk's samples, clipped to +-limit as the
    // encoder clips them; NaN (which the encoder writes as 0) as silence.
    float x[meterInputs + meterChunkSize];
    std::memcpy(x, history, meterInputs * sizeof(float));
    for (int first = 0; first < count; first += meterChunkSize) {
        const int n = std::min(meterChunkSize, count - first);
        for (int k = 0; k < n; ++k) {
            float v = static_cast<float>(samples[first + k]);
            v = v > limit ? limit : v;
            v = v < -limit ? -limit : v;
            x[meterInputs + k] = v == v ? v : 0.0f;
        }
        meterChunk(x, n, pairs, samplePeak, truePeak);
        std::memmove(x, x + n, meterInputs * sizeof(float));
    }
    std::memcpy(history, x, meterInputs * sizeof(float));
}
