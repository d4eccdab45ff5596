// Whole files through convertFile: the block schedule, exact timing and gain,
// every message and code of a run, and the guarantees about the files on disk.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <numbers>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/conversion.h"
#include "app/convertFile.h"
#include "app/resampleStage.h"
#include "dsp/vectors.h"
#include "filters/filters.h"
#include "quillon/quillon.h"
#include "tests/testSupport.h"
#include "tests/wavSupport.h"

namespace {

// Runs whole conversions on files made in a scratch directory and checks what comes out: the bytes
// on disk, the printed text and the return code. Most tests follow one path: makeWav builds the
// input, convert runs convertFile with both output streams captured, and readOutput decodes the
// result for comparison with a computed signal. The filter and the thread setting are state shared
// by the whole process, so tests call useFilter first and set the thread count back when they have
// changed it. Where files must survive or must not appear, the tests compare bytes or count the
// directory's entries afterwards.
enum class Sample { int16, int32, float32 };

// A plain WAV file of interleaved samples (full scale +-1.0).
std::vector<uint8_t> makeWav(uint32_t rate, int channels, Sample kind, const std::vector<double>& samples) {
    // The vector holds frames times channels values, so its length must be a multiple of the
    // channel count. Integer kinds round to the nearest step: 0.25 becomes 8192 and 0.1 becomes
    // 3277 in 16 bits. Keep samples below +1.0 there, since 1.0 scales to 32768, one past the
    // largest 16-bit value.
    auto channelCount = static_cast<uint16_t>(channels);
    if (kind == Sample::float32) {
        std::vector<float> values(samples.begin(), samples.end());
        return buildWavBytes(makeFormat(3, channelCount, rate, 32), {}, floatSampleBytes(values));
    }
    int bytesPerSample = kind == Sample::int16 ? 2 : 4;
    double fullScale = kind == Sample::int16 ? 32768.0 : 2147483648.0;
    std::vector<int32_t> values;
    for (double s : samples) values.push_back(static_cast<int32_t>(std::lrint(s * fullScale)));
    return buildWavBytes(makeFormat(1, channelCount, rate, static_cast<uint16_t>(8 * bytesPerSample)), {},
                         intSampleBytes(values, bytesPerSample));
}

// Little-endian, with no bounds check: at + 3 must lie inside the vector. The top byte is made
// unsigned before its shift because a plain uint8_t promotes to int, where a byte of 0x80 or more
// would reach the sign bit.
uint32_t read32(const std::vector<uint8_t>& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// The frame count the header declares and the bytes really present are kept apart, so a test can
// catch a header that disagrees with the file.
struct Output {
    uint32_t declaredFrames = 0;
    int channels = 0;
    int bits = 0;
    std::vector<std::vector<double>> samples;  // per channel, full scale +-1.0
    size_t dataBytes = 0;
};

Output readOutput(const std::string& path) {
    std::vector<uint8_t> b = readBytes(path);
    Output out;
    if (b.size() < 44) return out;
    out.channels = b[22] | b[23] << 8;
    out.bits = b[34] | b[35] << 8;
    uint32_t blockAlign = b[32] | b[33] << 8;
    EXPECT_EQ(read32(b, 4), b.size() - 8);
    EXPECT_EQ(read32(b, 24), 44100u);
    // The samples, then the mark that names the program; an empty output
    // carries the mark before its data chunk, which ends the file.
    const std::vector<uint8_t> mark = outputMarkBytes();
    const bool empty = std::memcmp(&b[36], "data", 4) != 0;
    const size_t samplesAt = (empty ? 36 + mark.size() : 36) + 8;
    if (b.size() < samplesAt) return out;
    out.declaredFrames = blockAlign ? read32(b, samplesAt - 4) / blockAlign : 0;
    out.dataBytes = std::min<size_t>(read32(b, samplesAt - 4), b.size() - samplesAt);
    const size_t markAt = empty ? 36 : std::min(b.size(), samplesAt + out.dataBytes + (out.dataBytes & 1));
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + static_cast<std::ptrdiff_t>(markAt),
                                   b.begin() + static_cast<std::ptrdiff_t>(empty ? samplesAt - 8 : b.size())),
              mark);
    if (empty) {
        EXPECT_EQ(b.size(), samplesAt);
    }
    out.samples.resize(out.channels);
    int width = out.bits / 8;
    for (size_t at = samplesAt; at + blockAlign <= samplesAt + out.dataBytes; at += blockAlign) {
        for (int c = 0; c < out.channels; ++c) {
            size_t p = at + c * width;
            double v = width == 2 ? static_cast<int16_t>(b[p] | b[p + 1] << 8) / 32768.0
                                  : static_cast<int32_t>(read32(b, p)) / 2147483648.0;
            out.samples[c].push_back(v);
        }
    }
    return out;
}

struct RunResult {
    int code;
    std::string printed;
    std::string errors;
};

struct Run {
    int threads = 0;
    bool progress = false;
    int outputRate = 44100;
};

