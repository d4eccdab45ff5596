// The loudness meter against libebur128, the meter this field's tools use, on
// the signals of EBU Tech 3341 and 3342 and on noise: the same integrated
// loudness and loudness range; and the command line's loudness of a surround
// stem against libebur128 with the stem's channel map.
#include <ebur128.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "dsp/isaForTests.h"
#include "engine/meters/loudnessMeter.h"
#include "tests/testSupport.h"
#include "tests/wavSupport.h"
#include "wav/soundInput.h"

namespace {

struct Signal {
    const char* name;
    int channels;
    std::vector<std::vector<double>> samples;
};

// Segments of a 1 kHz sine, or of noise, at given levels (dBFS), in both channels.
Signal makeSignal(const char* name, int channels, bool noise, std::vector<std::pair<double, double>> segments) {
    Signal s{name, channels, std::vector<std::vector<double>>(static_cast<size_t>(channels))};
    std::mt19937 random(7);
    std::normal_distribution<double> gauss(0.0, 0.3);
    size_t k = 0;
    for (auto [seconds, dbfs] : segments) {
        const double amplitude = std::pow(10.0, dbfs / 20.0);
        for (size_t end = k + static_cast<size_t>(seconds * 44100); k < end; ++k)
            for (auto& channel : s.samples)
                channel.push_back(amplitude *
                                  (noise ? gauss(random) : std::sin(2 * std::numbers::pi * 1000.0 * k / 44100)));
    }
    return s;
}

TEST(LoudnessMeter, AgreesWithLibebur128) {
    const Signal signals[] = {
        makeSignal("sine at -23 dBFS", 2, false, {{20, -23}}),
        makeSignal("sine at -33 dBFS", 2, false, {{20, -33}}),
        makeSignal("mono sine at -20 dBFS", 1, false, {{10, -20}}),
        makeSignal("-20 then -30 dBFS", 2, false, {{20, -20}, {20, -30}}),
        makeSignal("-20 then -15 dBFS", 2, false, {{20, -20}, {20, -15}}),
        makeSignal("noise in steps", 2, true, {{5, -36}, {5, -20}, {5, -50}, {7, -10}, {5, -80}, {4.05, -25}}),
        makeSignal("half a second", 2, true, {{0.5, -20}}),
        makeSignal("silence", 2, false, {{3, -200}}),
    };
    for (const Signal& s : signals) {
        SCOPED_TRACE(s.name);
        LoudnessMeter ours;
        resetLoudnessMeter(&ours, s.channels, 44100);
        ebur128_state* theirs = ebur128_init(static_cast<unsigned>(s.channels), 44100,
                                             EBUR128_MODE_I | EBUR128_MODE_LRA);
        std::vector<double> interleaved;
        const size_t frames = s.samples[0].size();
        // In uneven pieces, as blocks come.
        for (size_t at = 0, piece = 1; at < frames; at += piece, piece = piece * 3 % 50021 + 17) {
            const size_t n = std::min(piece, frames - at);
            const double* planar[2] = {s.samples[0].data() + at, s.samples.back().data() + at};
            meterLoudness(&ours, planar, static_cast<int32_t>(n));
            interleaved.clear();
            for (size_t j = 0; j < n; ++j)
                for (int c = 0; c < s.channels; ++c) interleaved.push_back(s.samples[static_cast<size_t>(c)][at + j]);
            ebur128_add_frames_double(theirs, interleaved.data(), n);
        }
        double loudness = 0, range = 0, expectedLoudness = 0, expectedRange = 0;
        finishLoudness(ours, &loudness, &range);
        ebur128_loudness_global(theirs, &expectedLoudness);
        ebur128_loudness_range(theirs, &expectedRange);
        ebur128_destroy(&theirs);
        if (std::isinf(expectedLoudness))
            EXPECT_TRUE(std::isinf(loudness) && loudness < 0) << loudness;
        else
            EXPECT_NEAR(loudness, expectedLoudness, 0.01);
        EXPECT_NEAR(range, expectedRange, 0.05);
    }
}

// Whole hops are filtered eight at a time, side by side, each from zero and
// then joined through the filter's response to the delays it starts with; a
// hop at a time, the filter runs straight through. Both give every hop's energy
// within rounding, also where the joining cancels most: a DC offset, a loud
// 20 Hz tone that the weighting all but removes, lone clicks, silence between
// loud passages, a mono file.
TEST(LoudnessMeter, HopsSideBySideEqualHopsOneByOne) {
    std::mt19937 random(11);
    std::normal_distribution<double> gauss(0.0, 0.3);
    auto make = [&](int channels, auto value) {
        std::vector<std::vector<double>> samples(static_cast<size_t>(channels));
        for (size_t k = 0; k < 44100 * 6 + 1234; ++k)
            for (int c = 0; c < channels; ++c) samples[static_cast<size_t>(c)].push_back(value(k, c));
        return samples;
    };
    const struct {
        const char* name;
        std::vector<std::vector<double>> samples;
    } cases[] = {
        {"noise", make(2, [&](size_t, int) { return gauss(random); })},
        {"DC offset", make(2, [](size_t, int c) { return c == 0 ? 0.5 : -0.25; })},
        {"20 Hz at full scale",
         make(2, [](size_t k, int) { return std::sin(2 * std::numbers::pi * 20.0 * k / 44100); })},
        {"clicks", make(2, [](size_t k, int c) { return k % 4410 == static_cast<size_t>(c) * 7 ? 1.0 : 0.0; })},
        {"loud, silent, loud", make(2, [&](size_t k, int) { return k / 44100 % 2 == 0 ? 0.0 : gauss(random); })},
        {"mono noise", make(1, [&](size_t, int) { return gauss(random); })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int channels = static_cast<int>(c.samples.size());
        const size_t frames = c.samples[0].size();
        LoudnessMeter oneByOne, sideBySide;
        resetLoudnessMeter(&oneByOne, channels, 44100);
        resetLoudnessMeter(&sideBySide, channels, 44100);
        // Pieces shorter than eight hops go a hop at a time; a whole file at once goes side by side.
        for (size_t at = 0; at < frames; at += 4409) {
            const double* planar[2] = {c.samples[0].data() + at, c.samples.back().data() + at};
            meterLoudness(&oneByOne, planar, static_cast<int32_t>(std::min<size_t>(4409, frames - at)));
        }
        const double* whole[2] = {c.samples[0].data(), c.samples.back().data()};
        meterLoudness(&sideBySide, whole, 700);  // a partial hop first
        const double* rest[2] = {whole[0] + 700, whole[1] + 700};
        meterLoudness(&sideBySide, rest, static_cast<int32_t>(frames - 700));
        ASSERT_EQ(sideBySide.hops.size(), oneByOne.hops.size());
        // Where the joining cancels (the DC offset: each hop filtered from zero
        // rings as the first did), a hop's energy keeps an error of about 1e-9,
        // a mean square 126 dB below full scale; a hop at the -70 LUFS gate
        // holds 5.2e-4.
        for (size_t h = 0; h < oneByOne.hops.size(); ++h) {
            const double a = oneByOne.hops[h], b = sideBySide.hops[h];
            EXPECT_NEAR(a, b, 1e-9 * (std::fabs(a) + std::fabs(b)) + 1e-8) << "hop " << h;
        }
        // The same bits with and without the AVX registers.
        if (kernelVariant() != KernelVariant::portable) {
            const KernelVariant chosen = kernelVariant();
            ASSERT_EQ(useKernelVariant(KernelVariant::portable), QUILLON_OK);
            LoudnessMeter portable;
            resetLoudnessMeter(&portable, channels, 44100);
            meterLoudness(&portable, whole, static_cast<int32_t>(frames));
            ASSERT_EQ(useKernelVariant(chosen), QUILLON_OK);
            LoudnessMeter again;
            resetLoudnessMeter(&again, channels, 44100);
            meterLoudness(&again, whole, static_cast<int32_t>(frames));
            EXPECT_EQ(portable.hops, again.hops);
        }
        double la, ra, lb, rb;
        finishLoudness(oneByOne, &la, &ra);
        finishLoudness(sideBySide, &lb, &rb);
        if (!std::isinf(la)) {
            EXPECT_NEAR(la, lb, 1e-9);
        }
        EXPECT_NEAR(ra, rb, 1e-9);
    }
}

// The speakers of a WAV channel mask, in channel order, as libebur128 names
// their roles: the back and side pairs are both its surrounds.
std::vector<int> rolesOf(uint32_t mask, int channels) {
    if (mask == 0) mask = channels == 6 ? 0x60F : 0x63F;
    std::vector<int> roles;
    for (uint32_t bit = 1; bit != 0 && static_cast<int>(roles.size()) < channels; bit <<= 1) {
        if ((mask & bit) == 0) continue;
        roles.push_back(bit == 0x1                    ? EBUR128_LEFT
                        : bit == 0x2                  ? EBUR128_RIGHT
                        : bit == 0x4                  ? EBUR128_CENTER
                        : bit == 0x8                  ? EBUR128_UNUSED
                        : bit == 0x10 || bit == 0x200 ? EBUR128_LEFT_SURROUND
                        : bit == 0x20 || bit == 0x400 ? EBUR128_RIGHT_SURROUND
                                                      : EBUR128_UNUSED);
    }
    return roles;
}

// The output's samples as the program reads them, interleaved.
std::vector<double> interleavedSamples(const std::string& path, int channels) {
    FILE* in = std::fopen(path.c_str(), "rb");
    EXPECT_NE(in, nullptr);
    if (!in) return {};
    std::vector<double> samples;
    {
        SoundInput input;
        EXPECT_EQ(soundOpen(in, &input, nullptr), 0);
        std::vector<unsigned char> raw(size_t{4} * wavMaxChannels * wavMaxBlockFrames);
        std::vector<std::vector<double>> block(static_cast<size_t>(channels), std::vector<double>(wavMaxBlockFrames));
        double* into[wavMaxChannels] = {};
        for (int c = 0; c < channels; ++c) into[c] = block[static_cast<size_t>(c)].data();
        int32_t got = 0;
        const auto frames = static_cast<int32_t>(std::min<uint64_t>(input.data.frameCount, wavMaxBlockFrames));
        EXPECT_EQ(soundReadBlock(&input, raw.data(), into, frames, &got), 0);
        for (int32_t k = 0; k < got; ++k)
            for (int c = 0; c < channels; ++c) samples.push_back(into[c][k]);
        soundClose(&input);
    }
    std::fclose(in);
    return samples;
}

// Each channel of a stem at its own level, the LFE and the surrounds loudest:
// leaving the LFE in, or the surrounds at weight 1, would move the loudness by
// more than a dB.
TEST(LoudnessMeter, SurroundStemsOnTheCommandLine) {
    const struct {
        const char* name;
        int channels;
        uint32_t mask;  // 0: none in the file
    } cases[] = {{"5.1 with its mask", 6, 0x60F},
                 {"5.1 with back surrounds", 6, 0x3F},
                 {"5.1 without a mask", 6, 0},
                 {"7.1 without a mask", 8, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const double levels[] = {-30, -28, -26, -8, -18, -20, -16, -22};  // dBFS
        std::mt19937 random(5);
        std::normal_distribution<double> gauss(0.0, 1.0);
        std::vector<int32_t> values;
        for (int k = 0; k < 96000 * 3; ++k)
            for (int ch = 0; ch < c.channels; ++ch)
                values.push_back(static_cast<int32_t>(
                    std::lround(std::clamp(gauss(random) * std::pow(10.0, levels[ch] / 20.0), -1.0, 1.0) * 8388000)));
        const WavFormat format = makeFormat(1, static_cast<uint16_t>(c.channels), 96000, 24);
        std::vector<uint8_t> formatChunk = formatBody(format);
        if (c.mask != 0) {
            formatChunk = extensibleFormatBody(format, 24, 1);
            for (int b = 0; b < 4; ++b)
                formatChunk[20 + static_cast<size_t>(b)] = static_cast<uint8_t>(c.mask >> (8 * b));
        }
        writeBytes(dir.file("in.wav"), riffBytes({{"fmt ", formatChunk}, {"data", intSampleBytes(values, 3)}}));
        Shell shell = runShell(dir, "\"$Q\" -q --report r.json /f1 /r8 in.wav out.wav");
        ASSERT_EQ(shell.status, 0) << shell.err;
        const std::string report(reinterpret_cast<const char*>(readBytes(dir.file("r.json")).data()),
                                 readBytes(dir.file("r.json")).size());
        const size_t at = report.find("\"loudness_lufs\":");
        ASSERT_NE(at, std::string::npos) << report;
        const double reported = std::strtod(report.c_str() + at + 16, nullptr);

        const std::vector<double> samples = interleavedSamples(dir.file("out.wav"), c.channels);
        ebur128_state* theirs = ebur128_init(static_cast<unsigned>(c.channels), 44100, EBUR128_MODE_I);
        const std::vector<int> roles = rolesOf(c.mask, c.channels);
        for (int ch = 0; ch < c.channels; ++ch)
            ebur128_set_channel(theirs, static_cast<unsigned>(ch), roles[static_cast<size_t>(ch)]);
        ebur128_add_frames_double(theirs, samples.data(), samples.size() / static_cast<size_t>(c.channels));
        double expected = 0;
        ebur128_loudness_global(theirs, &expected);
        ebur128_destroy(&theirs);
        // The report gives a tenth of a LU.
        EXPECT_NEAR(reported, expected, 0.06);
    }
}

}  // namespace
