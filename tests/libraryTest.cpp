// The library's resampler object through its C API alone: the command line's
// bytes, any split of the input, any thread count, independent objects on two
// threads, and bad arguments answered with a status.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dsp/isa.h"
#include "filters/filters.h"
#include "quillon/quillon.h"
#include "tests/testSupport.h"
#include "tests/wavSupport.h"

namespace {

using Planar = std::vector<std::vector<double>>;

// A tone with a little noise, as 16-bit values (so that a WAV file holds it exactly).
std::vector<int32_t> tone16(int rate, int channels, size_t frames) {
    std::vector<int32_t> values;
    uint32_t noise = 3;
    for (size_t k = 0; k < frames; ++k) {
        for (int c = 0; c < channels; ++c) {
            noise = noise * 1664525u + 1013904223u;
            const double t = static_cast<double>(k) / rate;
            values.push_back(
                static_cast<int32_t>(std::lrint(12000.0 * std::sin(2.0 * 3.141592653589793 * (997.0 + 300 * c) * t))) +
                static_cast<int32_t>(noise >> 28) - 8);
        }
    }
    return values;
}

Planar planarOf(const std::vector<int32_t>& values, int channels) {
    Planar planar(static_cast<size_t>(channels));
    for (size_t k = 0; k < values.size(); ++k) planar[k % channels].push_back(values[k] / 32768.0);
    return planar;
}

quillon_resampler* make(int rate, int channels, int filter, int threads = 0) {
    const quillon_config config{rate, channels, filter, threads, 0};
    int status = 1;
    quillon_resampler* r = quillon_create(&config, &status);
    EXPECT_EQ(status, 0) << quillon_status_text(status);
    return r;
}

// The whole output, the input handed over in calls of the given sizes (cycled)
// and taken out in pieces of `capacity` frames.
Planar resample(quillon_resampler* r, const Planar& input, const std::vector<size_t>& calls, size_t capacity) {
    const size_t channels = input.size(), frames = input[0].size();
    Planar output(channels);
    std::vector<std::vector<double>> room(channels, std::vector<double>(capacity));
    std::vector<double*> out;
    for (auto& c : room) out.push_back(c.data());
    auto keep = [&](long got) {
        EXPECT_GE(got, 0) << quillon_status_text(static_cast<int>(got));
        for (size_t c = 0; c < channels; ++c) output[c].insert(output[c].end(), room[c].begin(), room[c].begin() + got);
    };
    for (size_t at = 0, call = 0; at < frames; ++call) {
        const size_t n = std::min(calls[call % calls.size()], frames - at);
        std::vector<const double*> in;
        for (size_t c = 0; c < channels; ++c) in.push_back(input[c].data() + at);
        long got = quillon_process(r, in.data(), n, out.data(), capacity);
        keep(got);
        while (got == static_cast<long>(capacity)) keep(got = quillon_process(r, in.data(), 0, out.data(), capacity));
        at += n;
    }
    for (long got = 1; got > 0;) keep(got = quillon_finish(r, out.data(), capacity));
    return output;
}

// The samples of a WAV file the command line wrote (its data chunk follows the
// 44-byte header), `width` bytes each, sign-extended.
std::vector<int32_t> samplesOf(const std::vector<uint8_t>& file, int width = 4) {
    std::vector<int32_t> values;
    const std::vector<uint8_t> b = chunkBody(file, "data");
    for (size_t at = 0; at + width <= b.size(); at += width) {
        uint32_t word = 0;
        for (int k = 0; k < width; ++k) word |= uint32_t{b[at + k]} << (8 * (k + 4 - width));
        values.push_back(static_cast<int32_t>(word) >> (32 - 8 * width));
    }
    return values;
}

struct RateCase {
    int rate;
    int channels;
    int filter;
};

// The command line and the library give the same samples: the delay is
// compensated and the length rule kept, at every rate.
TEST(Library, GivesTheCommandLinesSamples) {
    const RateCase cases[] = {{48000, 2, 0},  {88200, 1, 0}, {96000, 2, 0}, {192000, 2, 0},
                              {352800, 1, 0}, {96000, 1, 1}, {384000, 2, 2}};
    ScratchDir dir;
    for (const RateCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, filter " + std::to_string(c.filter));
        const size_t frames = static_cast<size_t>(c.rate) * 5 / 2 + 17;
        const std::vector<int32_t> values = tone16(c.rate, c.channels, frames);
        writeBytes(dir.file("in.wav"),
                   buildWavBytes(makeFormat(1, static_cast<uint16_t>(c.channels), static_cast<uint32_t>(c.rate), 16),
                                 {}, intSampleBytes(values, 2)));
        Shell shell = runShell(dir, "\"$Q\" /32 /f" + std::to_string(c.filter) + " in.wav out.wav");
        ASSERT_EQ(shell.status, 0) << shell.err;
        const std::vector<int32_t> expected = samplesOf(readBytes(dir.file("out.wav")));

        quillon_resampler* r = make(c.rate, c.channels, c.filter);
        ASSERT_NE(r, nullptr);
        std::vector<int32_t> input;
        for (int32_t v : values) input.push_back(v * 65536);
        std::vector<int32_t> got(expected.size() + 64), room(4096 * static_cast<size_t>(c.channels));
        size_t have = 0;
        long n = quillon_process_int32(r, input.data(), frames, got.data(), got.size() / c.channels);
        ASSERT_GE(n, 0);
        have += static_cast<size_t>(n) * c.channels;
        while ((n = quillon_finish_int32(r, room.data(), 4096)) > 0) {
            std::copy(room.begin(), room.begin() + n * c.channels, got.begin() + static_cast<std::ptrdiff_t>(have));
            have += static_cast<size_t>(n) * c.channels;
        }
        ASSERT_EQ(n, 0);
        got.resize(have);
        EXPECT_EQ(have / c.channels, quillon_output_frames(c.rate, frames));
        EXPECT_EQ(got, expected);
        quillon_destroy(r);
    }
}

// The resampler's doubles through a quantizer are the command line's 16, 24
// and 32-bit samples, dithered or not, in calls of any size; beyond two
// channels each channel's own noise.
TEST(Library, QuantizerGivesTheCommandLinesSamples) {
    struct Case {
        int rate, channels, bits, dither;
    };
    const Case cases[] = {{96000, 2, 16, 1}, {96000, 2, 16, 2}, {96000, 1, 16, 1}, {192000, 2, 24, 1},
                          {48000, 2, 24, 2}, {96000, 2, 16, 0}, {96000, 6, 16, 1}, {48000, 3, 24, 1},
                          {96000, 8, 16, 2}, {88200, 6, 32, 0}};
    ScratchDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " channels, " +
                     std::to_string(c.bits) + "-bit, dither " + std::to_string(c.dither));
        const size_t frames = static_cast<size_t>(c.rate) * 2 + 311;
        const std::vector<int32_t> values = tone16(c.rate, c.channels, frames);
        writeBytes(dir.file("in.wav"),
                   buildWavBytes(makeFormat(1, static_cast<uint16_t>(c.channels), static_cast<uint32_t>(c.rate), 16),
                                 {}, intSampleBytes(values, 2)));
        const std::string depth = c.bits == 24 ? "/24 " : c.bits == 32 ? "/32 " : "";
        Shell shell = runShell(dir, "\"$Q\" " + depth + "/d" + std::to_string(c.dither) + " in.wav out.wav");
        ASSERT_EQ(shell.status, 0) << shell.err;
        const std::vector<int32_t> expected = samplesOf(readBytes(dir.file("out.wav")), c.bits / 8);