RunResult convert(const std::string& in, const std::string& out, int bits = 16, int filter = 0, int dither = 0,
                  Run how = {}) {
    RunSettings settings{bits, false, filter, dither};
    settings.threads = how.threads;
    settings.showProgress = how.progress;
    settings.outputRate = how.outputRate;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int code = convertFile(in.c_str(), out.c_str(), settings);
    std::string errors = testing::internal::GetCapturedStderr();
    return {code, testing::internal::GetCapturedStdout(), errors};
}

// The filter is built once per process, by the first run that asks for it; its
// name is printed then, and not by the runs of the test.
void useFilter(int index) {
    testing::internal::CaptureStdout();
    const int built = prepareFilter(index, 0);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(built, 0);
}

// Moves on by one character after a match, so overlapping occurrences count too.
size_t countOf(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
}

// declared is frames x 44100 / rate rounded down: 95000 frames at 96 kHz give 43640.6, so 43640.
// blocks is the number of progress lines, which also covers the frames that flush the filter and
// so can exceed the seconds of input: 96000 frames at 96 kHz take two.
struct ScheduleCase {
    uint32_t rate;
    uint32_t frames;
    uint32_t declared;
    size_t blocks;
    bool lessThanOneByte;
};

class Schedule : public testing::TestWithParam<ScheduleCase> {};

TEST_P(Schedule, WritesExactlyTheDeclaredFrames) {
    useFilter(0);
    const ScheduleCase& c = GetParam();
    ScratchDir dir;
    std::vector<double> samples(2 * c.frames, 0.25);
    writeBytes(dir.file("in.wav"), makeWav(c.rate, 2, Sample::int16, samples));
    RunResult run = convert(dir.file("in.wav"), dir.file("out.wav"), 16, 0, 0, {.progress = true});
    ASSERT_EQ(run.code, 0) << run.printed;
    Output out = readOutput(dir.file("out.wav"));
    EXPECT_EQ(out.declaredFrames, c.declared);
    EXPECT_EQ(out.dataBytes, 4u * c.declared);
    // A line per block, and the last one at the end.
    EXPECT_EQ(countOf(run.printed, "% complete... lro"), c.blocks + 1) << run.printed;
    EXPECT_EQ(countOf(run.printed, "100.00% complete... lro\nDone.\n"), 1u) << run.printed;
    EXPECT_EQ(countOf(run.printed, "Output less than 1 byte!\n"), c.lessThanOneByte ? 1u : 0u);
    EXPECT_NE(run.printed.find("\nDone.\n"), std::string::npos);
    std::string found = "\nFound a 16-bit, 2ch file of " + std::to_string(c.rate) + "Hz sampling rate, " +
                        std::to_string(c.frames) + " samples long.\n0.00% complete... lro";
    EXPECT_NE(run.printed.find(found), std::string::npos) << run.printed;
}

INSTANTIATE_TEST_SUITE_P(
    FilterSharp, Schedule,
    testing::Values(ScheduleCase{96000, 0, 0, 1, true}, ScheduleCase{96000, 1, 0, 1, false},
                    ScheduleCase{96000, 95000, 43640, 1, false}, ScheduleCase{96000, 96000, 44100, 1, false},
                    ScheduleCase{96000, 240000, 110250, 3, false}, ScheduleCase{48000, 0, 0, 1, true},
                    ScheduleCase{48000, 48000, 44100, 1, false}, ScheduleCase{48000, 96000, 88200, 1, false}),
    [](const testing::TestParamInfo<ScheduleCase>& info) {
        return std::to_string(info.param.frames) + "framesAt" + std::to_string(info.param.rate);
    });

TEST(Conversion, ProgressLineCountsBlocksAndIsWiped) {
    useFilter(0);
    ScratchDir dir;
    writeBytes(dir.file("in.wav"), makeWav(96000, 1, Sample::int16, std::vector<double>(240000, 0.0)));
    RunResult run = convert(dir.file("in.wav"), dir.file("out.wav"), 16, 0, 0, {.progress = true});
    ASSERT_EQ(run.code, 0);
    // Block k shows the share of the input read before it, 100 (k - 1) R / F;
    // the line ends at 100 %.
    const std::string wipe = "\r                                 \r";
    EXPECT_NE(run.printed.find("0.00% complete... lro" + wipe + "40.00% complete... lro" + wipe +
                               "80.00% complete... lro" + wipe + "100.00% complete... lro\nDone.\n"),
              std::string::npos)
        << run.printed;
    // Without a terminal, nothing but the lines that stay.
    RunResult logged = convert(dir.file("in.wav"), dir.file("out.wav"));
    EXPECT_EQ(logged.printed.find('\r'), std::string::npos) << logged.printed;
    EXPECT_NE(logged.printed.find("samples long.\n\nDone.\n"), std::string::npos) << logged.printed;
}

// Takes a time and not a sample index, so the same function gives the input at k / R and the
// expected output at n / 44100.
double ideal(double frequency, double amplitude, double seconds) {
    return amplitude * std::sin(2.0 * std::numbers::pi * frequency * seconds);
}

struct ToneCase {
    int filter;
    uint32_t rate;
    double frequency;
};

