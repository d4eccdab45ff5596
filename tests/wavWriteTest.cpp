/*
 * Checks encoded sample blocks bit by bit: rounding, saturation, shaped dither, refusals, write
 * failures and the clip report. Most tests go through encode, which writes a header and one block
 * to a temporary stream and returns the bytes behind the header. Expected dither comes from
 * drawDither, which repeats the random draws from a known seed and previous value. One quantizer
 * state is shared by all the tests and is never reset between them, so a test that depends on
 * exact dither values or clip totals must set those fields first.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "dsp/primitives.h"
#include "dsp/vectors.h"
#include "tests/testSupport.h"
#include "tests/wavSupport.h"
#include "wav/wav.h"
#include "wav/wavForTests.h"

namespace {

// The stream of dithers and clip counts the tests of this file encode with.
QuantizerState encoder;

using Bytes = std::vector<uint8_t>;
using Samples = std::vector<double>;

// Has to cover the longest block encoded here, the 65536 frames of the 16-bit round trip.
constexpr int maxFrames = 96000;
// The scale of the first 16-bit rounding: one 16-bit step, 2^-15, is 32768 of these units.
const double unit30 = std::ldexp(1.0, -30);
// One step of 32-bit output.
const double unit31 = std::ldexp(1.0, -31);

struct RawBlock {
    // Two words per frame hold the widest layout used here, 32-bit stereo.
    void* bytes = allocAligned(2 * maxFrames, ElementKind::word32);
    // Frees the block on early returns from failed assertions too. A RawBlock must not be copied,
    // because both copies would free the same memory.
    ~RawBlock() { freeAligned(bytes); }
};

struct Encoded {
    int status = 0;
    std::string printed;
    Bytes data;  // what followed the header
};

// Writes a header with wavCreate and one block of the given channels.
Encoded encode(uint32_t bits, const std::vector<Samples>& channels, int32_t ditherType, int32_t count = -1) {
    Encoded result;
    // A negative count means every sample of the first channel, while an explicit 0 is kept as
    // zero frames. The other channel must be at least as long as count.
    if (count < 0) count = static_cast<int32_t>(channels[0].size());
    FileHandle out = streamOf({});
    WavFormat format{};
    if (wavCreate(out.get(), &format, 44100, bits, static_cast<uint32_t>(channels.size()), count) != 0)
        ADD_FAILURE() << "wavCreate failed";
    RawBlock raw;
    // Two slots at most; the second is null for mono.
    const double* const pointers[2] = {channels[0].data(), channels.size() > 1 ? channels[1].data() : nullptr};
    // Capturing starts after the header is written, so printed holds only what the block writer
    // reports.
    testing::internal::CaptureStderr();
    result.status = writeQuantized(&encoder, out.get(), format, pointers, raw.bytes, count, ditherType);
    result.printed = testing::internal::GetCapturedStderr();
    Bytes all = streamBytes(out.get());
    // The header takes 12 bytes for RIFF and WAVE, 24 for the "fmt " chunk and 8 for the head of
    // "data". The stream must hold at least those 44 bytes.
    result.data.assign(all.begin() + 44, all.end());
    return result;
}

// The index counts samples, not frames, so stereo frame k is at 2k and 2k + 1. The final cast
// restores the sign: FF FF is 65535 and becomes -1. Data that is too short throws from at().
int16_t sample16(const Bytes& data, size_t index) {
    return static_cast<int16_t>(data.at(2 * index) | data.at(2 * index + 1) << 8);
}

int32_t sample32(const Bytes& data, size_t index) {
    // Collected unsigned, so that shifting the fourth byte up by 24 cannot overflow a signed int.
    uint32_t word = 0;
    for (int b = 0; b < 4; ++b) word |= uint32_t{data.at(4 * index + b)} << (8 * b);
    return static_cast<int32_t>(word);
}

// The shaped dither the encoder should draw from a given state: the first
// difference of the uniform values, continuing from the previous value.
struct DitherDraw {
    std::vector<int32_t> d;
    // With prevAfter, this is where the next draw has to start for two blocks to form one
    // sequence.
    uint32_t seedAfter;
    int32_t prevAfter;
};

// Count must be at least 1, since the last value drawn is read back.
DitherDraw drawDither(uint32_t seed, int32_t prev, int count) {
    std::vector<int16_t> u(count);
    // Advances the local seed in place, so the seed may be copied into the result only after this
    // call.
    ippsRandUniform_Direct_16s(u.data(), count, -16383, 16383, &seed);
    DitherDraw draw{{}, seed, u.back()};
    for (int16_t value : u) {
        // Neighbouring differences cancel in a sum: over a block they add up to the last value
        // minus the starting prev, which keeps the dither's mean close to zero.
        draw.d.push_back(value - prev);
        prev = value;
    }
    return draw;
}

// The 16-bit value of silence plus a dither d in 2^30 units: d / 32768 rounded
// with ties to even.
int16_t ditheredSilence(int32_t d) { return d > 16384 ? 1 : d < -16384 ? -1 : 0; }

struct Rounding {
    double value;
    int32_t expected;
};

TEST(WavWriteBlock, SixteenBitRoundsTwiceWithTiesToEvenAndSaturates) {
    // Values are first rounded to whole 2^-30 units, then to 16-bit steps, with ties to even both
    // times. So 49152 units are 1.5 steps and give 2, while 16384 units are half a step and give
    // 0. 32767.5 steps tie up to 32768 and saturate at 32767, but -32768.5 ties to -32768 and
    // fits. Infinite growth is not needed to saturate, and NaN must come out as 0.
    const Rounding cases[] = {
        {1.0, 32767},
        {-1.0, -32768},
        {0.0, 0},
        {-0.5, -16384},
        {100.0 / 32768, 100},
        {16384 * unit30, 0},
        {49152 * unit30, 2},
        {-16384 * unit30, 0},
        {-49152 * unit30, -2},
        // 16384.5 units: the first rounding gives 16384, the second 0; one
        // rounding straight to 16 bits would give 1.
        {16384.5 * unit30, 0},
        {16385 * unit30, 1},
        {32767.5 / 32768, 32767},
        {32767.4 / 32768, 32767},
        {-32768.5 / 32768, -32768},
        {2.0, 32767},
        {-3.0, -32768},
        {1e300, 32767},
        {std::numeric_limits<double>::quiet_NaN(), 0},
    };
    Samples values;
    for (const Rounding& c : cases) values.push_back(c.value);
    Encoded e = encode(16, {values}, 0);
    ASSERT_EQ(e.status, 0);
    EXPECT_EQ(e.printed, "");
    ASSERT_EQ(e.data.size(), 2 * values.size());
    for (size_t k = 0; k < values.size(); ++k) EXPECT_EQ(sample16(e.data, k), cases[k].expected) << cases[k].value;
}

TEST(WavWriteBlock, ThirtyTwoBitRoundsWithTiesToEvenAndSaturates) {
    // A single rounding at 2^-31, ties to even: 1.5 and 2.5 steps both give 2. Full scale +1.0
    // would be 2147483648, one too many, so it saturates.
    const Rounding cases[] = {
        {1.0, std::numeric_limits<int32_t>::max()},
        {-1.0, std::numeric_limits<int32_t>::min()},
        {0.5, 1073741824},
        {0.5 * unit31, 0},
        {1.5 * unit31, 2},
        {2.5 * unit31, 2},
        {-2.5 * unit31, -2},
        {-1.5 * unit31, -2},
        {3.0, std::numeric_limits<int32_t>::max()},
        {-1.0 - unit31, std::numeric_limits<int32_t>::min()},
    };
    Samples left, right;
    for (const Rounding& c : cases) {
        left.push_back(c.value);
        // The negated copy tests the other sign of each case and, interleaved with the left
        // channel, shows whether the two are swapped.
        right.push_back(-c.value);
    }
    Encoded e = encode(32, {left, right}, 0);
    ASSERT_EQ(e.status, 0);
    ASSERT_EQ(e.data.size(), 8 * left.size());
    for (size_t k = 0; k < left.size(); ++k) {
        EXPECT_EQ(sample32(e.data, 2 * k), cases[k].expected) << cases[k].value;
        // The expected right value is worked out afresh because the integer range is not
        // symmetric: -1.0 negates to 2147483648 and must give the maximum, not the minimum
        // negated. The limits are tested before the cast, which would be undefined for values out
        // of range.
        double negated = std::nearbyint(-cases[k].value * 2147483648.0);
        int32_t expectedRight = negated >= 2147483647.0    ? std::numeric_limits<int32_t>::max()
                                : negated <= -2147483648.0 ? std::numeric_limits<int32_t>::min()
                                                           : static_cast<int32_t>(negated);
        EXPECT_EQ(sample32(e.data, 2 * k + 1), expectedRight) << -cases[k].value;
    }
}

// Every 16-bit value decoded and encoded again without dither keeps its value;
// so does every 32-bit value on the 32-bit path.
TEST(WavWriteBlock, DecodedSamplesEncodeBackUnchanged) {
    std::vector<int32_t> all16;
    for (int32_t v = -32768; v <= 32767; ++v) all16.push_back(v);
    std::vector<int32_t> some32 = {std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), -1, 0, 1};
    // A fixed start gives the same values on every run, after the extremes and the values around
    // zero.
    uint32_t state = 3;
    while (some32.size() < 5000) {
        state = state * 1664525u + 1013904223u;
        some32.push_back(static_cast<int32_t>(state));
    }
    struct Trip {
        uint16_t bits;
        std::vector<int32_t> values;
    };
    for (const Trip& trip : {Trip{16, all16}, Trip{32, some32}}) {
        SCOPED_TRACE(trip.bits);
        Bytes samples = intSampleBytes(trip.values, trip.bits / 8);
        // The input rate differs from the 44100 Hz that encode writes, which does not matter
        // because only sample bytes are compared.
        FileHandle in = streamOf(buildWavBytes(makeFormat(1, 1, 96000, trip.bits), {}, samples));
        WavFormat format{};
        uint32_t frames = 0;
        ASSERT_EQ(wavOpen(in.get(), &format, &frames), 0);
        RawBlock raw;
        Samples decoded(trip.values.size());
        double* const outputs[2] = {decoded.data(), nullptr};
        wavReadBlock(in.get(), format, raw.bytes, outputs, static_cast<int32_t>(frames));
        Encoded e = encode(trip.bits, {decoded}, 0);
        EXPECT_EQ(e.data, samples);
    }
}

TEST(WavWriteBlock, ShapedDitherOnSilentStereoIsOneSequenceWithOppositeSigns) {
    encoder.dither.seed = 1234;
    encoder.dither.previous = -77;
    // Both predictions are made before encoding; the second begins where the first ends.
    DitherDraw first = drawDither(1234, -77, 1000);
    DitherDraw second = drawDither(first.seedAfter, first.prevAfter, 700);
    // The second block goes to another file, as in a batch: the dither runs on.
    for (const DitherDraw* draw : {&first, &second}) {
        int count = static_cast<int>(draw->d.size());
        Encoded e = encode(16, {Samples(count, 0.0), Samples(count, 0.0)}, 1);
        ASSERT_EQ(e.status, 0);
        ASSERT_EQ(e.data.size(), 4u * count);
        int nonZero = 0;
        for (int k = 0; k < count; ++k) {
            int16_t left = sample16(e.data, 2 * k), right = sample16(e.data, 2 * k + 1);
            EXPECT_EQ(left, -right);
            // The left channel gets +d and the right -d: a d of 20000 gives 1 and -1, and 16384 is
            // a tie that gives 0 in both.
            EXPECT_EQ(left, ditheredSilence(draw->d[k])) << "frame " << k << " d " << draw->d[k];
            nonZero += left != 0;
        }
        // Makes sure the comparison saw real dither: more than 50 of the 1000 frames in the first
        // block must differ from zero.
        EXPECT_GT(nonZero, count / 20);
        // Matching end states show that a stereo frame uses up one random value, not one per
        // channel.
        EXPECT_EQ(encoder.dither.seed, draw->seedAfter);
        EXPECT_EQ(encoder.dither.previous, draw->prevAfter);
    }
}

TEST(WavWriteBlock, ShapedDitherOfMonoIsChannelZeroOfStereo) {
    Samples tone(500);
    for (size_t k = 0; k < tone.size(); ++k) tone[k] = 0.3 * std::sin(0.01 * static_cast<double>(k));
    encoder.dither.seed = 99;
    encoder.dither.previous = 5;
    Encoded stereo = encode(16, {tone, Samples(tone.size(), 0.0)}, 1);
    // The stereo run has moved the state on, so the mono run needs the same start again to get the
    // same dither.
    encoder.dither.seed = 99;
    encoder.dither.previous = 5;
    Encoded mono = encode(16, {tone}, 1);
    ASSERT_EQ(mono.data.size(), 2 * tone.size());
    for (size_t k = 0; k < tone.size(); ++k) EXPECT_EQ(sample16(mono.data, k), sample16(stereo.data, 2 * k));
}

// Dither added before the rounding lets a level below one step through on
// average; without it the level is lost.
TEST(WavWriteBlock, ShapedDitherKeepsLevelsBelowOneStep) {
    const int count = 44100;
    // At 0.3 of a step, plain rounding gives 0 everywhere. With dither a sample becomes 1 when d
    // exceeds about 6554, roughly 32 % of the time, and -1 below about -26214, roughly 2 %, so the
    // mean is near 0.3. The seed is left as it stands; the length of the block keeps the mean
    // within the tolerance.
    Samples level(count, 0.3 / 32768);
    for (int ditherType : {0, 1}) {
        Encoded e = encode(16, {level}, ditherType);
        double sum = 0;
        for (int k = 0; k < count; ++k) sum += sample16(e.data, k);
        EXPECT_NEAR(sum / count, ditherType == 0 ? 0.0 : 0.3, 0.01) << "dither " << ditherType;
    }
}

TEST(WavWriteBlock, ThirtyTwoBitOutputIsNeverDithered) {
    encoder.dither.seed = 4242;
    encoder.dither.previous = 17;
    Samples ramp(300);
    for (size_t k = 0; k < ramp.size(); ++k) ramp[k] = static_cast<double>(k) / 300.0 - 0.5;
    Encoded plain = encode(32, {ramp, ramp}, 0);
    Encoded dithered = encode(32, {ramp, ramp}, 1);
    EXPECT_EQ(dithered.data, plain.data);
    // Equal bytes are not enough: the state must not move either, or a 32-bit file would change
    // the dither of the next 16-bit one.
    EXPECT_EQ(encoder.dither.seed, 4242u);
    EXPECT_EQ(encoder.dither.previous, 17);
}

TEST(WavWriteBlock, AppendsCountTimesBlockAlignBytes) {
    struct Size {
        uint32_t bits;
        size_t channels;
        size_t bytes;
    };
    // Three frames each time, so the size is 3 * channels * bits / 8; 32-bit stereo gives 3 * 2 *
    // 4 = 24.
    for (const Size& s : {Size{16, 1, 6}, Size{16, 2, 12}, Size{32, 1, 12}, Size{32, 2, 24}}) {
        Encoded e = encode(s.bits, std::vector<Samples>(s.channels, Samples(3, 0.25)), 1);
        EXPECT_EQ(e.status, 0);
        EXPECT_EQ(e.data.size(), s.bytes) << s.bits << " bits, " << s.channels << " channels";
    }
}

TEST(WavWriteBlock, ZeroFramesWriteNothingAndKeepTheDither) {
    encoder.dither.seed = 8;
    encoder.dither.previous = 9;
    // The explicit 0 overrides the default count. The layout and dither are valid, so the
    // bad-argument status comes from the empty block alone, and no dither may be drawn for it.
    Encoded e = encode(16, {Samples(4, 0.0), Samples(4, 0.0)}, 1, 0);
    EXPECT_EQ(e.status, QUILLON_BAD_ARGUMENT);
    EXPECT_TRUE(e.data.empty());
    EXPECT_EQ(encoder.dither.seed, 8u);
    EXPECT_EQ(encoder.dither.previous, 9);
}

// The packer names a layout it refuses; the quantizer refuses a dither index
// by its status alone.
TEST(WavWriteBlock, UnencodableLayoutsAndDitherWriteNothing) {
    struct Refusal {
        uint32_t bits;
        size_t channels;
        int32_t dither;
        std::string message;
    };
    const Refusal cases[] = {
        {20, 2, 0, "WAV>WavWriter: Unrecognised format!  Format:1, Byte:0, Bit:20\n"},
        {24, 2, 3, ""},
        {8, 1, 0, "WAV>WavWriter: Unrecognised format!  Format:1, Byte:1, Bit:8\n"},
        {16, 0, 0, "WAV>WavWriter: Unrecognised format!  Format:1, Byte:0, Bit:16\n"},
        {16, 2, 3, ""},
        {16, 1, -1, ""},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.message);
        // Set again for every case, so that a draw made before a refusal shows up in that case.
        encoder.dither.seed = 8;
        encoder.dither.previous = 9;
        // Zero channels still get one vector, because the pointers below use the first and the
        // last element.
        std::vector<Samples> channels(c.channels == 0 ? 1 : c.channels, Samples(5, 0.5));
        FileHandle out = streamOf({});
        WavFormat format{};
        // The header is created even for layouts the packer refuses, so the refusal has to come
        // from the block writer, and 44 bytes remain.
        ASSERT_EQ(wavCreate(out.get(), &format, 44100, c.bits, static_cast<uint32_t>(c.channels), 5), 0);
        RawBlock raw;
        const double* const pointers[2] = {channels[0].data(), channels.back().data()};
        testing::internal::CaptureStderr();
        int status = writeQuantized(&encoder, out.get(), format, pointers, raw.bytes, 5, c.dither);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        EXPECT_LT(status, 0);
        EXPECT_EQ(streamBytes(out.get()).size(), 44u);
        EXPECT_EQ(encoder.dither.seed, 8u);
        EXPECT_EQ(encoder.dither.previous, 9);
    }
    // A channel count that disagrees with the block align is not encoded either.
    WavFormat mismatched = rawFormat(1, 1, 44100, 4, 16);
    FileHandle out = streamOf({});
    RawBlock raw;
    Samples one(5, 0.5);
    const double* const pointers[2] = {one.data(), nullptr};
    testing::internal::CaptureStderr();
    EXPECT_LT(writeQuantized(&encoder, out.get(), mismatched, pointers, raw.bytes, 5, 0), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "WAV>WavWriter: Unrecognised format!  Format:1, Byte:4, Bit:16\n");
    // No header was written to this stream, so a refused block must leave it wholly empty. Mono at
    // 16 bits needs a block align of 2, not the 4 given.
    EXPECT_TRUE(streamBytes(out.get()).empty());
}

TEST(WavWriteBlock, FailedWriteIsAWriteFailure) {
    ScratchDir dir;
    // The file must exist before it can be opened for reading; a stream opened that way then
    // refuses the write without any need for a full disk.
    writeBytes(dir.file("readonly.wav"), {});
    FILE* readOnly = std::fopen(dir.file("readonly.wav").c_str(), "rb");
    ASSERT_TRUE(readOnly);
    WavFormat format = makeFormat(1, 2, 44100, 16);
    RawBlock raw;
    Samples zeros(10, 0.0);
    const double* const pointers[2] = {zeros.data(), zeros.data()};
    testing::internal::CaptureStderr();
    EXPECT_EQ(writeQuantized(&encoder, readOnly, format, pointers, raw.bytes, 10, 0), QUILLON_WRITE_FAILED);
    // A failed write is reported by status alone, unlike a refused layout.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    std::fclose(readOnly);
}

struct ClipCase {
    const char* name;
    uint32_t bits;
    Samples values;
    // Samples whose rounded value lies outside the integer range; one that rounds back onto the
    // limit does not count.
    uint64_t clipped;
    // The largest input magnitude, with 1.0 as full scale; it can exceed 1.
    double peak;
};

TEST(ClipReport, CountsSaturatedOutputSamplesAndThePeak) {
    const double oneStep = std::ldexp(1.0, -15);
    // In the 16-bit "beyond" row, -1.0 - oneStep is -32769 steps and clips, while a quarter step
    // past -1.0 rounds to -32768 and fits, leaving 3. In the 32-bit row, half a step past -1.0
    // ties to the minimum and fits, so 1.0, a whole step past -1.0 and 1.5 make up the 3.
    const ClipCase cases[] = {
        {"16-bit in range", 16, {0.5, -0.999, 32767.4 / 32768, -1.0}, 0, 1.0},
        // +1.0 needs 32768; -32768.5 steps ties to -32768 and fits.
        {"16-bit full scale", 16, {1.0, -1.0, 32767.5 / 32768, -32768.5 / 32768}, 2, 32768.5 / 32768},
        {"16-bit beyond", 16, {2.0, -1.0 - oneStep, -7.5, -1.0 - oneStep / 4}, 3, 7.5},
        {"32-bit", 32, {1.0, -1.0, 1.0 - unit31, -1.0 - 0.5 * unit31, -1.0 - unit31, 1.5}, 3, 1.5},
        {"32-bit in range", 32, {0.25, -0.75}, 0, 0.75},
    };
    for (const ClipCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Encoding adds to the report, so each case has to start from zero.
        encoder.report = ClipReport{0, 0.0};
        EXPECT_EQ(encoder.report.clippedSamples, 0u);
        Encoded e = encode(c.bits, {c.values}, 0);
        EXPECT_EQ(encoder.report.clippedSamples, c.clipped);
        EXPECT_EQ(encoder.report.peak, c.peak);
    }
}

// 32767 steps sits one step below full scale: the dither pushes it over
// whenever d reaches half a step, and the report sees exactly those samples.
TEST(ClipReport, CountsClippingThroughTheDither) {
    const int count = 2000;
    encoder.dither.seed = 31337;
    encoder.dither.previous = 0;
    DitherDraw draw = drawDither(31337, 0, count);
    uint64_t expected = 0;
    // A d of exactly 16384 counts: 32767.5 steps tie to the even 32768, which is out of range.
    for (int32_t d : draw.d) expected += d >= 16384;
    encoder.report = ClipReport{0, 0.0};
    Encoded e = encode(16, {Samples(count, 32767.0 / 32768)}, 1);
    EXPECT_GT(expected, 0u);
    EXPECT_EQ(encoder.report.clippedSamples, expected);
    // The peak is taken from the input, so samples that only the dither pushes over do not raise
    // it.
    EXPECT_EQ(encoder.report.peak, 32767.0 / 32768);
    for (int k = 0; k < count; ++k) EXPECT_EQ(sample16(e.data, k), draw.d[k] >= -16384 ? 32767 : 32766) << k;

    // Accumulates over blocks until the next reset.
    encode(16, {Samples(3, 1.5)}, 0);
    // All three samples at 1.5 clip and add to the earlier count, and the peak rises to the larger
    // value.
    EXPECT_EQ(encoder.report.clippedSamples, expected + 3);
    EXPECT_EQ(encoder.report.peak, 1.5);
}

}  // namespace