        quillon_resampler* r = make(c.rate, c.channels, 0);
        const Planar output = resample(r, planarOf(values, c.channels), {frames}, 1 << 20);
        quillon_destroy(r);
        int status = 1;
        quillon_quantizer* q = quillon_quantizer_create(c.channels, c.bits, c.dither, &status);
        ASSERT_NE(q, nullptr) << quillon_status_text(status);
        const size_t outFrames = output[0].size();
        std::vector<int32_t> got(outFrames * c.channels);
        const size_t calls[] = {1, 4093, 20000};
        for (size_t at = 0, call = 0; at < outFrames; ++call) {
            const size_t n = std::min(calls[call % 3], outFrames - at);
            const double* in[8] = {};
            for (int k = 0; k < c.channels; ++k) in[k] = output[k].data() + at;
            ASSERT_EQ(quillon_quantize(q, in, n, got.data() + at * c.channels), static_cast<long>(n));
            at += n;
        }
        quillon_quantizer_destroy(q);
        EXPECT_EQ(got, expected);
    }
}

// A quantizer continued from another dithers on where it stands, whatever its
// channels, as a batch's files are dithered; its counts are its own.
TEST(Library, ContinuedQuantizerDithersOnWithCountsOfItsOwn) {
    struct Case {
        int channels, bits, dither;
    };
    for (const Case& c : {Case{2, 16, 1}, Case{6, 24, 1}, Case{3, 16, 2}}) {
        SCOPED_TRACE(std::to_string(c.channels) + " channels, " + std::to_string(c.bits) + "-bit, dither " +
                     std::to_string(c.dither));
        const size_t first = 1000, second = 777;
        std::vector<std::vector<double>> planar(static_cast<size_t>(c.channels));
        for (int k = 0; k < c.channels; ++k)
            for (size_t n = 0; n < first + second; ++n)
                planar[k].push_back(n == first + 5 ? 1.25 : 0.3 * std::sin(0.01 * n + k));
        const double* whole[8] = {};
        const double* tail[8] = {};
        for (int k = 0; k < c.channels; ++k) {
            whole[k] = planar[k].data();
            tail[k] = planar[k].data() + first;
        }
        std::vector<int32_t> once((first + second) * c.channels), split(once.size());
        quillon_quantizer* one = quillon_quantizer_create(c.channels, c.bits, c.dither, nullptr);
        ASSERT_EQ(quillon_quantize(one, whole, first + second, once.data()), static_cast<long>(first + second));
        quillon_quantizer* head = quillon_quantizer_create(c.channels, c.bits, c.dither, nullptr);
        ASSERT_EQ(quillon_quantize(head, whole, first, split.data()), static_cast<long>(first));
        int status = 1;
        quillon_quantizer* next = quillon_quantizer_continue(head, c.channels, c.bits, c.dither, &status);
        ASSERT_NE(next, nullptr) << quillon_status_text(status);
        EXPECT_EQ(quillon_quantizer_peak(next), 0.0);
        ASSERT_EQ(quillon_quantize(next, tail, second, split.data() + first * c.channels), static_cast<long>(second));
        EXPECT_EQ(split, once);
        EXPECT_EQ(quillon_quantizer_clipped(head), 0u);
        EXPECT_EQ(quillon_quantizer_clipped(next), quillon_quantizer_clipped(one));
        EXPECT_EQ(quillon_quantizer_clipped(next), static_cast<unsigned long long>(c.channels));
        EXPECT_EQ(quillon_quantizer_peak(next), 1.25);
        for (quillon_quantizer* q : {one, head, next}) quillon_quantizer_destroy(q);
    }
}

// int16 stores give a 16-bit stream's integers, dither and counts, whichever
// of the two calls quantizes each piece of it.
TEST(Library, SixteenBitStoresGiveTheSameStream) {
    struct Case {
        int channels;
        int dither;
    };
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> level(-1.1, 1.1);
    for (const Case c : {Case{1, 1}, Case{2, 0}, Case{2, 1}, Case{2, 2}, Case{6, 1}, Case{3, 0}}) {
        SCOPED_TRACE(std::to_string(c.channels) + " channels, dither " + std::to_string(c.dither));
        const size_t frames = 30000;
        std::vector<std::vector<double>> input(c.channels, std::vector<double>(frames));
        for (auto& channel : input)
            for (double& x : channel) x = level(rng);
        std::vector<int32_t> words(frames * c.channels);
        std::vector<int16_t> shorts(words.size());
        quillon_quantizer* one = quillon_quantizer_create(c.channels, 16, c.dither, nullptr);
        quillon_quantizer* mixed = quillon_quantizer_create(c.channels, 16, c.dither, nullptr);
        const double* whole[8] = {};
        for (int k = 0; k < c.channels; ++k) whole[k] = input[k].data();
        ASSERT_EQ(quillon_quantize(one, whole, frames, words.data()), static_cast<long>(frames));
        const size_t calls[] = {1, 37, 8193, 5000};
        std::vector<int32_t> scratch(8193 * c.channels);
        for (size_t at = 0, call = 0; at < frames; ++call) {
            const size_t n = std::min(calls[call % 4], frames - at);
            const double* in[8] = {};
            for (int k = 0; k < c.channels; ++k) in[k] = input[k].data() + at;
            int16_t* to = shorts.data() + at * c.channels;
            if (call % 2) {
                ASSERT_EQ(quillon_quantize(mixed, in, n, scratch.data()), static_cast<long>(n));
                std::copy(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(n * c.channels), to);
            } else {
                ASSERT_EQ(quillon_quantize16(mixed, in, n, to), static_cast<long>(n));
            }
            at += n;
        }
        EXPECT_TRUE(std::equal(shorts.begin(), shorts.end(), words.begin()));
        EXPECT_GT(quillon_quantizer_clipped(one), 0u);
        EXPECT_EQ(quillon_quantizer_clipped(mixed), quillon_quantizer_clipped(one));
        EXPECT_EQ(quillon_quantizer_peak(mixed), quillon_quantizer_peak(one));
        quillon_quantizer_destroy(one);
        quillon_quantizer_destroy(mixed);
    }
}

TEST(Library, QuantizerRefusesWhatItCannotMake) {
    int status = 0;
    EXPECT_EQ(quillon_quantizer_create(9, 16, 1, &status), nullptr);
    EXPECT_EQ(status, QUILLON_CHANNELS);
    EXPECT_EQ(quillon_quantizer_create(0, 16, 1, &status), nullptr);
    EXPECT_EQ(status, QUILLON_CHANNELS);
    // 32-bit integers are never dithered; no other depth is made.
    EXPECT_EQ(quillon_quantizer_create(2, 32, 1, &status), nullptr);
    EXPECT_EQ(status, QUILLON_BAD_ARGUMENT);
    EXPECT_EQ(quillon_quantizer_create(2, 20, 0, &status), nullptr);
    EXPECT_EQ(status, QUILLON_BAD_ARGUMENT);
    EXPECT_EQ(quillon_quantizer_create(2, 16, 3, &status), nullptr);
    EXPECT_EQ(status, QUILLON_BAD_ARGUMENT);
    quillon_quantizer* q = quillon_quantizer_create(1, 16, 0, &status);
    ASSERT_NE(q, nullptr);
    const double loud[3] = {1.5, -2.0, 0.25};
    const double* in[1] = {loud};
    int32_t out[3];
    EXPECT_EQ(quillon_quantize(q, nullptr, 3, out), QUILLON_BAD_ARGUMENT);
    EXPECT_EQ(quillon_quantize(q, in, 3, out), 3);
    EXPECT_EQ(out[0], 32767);
    EXPECT_EQ(out[1], -32768);
    EXPECT_EQ(out[2], 8192);
    EXPECT_EQ(quillon_quantizer_clipped(q), 2u);
    quillon_quantizer_destroy(q);
    // int16 stores only for 16-bit integers.
    int16_t shorts[3];
    for (int bits : {24, 32}) {
        q = quillon_quantizer_create(1, bits, 0, &status);
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(quillon_quantize16(q, in, 3, shorts), QUILLON_BAD_ARGUMENT);
        quillon_quantizer_destroy(q);
    }
    EXPECT_EQ(quillon_quantize16(nullptr, in, 3, shorts), QUILLON_BAD_ARGUMENT);
}

