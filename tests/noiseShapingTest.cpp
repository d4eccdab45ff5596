// The noise-shaped dither (/d2): the requantisation noise is moved away from
// 1 to 5 kHz, each channel has its own, loud and clipping signals do not drive
// the feedback into bursts, and the clip report still counts what saturates.
#include <fftw3.h>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "tests/wavSupport.h"
#include "wav/wav.h"

namespace {

// The stream of dithers and clip counts the tests of this file encode with.
QuantizerState encoder;

constexpr double rate = 44100.0;

// Encodes the channels through wavWriteBlock and returns the integer samples.
std::vector<std::vector<double>> encode(const std::vector<std::vector<double>>& channels, uint32_t bits,
                                        int32_t ditherType) {
    const auto count = static_cast<uint32_t>(channels[0].size());
    const auto channelCount = static_cast<uint32_t>(channels.size());
    FileHandle out = streamOf({});
    WavFormat format{};
    EXPECT_EQ(wavCreate(out.get(), &format, 44100, bits, channelCount, count), 0);
    std::vector<uint32_t> raw(2 * 96000);
    for (uint32_t first = 0; first < count; first += 44100) {
        const int32_t n = static_cast<int32_t>(std::min<uint32_t>(44100, count - first));
        const double* const pointers[2] = {channels[0].data() + first, channels.back().data() + first};
        EXPECT_EQ(writeQuantized(&encoder, out.get(), format, pointers, raw.data(), n, ditherType), 0);
    }
    std::vector<uint8_t> bytes = streamBytes(out.get());
    const int width = static_cast<int>(bits / 8);
    std::vector<std::vector<double>> decoded(channelCount);
    for (size_t at = 44; at + width * channelCount <= bytes.size();) {
        for (uint32_t c = 0; c < channelCount; ++c, at += width) {
            uint32_t word = 0;
            for (int b = 0; b < width; ++b) word |= uint32_t{bytes[at + b]} << (8 * b + 32 - 8 * width);
            decoded[c].push_back(static_cast<double>(static_cast<int32_t>(word) >> (32 - 8 * width)));
        }
    }
    return decoded;
}

// Mean power density between two frequencies, by Welch's method (Hann windows of 4096).
double bandPower(const std::vector<double>& x, double from, double to) {
    const int n = 4096;
    std::vector<double> segment(n);
    fftw_complex* spectrum = fftw_alloc_complex(n / 2 + 1);
    fftw_plan plan = fftw_plan_dft_r2c_1d(n, segment.data(), spectrum, FFTW_ESTIMATE);
    double sum = 0.0;
    int bins = 0;
    for (size_t start = 0; start + n <= x.size(); start += n / 2) {
        for (int i = 0; i < n; ++i) segment[i] = x[start + i] * (0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / n));
        fftw_execute(plan);
        for (int k = static_cast<int>(from * n / rate); k <= static_cast<int>(to * n / rate); ++k, ++bins)
            sum += spectrum[k][0] * spectrum[k][0] + spectrum[k][1] * spectrum[k][1];
    }
    fftw_destroy_plan(plan);
    fftw_free(spectrum);
    return sum / bins;
}

// Flat TPDF dither of the same signal, as the yardstick.
std::vector<double> flatError(const std::vector<double>& signal, double step) {
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<double> error;
    for (double s : signal) error.push_back(std::nearbyint(s * step + u(rng) - u(rng)) - s * step);
    return error;
}

std::vector<double> errorOf(const std::vector<double>& output, const std::vector<double>& signal, double step) {
    std::vector<double> error;
    for (size_t k = 0; k < output.size(); ++k) error.push_back(output[k] - signal[k] * step);
    return error;
}

struct ShapingCase {
    const char* name;
    uint32_t bits;
    double toneLevel;  // dBFS of a 1 kHz tone; silence below -200
};