class Tone : public testing::TestWithParam<ToneCase> {};

// A sine comes out as the same sine sampled at 44.1 kHz: no shift, no gain error.
TEST_P(Tone, EqualsTheIdealSineAtTheSameInstants) {
    const ToneCase& c = GetParam();
    useFilter(c.filter);
    ScratchDir dir;
    const double amplitude = 0.5;
    std::vector<double> samples;
    // Half a second, which gives 22050 output frames at every rate in the table. The right channel
    // is the left one negated, so swapped or mixed channels show up as a large error instead of
    // passing unnoticed.
    for (uint32_t k = 0; k < c.rate / 2; ++k) {
        double s = ideal(c.frequency, amplitude, static_cast<double>(k) / c.rate);
        samples.push_back(s);
        samples.push_back(-s);
    }
    writeBytes(dir.file("in.wav"), makeWav(c.rate, 2, Sample::float32, samples));
    ASSERT_EQ(convert(dir.file("in.wav"), dir.file("out.wav"), 32, c.filter).code, 0);
    Output out = readOutput(dir.file("out.wav"));
    ASSERT_EQ(out.samples[0].size(), 22050u);
    // Away from the ends, where the tone switches on and off through the filter.
    double worst = 0.0;
    // Leaves out 4410 frames, a tenth of a second, at each end.
    for (size_t n = 4410; n < 22050 - 4410; ++n) {
        double expected = ideal(c.frequency, amplitude, static_cast<double>(n) / 44100.0);
        worst = std::max({worst, std::fabs(out.samples[0][n] - expected), std::fabs(out.samples[1][n] + expected)});
    }
    // Relative to the tone's amplitude: -120 dB of 0.5 allows an error of 0.0000005. That is finer
    // than a 16-bit step, which is why the run asks for 32-bit output.
    EXPECT_LT(20.0 * std::log10(worst / amplitude), -120.0) << worst;
}

INSTANTIATE_TEST_SUITE_P(
    Filters, Tone,
    testing::Values(ToneCase{0, 96000, 1000.0}, ToneCase{0, 96000, 19000.0}, ToneCase{0, 48000, 1000.0},
                    ToneCase{0, 48000, 19000.0}, ToneCase{0, 88200, 1000.0}, ToneCase{0, 88200, 19000.0},
                    ToneCase{0, 176400, 19000.0}, ToneCase{0, 192000, 1000.0}, ToneCase{0, 192000, 19000.0},
                    ToneCase{0, 352800, 1000.0}, ToneCase{0, 352800, 19000.0}, ToneCase{0, 384000, 1000.0},
                    ToneCase{0, 384000, 19000.0}, ToneCase{2, 96000, 1000.0}, ToneCase{2, 96000, 19000.0}),
    [](const testing::TestParamInfo<ToneCase>& info) {
        return "filter" + std::to_string(info.param.filter) + "At" + std::to_string(info.param.rate) + "Tone" +
               std::to_string(static_cast<int>(info.param.frequency));
    });

// Just above the output band, and where a pre-decimator's output would fold a
// tone onto 1 kHz (88.2 or 96 kHz less 1 kHz, and 176.4 kHz less 1 kHz at 352.8 kHz).
TEST(Conversion, ToneAboveTheOutputBandIsRemoved) {
    useFilter(0);
    struct Case {
        uint32_t rate;
        double frequency;
    };
    for (const Case& c : {Case{96000, 23000.0}, Case{192000, 95000.0}, Case{352800, 87200.0}, Case{352800, 175400.0},
                          Case{384000, 95000.0}}) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz input, " + std::to_string(c.frequency) + " Hz");
        ScratchDir dir;
        std::vector<double> samples;
        for (uint32_t k = 0; k < c.rate / 2; ++k)
            samples.push_back(ideal(c.frequency, 0.9, static_cast<double>(k) / c.rate));
        writeBytes(dir.file("in.wav"), makeWav(c.rate, 1, Sample::float32, samples));
        ASSERT_EQ(convert(dir.file("in.wav"), dir.file("out.wav"), 32).code, 0);
        Output out = readOutput(dir.file("out.wav"));
        ASSERT_EQ(out.samples[0].size(), 22050u);
        double peak = 0.0;
        for (size_t n = 4410; n < 22050 - 4410; ++n) peak = std::max(peak, std::fabs(out.samples[0][n]));
        EXPECT_LT(20.0 * std::log10(peak / 0.9), -140.0) << peak;
    }
}

