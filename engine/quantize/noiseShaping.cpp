#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

#include "engine/quantize/quantizeKernels.h"

namespace {

// The 9-coefficient F-weighted error-feedback filter for 44.1 kHz published by
// S. P. Lipshitz, J. Vanderkooy and R. A. Wannamaker, "Minimally Audible Noise
// Shaping", J. Audio Eng. Soc., vol. 39, no. 11, pp. 836-852 (1991). The noise
// transfer function is 1 - sum_k c_k z^-k: about 18 to 25 dB below flat TPDF
// from 2 to 5 kHz, where the ear is most sensitive, and up to 27 dB above it
// near 22 kHz, where it is least.
constexpr double shaping[] = {2.412, -3.370, 3.937, -4.174, 3.353, -2.205, 1.281, -0.569, 0.0847};
constexpr int order = static_cast<int>(std::size(shaping));
// The error fed back is the whole requantisation error, dither included, at
// most 1.5 steps; a clipped sample's error is much larger and would drive the
// loop into oscillation, so the stored error never exceeds this.
constexpr double errorLimit = 1.5;

// xorshift64*: a fast generator of 64-bit words whose top 53 bits make a
// uniform double in [0, 1).
double nextUniform(uint64_t* state) {
    uint64_t x = *state;
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    *state = x;
    return static_cast<double>((x * 0x2545F4914F6CDD1Dull) >> 11) * 0x1.0p-53;
}

}  // namespace

void quantizeNoiseShaped(const double* const channels[], int channelCount, int32_t count, int bits,
                         NoiseShaperState* state, int32_t* out, ClipReport* report) {
    const double step = bits == 16 ? 32768.0 : 8388608.0;  // steps per unit of full scale
    for (int c = 0; c < channelCount; ++c) {
        double* error = state->error[c];  // newest first
        uint64_t* generator = &state->generator[c];
        for (int32_t k = 0; k < count; ++k) {
            const double sample = channels[c][k];
            if (std::fabs(sample) > report->peak) report->peak = std::fabs(sample);
            double wanted = std::isnan(sample) ? 0.0 : sample * step;
            for (int i = 0; i < order; ++i) wanted -= shaping[i] * error[i];
            // Triangular noise of two steps' width: two uniform values differenced.
            const double dither = nextUniform(generator) - nextUniform(generator);
            double value = std::nearbyint(wanted + dither);
            if (value > step - 1.0 || value < -step) {
                ++report->clippedSamples;
                value = std::clamp(value, -step, step - 1.0);
            }
            std::memmove(error + 1, error, sizeof(double) * (order - 1));
            error[0] = std::clamp(value - wanted, -errorLimit, errorLimit);
            out[static_cast<size_t>(k) * channelCount + c] = static_cast<int32_t>(value);
        }
    }
}