// Any split of the input into calls, and any thread count, gives the same doubles.
TEST(Library, OutputDoesNotDependOnCallsOrThreads) {
    for (int rate : {96000, 192000, 88200, 352800}) {
        SCOPED_TRACE(rate);
        const size_t frames = static_cast<size_t>(rate) * 3 + 1234;
        const Planar input = planarOf(tone16(rate, 2, frames), 2);
        quillon_resampler* whole = make(rate, 2, 0, 1);
        const Planar reference = resample(whole, input, {frames}, frames);
        quillon_destroy(whole);
        ASSERT_EQ(reference[0].size(), quillon_output_frames(rate, frames));

        std::mt19937 random(static_cast<unsigned>(rate));
        std::vector<size_t> sizes;
        for (int k = 0; k < 300; ++k) sizes.push_back(1 + random() % (k % 3 == 0 ? 40000 : 900));
        // More threads than the command line's one digit, or than the cores, are the object's to ask for.
        for (int threads : {0, 2, 64}) {
            quillon_resampler* split = make(rate, 2, 0, threads);
            EXPECT_EQ(resample(split, input, sizes, 777), reference) << threads << " threads";
            quillon_destroy(split);
        }
    }
}

// Up to eight channels, each filtered as it would be alone, also through the
// pre-decimator of 192 and 384 kHz (which takes two at a time).
TEST(Library, ChannelsAreFilteredEachOnItsOwn) {
    for (int rate : {384000, 96000}) {
        SCOPED_TRACE(rate);
        const size_t frames = static_cast<size_t>(rate) * 2 + 99;
        Planar input(5);
        for (int c = 0; c < 5; ++c) input[static_cast<size_t>(c)] = planarOf(tone16(rate + 7 * c, 1, frames), 1)[0];
        quillon_resampler* all = make(rate, 5, 2);
        const Planar together = resample(all, input, {30000}, 40000);
        quillon_destroy(all);
        for (int c = 0; c < 5; ++c) {
            quillon_resampler* one = make(rate, 1, 2);
            EXPECT_EQ(resample(one, {input[static_cast<size_t>(c)]}, {30000}, 40000)[0],
                      together[static_cast<size_t>(c)])
                << "channel " << c;
            quillon_destroy(one);
        }
    }
}

// Two objects of other rates and filters, at once on two threads: each gives
// what it gives alone.
TEST(Library, ObjectsAreIndependentAcrossThreads) {
    const Planar high = planarOf(tone16(192000, 2, 192000 * 2), 2);
    const Planar low = planarOf(tone16(48000, 1, 48000 * 3), 1);
    quillon_resampler* a = make(192000, 2, 2, 1);
    quillon_resampler* b = make(48000, 1, 1, 1);
    const Planar aloneHigh = resample(a, high, {5000}, 3000);
    const Planar aloneLow = resample(b, low, {7000}, 3000);
    quillon_destroy(a);
    quillon_destroy(b);
    Planar togetherHigh, togetherLow;
    std::thread first([&] {
        quillon_resampler* r = make(192000, 2, 2, 2);
        togetherHigh = resample(r, high, {4096}, 2048);
        quillon_destroy(r);
    });
    std::thread second([&] {
        quillon_resampler* r = make(48000, 1, 1, 2);
        togetherLow = resample(r, low, {333}, 5000);
        quillon_destroy(r);
    });
    first.join();
    second.join();
    EXPECT_EQ(togetherHigh, aloneHigh);
    EXPECT_EQ(togetherLow, aloneLow);
    // Objects of one filter share its taps.
    int status = 0;
    EXPECT_EQ(sharedFilter(2, &status), sharedFilter(2, &status));
}

// An object's threads are its own, started by its first call and ended with
// it; its kernels are its own choice among those the processor runs, and every
// choice gives the same samples.
TEST(Library, ThreadsAndKernelsAreTheObjectsOwn) {
    const Planar input = planarOf(tone16(96000, 2, 96000 * 3 + 17), 2);
    quillon_resampler* plain = make(96000, 2, 0, 1);
    const Planar reference = resample(plain, input, {50000}, 9000);
    quillon_destroy(plain);
    const int before = processThreadsBeforeStarting();
    ASSERT_GT(before, 0);
    EXPECT_STREQ(quillon_resampler_kernels(nullptr), nullptr);
    EXPECT_EQ(quillon_use_kernels(nullptr, "portable"), QUILLON_BAD_ARGUMENT);
    for (const char* name : {"portable", "avx2", "avx512", "neon"}) {
        SCOPED_TRACE(name);
        quillon_resampler* r = make(96000, 2, 0, 4);
        EXPECT_STREQ(quillon_resampler_kernels(r), quillon_kernels(nullptr));  // the library's choice at first
        if (!kernelVariantSupported(kernelVariantNamed(name))) {
            EXPECT_EQ(quillon_use_kernels(r, name), QUILLON_KERNEL_VARIANT);
            EXPECT_STREQ(quillon_resampler_kernels(r), quillon_kernels(nullptr));
            quillon_destroy(r);
            continue;
        }
        ASSERT_EQ(quillon_use_kernels(r, name), 0);
        EXPECT_STREQ(quillon_resampler_kernels(r), name);
        const Planar chosen = resample(r, input, {50000}, 9000);
        ASSERT_EQ(chosen.size(), reference.size());
        for (size_t c = 0; c < chosen.size(); ++c) {
            ASSERT_EQ(chosen[c].size(), reference[c].size());
            for (size_t n = 0; n < chosen[c].size(); ++n) ASSERT_NEAR(chosen[c][n], reference[c][n], 1e-14) << n;
        }
        EXPECT_GT(processThreads(), before);
        ASSERT_EQ(quillon_reset(r), 0);  // keeps the choice and the threads
        EXPECT_STREQ(quillon_resampler_kernels(r), name);
        EXPECT_EQ(resample(r, input, {7000}, 9000), chosen);
        quillon_destroy(r);
        EXPECT_EQ(processThreadsOnceSettled(before), before);
    }
    quillon_resampler* r = make(96000, 2, 0, 2);
    EXPECT_EQ(quillon_use_kernels(r, "sse9"), QUILLON_KERNEL_VARIANT);
    ASSERT_EQ(quillon_use_kernels(r, "portable"), 0);
    EXPECT_EQ(quillon_use_kernels(r, nullptr), 0);  // the library's choice again
    EXPECT_STREQ(quillon_resampler_kernels(r), quillon_kernels(nullptr));
    quillon_destroy(r);
}

// The levels of what was delivered, the true peak above the sample peak for a
// tone whose crests fall between the samples.
TEST(Library, ReadsThePeaksOfItsOutput) {
    std::vector<float> input;
    for (int k = 0; k < 96000; ++k) {
        const float v = static_cast<float>(0.5 * std::sin(2.0 * 3.141592653589793 * 11025.0 * k / 96000.0 + 0.7));
        input.push_back(v);
        input.push_back(v / 4);
    }
    quillon_resampler* r = make(96000, 2, 0);
    std::vector<float> output(2 * 50000);
    long n = quillon_process_float(r, input.data(), 96000, output.data(), 50000);
    ASSERT_GE(n, 0);
    long more = quillon_finish_float(r, output.data() + 2 * n, static_cast<size_t>(50000 - n));
    ASSERT_GE(more, 0);
    EXPECT_EQ(quillon_finish_float(r, output.data(), 0), 0);
    double samplePeak = 0, truePeak = 0, quieter = 0, quieterTrue = 0;
    ASSERT_EQ(quillon_levels(r, 0, &samplePeak, &truePeak), 0);
    ASSERT_EQ(quillon_levels(r, 1, &quieter, &quieterTrue), 0);
    float largest = 0;
    for (long k = 0; k < n + more; ++k) largest = std::max(largest, std::fabs(output[2 * static_cast<size_t>(k)]));
    EXPECT_FLOAT_EQ(static_cast<float>(samplePeak), largest);
    EXPECT_GT(truePeak, samplePeak);
    // The tone's crest, and the ringing of its abrupt start and end a little above it.
    EXPECT_GT(truePeak, 0.499);
    EXPECT_LT(truePeak, 0.56);
    EXPECT_NEAR(quieterTrue / truePeak, 0.25, 1e-3);
    quillon_destroy(r);
}