// An impulse at input frame t of rate R comes out as the filter's response
// centred on t's instant, with the gain of the L_R = 14112000 / R zeros between
// input samples: output n holds L_R h[centre + 320 n - L_R t]. The other channel
// stays silent. At 352.8 kHz the pre-decimator, flat within 1e-11 over the
// filter's pass band, changes none of them by as much as the bound.
TEST(Conversion, ImpulseGivesTheTapsCentredOnItsInstantInItsOwnChannel) {
    useFilter(2);
    for (uint32_t rate : {96000u, 48000u, 88200u, 176400u, 352800u}) {
        SCOPED_TRACE(rate);
        ScratchDir dir;
        const int64_t spread = 14112000 / rate;
        const int64_t t = rate / 2 + 77;
        std::vector<double> samples(2 * rate, 0.0);
        samples[2 * t] = 0.5;
        writeBytes(dir.file("in.wav"), makeWav(rate, 2, Sample::float32, samples));
        ASSERT_EQ(convert(dir.file("in.wav"), dir.file("out.wav"), 32, 2).code, 0);
        Output out = readOutput(dir.file("out.wav"));
        ASSERT_EQ(out.samples[0].size(), 44100u);
        int status = 0;
        const FilterState& filter = *sharedFilter(2, &status);
        const int64_t tapCount = filter.header.tapCount;
        const int64_t centre = filter.halfLength - 1;
        double worst = 0.0;
        for (int64_t n = 0; n < 44100; ++n) {
            int64_t q = centre + 320 * n - spread * t;
            double expected = q >= 0 && q < tapCount ? 0.5 * (filter.taps[q] * static_cast<double>(spread)) : 0.0;
            worst = std::max(worst, std::fabs(out.samples[0][n] - expected));
            ASSERT_EQ(out.samples[1][n], 0.0);
        }
        EXPECT_LT(worst, 2.0 / 2147483648.0);
    }
}

// 24-bit output: packed samples in a plain 44-byte header, rounded from the
// same sums as the 32-bit output; with dither, the shaped noise at the 24-bit
// step moves each sample by at most one step and leaves no offset.
TEST(Conversion, TwentyFourBitOutput) {
    useFilter(1);
    ScratchDir dir;
    std::vector<double> samples;
    for (int k = 0; k < 2 * 96000; ++k) samples.push_back(ideal(440.0 + k % 2, 0.7, (k / 2) / 96000.0));
    writeBytes(dir.file("in.wav"), makeWav(96000, 2, Sample::float32, samples));
    ASSERT_EQ(convert(dir.file("in.wav"), dir.file("out32.wav"), 32, 1).code, 0);
    ASSERT_EQ(convert(dir.file("in.wav"), dir.file("plain.wav"), 24, 1, 0).code, 0);
    ASSERT_EQ(convert(dir.file("in.wav"), dir.file("dithered.wav"), 24, 1, 1).code, 0);
    const std::vector<uint8_t> plain = readBytes(dir.file("plain.wav"));
    ASSERT_EQ(plain.size(), 44u + 6 * 44100 + outputMarkBytes().size());
    EXPECT_EQ(read32(plain, 40), 6u * 44100);
    EXPECT_EQ(plain[20] | plain[21] << 8, 1);   // integer PCM, plain header
    EXPECT_EQ(plain[32] | plain[33] << 8, 6);   // block align
    EXPECT_EQ(plain[34] | plain[35] << 8, 24);  // bits
    const Output reference = readOutput(dir.file("out32.wav"));
    const std::vector<uint8_t> dithered = readBytes(dir.file("dithered.wav"));
    auto sample24 = [](const std::vector<uint8_t>& b, size_t at) {
        return static_cast<int32_t>(static_cast<uint32_t>(b[at] << 8 | b[at + 1] << 16 | b[at + 2] << 24)) >> 8;
    };
    double offset = 0.0;
    for (size_t n = 0; n < 44100; ++n) {
        for (int c = 0; c < 2; ++c) {
            const size_t at = 44 + 6 * n + 3 * c;
            const double exact = reference.samples[c][n] * 8388608.0;
            ASSERT_LE(std::fabs(sample24(plain, at) - exact), 0.5 + 1.0 / 256) << n;
            const int32_t moved = sample24(dithered, at) - sample24(plain, at);
            ASSERT_LE(std::abs(moved), 1) << n;
            offset += moved;
        }
    }
    EXPECT_LT(std::fabs(offset / 88200), 0.01);
    EXPECT_NE(plain, dithered);
}

TEST(Conversion, BatchOfIdenticalFilesGivesIdenticalOutputsWithoutDither) {
    useFilter(2);
    ScratchDir dir;
    std::vector<double> samples;
    for (int k = 0; k < 2 * 60000; ++k) samples.push_back(ideal(440.0, 0.3, k / 96000.0));
    writeBytes(dir.file("a.wav"), makeWav(96000, 2, Sample::int16, samples));
    writeBytes(dir.file("b.wav"), makeWav(96000, 2, Sample::int16, samples));
    // Both runs share one process, so the second starts with whatever the first left in memory.
    // Equal files show that no filter history or sample of the first run reaches the second.
    ASSERT_EQ(convert(dir.file("a.wav"), dir.file("a_out.wav"), 16, 2, 0).code, 0);
    ASSERT_EQ(convert(dir.file("b.wav"), dir.file("b_out.wav"), 16, 2, 0).code, 0);
    EXPECT_EQ(readBytes(dir.file("a_out.wav")), readBytes(dir.file("b_out.wav")));
}

