// The level report's meter: the sample peak and the true peak, the largest
// value of the interpolated phases between the samples (four at 44.1 and
// 48 kHz, the middle two at 88.2 and 96 kHz, none above), against a plain
// long-double evaluation of the interpolator over the same signal.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "engine/meters/peakMeter.h"

namespace {

struct Levels {
    double samplePeak;
    double truePeak;
};

// Every phase of the middle `pairs` pairs at every position, with silence
// before the signal and after it.
Levels directLevels(const std::vector<double>& signal, int pairs = 2) {
    std::vector<long double> x(truePeakTaps - 1, 0.0L);
    for (double s : signal) x.push_back(std::isnan(s) ? 0.0L : std::clamp(s, -1.0, 1.0));
    x.insert(x.end(), truePeakTaps - 1, 0.0L);
    Levels levels{0.0, 0.0};
    for (size_t n = 0; n + truePeakTaps <= x.size(); ++n) {
        levels.samplePeak = std::max(levels.samplePeak, static_cast<double>(std::fabs(x[n + truePeakTaps - 1])));
        for (int p = 2 - pairs; p < 2 + pairs; ++p) {
            const auto& phase = truePeakPhases[p];
            long double sum = 0.0L;
            for (int k = 0; k < truePeakTaps; ++k) sum += static_cast<long double>(phase[k]) * x[n + k];
            levels.truePeak = std::max(levels.truePeak, static_cast<double>(std::fabs(sum)));
        }
    }
    levels.truePeak = std::max(levels.truePeak, levels.samplePeak);
    return levels;
}

// The meter fed in pieces of the given sizes (cycled), then finished.
Levels meteredLevels(const std::vector<double>& signal, const std::vector<int>& pieces, KernelVariant variant,
                     double rate = 48000.0) {
    PeakMeter meter;
    resetPeakMeter(&meter, 1.0f, rate);
    const PeakMeterKernels* kernels = peakMeterKernelsOf(variant);
    size_t at = 0;
    for (size_t k = 0; at < signal.size(); ++k) {
        const size_t n = std::min<size_t>(pieces[k % pieces.size()], signal.size() - at);
        meterSamples(&meter, signal.data() + at, static_cast<int32_t>(n), kernels);
        at += n;
    }
    finishPeakMeter(&meter, kernels);
    return {meter.samplePeak, meter.truePeak};
}

std::vector<double> noise(size_t count, double amplitude, uint32_t seed) {
    std::mt19937 generator(seed);
    std::uniform_real_distribution<double> uniform(-amplitude, amplitude);
    std::vector<double> values(count);
    for (double& v : values) v = uniform(generator);
    return values;
}

// A tone at a quarter of the sampling rate, 45 degrees off its samples: every
// sample is +-A/sqrt(2), the wave between them reaches A.
std::vector<double> quarterRateTone(size_t count, double amplitude) {
    std::vector<double> values(count);
    for (size_t n = 0; n < count; ++n) values[n] = amplitude * std::sin(M_PI / 2 * n + M_PI / 4);
    return values;
}

struct SignalCase {
    const char* name;
    std::vector<double> signal;
};

std::vector<SignalCase> signalCases() {
    std::vector<SignalCase> cases;
    cases.push_back({"loud noise", noise(20000, 0.9, 1)});
    cases.push_back({"over full scale", noise(5000, 1.6, 2)});
    // The loudest part last: nothing before it may let the meter skip it.
    std::vector<double> rising = noise(30000, 0.01, 3);
    std::vector<double> tone = quarterRateTone(64, 0.7);
    rising.insert(rising.end() - 100, tone.begin(), tone.end());
    cases.push_back({"quiet, then an intersample peak near the end", rising});
    // The loudest part first, then a long quiet stretch with one late burst that
    // stays below it, and a lone sample at the very end.
    std::vector<double> falling = quarterRateTone(40, 0.95);
    std::vector<double> rest = noise(9000, 0.3, 4);
    falling.insert(falling.end(), rest.begin(), rest.end());
    falling.push_back(-0.99);
    cases.push_back({"loud start, last sample loud", falling});
    // A later crest between samples that are all lower than an earlier sample.
    std::vector<double> hidden = noise(6000, 0.05, 6);
    hidden[100] = 0.8;
    std::vector<double> crest = quarterRateTone(16, 0.85);
    std::copy(crest.begin(), crest.end(), hidden.begin() + 4500);
    cases.push_back({"a later crest hidden between lower samples", hidden});
    std::vector<double> odd = noise(777, 0.5, 5);
    odd[300] = std::numeric_limits<double>::quiet_NaN();
    odd[301] = std::numeric_limits<double>::infinity();
    cases.push_back({"NaN and infinity", odd});
    cases.push_back({"one sample", {0.25}});
    cases.push_back({"silence", std::vector<double>(100, 0.0)});
    return cases;
}

TEST(PeakMeter, FollowsTheDirectSumInEveryVariantAndSplit) {
    const std::vector<std::vector<int>> splits = {{96000}, {1}, {7, 33, 2053}, {31, 32, 2048, 5}};
    // The output rate chooses the phases met.
    const std::pair<double, int> rates[] = {{44100.0, 2}, {48000.0, 2},  {88200.0, 1},
                                            {96000.0, 1}, {176400.0, 0}, {192000.0, 0}};
    for (const SignalCase& c : signalCases()) {
        SCOPED_TRACE(c.name);
        for (const auto& [rate, pairs] : rates) {
            SCOPED_TRACE(rate);
            const Levels expected = directLevels(c.signal, pairs);
            for (KernelVariant variant :
                 {KernelVariant::portable, KernelVariant::avx2, KernelVariant::avx512, KernelVariant::neon}) {
                if (!kernelVariantSupported(variant)) continue;
                SCOPED_TRACE(kernelVariantName(variant));
                for (const std::vector<int>& split : splits) {
                    const Levels got = meteredLevels(c.signal, split, variant, rate);
                    EXPECT_EQ(got.samplePeak, static_cast<float>(expected.samplePeak));
                    EXPECT_NEAR(got.truePeak, expected.truePeak, 1e-6 * std::max(1.0, expected.truePeak));
                }
            }
        }
    }
}

TEST(PeakMeter, FindsThePeakBetweenTheSamples) {
    // At -1 dBFS the samples read -4.01 dBFS. The phases at 3/8 and 5/8 of a
    // sample miss the crest by 1/8 sample (cos 11.25 degrees, -0.17 dB), and the
    // Annex's filter reads a little high this close to its band edge: the
    // reading is within 0.3 dB of the tone's amplitude.
    // The middle phases met at 88.2 and 96 kHz are those two: the same reading.
    const double amplitude = std::pow(10.0, -1.0 / 20);
    for (double rate : {48000.0, 96000.0}) {
        const Levels got = meteredLevels(quarterRateTone(4410, amplitude), {4410}, KernelVariant::automatic, rate);
        EXPECT_NEAR(20 * std::log10(got.samplePeak), -1.0 - 20 * std::log10(std::sqrt(2.0)), 1e-4);
        EXPECT_NEAR(20 * std::log10(got.truePeak), -1.0, 0.3);
    }
}

}  // namespace