// The meter on its own: the resampler's own peaks when it meters the same
// output, the overs of a float output kept only when asked, and the loudness
// of a standard signal (EBU Tech 3341: a stereo 1 kHz tone at -23 dBFS reads
// -23.0 LUFS).
TEST(Library, MeterReadsPeaksAndLoudness) {
    const Planar input = planarOf(tone16(96000, 2, 3 * 96000), 2);
    quillon_resampler* r = make(96000, 2, 0);
    const Planar output = resample(r, input, {96000}, 200000);
    quillon_meter* meter = quillon_meter_create(2, 44100, QUILLON_METER_PEAKS, nullptr);
    ASSERT_NE(meter, nullptr);
    const double* planes[2] = {output[0].data(), output[1].data()};
    ASSERT_EQ(quillon_meter_add(meter, planes, 1000), 0);
    const double* rest[2] = {planes[0] + 1000, planes[1] + 1000};
    ASSERT_EQ(quillon_meter_add(meter, rest, output[0].size() - 1000), 0);
    for (int c = 0; c < 2; ++c) {
        double peak = 0, truePeak = 0, own = 0, ownTrue = 0;
        ASSERT_EQ(quillon_meter_peaks(meter, c, &peak, &truePeak), 0);
        ASSERT_EQ(quillon_levels(r, c, &own, &ownTrue), 0);
        EXPECT_EQ(peak, own);
        EXPECT_EQ(truePeak, ownTrue);
    }
    double loudness = 0, range = 0;
    EXPECT_EQ(quillon_meter_loudness(meter, &loudness, &range), QUILLON_BAD_ARGUMENT);  // not asked for
    quillon_meter_destroy(meter);
    quillon_destroy(r);

    std::vector<double> over = {0.5, -1.5, 0.25, 0.0};
    const double* overs[1] = {over.data()};
    for (int what : {int{QUILLON_METER_PEAKS}, QUILLON_METER_PEAKS | QUILLON_METER_UNCLIPPED}) {
        quillon_meter* m = quillon_meter_create(1, 44100, what, nullptr);
        ASSERT_EQ(quillon_meter_add(m, overs, over.size()), 0);
        double peak = 0, truePeak = 0;
        ASSERT_EQ(quillon_meter_peaks(m, 0, &peak, &truePeak), 0);
        EXPECT_EQ(peak, what & QUILLON_METER_UNCLIPPED ? 1.5 : 1.0);
        quillon_meter_destroy(m);
    }

    const size_t frames = 20 * 44100;
    std::vector<double> tone(frames);
    for (size_t k = 0; k < frames; ++k)
        tone[k] = std::pow(10.0, -23.0 / 20) * std::sin(2.0 * 3.141592653589793 * 1000.0 * k / 44100);
    const double* stereo[2] = {tone.data(), tone.data()};
    quillon_meter* m = quillon_meter_create(2, 44100, QUILLON_METER_LOUDNESS, nullptr);
    ASSERT_EQ(quillon_meter_add(m, stereo, frames), 0);
    ASSERT_EQ(quillon_meter_loudness(m, &loudness, &range), 0);
    EXPECT_NEAR(loudness, -23.0, 0.1);
    EXPECT_NEAR(range, 0.0, 0.1);
    double peak = 0, truePeak = 0;
    EXPECT_EQ(quillon_meter_peaks(m, 0, &peak, &truePeak), QUILLON_BAD_ARGUMENT);  // not asked for
    quillon_meter_destroy(m);

    int status = 0;
    EXPECT_EQ(quillon_meter_create(0, 44100, QUILLON_METER_PEAKS, &status), nullptr);
    EXPECT_EQ(status, QUILLON_CHANNELS);
    EXPECT_EQ(quillon_meter_create(9, 44100, QUILLON_METER_LOUDNESS, &status), nullptr);
    EXPECT_EQ(status, QUILLON_CHANNELS);
    // The speakers weigh the channels from the first frame on, or not at all.
    m = quillon_meter_create(6, 44100, QUILLON_METER_LOUDNESS, nullptr);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(quillon_meter_set_speakers(m, 0x60F), 0);
    const double* six[6] = {tone.data(), tone.data(), tone.data(), tone.data(), tone.data(), tone.data()};
    EXPECT_EQ(quillon_meter_add(m, six, 100), 0);
    EXPECT_EQ(quillon_meter_set_speakers(m, 0x3F), QUILLON_BAD_ARGUMENT);
    quillon_meter_destroy(m);
    EXPECT_EQ(quillon_meter_set_speakers(nullptr, 0), QUILLON_BAD_ARGUMENT);
    EXPECT_EQ(quillon_meter_create(2, 44100, 8, &status), nullptr);
    EXPECT_EQ(status, QUILLON_BAD_ARGUMENT);
    m = quillon_meter_create(2, 44100, QUILLON_METER_PEAKS, nullptr);
    const double* half[2] = {tone.data(), nullptr};
    EXPECT_EQ(quillon_meter_add(m, half, 10), QUILLON_BAD_ARGUMENT);
    EXPECT_EQ(quillon_meter_add(m, nullptr, 0), 0);
    EXPECT_EQ(quillon_meter_peaks(m, 2, &peak, &truePeak), QUILLON_BAD_ARGUMENT);
    quillon_meter_destroy(m);
    quillon_meter_destroy(nullptr);
}

// Calls of the object's own block size give the one call's output, and a
// resampler that does not meter says so instead of reading silence.
TEST(Library, BlocksOfItsOwnSizeAndTheMetersSwitch) {
    for (int rate : {48000, 192000}) {
        SCOPED_TRACE(rate);
        const size_t frames = static_cast<size_t>(rate) * 3 + 999;
        const Planar input = planarOf(tone16(rate, 2, frames), 2);
        quillon_resampler* whole = make(rate, 2, 1);
        const Planar reference = resample(whole, input, {frames}, frames);
        quillon_destroy(whole);
        quillon_resampler* r = make(rate, 2, 1);
        const long block = quillon_block_frames(r);
        EXPECT_GE(block, rate);
        EXPECT_LT(block, 2 * rate + rate / 10);
        ASSERT_EQ(quillon_measure_levels(r, 0), 0);
        EXPECT_EQ(resample(r, input, {static_cast<size_t>(block)}, 96000), reference);
        double peak = 0, truePeak = 0;
        EXPECT_EQ(quillon_levels(r, 0, &peak, &truePeak), QUILLON_BAD_ARGUMENT);
        quillon_destroy(r);
    }
    EXPECT_EQ(quillon_block_frames(nullptr), QUILLON_BAD_ARGUMENT);
    EXPECT_EQ(quillon_measure_levels(nullptr, 0), QUILLON_BAD_ARGUMENT);
    EXPECT_EQ(quillon_prepare_filter(1, 0), 0);
    EXPECT_EQ(quillon_prepare_filter(3, 0), QUILLON_BAD_ARGUMENT);
    EXPECT_EQ(quillon_prepare_filter(1, -1), QUILLON_BAD_ARGUMENT);
    EXPECT_STREQ(quillon_filter_name(1), "96->44.1 Light, minimal filter");
    EXPECT_EQ(quillon_filter_name(3), nullptr);
    EXPECT_EQ(quillon_filter_name(-1), nullptr);
    // A pair's record: the filter's own within a family, the 88.2->48 one for a
    // 48 kHz family's lower rate with the 44.1 kHz family above it; none where
    // nothing is filtered or offered.
    EXPECT_STREQ(quillon_pair_filter_name(0, 96000, 44100), "96->44.1 Sharp, 100Hz transition");
    EXPECT_STREQ(quillon_pair_filter_name(0, 44100, 192000), "96->44.1 Sharp, 100Hz transition");
    EXPECT_STREQ(quillon_pair_filter_name(2, 96000, 176400), "88.2->48 Medium, \"Goldilocks\"");
    EXPECT_STREQ(quillon_pair_filter_name(1, 352800, 48000), "88.2->48 Light, minimal filter");
    EXPECT_EQ(quillon_pair_filter_name(0, 48000, 48000), nullptr);
    EXPECT_EQ(quillon_pair_filter_name(0, 22050, 44100), nullptr);
    EXPECT_EQ(quillon_pair_filter_name(0, 96000, 0), nullptr);
    EXPECT_EQ(quillon_pair_filter_name(3, 96000, 48000), nullptr);
    std::vector<int> rates;
    for (const int* rate = quillon_rates(); *rate; ++rate) rates.push_back(*rate);
    EXPECT_EQ(rates, (std::vector<int>{44100, 48000, 88200, 96000, 176400, 192000, 352800, 384000}));
    for (int rate : rates) EXPECT_GT(quillon_output_frames(rate, 1000000), 0u);
    std::vector<int> outputs;
    for (const int* rate = quillon_output_rates(); *rate; ++rate) outputs.push_back(*rate);
    EXPECT_EQ(outputs, (std::vector<int>{44100, 48000, 88200, 96000, 176400, 192000}));
}