// However many threads filter the blocks, the bytes written are the same.
TEST(Conversion, OutputDoesNotDependOnThreads) {
    useFilter(0);
    ScratchDir dir;
    struct Case {
        uint32_t rate;
        int channels;
    };
    for (const Case& c : {Case{96000, 1}, Case{96000, 2}, Case{48000, 2}, Case{88200, 1}, Case{192000, 2}}) {
        std::vector<double> samples;
        const int frames = static_cast<int>(c.rate * 3 / 2);
        for (int k = 0; k < c.channels * frames; ++k) samples.push_back(0.4 * std::sin(0.001 * k * k / c.channels));
        writeBytes(dir.file("in.wav"), makeWav(c.rate, c.channels, Sample::float32, samples));
        std::vector<uint8_t> first;
        // On few cores the reading and writing follow the filtering, on more
        // they run beside it, the resampler then leaving them a core (0 cores: all the process has).
        for (auto [threads, cores] : {std::pair{1, 0}, {2, 0}, {3, 0}, {0, 0}, {0, 2}, {2, 2}, {0, 4}}) {
            cpu_set_t all, some;
            ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
            CPU_ZERO(&some);
            for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < cores; ++cpu) {
                if (!CPU_ISSET(cpu, &all)) continue;
                CPU_SET(cpu, &some);
                ++taken;
            }
            if (cores > 0) {
                ASSERT_EQ(sched_setaffinity(0, sizeof some, &some), 0);
            }
            const int code = convert(dir.file("in.wav"), dir.file("out.wav"), 32, 0, 0, {.threads = threads}).code;
            sched_setaffinity(0, sizeof all, &all);
            ASSERT_EQ(code, 0);
            if (first.empty()) first = readBytes(dir.file("out.wav"));
            EXPECT_EQ(readBytes(dir.file("out.wav")), first)
                << c.rate << " Hz, " << c.channels << " channels, " << threads << " threads, " << cores << " cores";
        }
    }
}

// The caller makes the output durable block by block: it is told of each block
// once that block is in the output, once per block that wrote anything, and on
// its own thread, which writes the file (the resampler filters on another).
TEST(Conversion, EachWrittenBlockIsHandedOnOnceItIsInTheOutput) {
    useFilter(2);
    ScratchDir dir;
    std::vector<double> samples;
    for (int k = 0; k < 2 * 250000; ++k) samples.push_back(0.3 * std::sin(0.002 * k));
    writeBytes(dir.file("in.wav"), makeWav(96000, 2, Sample::int16, samples));
    struct Seen {
        FILE* out;
        std::thread::id caller;
        std::vector<long> ends;  // the output's length at each call
        bool elsewhere = false;
    };
    for (int threads : {1, 0}) {
        FILE* in = std::fopen(dir.file("in.wav").c_str(), "rb");
        FILE* out = std::fopen(dir.file("out.wav").c_str(), "wb");
        ASSERT_TRUE(in && out);
        Seen seen{out, std::this_thread::get_id(), {}};
        auto blockWritten = [](void* context) {
            auto* s = static_cast<Seen*>(context);
            s->ends.push_back(std::ftell(s->out));
            s->elsewhere = s->elsewhere || std::this_thread::get_id() != s->caller;
        };
        RunSettings settings;
        settings.outputBits = 32;
        settings.ditherType = 0;
        settings.threads = threads;
        ConversionJob job{in, "in.wav", out, "out.wav", true, &settings, blockWritten, &seen};
        testing::internal::CaptureStdout();
        const int code = convertStream(job);
        testing::internal::GetCapturedStdout();
        std::fclose(in);
        std::fclose(out);
        ASSERT_EQ(code, 0);
        const long length = static_cast<long>(readBytes(dir.file("out.wav")).size());
        // 250000 frames at 96 kHz: three blocks of a second, each with output.
        ASSERT_EQ(seen.ends.size(), 3u) << threads << " threads";
        EXPECT_EQ(seen.ends.back() + static_cast<long>(outputMarkBytes().size()), length);  // the mark follows
        EXPECT_TRUE(seen.ends[0] > 44 && seen.ends[0] < seen.ends[1] && seen.ends[1] < seen.ends[2]);
        EXPECT_FALSE(seen.elsewhere) << threads << " threads";
    }
}

// The work is announced once it is known to start: a missing input builds no
// filter and prints nothing but why; the first input converted announces the
// filter, which later runs use without a word.
TEST(Conversion, TheFilterIsBuiltAndNamedOnlyForAnInputThatIsConverted) {
    ScratchDir dir;
    RunResult missing = convert(dir.file("missing.wav"), dir.file("out.wav"), 16, 1);
    EXPECT_EQ(missing.code, -1);
    EXPECT_EQ(missing.printed, "");
    EXPECT_EQ(missing.errors, "Failed to open input file " + dir.file("missing.wav") + "!\n" + dir.file("missing.wav") +
                                  ": No such file or directory\n");
    EXPECT_FALSE(fileExists(dir.file("out.wav")));
    writeBytes(dir.file("in.wav"), makeWav(96000, 2, Sample::int16, std::vector<double>(200, 0.1)));
    const std::string opened = "\nOpened " + dir.file("in.wav") + ", writing 16-bit file with 'No dither' to " +
                               dir.file("out.wav");
    RunResult first = convert(dir.file("in.wav"), dir.file("out.wav"), 16, 1);
    EXPECT_EQ(first.code, 0) << first.errors;
    EXPECT_EQ(first.printed.rfind("Using '96->44.1 Light, minimal filter'... transforming...\n" + opened, 0), 0u)
        << first.printed;
    RunResult second = convert(dir.file("in.wav"), dir.file("out.wav"), 16, 1);
    EXPECT_EQ(second.printed.rfind(opened, 0), 0u) << second.printed;
}

