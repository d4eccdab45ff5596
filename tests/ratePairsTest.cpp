// Every pair of an accepted input rate and an offered output rate through the
// library, as one table: tones equal to the ideal tone at the output's
// instants, an impulse landing at its time, the length rule, aliases rejected
// going down (images going up are the tones' residue), and the same bits for
// any split into calls and any thread count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <numeric>
#include <vector>

#include "quillon/quillon.h"

namespace {

struct Pair {
    int in, out;
};

std::vector<Pair> everyPair() {
    std::vector<Pair> pairs;
    for (const int* in = quillon_rates(); *in; ++in)
        for (const int* out = quillon_output_rates(); *out; ++out) pairs.push_back({*in, *out});
    return pairs;
}

quillon_resampler* make(const Pair& pair, int channels = 1, int filter = 0, int threads = 0) {
    const quillon_config config{pair.in, channels, filter, threads, pair.out};
    int status = 1;
    quillon_resampler* r = quillon_create(&config, &status);
    EXPECT_EQ(status, 0) << quillon_status_text(status);
    return r;
}

// The whole output of one channel, handed over in calls of the given sizes
// (cycled) into room of the given size.
std::vector<double> resample(quillon_resampler* r, const std::vector<double>& x,
                             const std::vector<size_t>& calls = {1 << 18}, size_t roomFrames = 1 << 20) {
    std::vector<double> y, room(roomFrames);
    double* out = room.data();
    auto keep = [&](long got) {
        EXPECT_GE(got, 0) << quillon_status_text(static_cast<int>(got));
        y.insert(y.end(), room.begin(), room.begin() + std::max(got, 0L));
    };
    for (size_t at = 0, call = 0; at < x.size(); ++call) {
        const size_t n = std::min(calls[call % calls.size()], x.size() - at);
        const double* in = x.data() + at;
        long got = quillon_process(r, &in, n, &out, room.size());
        keep(got);
        while (got == static_cast<long>(room.size())) keep(got = quillon_process(r, &in, 0, &out, room.size()));
        at += n;
    }
    for (long got = 1; got > 0;) keep(got = quillon_finish(r, &out, room.size()));
    return y;
}

std::vector<double> tone(double frequency, int rate, size_t frames) {
    std::vector<double> x(frames);
    for (size_t k = 0; k < frames; ++k) x[k] = 0.5 * std::sin(2.0 * std::numbers::pi * frequency * k / rate + 0.3);
    return x;
}

double decibelsOf(double v) { return 20.0 * std::log10(std::max(v, 1e-30)); }

// The largest difference from the ideal tone at the output's instants, away
// from the ends (the filter's ringing at the input's start and end), in dB of
// the tone's amplitude.
double toneError(const Pair& pair, double frequency) {
    const size_t frames = static_cast<size_t>(pair.in) * 2 / 5;
    quillon_resampler* r = make(pair);
    const std::vector<double> y = resample(r, tone(frequency, pair.in, frames));
    quillon_destroy(r);
    const std::vector<double> ideal = tone(frequency, pair.out, y.size());
    double worst = 0.0;
    for (size_t n = y.size() * 3 / 10; n < y.size() * 7 / 10; ++n) worst = std::max(worst, std::fabs(y[n] - ideal[n]));
    return decibelsOf(worst / 0.5);
}

TEST(RatePairs, TonesMatchTheIdealToneAtTheOutputsInstants) {
    for (const Pair& pair : everyPair()) {
        if (pair.in == pair.out) continue;
        SCOPED_TRACE(testing::Message() << pair.in << " -> " << pair.out);
        const double nyquist = std::min(pair.in, pair.out) / 2.0;
        // Near the lower Nyquist frequency a tone going up has its image just
        // above it, where the stop band starts: the residue holds it.
        for (double frequency : {1000.0, 0.98 * nyquist}) EXPECT_LT(toneError(pair, frequency), -150.0) << frequency;
    }
}

// Going down, a tone between the output's Nyquist frequency (from the stop
// band's start) and the input's would alias: nothing of it is left.
TEST(RatePairs, AliasesAreRejected) {
    for (const Pair& pair : everyPair()) {
        if (pair.in <= pair.out) continue;
        SCOPED_TRACE(testing::Message() << pair.in << " -> " << pair.out);
        for (double frequency : {0.51 * pair.out, 0.5 * (pair.out / 2.0 + pair.in / 2.0), 0.49 * pair.in}) {
            quillon_resampler* r = make(pair);
            const std::vector<double> y = resample(r, tone(frequency, pair.in, pair.in / 5));
            quillon_destroy(r);
            double worst = 0.0;
            for (size_t n = y.size() / 4; n < y.size() * 3 / 4; ++n) worst = std::max(worst, std::fabs(y[n]));
            EXPECT_LT(decibelsOf(worst / 0.5), -150.0) << frequency;
        }
    }
}

// An impulse at input frame k is the filter's response centred on k F_out / R:
// where that is an output frame, the output peaks there and is symmetric about it.
TEST(RatePairs, AnImpulseLandsAtItsTime) {
    for (const Pair& pair : everyPair()) {
        SCOPED_TRACE(testing::Message() << pair.in << " -> " << pair.out);
        const int common = std::gcd(pair.in, pair.out);
        const size_t k = static_cast<size_t>(pair.in / common) * (pair.in / 20 / (pair.in / common) + 1);
        const size_t landing = k / (pair.in / common) * (pair.out / common);
        std::vector<double> x(k * 2 + 2 * static_cast<size_t>(pair.in / common), 0.0);
        x[k] = 1.0;
        quillon_resampler* r = make(pair);
        const std::vector<double> y = resample(r, x);
        quillon_destroy(r);
        ASSERT_GT(y.size(), 2 * landing);
        EXPECT_EQ(std::max_element(y.begin(), y.end(), [](double a, double b) { return std::fabs(a) < std::fabs(b); }) -
                      y.begin(),
                  static_cast<std::ptrdiff_t>(landing));
        double asymmetry = 0.0;
        for (size_t j = 1; j <= landing; ++j)
            asymmetry = std::max(asymmetry, std::fabs(y[landing + j] - y[landing - j]));
        EXPECT_LT(asymmetry, 1e-13 * y[landing]);
        if (pair.in == pair.out) {
            EXPECT_EQ(y, x);
        }
    }
}

// floor(F_out F / R) frames for F input frames, 48 to 44.1 kHz keeping its rule of
// two outputs for every floor(147 F / 320), F for equal rates; the object
// delivers what quillon_output_length says.
TEST(RatePairs, LengthRule) {
    for (const Pair& pair : everyPair()) {
        SCOPED_TRACE(testing::Message() << pair.in << " -> " << pair.out);
        for (unsigned long long frames : {1ull, 3ull, 1001ull, static_cast<unsigned long long>(pair.in) + 7}) {
            unsigned long long expected = frames * pair.out / pair.in;
            if (pair.in == 48000 && pair.out == 44100) expected = 2 * (147 * frames / 320);
            unsigned long long length = 0;
            ASSERT_EQ(quillon_output_length(pair.in, pair.out, frames, &length), 0);
            EXPECT_EQ(length, expected) << frames;
            if (frames > 1001) continue;
            quillon_resampler* r = make(pair, 1, 1);
            EXPECT_EQ(resample(r, std::vector<double>(frames, 0.25)).size(), expected) << frames;
            quillon_destroy(r);
        }
    }
    unsigned long long length = 0;
    EXPECT_EQ(everyPair().size(), 8u * 6u);
    EXPECT_EQ(quillon_output_length(96000, 0, 96000, &length), 0);
    EXPECT_EQ(length, 44100u);
    EXPECT_EQ(quillon_output_length(96000, 22050, 96000, &length), QUILLON_RATE);
    EXPECT_EQ(quillon_output_length(22050, 48000, 96000, &length), QUILLON_RATE);
    EXPECT_EQ(quillon_output_length(96000, 48000, 96000, nullptr), QUILLON_BAD_ARGUMENT);
}

// The same bits for any split into calls and any thread count, through the
// direct sum (upsampling) and the frequency-domain blocks (downsampling).
TEST(RatePairs, SameBitsForAnyCallsAndThreads) {
    for (const Pair& pair : {Pair{44100, 96000}, Pair{96000, 48000}, Pair{192000, 88200}, Pair{48000, 192000}}) {
        SCOPED_TRACE(testing::Message() << pair.in << " -> " << pair.out);
        const std::vector<double> x = tone(997.0, pair.in, static_cast<size_t>(pair.in) * 3);
        quillon_resampler* whole = make(pair, 1, 0, 1);
        const std::vector<double> reference = resample(whole, x);
        quillon_destroy(whole);
        for (int threads : {1, 2}) {
            quillon_resampler* r = make(pair, 1, 0, threads);
            const std::vector<double> split = resample(r, x, {1, 4097, 100000, 333});
            quillon_destroy(r);
            ASSERT_EQ(split.size(), reference.size());
            EXPECT_EQ(std::memcmp(split.data(), reference.data(), split.size() * sizeof(double)), 0) << threads;
        }
    }
}

// A caller with room for about one call's output is never refused, where the
// stage makes more than the object holds for it at once (a call of 4 s of
// 48 kHz makes 441000 frames at 192 kHz), and gets the same bits.
TEST(RatePairs, RoomForACallsOutputIsEnough) {
    for (const Pair& pair : {Pair{48000, 192000}, Pair{44100, 96000}, Pair{44100, 192000}}) {
        SCOPED_TRACE(testing::Message() << pair.in << " -> " << pair.out);
        quillon_resampler* whole = make(pair, 1, 1);
        const std::vector<double> x = tone(997.0, pair.in, static_cast<size_t>(quillon_block_frames(whole)) * 3);
        const std::vector<double> reference = resample(whole, x);
        quillon_destroy(whole);
        quillon_resampler* r = make(pair, 1, 1);
        constexpr size_t call = 4097;
        const std::vector<double> small = resample(r, x, {call}, call * pair.out / pair.in + 1);
        quillon_destroy(r);
        ASSERT_EQ(small.size(), reference.size());
        EXPECT_EQ(std::memcmp(small.data(), reference.data(), small.size() * sizeof(double)), 0);
    }
}

}  // namespace