// Bad arguments return a status with its text, never crash.
TEST(Library, BadArgumentsAreRefusedWithAStatus) {
    struct Case {
        quillon_config config;
        int status;
    };
    const Case cases[] = {
        {{22050, 2, 0, 0, 0}, QUILLON_RATE},          {{0, 2, 0, 0, 0}, QUILLON_RATE},
        {{96000, 2, 0, 0, 22050}, QUILLON_RATE},      {{96000, 2, 0, 0, -48000}, QUILLON_RATE},
        {{96000, 2, 0, 0, 384000}, QUILLON_RATE},     {{44100, 2, 3, 0, 44100}, QUILLON_BAD_ARGUMENT},
        {{-96000, 2, 0, 0, 0}, QUILLON_RATE},         {{96000, 0, 0, 0, 0}, QUILLON_CHANNELS},
        {{96000, 9, 0, 0, 0}, QUILLON_CHANNELS},      {{96000, 2, 3, 0, 0}, QUILLON_BAD_ARGUMENT},
        {{96000, 2, -1, 0, 0}, QUILLON_BAD_ARGUMENT}, {{96000, 2, 0, -1, 0}, QUILLON_BAD_ARGUMENT},
    };
    for (const Case& c : cases) {
        int status = 0;
        EXPECT_EQ(quillon_create(&c.config, &status), nullptr);
        EXPECT_EQ(status, c.status) << c.config.input_rate << " " << c.config.channels << " " << c.config.filter;
        EXPECT_STRNE(quillon_status_text(status), "unknown status");
    }
    EXPECT_EQ(quillon_create(nullptr, nullptr), nullptr);

    quillon_resampler* r = make(96000, 2, 1);
    double left[8] = {}, right[8] = {}, outLeft[8] = {}, outRight[8] = {};
    double* out[2] = {outLeft, outRight};
    const double* in[2] = {left, right};
    const double* half[2] = {left, nullptr};
    EXPECT_EQ(quillon_process(nullptr, in, 8, out, 8), QUILLON_BAD_ARGUMENT);
    EXPECT_EQ(quillon_process(r, nullptr, 8, out, 8), QUILLON_BAD_ARGUMENT);
    EXPECT_EQ(quillon_process(r, half, 8, out, 8), QUILLON_BAD_ARGUMENT);
    EXPECT_EQ(quillon_process(r, in, 8, nullptr, 8), QUILLON_BAD_ARGUMENT);
    EXPECT_EQ(quillon_process(r, nullptr, 0, nullptr, 0), 0);
    EXPECT_EQ(quillon_process_float(r, nullptr, 4, nullptr, 0), QUILLON_BAD_ARGUMENT);
    EXPECT_EQ(quillon_levels(r, 2, left, right), QUILLON_BAD_ARGUMENT);
    EXPECT_GE(quillon_finish(r, out, 8), 0);
    // After the end of the input, no more input.
    EXPECT_EQ(quillon_process(r, in, 8, out, 8), QUILLON_BAD_ARGUMENT);
    quillon_destroy(r);
    quillon_destroy(nullptr);
    // A meter measures something.
    for (int what : {0, int{QUILLON_METER_UNCLIPPED}}) {
        int status = 0;
        EXPECT_EQ(quillon_meter_create(1, 44100, what, &status), nullptr);
        EXPECT_EQ(status, QUILLON_BAD_ARGUMENT) << what;
    }
    EXPECT_EQ(quillon_output_frames(22050, 1000), 0u);
    EXPECT_EQ(quillon_output_frames(44100, 1000), 1000u);
    EXPECT_EQ(quillon_output_frames(48000, 1001), 918u);
    EXPECT_EQ(quillon_output_frames(96000, 96000), 44100u);
    EXPECT_STREQ(quillon_version(), "0.19");
}

// Neither the stream's first call, which drops the filter's delay, nor the
// finish, which stops at the length rule, writes a frame beyond those it
// returns, whatever room the caller gives.
TEST(Library, NothingIsWrittenBeyondTheFramesReturned) {
    for (int rate : {48000, 96000, 192000, 88200}) {
        SCOPED_TRACE(rate);
        const size_t frames = static_cast<size_t>(rate) * 3 / 2;
        const Planar input = planarOf(tone16(rate, 1, frames), 1);
        quillon_resampler* r = make(rate, 1, 0);
        constexpr double untouched = 7.0;
        std::vector<double> room(frames, untouched);
        double* out[1] = {room.data()};
        const double* in[1] = {input[0].data()};
        size_t delivered = 0;
        for (bool finishing : {false, true}) {
            std::fill(room.begin(), room.end(), untouched);
            const long got = finishing ? quillon_finish(r, out, room.size())
                                       : quillon_process(r, in, frames, out, room.size());
            ASSERT_GE(got, 0) << quillon_status_text(static_cast<int>(got));
            EXPECT_EQ(std::count(room.begin() + got, room.end(), untouched), static_cast<long>(room.size()) - got)
                << (finishing ? "finish" : "process");
            delivered += static_cast<size_t>(got);
        }
        EXPECT_EQ(quillon_finish(r, out, room.size()), 0);
        EXPECT_EQ(delivered, quillon_output_frames(rate, frames));
        quillon_destroy(r);
    }
}

// A caller that gives no room cannot make the object hold more and more: a
// call whose output would wait beyond the bound takes nothing, and once the
// output is taken the stream goes on as if nothing had been refused.
TEST(Library, OutputHeldWithoutRoomIsBounded) {
    const int rate = 96000;
    const size_t frames = 10 * rate;
    const Planar input = planarOf(tone16(rate, 1, frames), 1);
    quillon_resampler* whole = make(rate, 1, 0);
    const Planar reference = resample(whole, input, {frames}, frames);
    quillon_destroy(whole);

    quillon_resampler* r = make(rate, 1, 0);
    const double* all[1] = {input[0].data()};
    EXPECT_EQ(quillon_process(r, all, frames, nullptr, 0), QUILLON_BAD_ARGUMENT);  // ten seconds, no room
    std::vector<double> output, room(4096);
    double* out[1] = {room.data()};
    int refused = 0;
    for (size_t at = 0; at < frames;) {
        const double* in[1] = {input[0].data() + at};
        const size_t n = std::min<size_t>(rate / 2, frames - at);
        const long got = quillon_process(r, in, n, nullptr, 0);
        if (got == QUILLON_BAD_ARGUMENT) {  // take what waits, then the same input again
            ++refused;
            for (long k = 1; k > 0;) {
                k = quillon_process(r, in, 0, out, room.size());
                ASSERT_GE(k, 0);
                output.insert(output.end(), room.begin(), room.begin() + k);
            }
            continue;
        }
        ASSERT_EQ(got, 0);
        at += n;
    }
    for (long k = 1; k > 0;) {
        k = quillon_finish(r, out, room.size());
        ASSERT_GE(k, 0);
        output.insert(output.end(), room.begin(), room.begin() + k);
    }
    EXPECT_GT(refused, 0);
    EXPECT_EQ(output, reference[0]);
    quillon_destroy(r);
}