TEST(NoiseShaping, QuieterWhereTheEarIsMostSensitiveAndIndependentPerChannel) {
    const ShapingCase cases[] = {
        {"silence, 16 bits", 16, -300.0}, {"-60 dBFS tone, 16 bits", 16, -60.0}, {"silence, 24 bits", 24, -300.0}};
    for (const ShapingCase& c : cases) {
        SCOPED_TRACE(c.name);
        const double step = c.bits == 16 ? 32768.0 : 8388608.0;
        std::vector<double> signal(8 * 44100);
        const double amplitude = std::pow(10.0, c.toneLevel / 20.0);
        for (size_t k = 0; k < signal.size(); ++k)
            signal[k] = amplitude * std::sin(2.0 * std::numbers::pi * 1000.0 * k / rate);
        std::vector<std::vector<double>> out = encode({signal, signal}, c.bits, 2);
        for (int channel = 0; channel < 2; ++channel) {
            const double shaped = bandPower(errorOf(out[channel], signal, step), 1000.0, 5000.0);
            const double flat = bandPower(flatError(signal, step), 1000.0, 5000.0);
            EXPECT_LT(10.0 * std::log10(shaped / flat), -10.0) << "channel " << channel;
        }
        // The two channels' noise is uncorrelated: a mono sum does not cancel it.
        std::vector<double> left = errorOf(out[0], signal, step), right = errorOf(out[1], signal, step);
        double lr = 0, ll = 0, rr = 0;
        for (size_t k = 0; k < left.size(); ++k) {
            lr += left[k] * right[k];
            ll += left[k] * left[k];
            rr += right[k] * right[k];
        }
        EXPECT_LT(std::fabs(lr / std::sqrt(ll * rr)), 0.05);
    }
}

// Near and beyond full scale the feedback stays bounded, the clip report counts
// what saturates, and the silence that follows carries ordinary noise.
TEST(NoiseShaping, LoudAndClippingSignalsStayBounded) {
    const double step = 32768.0;
    std::vector<double> signal;
    for (double amplitude : {0.9999, 1.2}) {
        for (int k = 0; k < 44100; ++k)
            signal.push_back(amplitude * std::sin(2.0 * std::numbers::pi * 997.0 * k / rate));
    }
    const size_t loud = signal.size();
    signal.resize(loud + 44100, 0.0);
    encoder.report = ClipReport{0, 0.0};
    std::vector<std::vector<double>> out = encode({signal}, 16, 2);
    size_t overFullScale = 0;
    double worst = 0.0, quietSquares = 0.0;
    for (size_t k = 0; k < signal.size(); ++k) {
        const double exact = signal[k] * step;
        overFullScale += exact >= 32767.5 || exact < -32768.5;
        if (k < loud && std::fabs(exact) < 32000.0) worst = std::max(worst, std::fabs(out[0][k] - exact));
        if (k >= loud + 4410) quietSquares += out[0][k] * out[0][k];
    }
    EXPECT_LT(worst, 40.0);
    // The shaped noise itself is about 4 steps RMS (most of it near 20 kHz);
    // after the clipping it is what it is on silence alone.
    std::vector<std::vector<double>> silence = encode({std::vector<double>(44100, 0.0)}, 16, 2);
    double silentSquares = 0.0;
    for (double v : silence[0]) silentSquares += v * v;
    const double after = std::sqrt(quietSquares / (44100 - 4410)), alone = std::sqrt(silentSquares / 44100);
    EXPECT_NEAR(after / alone, 1.0, 0.1);
    EXPECT_LT(alone, 6.0);
    const ClipReport report = encoder.report;
    EXPECT_GE(report.clippedSamples, overFullScale);
    EXPECT_LE(report.clippedSamples, overFullScale + overFullScale / 10);
    EXPECT_NEAR(report.peak, 1.2, 1e-3);
}

// From the same state, the same noise: a batch is reproducible.
TEST(NoiseShaping, TheSameStateGivesTheSameBytes) {
    std::vector<double> signal(10000, 0.01);
    const NoiseShaperState start = encoder.shaper;
    std::vector<std::vector<double>> first = encode({signal, signal}, 16, 2);
    encoder.shaper = start;
    EXPECT_EQ(encode({signal, signal}, 16, 2), first);
    EXPECT_NE(first[0], first[1]);
}

}  // namespace