// message is compared with the end of the printed text, so it may span lines, as the 8-bit case
// does. A %s in it stands for the input path, known only once the scratch directory exists.
struct FailureCase {
    const char* name;
    std::vector<uint8_t> input;
    int code;
    const char* message;  // the run's last line
};

// Overwrites four header fields in a copy of a plain 44-byte-header file. The data size stays as
// it was, so a new block align changes the number of frames: 400 data bytes hold 100 frames of 4
// bytes but 66 whole frames of 6.
std::vector<uint8_t> withFormat(std::vector<uint8_t> bytes, uint16_t tag, uint16_t channels, uint16_t blockAlign,
                                uint16_t bits) {
    bytes[20] = tag & 0xFF;
    bytes[21] = tag >> 8;
    bytes[22] = channels & 0xFF;
    bytes[23] = channels >> 8;
    bytes[32] = blockAlign & 0xFF;
    bytes[33] = blockAlign >> 8;
    bytes[34] = bits & 0xFF;
    bytes[35] = bits >> 8;
    return bytes;
}

class Failure : public testing::TestWithParam<FailureCase> {};

// A run that fails leaves nothing at the output path.
TEST_P(Failure, ReportsAndLeavesNothing) {
    useFilter(1);
    const FailureCase& c = GetParam();
    ScratchDir dir;
    writeBytes(dir.file("in.wav"), c.input);
    RunResult run = convert(dir.file("in.wav"), dir.file("out.wav"), 16, 1);
    EXPECT_EQ(run.code, c.code);
    std::string message = c.message;
    size_t at = message.find("%s");
    if (at != std::string::npos) message.replace(at, 2, dir.file("in.wav"));
    ASSERT_GE(run.errors.size(), message.size());
    EXPECT_EQ(run.errors.substr(run.errors.size() - message.size()), message) << run.errors;
    EXPECT_FALSE(fileExists(dir.file("out.wav")));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), std::filesystem::directory_iterator()), 1);
}

// 200 interleaved values, so 100 frames and 400 data bytes. Other tests compare their input with
// it afterwards to show that a run left the file alone.
const std::vector<uint8_t> stereo96 = makeWav(96000, 2, Sample::int16, std::vector<double>(200, 0.1));