// A NaN, an infinity and a huge value in the input are repaired as the
// command line repairs them (silence, a clamp at 16) and counted, in calls of
// the object's own block (filtered straight from the caller's arrays when
// clean) and in small ones, planar and interleaved; turned off, they pass.
TEST(Library, SamplesThatAreNotAudioAreRepairedAndCounted) {
    const int rate = 96000;
    quillon_resampler* probe = make(rate, 2, 0);
    const size_t block = static_cast<size_t>(quillon_block_frames(probe));
    quillon_destroy(probe);
    const size_t frames = 2 * block + 500;
    Planar input = planarOf(tone16(rate, 2, frames), 2), repaired = input;
    const struct {
        size_t channel, frame;
        double value, repair;
    } bad[] = {{0, 1000, std::nan(""), 0.0},
               {1, block + 7, -INFINITY, 0.0},
               {0, block + 9, 1e30, 16.0},
               {1, 2 * block + 3, -17.0, -16.0}};
    for (const auto& b : bad) {
        input[b.channel][b.frame] = b.value;
        repaired[b.channel][b.frame] = b.repair;
    }
    quillon_resampler* clean = make(rate, 2, 0);
    const Planar expected = resample(clean, repaired, {frames}, frames);
    quillon_destroy(clean);
    for (size_t call : {block, size_t{4000}}) {
        SCOPED_TRACE(call);
        quillon_resampler* r = make(rate, 2, 0);
        EXPECT_EQ(resample(r, input, {call}, frames), expected);
        unsigned long long nonFinite = 0, clamped = 0;
        ASSERT_EQ(quillon_repaired(r, &nonFinite, &clamped), 0);
        EXPECT_EQ(nonFinite, 2u);
        EXPECT_EQ(clamped, 2u);
        quillon_destroy(r);
    }
    // Interleaved floats, as a float file's samples come.
    std::vector<float> floats, repairedFloats, got(2 * frames), want(2 * frames);
    for (size_t k = 0; k < frames; ++k)
        for (int c = 0; c < 2; ++c) {
            floats.push_back(static_cast<float>(input[static_cast<size_t>(c)][k]));
            repairedFloats.push_back(static_cast<float>(repaired[static_cast<size_t>(c)][k]));
        }
    quillon_resampler* a = make(rate, 2, 0);
    quillon_resampler* b = make(rate, 2, 0);
    long n = quillon_process_float(a, floats.data(), frames, got.data(), frames);
    long m = quillon_process_float(b, repairedFloats.data(), frames, want.data(), frames);
    ASSERT_GE(n, 0);
    ASSERT_EQ(n, m);
    n += quillon_finish_float(a, got.data() + 2 * n, frames - static_cast<size_t>(n));
    m += quillon_finish_float(b, want.data() + 2 * m, frames - static_cast<size_t>(m));
    EXPECT_EQ(got, want);
    unsigned long long nonFinite = 0, clamped = 0;
    ASSERT_EQ(quillon_repaired(a, &nonFinite, &clamped), 0);
    EXPECT_EQ(nonFinite + clamped, 4u);
    quillon_destroy(a);
    quillon_destroy(b);

    // Turned off, the samples go through as they are.
    quillon_resampler* r = make(rate, 2, 0);
    ASSERT_EQ(quillon_repair_samples(r, 0), 0);
    const Planar passed = resample(r, input, {frames}, frames);
    EXPECT_TRUE(std::any_of(passed[0].begin(), passed[0].end(), [](double v) { return std::isnan(v); }));
    ASSERT_EQ(quillon_repaired(r, &nonFinite, &clamped), 0);
    EXPECT_EQ(nonFinite + clamped, 0u);
    EXPECT_EQ(quillon_repaired(r, nullptr, &clamped), QUILLON_BAD_ARGUMENT);
    EXPECT_EQ(quillon_repair_samples(nullptr, 1), QUILLON_BAD_ARGUMENT);
    quillon_destroy(r);
}

// An output over its own input (in place, or overlapping it) is refused,
// before anything is taken, in every form and at every rate.
TEST(Library, OutputOverTheInputIsRefused) {
    for (const int* rate = quillon_rates(); *rate; ++rate) {
        SCOPED_TRACE(*rate);
        quillon_resampler* r = make(*rate, 2, 0);
        std::vector<double> left(20000, 0.25), right(20000, -0.25), other(20000);
        const double* in[2] = {left.data(), right.data()};
        double* same[2] = {left.data(), right.data()};
        double* crossed[2] = {other.data(), left.data() + 5000};
        EXPECT_EQ(quillon_process(r, in, 20000, same, 20000), QUILLON_BAD_ARGUMENT);
        EXPECT_EQ(quillon_process(r, in, 20000, crossed, 100), QUILLON_BAD_ARGUMENT);
        std::vector<float> floats(40000, 0.5f);
        EXPECT_EQ(quillon_process_float(r, floats.data(), 20000, floats.data() + 1000, 100), QUILLON_BAD_ARGUMENT);
        std::vector<int32_t> ints(40000, 1 << 20);
        EXPECT_EQ(quillon_process_int32(r, ints.data(), 20000, ints.data(), 20000), QUILLON_BAD_ARGUMENT);
        // Nothing was taken: the stream's length is that of what followed.
        double* apart[2] = {other.data(), other.data() + 10000};
        ASSERT_GE(quillon_process(r, in, 1000, apart, 0), 0);
        std::vector<double> a(20000), b(20000);
        double* out[2] = {a.data(), b.data()};
        unsigned long long total = 0;
        for (long got = 1; got > 0; total += static_cast<unsigned long long>(got)) got = quillon_finish(r, out, 20000);
        EXPECT_EQ(total, quillon_output_frames(*rate, 1000));
        quillon_destroy(r);
    }
}

