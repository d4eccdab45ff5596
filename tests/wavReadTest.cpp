/*
 * Builds WAV files as byte vectors in memory, decodes them and compares the resulting doubles
 * exactly with known values. Most tests go through decode, which opens the stream, reads one block
 * into prefilled buffers and reports the status, the frame count, the text sent to stderr and how
 * far the stream moved. The order matters: wavOpen fills in the format and leaves the stream at
 * the first sample, and wavReadBlock reads on from there. Other tests take several blocks from one
 * stream, cut a file short, or offer layouts and block sizes that the reader has to refuse.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "dsp/vectors.h"
#include "tests/wavSupport.h"
#include "wav/wav.h"
#include "wav/wavForTests.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Samples = std::vector<double>;

// The largest block the reader accepts: a full block of this many frames decodes, and one frame
// more is refused.
constexpr int maxFrames = 96000;
const double untouched = -12345.0;

// The conversion run's rawBlock: two channels of 96000 four-byte elements.
struct RawBlock {
    // Owned by this struct and freed in its destructor, so a RawBlock has to stay a local that is
    // not copied; two copies would free the same memory.
    void* bytes = allocAligned(2 * maxFrames, ElementKind::word32);
    ~RawBlock() { freeAligned(bytes); }
};

// What one decode call left behind. framesRead starts at -1, so a reader that forgets to set it
// cannot pass for one that reported 0 frames. position counts bytes from the first sample, not
// from the start of the file.
struct Decoded {
    int status = 0;
    int32_t framesRead = -1;
    std::string printed;
    long position = 0;
    Samples channels[2];
};

// Opens the file and reads one block of count frames into buffers prefilled
// with a value no decoding can give.
Decoded decode(const Bytes& file, int32_t count, int capacity = maxFrames) {
    Decoded result;
    FileHandle in = streamOf(file);
    WavFormat format{};
    uint32_t frames = 0;
    // Capturing starts before wavOpen, so an empty printed means that opening was silent as well
    // as reading.
    testing::internal::CaptureStderr();
    // ADD_FAILURE records the failure and carries on; the ASSERT macros return without a value and
    // so cannot be used in a function that returns Decoded.
    if (wavOpen(in.get(), &format, &frames) != 0) ADD_FAILURE() << "wavOpen failed";
    long dataStart = std::ftell(in.get());
    RawBlock raw;
    // Leaves non-zero bytes in the whole scratch area (2 * 96000 * 4 = 768000 bytes). Stale
    // scratch decoded by mistake then shows up as non-zero samples instead of passing for silence.
    std::memset(raw.bytes, 0x55, 2 * maxFrames * 4);
    // A test that looks one sample past its block needs capacity to be larger than count; with
    // count equal to capacity there is no guard sample left.
    result.channels[0].assign(capacity, untouched);
    result.channels[1].assign(capacity, untouched);
    double* const outputs[2] = {result.channels[0].data(), result.channels[1].data()};
    result.status = wavReadBlock(in.get(), format, raw.bytes, outputs, count, &result.framesRead);
    result.printed = testing::internal::GetCapturedStderr();
    result.position = std::ftell(in.get()) - dataStart;
    return result;
}

// Gives value * 2^exponent without rounding for the values used here, which is why the tests can
// compare doubles with EXPECT_EQ. For example scaled(3, -15) is exactly 3/32768.
double scaled(double value, int exponent) { return std::ldexp(value, exponent); }

// samples holds the file's interleaved bytes, expected the same samples split by channel. The
// length of expected[0] sets how many frames are read, and an empty expected[1] demands that the
// second output buffer stays as it was.
struct LayoutCase {
    const char* name;
    WavFormat format;
    Bytes samples;
    Samples expected[2];  // per channel; channel 1 empty for mono
};

// Integers are divided by 2^(bits - 1), so 32767 in 16 bits gives 32767/32768 = 0.999969482421875.
// In the 4-byte form of 24-bit samples the whole word counts: 8388608 must give 1.0, while sign
// extension from bit 23 would give -1.0. Float samples keep their value even above 1.0 and down to
// the smallest denormal; only NaN and the infinities become 0.0.
std::vector<LayoutCase> layoutCases() {
    const float floatNan = std::numeric_limits<float>::quiet_NaN();
    const float floatInf = std::numeric_limits<float>::infinity();
    return {
        {"16-bit mono",
         makeFormat(1, 1, 96000, 16),
         intSampleBytes({-32768, 32767, 1, 0, -1}, 2),
         {{-1.0, 0.999969482421875, scaled(1, -15), 0.0, -scaled(1, -15)}, {}}},
        {"16-bit stereo",
         makeFormat(1, 2, 48000, 16),
         intSampleBytes({-32768, 32767, 16384, -16384, 3, -3}, 2),
         {{-1.0, 0.5, scaled(3, -15)}, {0.999969482421875, -0.5, scaled(-3, -15)}}},
        {"packed 24-bit mono",
         makeFormat(1, 1, 96000, 24),
         Bytes{0x00, 0x00, 0x80, 0xFF, 0xFF, 0x7F, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0xFF},
         {{-1.0, 1.0 - scaled(1, -23), scaled(1, -23), -scaled(1, -23)}, {}}},
        {"packed 24-bit stereo",
         makeFormat(1, 2, 96000, 24),
         intSampleBytes({-8388608, 8388607, 1, -1, 4194304, -2}, 3),
         {{-1.0, scaled(1, -23), 0.5}, {1.0 - scaled(1, -23), -scaled(1, -23), -scaled(2, -23)}}},
        {"24-bit in 4 bytes, mono",
         rawFormat(1, 1, 96000, 4, 24),
         intSampleBytes({8388607, -8388608, 8388608, 0}, 4),
         {{1.0 - scaled(1, -23), -1.0, 1.0, 0.0}, {}}},
        // A negative first sample is a NaN pattern as a float: still integers.
        {"24-bit in 4 bytes, stereo, negative first sample",
         rawFormat(1, 2, 96000, 8, 24),
         intSampleBytes({-1, 8388607, -4194304, 1}, 4),
         {{-scaled(1, -23), -0.5}, {1.0 - scaled(1, -23), scaled(1, -23)}}},
        // A first word of 1.0f is no 24-bit sample: float data under a 24-bit label.
        {"24-bit in 4 bytes, float block",
         rawFormat(1, 1, 96000, 4, 24),
         floatSampleBytes({1.0f, -0.25f, floatNan}),
         {{1.0, -0.25, 0.0}, {}}},
        {"32-bit mono",
         makeFormat(1, 1, 96000, 32),
         intSampleBytes({std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), 1, 0}, 4),
         {{-1.0, 1.0 - scaled(1, -31), scaled(1, -31), 0.0}, {}}},
        {"32-bit stereo",
         makeFormat(1, 2, 96000, 32),
         intSampleBytes({1073741824, -1073741824, -1, 2}, 4),
         {{0.5, -scaled(1, -31)}, {-0.5, scaled(2, -31)}}},
        {"float mono, non-finite samples silenced",
         makeFormat(3, 1, 96000, 32),
         floatSampleBytes({1.5f, floatNan, floatInf, -floatInf, std::numeric_limits<float>::denorm_min(), -0.1f}),
         {{1.5, 0.0, 0.0, 0.0, static_cast<double>(std::numeric_limits<float>::denorm_min()),
           static_cast<double>(-0.1f)},
          {}}},
        {"float stereo",
         makeFormat(3, 2, 48000, 32),
         floatSampleBytes({-1.0f, 0.75f, floatNan, 2.0f}),
         {{-1.0, 0.0}, {0.75, 2.0}}},
        {"64-bit float mono, non-finite samples silenced",
         makeFormat(3, 1, 96000, 64),
         doubleSampleBytes({0.1, -1.25, std::numeric_limits<double>::quiet_NaN(),
                            -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::denorm_min()}),
         {{0.1, -1.25, 0.0, 0.0, std::numeric_limits<double>::denorm_min()}, {}}},
        {"64-bit float stereo",
         makeFormat(3, 2, 48000, 64),
         doubleSampleBytes({1.0 / 3, -0.5, 2.0, -1e-300, 0.0, 1.0}),
         {{1.0 / 3, 2.0, 0.0}, {-0.5, -1e-300, 1.0}}},
    };
}

TEST(WavReadBlock, DecodesEveryLayoutExactly) {
    for (const LayoutCase& c : layoutCases()) {
        SCOPED_TRACE(c.name);
        int32_t count = static_cast<int32_t>(c.expected[0].size());
        Decoded d = decode(buildWavBytes(c.format, {}, c.samples), count);
        EXPECT_EQ(d.status, 0);
        EXPECT_EQ(d.printed, "");
        EXPECT_EQ(d.framesRead, count);
        // The read must consume exactly the block's bytes, or the next block would start in the
        // middle of a frame.
        EXPECT_EQ(d.position, static_cast<long>(c.samples.size()));
        for (int ch = 0; ch < 2; ++ch) {
            for (int32_t k = 0; k < count; ++k) {
                double expected = c.expected[ch].empty() ? untouched : c.expected[ch][k];
                EXPECT_EQ(d.channels[ch][k], expected) << "channel " << ch << " frame " << k;
            }
            // This index is inside the buffer because the longest case has 6 frames and decode
            // allocates maxFrames.
            EXPECT_EQ(d.channels[ch][count], untouched) << "channel " << ch << " written past the block";
        }
    }
}

// Full blocks stress the shared scratch: 16-bit channel 1 widens through floats
// that overlap channel 0's, and packed 24-bit channel 1 starts exactly at area 1.
TEST(WavReadBlock, DecodesFullBlocksOfEveryStereoLayout) {
    // bytes is the size of one stored sample and scaleBits the power of two it is divided by. They
    // are separate because 24-bit samples in 4-byte containers still scale by 2^23.
    struct Full {
        WavFormat format;
        int bytes;
        int scaleBits;
    };
    const Full layouts[] = {{makeFormat(1, 2, 96000, 16), 2, 15},
                            {makeFormat(1, 2, 96000, 24), 3, 23},
                            {rawFormat(1, 2, 96000, 8, 24), 4, 23},
                            {makeFormat(1, 2, 96000, 32), 4, 31}};
    for (const Full& layout : layouts) {
        SCOPED_TRACE(typeCode(layout.format));
        std::vector<int32_t> values(2 * maxFrames);
        // The 31-bit case is spelled out because 1 << 31 does not fit in an int. The others follow
        // the formula, for example 15 gives 32767.
        int32_t range = layout.scaleBits == 31 ? 0x7FFFFFFF : (1 << layout.scaleBits) - 1;
        uint32_t state = 7;
        for (int32_t& v : values) {
            // A generator with a fixed start, wrapping modulo 2^32, so a failure repeats with the
            // same samples on the next run.
            state = state * 1664525u + 1013904223u;
            // Maps the state to -range up to range - 1, in 64 bits so that the subtraction can go
            // below zero. For 16-bit samples the first state is 1025555898, which leaves 14332
            // modulo 65534 and gives 14332 - 32767 = -18435.
            v = static_cast<int32_t>(int64_t{state % (2u * static_cast<uint32_t>(range))} - range);
        }
        Decoded d = decode(buildWavBytes(layout.format, {}, intSampleBytes(values, layout.bytes)), maxFrames);
        ASSERT_EQ(d.framesRead, maxFrames);
        // Mismatches are counted and checked once, since a broken decoder could otherwise print up
        // to 192000 failures per layout.
        int mismatches = 0;
        for (int k = 0; k < maxFrames; ++k)
            for (int ch = 0; ch < 2; ++ch)
                mismatches += d.channels[ch][k] !=
                              std::ldexp(static_cast<double>(values[2 * k + ch]), -layout.scaleBits);
        EXPECT_EQ(mismatches, 0);
    }
}

// Reads ten frames in blocks of 4, 4 and 2 without seeking in between. The stream position alone
// links the calls, and each block lands at the start of the output buffer again, so frame k of a
// block is compared with values[start + k].
TEST(WavReadBlock, ReadsOnAcrossBlocks) {
    std::vector<int32_t> values;
    for (int k = 0; k < 10; ++k) values.push_back(k * 1000 - 4000);
    FileHandle in = streamOf(buildWavBytes(makeFormat(1, 1, 96000, 24), {}, intSampleBytes(values, 3)));
    WavFormat format{};
    uint32_t frames = 0;
    ASSERT_EQ(wavOpen(in.get(), &format, &frames), 0);
    RawBlock raw;
    Samples out(10);
    // A mono file must decode without touching the second output, so a null pointer is enough
    // here.
    double* const outputs[2] = {out.data(), nullptr};
    for (int start = 0; start < 10; start += 4) {
        int32_t count = start + 4 <= 10 ? 4 : 10 - start;
        int32_t got = 0;
        ASSERT_EQ(wavReadBlock(in.get(), format, raw.bytes, outputs, count, &got), 0);
        EXPECT_EQ(got, count);
        for (int k = 0; k < count; ++k) EXPECT_EQ(out[k], std::ldexp(values[start + k], -23));
    }
}

// The file does hold 10 frames, so the zero comes from the request and not from an empty data
// chunk. Neither the stream nor the outputs may change.
TEST(WavReadBlock, ZeroFramesReadNothing) {
    Decoded d = decode(buildWavBytes(makeFormat(1, 2, 96000, 16), {}, Bytes(40, 1)), 0);
    EXPECT_EQ(d.status, 0);
    EXPECT_EQ(d.framesRead, 0);
    EXPECT_EQ(d.position, 0);
    EXPECT_EQ(d.channels[0][0], untouched);
}

// The data chunk claims 10 frames, the file holds 6 and a half: the missing
// frames are silence, not the bytes the buffer held before.
TEST(WavReadBlock, ShortReadDecodesMissingFramesAsSilence) {
    const WavFormat formats[] = {makeFormat(1, 2, 96000, 16), makeFormat(1, 1, 96000, 24),
                                 rawFormat(1, 2, 96000, 8, 24), makeFormat(1, 2, 96000, 32),
                                 makeFormat(3, 1, 96000, 32)};
    for (const WavFormat& format : formats) {
        SCOPED_TRACE(typeCode(format));
        int frameBytes = format.blockAlign;
        Bytes file = buildWavBytes(format, {}, Bytes(10 * frameBytes, 0x11));
        // Cuts three and a half frames. With 4-byte frames 14 of 40 bytes go and 26 remain, which
        // is 6 frames and 2 bytes; with 3-byte frames the half rounds down to 1 byte, leaving 20
        // bytes, or 6 frames and 2 bytes.
        file.resize(file.size() - 3 * frameBytes - frameBytes / 2);
        Decoded d = decode(file, 10);
        EXPECT_EQ(d.framesRead, 6);
        for (int ch = 0; ch < format.channelCount; ++ch) {
            // Frame 5 is the last complete one and the 0x11 filling decodes to non-zero in these
            // layouts, so silence must begin at frame 6 and not earlier. The partial frame 6 is
            // silenced whole.
            EXPECT_NE(d.channels[ch][5], 0.0);
            for (int k = 6; k < 10; ++k) EXPECT_EQ(d.channels[ch][k], 0.0) << "frame " << k;
        }
    }
}

struct UnknownCase {
    WavFormat format;
    std::string message;
};

TEST(WavReadBlock, UnrecognisedLayoutsReadNothing) {
    // The type in the messages strings together format tag, block align and bits: 3, 4 and 16 give
    // 3416. It leaves out the channel count, so mono with a block align of 4 prints 1416, the same
    // digits as valid 16-bit stereo; the layout check therefore has to compare the channels too.
    const UnknownCase cases[] = {
        {makeFormat(1, 2, 96000, 8), "WAVE>WAVReader: 8-bit PCM is not supported.\n"},
        {makeFormat(1, 1, 96000, 8), "WAVE>WAVReader: 8-bit PCM is not supported.\n"},
        {rawFormat(0xFFFE, 2, 96000, 6, 24),
         "WAVE>WAVReader: Unrecognised format!  Format:65534, Byte:6, Bit:24 (type:65534624)\n"},
        {makeFormat(3, 2, 96000, 16), "WAVE>WAVReader: Unrecognised format!  Format:3, Byte:4, Bit:16 (type:3416)\n"},
        // A block align that is not the channels' samples side by side would
        // read every frame from the wrong place.
        {rawFormat(1, 1, 96000, 4, 16), "WAVE>WAVReader: Unrecognised format!  Format:1, Byte:4, Bit:16 (type:1416)\n"},
        {rawFormat(1, 2, 96000, 2, 16), "WAVE>WAVReader: Unrecognised format!  Format:1, Byte:2, Bit:16 (type:1216)\n"},
        {rawFormat(1, 3, 96000, 4, 16), "WAVE>WAVReader: Unrecognised format!  Format:1, Byte:4, Bit:16 (type:1416)\n"},
        {makeFormat(2, 1, 96000, 16),
         "WAVE>WAVReader: Microsoft ADPCM samples (format tag 2) are not supported, only integer PCM and float samples.\n"},
        {makeFormat(6, 2, 96000, 8),
         "WAVE>WAVReader: A-law samples (format tag 6) are not supported, only integer PCM and float samples.\n"},
    };
    for (const UnknownCase& c : cases) {
        SCOPED_TRACE(c.message);
        // GoogleTest allows one stderr capture at a time, so this one must end before decode
        // starts its own.
        testing::internal::CaptureStderr();
        EXPECT_EQ(wavCheckLayout(c.format), QUILLON_INPUT_FORMAT);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);

        Decoded d = decode(buildWavBytes(c.format, {}, Bytes(64, 0x33)), 4);
        // wavCheckLayout reports the layout as an error, but wavReadBlock prints the same message
        // and returns 0; a caller sees the refusal only in framesRead.
        EXPECT_EQ(d.status, 0);
        EXPECT_EQ(d.printed, c.message);
        EXPECT_EQ(d.position, 0);
        EXPECT_EQ(d.framesRead, 0);
        // Buffers that were never written would otherwise reach the filter.
        EXPECT_EQ(d.channels[0][0], 0.0);
        // Four frames were requested, so silence covers indexes 0 to 3 and must stop there.
        EXPECT_EQ(d.channels[0][4], untouched);
    }
}

TEST(WavCheckLayout, AcceptsTheDecodedLayoutsSilently) {
    const WavFormat known[] = {makeFormat(1, 1, 96000, 16),   makeFormat(1, 2, 96000, 16),
                               makeFormat(1, 1, 96000, 24),   makeFormat(1, 2, 96000, 24),
                               rawFormat(1, 1, 96000, 4, 24), rawFormat(1, 2, 96000, 8, 24),
                               makeFormat(1, 1, 96000, 32),   makeFormat(1, 2, 96000, 32),
                               makeFormat(3, 1, 96000, 32),   makeFormat(3, 2, 96000, 32)};
    // One capture spans the whole loop, so a message for a single layout is enough to fail the
    // test.
    testing::internal::CaptureStderr();
    for (const WavFormat& format : known) EXPECT_EQ(wavCheckLayout(format), 0) << typeCode(format);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// What a sound-editing tool writes for 24-bit and float: the extensible format.
TEST(WavReadBlock, ExtensibleFilesDecodeLikeThePlainLayout) {
    WavFormat stereo24 = makeFormat(1, 2, 96000, 24);
    Bytes file = riffBytes(
        {{"fmt ", extensibleFormatBody(stereo24, 24, 1)}, {"data", intSampleBytes({-8388608, 8388607, 1, -1}, 3)}});
    Decoded d = decode(file, 2);
    EXPECT_EQ(d.printed, "");
    EXPECT_EQ(d.channels[0][0], -1.0);
    EXPECT_EQ(d.channels[1][0], 1.0 - scaled(1, -23));
    EXPECT_EQ(d.channels[0][1], scaled(1, -23));
    EXPECT_EQ(d.channels[1][1], -scaled(1, -23));

    // 24 valid bits left-justified in 4-byte containers are 32-bit integers.
    WavFormat mono32 = makeFormat(1, 1, 96000, 32);
    // Multiplying by 256 moves a 24-bit value to the top of the word. 8388607 * 256 divided by
    // 2^31 is 1 - 2^-23, the value expected below; scaling by 2^23 as for right-aligned 24-bit
    // samples would give results 256 times too large.
    Bytes padded = riffBytes(
        {{"fmt ", extensibleFormatBody(mono32, 24, 1)}, {"data", intSampleBytes({-8388608 * 256, 8388607 * 256}, 4)}});
    Decoded p = decode(padded, 2);
    EXPECT_EQ(p.channels[0][0], -1.0);
    EXPECT_EQ(p.channels[0][1], 1.0 - scaled(1, -23));
}

// wavReadBlock is not told how large the outputs are, so it must refuse by the frame count alone,
// before it reads a byte. The extra capacity keeps a reader that does go one frame too far inside
// the test's own buffer.
TEST(WavReadBlock, RefusesBlocksTheBuffersCannotHold) {
    Decoded tooLong = decode(buildWavBytes(makeFormat(1, 1, 96000, 16), {}, Bytes(40, 0)), maxFrames + 1,
                             maxFrames + 2);
    EXPECT_LT(tooLong.status, 0);
    EXPECT_EQ(tooLong.position, 0);
}

}  // namespace