INSTANTIATE_TEST_SUITE_P(
    Table, Failure,
    testing::Values(FailureCase{"notWav", {'R', 'I', 'F', 'X', 0, 0}, -6, "Failed to understand wave file %s.\n"},
                    FailureCase{"nineChannels", withFormat(stereo96, 1, 9, 18, 16), -7,
                                "%s: a file of 9 channels. Only up to eight channels are supported.\n"},
                    FailureCase{"noChannels", withFormat(stereo96, 1, 0, 4, 16), -7,
                                "%s: the file declares no channels.\n"},
                    FailureCase{"rate22050", makeWav(22050, 2, Sample::int16, std::vector<double>(200, 0.1)), -8,
                                "%s: a file at 22050 Hz. Only 44100, 48000, 88200, 96000, 176400, 192000, 352800 and "
                                "384000 Hz input is supported.\n"},
                    FailureCase{"rate64000", makeWav(64000, 2, Sample::int16, std::vector<double>(200, 0.1)), -8,
                                "%s: a file at 64000 Hz. Only 44100, 48000, 88200, 96000, 176400, 192000, 352800 and "
                                "384000 Hz input is supported.\n"},
                    FailureCase{"eightBit", withFormat(stereo96, 1, 2, 2, 8), -6,
                                "WAVE>WAVReader: 8-bit PCM is not supported.\n"
                                "Failed to understand wave file %s.\n"},
                    // Read with channels x 2 bytes a frame, half the samples would be lost.
                    FailureCase{"monoWithBlockAlign4", withFormat(stereo96, 1, 1, 4, 16), -6,
                                "WAVE>WAVReader: Unrecognised format!  Format:1, Byte:4, Bit:16 (type:1416)\n"
                                "Failed to understand wave file %s.\n"}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// A refused file is not announced as opened for writing: the refusal says what was found.
TEST(Conversion, ARefusedFileIsNotAnnounced) {
    useFilter(1);
    ScratchDir dir;
    writeBytes(dir.file("in.wav"), withFormat(stereo96, 1, 9, 18, 16));
    RunResult run = convert(dir.file("in.wav"), dir.file("out.wav"), 16, 1);
    EXPECT_EQ(run.printed, "");
    EXPECT_EQ(run.errors, dir.file("in.wav") + ": a file of 9 channels. Only up to eight channels are supported.\n");
}

TEST(Conversion, WriteFailureStopsTheRun) {
    useFilter(1);
    ScratchDir dir;
    writeBytes(dir.file("in.wav"), makeWav(96000, 2, Sample::int16, std::vector<double>(2 * 96000, 0.1)));
    RunResult run = convert(dir.file("in.wav"), "/dev/full", 16, 1);
    EXPECT_EQ(run.code, -9);
    EXPECT_NE(run.errors.find("Failed to write output file /dev/full!\n"), std::string::npos) << run.errors;
    EXPECT_EQ(run.printed.find("Done."), std::string::npos);
}

TEST(Conversion, OutputOpenFailures) {
    useFilter(1);
    ScratchDir dir;
    writeBytes(dir.file("in.wav"), stereo96);
    struct Case {
        std::string output;
        std::string message;
        std::string reason;  // the system's, after the message
    };
    const Case cases[] = {
        {dir.file("missing/out.wav"),
         "No such folder: " + dir.file("missing/") + "\nFailed to open output file " + dir.file("missing/out.wav") +
             "!\n",
         ""},
        {dir.path, "Failed to open output file " + dir.path + "!\n", "Is a directory"},
        {"", "Failed to open output file !\n", "No such file or directory"},
        {dir.file(std::string(300, 'n') + ".wav"),
         "Failed to open output file " + dir.file(std::string(300, 'n') + ".wav") + "!\n", "File name too long"},
        {dir.file("in.wav"), "Refusing to overwrite " + dir.file("in.wav") + ": it is the input.\n", ""},
    };
    for (const Case& c : cases) {
        RunResult run = convert(dir.file("in.wav"), c.output, 16, 1);
        EXPECT_EQ(run.code, -2) << c.output;
        EXPECT_EQ(run.printed, "");
        EXPECT_EQ(run.errors, c.message + (c.reason.empty() ? "" : c.output + ": " + c.reason + "\n"));
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), std::filesystem::directory_iterator()), 1);
    EXPECT_EQ(readBytes(dir.file("in.wav")), stereo96);
}

// Only an earlier output, a readable RIFF/WAVE file at 44.1 kHz found by the
// reader's own chunk walk, is ever replaced.
TEST(Conversion, ReplacesOnlyAnEarlierOutput) {
    useFilter(1);
    ScratchDir dir;
    writeBytes(dir.file("a.wav"), stereo96);
    const std::vector<uint8_t> mono = makeWav(192000, 1, Sample::int16, std::vector<double>(10, 0.2));
    std::vector<uint8_t> wide = mono;  // the same file as RF64
    std::memcpy(wide.data(), "RF64", 4);
    std::vector<WavChunk> manyChunks(80, WavChunk{"junk", std::vector<uint8_t>(3, 0)});
    const std::vector<uint8_t> lateFormat = riffBytes([&] {
        manyChunks.push_back({"fmt ", formatBody(makeFormat(1, 2, 88200, 16))});
        manyChunks.push_back({"data", std::vector<uint8_t>(8, 0)});
        return manyChunks;
    }());
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    const Case refused[] = {
        {"a 48 kHz source", makeWav(48000, 1, Sample::int16, std::vector<double>(10, 0.2))},
        {"a 192 kHz master", mono},
        {"an RF64 file", wide},
        {"a format chunk after 80 others", lateFormat},
        {"not a WAV file at all", {'o', 'l', 'd'}},
        {"an empty file", {}},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        writeBytes(dir.file("b.wav"), c.bytes);
        RunResult run = convert(dir.file("a.wav"), dir.file("b.wav"), 16, 1);
        EXPECT_EQ(run.code, -2);
        EXPECT_EQ(run.errors, "Refusing to overwrite " + dir.file("b.wav") + ": it is not a 44.1 kHz WAV file.\n");
        EXPECT_EQ(readBytes(dir.file("b.wav")), c.bytes);
    }
    // An earlier output is replaced as asked, and keeps its permissions.
    ASSERT_EQ(convert(dir.file("a.wav"), dir.file("c.wav"), 16, 1).code, 0);
    chmod(dir.file("c.wav").c_str(), 0640);
    ASSERT_EQ(convert(dir.file("a.wav"), dir.file("c.wav"), 32, 1).code, 0);
    EXPECT_EQ(readOutput(dir.file("c.wav")).bits, 32);
    struct stat info;
    ASSERT_EQ(stat(dir.file("c.wav").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), std::filesystem::directory_iterator()), 3);
    // An earlier output at another rate is another delivery of the master: kept.
    const std::vector<uint8_t> delivery = readBytes(dir.file("c.wav"));
    RunResult other = convert(dir.file("a.wav"), dir.file("c.wav"), 16, 1, 0, ::Run{0, false, 88200});
    EXPECT_EQ(other.code, -2);
    EXPECT_EQ(other.errors, "Refusing to overwrite " + dir.file("c.wav") + ": it is not an 88.2 kHz WAV file.\n");
    EXPECT_EQ(readBytes(dir.file("c.wav")), delivery);
}