// Where a stream stands: the input a new object takes before its first
// output (whole blocks, a second at 96 kHz), and the output owed for the input
// taken, which falls to 0 once everything is delivered.
// With the default block and with the smallest (one transform block): the
// smaller block gives the same samples, sooner.
TEST(Library, LatencyAndDelaySayWhereTheStreamIs) {
    const struct {
        int rate, outputRate;
    } pairs[] = {{96000, 0}, {48000, 0}, {192000, 88200}, {44100, 192000}, {96000, 96000}, {384000, 48000}};
    for (const auto& pair : pairs) {
        SCOPED_TRACE(std::to_string(pair.rate) + " to " + std::to_string(pair.outputRate));
        const quillon_config config{pair.rate, 1, 1, 0, pair.outputRate};
        std::vector<double> outputs[2];
        long latencies[2] = {};
        for (const long block : {0L, 1L}) {
            quillon_resampler* r = quillon_resampler_create(&config, nullptr);
            ASSERT_NE(r, nullptr);
            ASSERT_EQ(quillon_set_block_frames(r, block), 0);
            const long latency = latencies[block] = quillon_input_latency(r);
            ASSERT_GT(latency, 0);
            EXPECT_EQ(latency % quillon_block_frames(r), 0);
            if (pair.rate == 96000 && pair.outputRate == 0) {
                EXPECT_EQ(latency, block == 0 ? 96000 : 320);  // the Light filter's direct sum: 320 frames a row
            }
            // The default's latency, so that both see the same input.
            const auto frames = static_cast<size_t>(latencies[0]) + 5000;
            const Planar input = planarOf(tone16(pair.rate, 1, frames), 1);
            std::vector<double> room(frames * 5);
            double* out[1] = {room.data()};
            const double* in[1] = {input[0].data()};
            std::vector<double>& output = outputs[block];
            auto keep = [&](long got) {
                EXPECT_GE(got, 0);
                output.insert(output.end(), room.begin(), room.begin() + std::max(got, 0L));
                return got;
            };
            auto owed = [&](size_t taken) {
                unsigned long long length = 0;
                EXPECT_EQ(quillon_output_length(pair.rate, pair.outputRate, taken, &length), 0);
                return static_cast<long>(length);
            };
            EXPECT_EQ(quillon_process(r, in, static_cast<size_t>(latency) - 1, out, room.size()), 0);
            EXPECT_EQ(quillon_delay(r), owed(static_cast<size_t>(latency) - 1));
            in[0] += latency - 1;
            const long first = keep(quillon_process(r, in, 1, out, room.size()));
            EXPECT_GT(first, 0);
            EXPECT_EQ(quillon_set_block_frames(r, 0), QUILLON_BAD_ARGUMENT);  // once input has gone in
            EXPECT_EQ(quillon_delay(r), owed(static_cast<size_t>(latency)) - first);
            in[0] += 1;
            long delivered = first +
                             keep(quillon_process(r, in, frames - static_cast<size_t>(latency), out, room.size()));
            EXPECT_EQ(quillon_delay(r), owed(frames) - delivered);
            for (long got = 1; got > 0; delivered += got) got = keep(quillon_finish(r, out, 1000));
            EXPECT_EQ(delivered, owed(frames));
            EXPECT_EQ(quillon_delay(r), 0);
            quillon_resampler_destroy(r);
        }
        EXPECT_LT(latencies[1], latencies[0]);
        EXPECT_TRUE(outputs[1] == outputs[0]);
    }
    EXPECT_EQ(quillon_input_latency(nullptr), QUILLON_BAD_ARGUMENT);
    EXPECT_EQ(quillon_delay(nullptr), QUILLON_BAD_ARGUMENT);
}

// The block a caller asks for: whole transform blocks, never beyond the
// default's, kept by a reset.
TEST(Library, BlockFramesAreWholeTransformBlocks) {
    const quillon_config config{96000, 2, 0, 0, 0};
    quillon_resampler* r = quillon_resampler_create(&config, nullptr);
    const long full = quillon_block_frames(r);
    const struct {
        long asked, given;
    } cases[] = {{1, 24000}, {24000, 24000}, {24001, 48000}, {full, full}, {full * 5, full}, {0, full}};
    for (const auto& c : cases) {
        ASSERT_EQ(quillon_set_block_frames(r, c.asked), 0) << c.asked;
        EXPECT_EQ(quillon_block_frames(r), c.given) << c.asked;
    }
    EXPECT_EQ(quillon_set_block_frames(r, -1), QUILLON_BAD_ARGUMENT);
    EXPECT_EQ(quillon_set_block_frames(nullptr, 1), QUILLON_BAD_ARGUMENT);
    ASSERT_EQ(quillon_set_block_frames(r, 1), 0);
    ASSERT_EQ(quillon_reset(r), 0);
    EXPECT_EQ(quillon_block_frames(r), 24000);
    quillon_resampler_destroy(r);
}

// A reset object gives a new object's output for a new stream, whatever it
// was doing (mid-stream, finished), with its counts cleared and its switches kept.
TEST(Library, ResetStartsANewStreamAndKeepsTheFilter) {
    const int rate = 96000;
    const size_t frames = 96000 * 2 + 777;
    const Planar song = planarOf(tone16(rate, 2, frames), 2);
    Planar loud = song;
    for (auto& channel : loud)
        for (double& v : channel) v *= 3.0;
    loud[0][5] = std::nan("");
    quillon_resampler* fresh = make(rate, 2, 0);
    const Planar expected = resample(fresh, song, {frames}, frames);
    quillon_destroy(fresh);
    quillon_resampler* r = make(rate, 2, 0);
    for (bool finished : {false, true}) {
        SCOPED_TRACE(finished);
        const Planar first = {std::vector<double>(loud[0].begin(), loud[0].begin() + 120000),
                              std::vector<double>(loud[1].begin(), loud[1].begin() + 120000)};
        std::vector<double> a(frames), b(frames);
        double* out[2] = {a.data(), b.data()};
        const double* in[2] = {first[0].data(), first[1].data()};
        ASSERT_GE(quillon_process(r, in, 120000, out, frames), 0);
        if (finished)
            while (quillon_finish(r, out, frames) > 0) {
            }
        ASSERT_EQ(quillon_reset(r), 0);
        unsigned long long nonFinite = 1, clamped = 1;
        ASSERT_EQ(quillon_repaired(r, &nonFinite, &clamped), 0);
        EXPECT_EQ(nonFinite + clamped, 0u);
        EXPECT_EQ(quillon_resampler_clipped(r), 0u);
        EXPECT_EQ(quillon_delay(r), 0);
        EXPECT_EQ(resample(r, song, {30000}, 40000), expected);
        double samplePeak = 0, truePeak = 0;
        ASSERT_EQ(quillon_resampler_peaks(r, 0, &samplePeak, &truePeak), 0);
        EXPECT_LT(samplePeak, 0.5);
        ASSERT_EQ(quillon_reset(r), 0);
    }
    // The caller's switches stay as they were set.
    ASSERT_EQ(quillon_measure_levels(r, 0), 0);
    ASSERT_EQ(quillon_reset(r), 0);
    double samplePeak = 0, truePeak = 0;
    EXPECT_EQ(quillon_resampler_peaks(r, 0, &samplePeak, &truePeak), QUILLON_BAD_ARGUMENT);
    quillon_destroy(r);
    EXPECT_EQ(quillon_reset(nullptr), QUILLON_BAD_ARGUMENT);
}

// One call for a whole buffer gives the stream's samples; a buffer short of
// the whole output, or a config refused, is a status and nothing done.
TEST(Library, OneShotGivesTheStreamsSamples) {
    // A long input, and one shorter than the latency, whose output all comes from the finish.
    for (const size_t frames : {size_t{192000 + 4321}, size_t{1000}})
        for (int outputRate : {0, 48000}) {
            SCOPED_TRACE(testing::Message() << frames << " frames to " << outputRate);
            const int rate = 192000;
            const Planar input = planarOf(tone16(rate, 2, frames), 2);
            const quillon_config config{rate, 2, QUILLON_FILTER_MEDIUM, 0, outputRate};
            quillon_resampler* r = quillon_resampler_create(&config, nullptr);
            const Planar expected = resample(r, input, {frames}, frames);
            quillon_resampler_destroy(r);
            ASSERT_GT(expected[0].size(), 0u);
            Planar output(2, std::vector<double>(expected[0].size() + 3, -7.0));
            const double* in[2] = {input[0].data(), input[1].data()};
            double* out[2] = {output[0].data(), output[1].data()};
            EXPECT_EQ(quillon_oneshot(&config, in, frames, out, expected[0].size() - 1), QUILLON_BAD_ARGUMENT);
            EXPECT_EQ(output[0][0], -7.0);
            ASSERT_EQ(quillon_oneshot(&config, in, frames, out, output[0].size()),
                      static_cast<long>(expected[0].size()));
            for (size_t c = 0; c < 2; ++c) {
                EXPECT_TRUE(std::equal(expected[c].begin(), expected[c].end(), output[c].begin()));
                EXPECT_EQ(output[c].back(), -7.0);  // nothing beyond the frames returned
            }
        }
    const double* none[1] = {nullptr};
    double* nowhere[1] = {nullptr};
    const quillon_config refused{22050, 1, 0, 0, 0}, tooMany{96000, 9, 0, 0, 0};
    EXPECT_EQ(quillon_oneshot(&refused, none, 0, nowhere, 0), QUILLON_RATE);
    EXPECT_EQ(quillon_oneshot(&tooMany, none, 0, nowhere, 0), QUILLON_CHANNELS);
    EXPECT_EQ(quillon_oneshot(nullptr, none, 0, nowhere, 0), QUILLON_BAD_ARGUMENT);
}

