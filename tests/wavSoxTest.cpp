// Files written by a real sound tool, decoded sample for sample, and our own
// output read back by it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "dsp/vectors.h"
#include "tests/testSupport.h"
#include "tests/wavSupport.h"
#include "wav/wav.h"
#include "wav/wavForTests.h"

namespace {

// The stream of dithers and clip counts the tests of this file encode with.
QuantizerState encoder;

using Bytes = std::vector<uint8_t>;

// The shell's exit status is 0 only when it finds the command. Tests skip themselves otherwise, so
// a machine without sox does not report failures.
bool haveSox() { return std::system("command -v sox >/dev/null 2>&1") == 0; }

// The -D option turns off sox's dithering, which could otherwise add noise and spoil exact
// comparisons. The arguments go to the shell unquoted, so paths must not contain spaces or shell
// characters. Messages from sox end up in sox.log in the scratch directory.
bool runSox(const std::string& arguments, const ScratchDir& dir) {
    std::string command = "sox -D " + arguments + " 2>" + dir.file("sox.log");
    return std::system(command.c_str()) == 0;
}

struct RawBlock {
    // Room for two channels of one second at 96000 Hz, the highest rate used here, with 4 bytes
    // per sample.
    void* bytes = allocAligned(2 * 96000, ElementKind::word32);
    ~RawBlock() { freeAligned(bytes); }
};

struct SoxCase {
    uint32_t rate;
    uint16_t channels;
    bool isFloat;
    uint16_t bits;
};

std::string describe(const SoxCase& c) {
    return std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " ch, " + std::to_string(c.bits) +
           (c.isFloat ? "-bit float" : "-bit integer");
}

// Extremes and small values first, then a spread over the whole range. Float
// samples are multiples of 2^-23 inside [-1, 1), which the tool carries exactly.
std::vector<int32_t> chosenIntegers(size_t count, int bits) {
    // Computed in 64 bits because for 32-bit samples the shift by 31 would overflow an int. With
    // 16 bits the limits are 32767 and -32768.
    int64_t highest = (int64_t{1} << (bits - 1)) - 1;
    int64_t lowest = -highest - 1;
    std::vector<int32_t> values = {static_cast<int32_t>(lowest), static_cast<int32_t>(highest), 0, 1, -1, 2, -2};
    // Seeding with the bit depth gives each depth its own series, the same on each run.
    uint32_t state = static_cast<uint32_t>(bits) * 7919u;
    while (values.size() < count) {
        state = state * 1664525u + 1013904223u;
        // The remainder lies between 0 and highest, and an odd state keeps it positive while an
        // even one negates it. With 16 bits, state 40001 gives 7233 and state 40000 gives -7232.
        values.push_back(static_cast<int32_t>(static_cast<int64_t>(state) % (highest + 1) * (state & 1 ? 1 : -1)));
    }
    return values;
}

TEST(SoxFiles, DecodeEverySampleExactly) {
    if (!haveSox()) GTEST_SKIP() << "sox is not installed";
    // Two rates, two channel counts and four sample layouts make 16 cases; the zeros in the layout
    // entries are replaced by the rate and channel count of the outer loops.
    std::vector<SoxCase> cases;
    for (uint32_t rate : {96000u, 48000u})
        for (uint16_t channels : {uint16_t{1}, uint16_t{2}})
            for (SoxCase layout : {SoxCase{0, 0, false, 16}, SoxCase{0, 0, false, 24}, SoxCase{0, 0, false, 32},
                                   SoxCase{0, 0, true, 32}})
                cases.push_back({rate, channels, layout.isFloat, layout.bits});

    for (const SoxCase& c : cases) {
        SCOPED_TRACE(describe(c));
        ScratchDir dir;
        // One full second and a shorter last block, as the conversion run reads them.
        const size_t frames = c.rate + 321;
        const size_t count = frames * c.channels;
        // A float's significand holds 24 bits, so 24-bit integers survive the conversion to float
        // and the scaling by 2^-23 without rounding.
        std::vector<int32_t> integers = chosenIntegers(count, c.isFloat ? 24 : c.bits);
        std::vector<double> expected(count);
        Bytes raw;
        if (c.isFloat) {
            std::vector<float> floats(count);
            for (size_t i = 0; i < count; ++i) floats[i] = std::ldexp(static_cast<float>(integers[i]), -23);
            for (size_t i = 0; i < count; ++i) expected[i] = floats[i];
            raw = floatSampleBytes(floats);
        } else {
            for (size_t i = 0; i < count; ++i) expected[i] = std::ldexp(static_cast<double>(integers[i]), 1 - c.bits);
            raw = intSampleBytes(integers, c.bits / 8);
        }
        writeBytes(dir.file("in.raw"), raw);
        // The raw file has no header, so the options have to describe it fully. No options are
        // given for the output, which leaves sox to pick the WAV layout that fits the input.
        std::string arguments = "-t raw -r " + std::to_string(c.rate) +
                                (c.isFloat ? " -e floating-point" : " -e signed") + " -b " + std::to_string(c.bits) +
                                " -c " + std::to_string(c.channels) + " " + dir.file("in.raw") + " " +
                                dir.file("out.wav");
        ASSERT_TRUE(runSox(arguments, dir));

        Bytes file = readBytes(dir.file("out.wav"));
        // The format tag sits at bytes 20 and 21, after the 12-byte RIFF header and the 8-byte
        // chunk header, when the format chunk comes first.
        ASSERT_GE(file.size(), 22u);
        uint16_t tagInFile = static_cast<uint16_t>(file[20] | file[21] << 8);
        if (!c.isFloat && c.bits > 16) {
            EXPECT_EQ(tagInFile, 0xFFFE) << "expected the extensible format";
        }

        FILE* in = std::fopen(dir.file("out.wav").c_str(), "rb");
        ASSERT_TRUE(in);
        WavFormat format{};
        uint32_t frameCount = 0;
        testing::internal::CaptureStdout();
        int status = wavOpen(in, &format, &frameCount);
        std::string printed = testing::internal::GetCapturedStdout();
        ASSERT_EQ(status, 0);
        // sox's extensible and 18-byte format chunks hold nothing the reader does not understand.
        EXPECT_EQ(printed, "");
        // The file may carry the extensible tag, yet wavOpen has to report the plain one, 1 for
        // integers and 3 for floats.
        EXPECT_EQ(format.formatTag, c.isFloat ? 3 : 1);
        EXPECT_EQ(format.channelCount, c.channels);
        EXPECT_EQ(format.sampleRate, c.rate);
        EXPECT_EQ(format.bitsPerSample, c.bits);
        EXPECT_EQ(frameCount, frames);
        EXPECT_EQ(wavCheckLayout(format), 0);

        RawBlock block;
        std::vector<double> left(96000), right(96000);
        double* const outputs[2] = {left.data(), right.data()};
        size_t mismatches = 0, done = 0;
        while (done < frames) {
            // At 48000 Hz the 48321 frames are read as 48000 and then 321. The buffers hold 96000
            // frames, so a one-second block fits at both rates.
            int32_t blockFrames = static_cast<int32_t>(std::min<size_t>(c.rate, frames - done));
            int32_t got = 0;
            ASSERT_EQ(wavReadBlock(in, format, block.bytes, outputs, blockFrames, &got), 0);
            ASSERT_EQ(got, blockFrames);
            for (int32_t k = 0; k < blockFrames; ++k)
                for (int ch = 0; ch < c.channels; ++ch)
                    mismatches += outputs[ch][k] != expected[(done + k) * c.channels + ch];
            done += blockFrames;
        }
        EXPECT_EQ(mismatches, 0u);
        std::fclose(in);
    }
}

TEST(SoxFiles, ReadsOurOutputBack) {
    if (!haveSox()) GTEST_SKIP() << "sox is not installed";
    for (uint32_t bits : {16u, 32u}) {
        SCOPED_TRACE(bits);
        ScratchDir dir;
        const int frames = 1000;
        std::vector<double> left(frames), right(frames);
        for (int k = 0; k < frames; ++k) {
            // The integers run from -18000 to 18963, so neither depth comes near clipping. In 16
            // bits, halving an odd value for the right channel lands exactly between two output
            // steps, which tests the rounding of ties as well; in 32 bits both channels come out
            // as whole numbers.
            left[k] = std::ldexp(static_cast<double>(k * 37 - 18000), bits == 16 ? -15 : -17);
            right[k] = -left[k] / 2;
        }
        FILE* out = std::fopen(dir.file("ours.wav").c_str(), "wb");
        ASSERT_TRUE(out);
        WavFormat format{};
        ASSERT_EQ(wavCreate(out, &format, 44100, bits, 2, frames), 0);
        RawBlock block;
        const double* const channels[2] = {left.data(), right.data()};
        // The final 0 goes with plain rounding: the expected words below contain no dither.
        ASSERT_EQ(writeQuantized(&encoder, out, format, channels, block.bytes, frames, 0), 0);
        // Closing flushes the buffered samples to disk; sox could read a truncated file if it ran
        // earlier.
        std::fclose(out);

        ASSERT_TRUE(runSox(
            dir.file("ours.wav") + " -t raw -e signed -b " + std::to_string(bits) + " " + dir.file("back.raw"), dir));
        Bytes back = readBytes(dir.file("back.raw"));
        // Checked before the loop indexes into back: 1000 stereo frames are 4000 bytes in 16 bits
        // and 8000 in 32.
        ASSERT_EQ(back.size(), static_cast<size_t>(frames) * 2 * bits / 8);
        size_t mismatches = 0;
        int bytesPerSample = static_cast<int>(bits / 8);
        for (int i = 0; i < 2 * frames; ++i) {
            int64_t word = 0;
            // Assembles the word from its lowest byte up, in 64 bits so that an unsigned 32-bit
            // pattern fits before the sign is applied. In 16 bits 0xFFFE is 65534, at least 32768,
            // and so becomes -2.
            for (int b = 0; b < bytesPerSample; ++b) word |= int64_t{back[i * bytesPerSample + b]} << (8 * b);
            if (word >= (int64_t{1} << (bits - 1))) word -= int64_t{1} << bits;
            double value = (i % 2 == 0 ? left : right)[i / 2];
            // nearbyint follows the current rounding mode, by default to the nearest value with
            // ties going to the even one: 8981.5 becomes 8982 and 8944.5 becomes 8944. The writer
            // has to round the same way.
            mismatches += static_cast<double>(word) != std::nearbyint(std::ldexp(value, static_cast<int>(bits) - 1));
        }
        EXPECT_EQ(mismatches, 0u);
    }
}

}  // namespace