// A link is followed to the file it names, which is replaced; the link stays a link.
TEST(Conversion, SymbolicLinkOutputReplacesItsTarget) {
    useFilter(1);
    ScratchDir dir;
    writeBytes(dir.file("a.wav"), stereo96);
    mkdir(dir.file("store").c_str(), 0755);
    ASSERT_EQ(symlink("store/target.wav", dir.file("link.wav").c_str()), 0);
    ASSERT_EQ(symlink(dir.file("link.wav").c_str(), dir.file("chain.wav").c_str()), 0);
    for (const char* name : {"link.wav", "chain.wav"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(convert(dir.file("a.wav"), dir.file(name), 16, 1).code, 0);
        EXPECT_TRUE(std::filesystem::is_symlink(dir.file(name)));
        EXPECT_EQ(readOutput(dir.file("store/target.wav")).channels, 2);
    }
    // A link to the input is the input.
    ASSERT_EQ(symlink("a.wav", dir.file("same.wav").c_str()), 0);
    ASSERT_EQ(link(dir.file("a.wav").c_str(), dir.file("hard.wav").c_str()), 0);
    for (const char* name : {"same.wav", "hard.wav"}) {
        RunResult run = convert(dir.file("a.wav"), dir.file(name), 16, 1);
        EXPECT_EQ(run.code, -2);
        EXPECT_EQ(run.errors, "Refusing to overwrite " + dir.file(name) + ": it is the input.\n");
    }
    EXPECT_EQ(readBytes(dir.file("a.wav")), stereo96);
}

TEST(Conversion, ShortInputIsReportedAndConvertedForWhatItHolds) {
    useFilter(1);
    ScratchDir dir;
    std::vector<uint8_t> bytes = makeWav(96000, 2, Sample::int16, std::vector<double>(2 * 1000, 0.1));
    // A streaming writer's placeholder sizes promise nothing: the file holds what it holds.
    std::vector<uint8_t> placeholder = bytes;
    placeholder[40] = placeholder[41] = placeholder[42] = placeholder[43] = 0xFF;
    std::vector<uint8_t> zeroSize = bytes;
    zeroSize[40] = zeroSize[41] = zeroSize[42] = zeroSize[43] = 0;
    bytes.resize(bytes.size() - 4 * 400);  // 600 of 1000 frames left
    struct Case {
        std::vector<uint8_t> input;
        std::string report;
        uint32_t frames;
    };
    for (const Case& c : {Case{bytes, "600 of 1000", 600}, Case{placeholder, "", 1000}, Case{zeroSize, "", 1000}}) {
        writeBytes(dir.file("in.wav"), c.input);
        RunResult run = convert(dir.file("in.wav"), dir.file("out.wav"), 16, 1);
        EXPECT_EQ(run.code, 0);
        // Before the level report line, the early end and nothing else.
        EXPECT_EQ(run.errors.substr(0, run.errors.find(dir.file("out.wav") + ": peak ")),
                  c.report.empty()
                      ? ""
                      : "Input file " + dir.file("in.wav") + " ends early: " + c.report + " frames present.\n");
        EXPECT_EQ(readOutput(dir.file("out.wav")).declaredFrames, c.frames * 147 / 320);
        EXPECT_EQ(readOutput(dir.file("out.wav")).dataBytes, 4u * (c.frames * 147 / 320));
    }
}

TEST(Conversion, UnreadableInputAndDirectoryInput) {
    useFilter(1);
    ScratchDir dir;
    for (std::string input : {dir.file("missing.wav"), dir.path}) {
        RunResult run = convert(input, dir.file("out.wav"), 16, 1);
        EXPECT_EQ(run.code, -1);
        EXPECT_EQ(run.errors, "Failed to open input file " + input + "!\n" + input +
                                  (input == dir.path ? ": Is a directory\n" : ": No such file or directory\n"));
    }
}

TEST(Conversion, ClippedSamplesAreReported) {
    useFilter(1);
    ScratchDir dir;
    // A 12 kHz tone sampled off its peaks: every input sample stays within full
    // scale (at most 0.97), the waveform between them, and so the output, does not.
    std::vector<double> samples;
    for (int k = 0; k < 96000; ++k)
        samples.push_back(1.05 * std::sin(std::numbers::pi / 4.0 * k + std::numbers::pi / 8.0));
    writeBytes(dir.file("in.wav"), makeWav(96000, 1, Sample::float32, samples));
    RunResult run = convert(dir.file("in.wav"), dir.file("out.wav"), 16, 1);
    EXPECT_EQ(run.code, 0);
    EXPECT_NE(run.errors.find(dir.file("out.wav") + ": "), std::string::npos) << run.errors;
    EXPECT_NE(run.errors.find(" samples clipped (peak "), std::string::npos) << run.errors;
    EXPECT_NE(run.errors.find(" dBFS); lower the level before converting.\n"), std::string::npos);
}

}  // namespace