// Interleaved doubles, floats, 32 and 16-bit integers give the planar
// samples in their form, and each form counts what went beyond full scale:
// a square wave at full scale rings above it.
TEST(Library, EveryFormGivesTheSamplesAndCountsItsClips) {
    const int rate = 96000, channels = 2;
    const size_t frames = 96000 + 999;
    std::vector<int16_t> square;
    for (size_t k = 0; k < frames; ++k)
        for (int c = 0; c < channels; ++c) square.push_back((k / (48 + 30 * c)) % 2 ? 32767 : -32768);
    Planar planar(channels);
    for (size_t k = 0; k < square.size(); ++k) planar[k % channels].push_back(square[k] / 32768.0);
    quillon_resampler* reference = make(rate, channels, 0);
    const Planar expected = resample(reference, planar, {frames}, frames);
    const size_t length = expected[0].size();
    unsigned long long overs = 0, saturated32 = 0, saturated16 = 0;
    for (const auto& channel : expected)
        for (double v : channel) {
            overs += std::fabs(v) > 1.0;
            saturated32 += std::nearbyint(v * 2147483648.0) > 2147483647.0 ||
                           std::nearbyint(v * 2147483648.0) < -2147483648.0;
            saturated16 += std::nearbyint(v * 32768.0) > 32767.0 || std::nearbyint(v * 32768.0) < -32768.0;
        }
    ASSERT_GT(overs, 1000u);
    EXPECT_EQ(quillon_resampler_clipped(reference), overs);
    quillon_resampler_destroy(reference);

    // Runs one form over the square wave: the output, interleaved, and its
    // count; the form's one-shot gives the same output.
    const quillon_config config{rate, channels, 0, 0, 0};
    auto run = [&](auto process, auto finish, auto oneshot, auto widen, auto& output) {
        using Sample = std::remove_reference_t<decltype(output[0])>;
        std::vector<Sample> input;
        for (int16_t v : square) input.push_back(widen(v));
        output.assign(length * channels, Sample{});
        quillon_resampler* r = make(rate, channels, 0);
        long n = process(r, input.data(), frames, output.data(), length);
        EXPECT_GE(n, 0);
        for (long more = 1; more > 0; n += more) more = finish(r, output.data() + n * channels, length - n);
        EXPECT_EQ(n, static_cast<long>(length));
        const unsigned long long clipped = quillon_resampler_clipped(r);
        quillon_destroy(r);
        std::vector<Sample> shot(length * channels + 1, Sample{7});
        EXPECT_EQ(oneshot(&config, input.data(), frames, shot.data(), length - 1), QUILLON_BAD_ARGUMENT);
        EXPECT_EQ(oneshot(&config, input.data(), frames, shot.data(), length), static_cast<long>(length));
        EXPECT_TRUE(std::equal(output.begin(), output.end(), shot.begin()));
        EXPECT_EQ(shot.back(), Sample{7});
        return clipped;
    };
    std::vector<double> doubles;
    std::vector<float> floats;
    std::vector<int32_t> ints32;
    std::vector<int16_t> ints16;
    EXPECT_EQ(run(
                  quillon_process_double, quillon_finish_double, quillon_oneshot_double,
                  [](int16_t v) { return v / 32768.0; }, doubles),
              overs);
    EXPECT_EQ(run(
                  quillon_process_float, quillon_finish_float, quillon_oneshot_float,
                  [](int16_t v) { return v / 32768.0f; }, floats),
              overs);
    EXPECT_EQ(run(
                  quillon_process_int32, quillon_finish_int32, quillon_oneshot_int32,
                  [](int16_t v) { return int32_t{v} * 65536; }, ints32),
              saturated32);
    EXPECT_EQ(
        run(
            quillon_process_int16, quillon_finish_int16, quillon_oneshot_int16, [](int16_t v) { return v; }, ints16),
        saturated16);
    for (size_t k = 0; k < length; ++k)
        for (int c = 0; c < channels; ++c) {
            const double v = expected[static_cast<size_t>(c)][k];
            const size_t at = k * channels + static_cast<size_t>(c);
            ASSERT_EQ(doubles[at], v) << k;
            ASSERT_EQ(floats[at], static_cast<float>(v)) << k;
            ASSERT_EQ(ints32[at],
                      static_cast<int32_t>(std::clamp(std::nearbyint(v * 2147483648.0), -2147483648.0, 2147483647.0)))
                << k;
            ASSERT_EQ(ints16[at], static_cast<int16_t>(std::clamp(std::nearbyint(v * 32768.0), -32768.0, 32767.0)))
                << k;
        }
    EXPECT_EQ(quillon_resampler_clipped(nullptr), 0u);
}

// The names a caller of other resamplers looks for: the constants, the
// version a program is built against, and the resampler's calls named as the
// meter's and the quantizer's, the same functions as their older names.
TEST(Library, ConstantsVersionAndNames) {
    EXPECT_EQ(QUILLON_FILTER_SHARP, 0);
    EXPECT_EQ(QUILLON_FILTER_LIGHT, 1);
    EXPECT_EQ(QUILLON_FILTER_MEDIUM, 2);
    EXPECT_NE(std::string(quillon_filter_name(QUILLON_FILTER_LIGHT)).find("Light"), std::string::npos);
    EXPECT_NE(std::string(quillon_filter_name(QUILLON_FILTER_MEDIUM)).find("Medium"), std::string::npos);
    for (int dither : {QUILLON_DITHER_NONE, QUILLON_DITHER_SHAPED_TPDF, QUILLON_DITHER_NOISE_SHAPED_TPDF}) {
        quillon_quantizer* q = quillon_quantizer_create(1, 16, dither, nullptr);
        EXPECT_NE(q, nullptr) << dither;
        quillon_quantizer_destroy(q);
    }
    EXPECT_EQ(QUILLON_DITHER_NOISE_SHAPED_TPDF, 2);
    EXPECT_EQ(std::to_string(QUILLON_VERSION_MAJOR) + "." + std::to_string(QUILLON_VERSION_MINOR), QUILLON_VERSION);
    EXPECT_STREQ(quillon_version(), QUILLON_VERSION);
    static_assert(QUILLON_VERSION_AT_LEAST(0, 17) && !QUILLON_VERSION_AT_LEAST(QUILLON_VERSION_MAJOR + 1, 0));

    const Planar input = planarOf(tone16(48000, 1, 60000), 1);
    const quillon_config config{48000, 1, QUILLON_FILTER_LIGHT, 1, 0};
    quillon_resampler* older = quillon_create(&config, nullptr);
    quillon_resampler* newer = quillon_resampler_create(&config, nullptr);
    EXPECT_EQ(resample(older, input, {7000}, 9000), resample(newer, input, {7000}, 9000));
    double peaks[4] = {};
    ASSERT_EQ(quillon_levels(older, 0, &peaks[0], &peaks[1]), 0);
    ASSERT_EQ(quillon_resampler_peaks(newer, 0, &peaks[2], &peaks[3]), 0);
    EXPECT_EQ(peaks[0], peaks[2]);
    EXPECT_EQ(peaks[1], peaks[3]);
    EXPECT_GT(peaks[0], 0.3);
    quillon_destroy(older);
    quillon_resampler_destroy(newer);
}

}  // namespace
