/*
 * Drives the WAV header reader and writer with files crafted byte by byte and checks statuses,
 * standard error, frame counts and stream positions. Small builders produce the bytes, and a size
 * that must lie is laid down by hand. The reader is run through wavOpen over a table of good and
 * damaged headers, then through wavReadHeader for 64-bit sizes, placeholder lengths and a pipe.
 * The writer's header is compared with one assembled here from literal numbers, then read back
 * through wavOpen, which ties both sides together.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/testSupport.h"
#include "tests/wavSupport.h"
#include "wav/wav.h"
#include "wav/wavForTests.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Adds no sizes or padding of its own, so a caller can declare one length and supply another.
Bytes join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Copies up to the first zero byte and leaves the terminator out, so "fmt " gives exactly four
// bytes. Words that may hold zero bytes go through le32 instead.
Bytes text(const char* characters) { return Bytes(characters, characters + std::strlen(characters)); }

Bytes le32(uint32_t value) {
    Bytes bytes;
    appendLe32(bytes, value);
    return bytes;
}

// A frame is 4 bytes here, the divisor behind the frame counts expected below: 4000 bytes of
// samples are 1000 frames.
const WavFormat stereo16 = makeFormat(1, 2, 96000, 16);

struct OpenCase {
    const char* name;
    Bytes file;
    int status;
    // The whole of standard error, not a part of it; empty means that the reader must print
    // nothing.
    std::string message;
    uint32_t frames;     // checked when status is 0
    // Offset of the first sample, where wavOpen must leave the stream. The plain layout gives 12
    // (file header) + 8 + 16 (format chunk) + 8 (data chunk's header) = 44.
    long position;       // checked when status is 0
    uint16_t formatTag;  // checked when status is 0
};

std::vector<OpenCase> openCases() {
    const Bytes samples(4000, 0);
    const Bytes plain = buildWavBytes(stereo16, {}, samples);
    Bytes rifx = plain;
    rifx[3] = 'X';
    Bytes avi = plain;
    std::memcpy(avi.data() + 8, "AVI ", 4);
    Bytes lyingRiffSize = plain;
    // Sets the low half of the RIFF size to 7, far below the real length. The case still expects
    // 1000 frames, so the count must come from the data chunk.
    lyingRiffSize[4] = 0x07;
    lyingRiffSize[5] = 0x00;
    Bytes fmt18 = formatBody(stereo16);
    // The two bytes after the 16-byte record are the extension's size; at 0 they declare no
    // extension, and the reader passes over them without a message.
    fmt18.resize(18, 0);
    Bytes fmt18Unknown = fmt18;
    // A size of 7 with no extension behind it is what turns the silent 18-byte case into the one
    // with a warning; the file is still accepted.
    fmt18Unknown[16] = 7;
    WavFormat mono24 = makeFormat(1, 1, 48000, 24);
    WavFormat stereoFloat = makeFormat(3, 2, 96000, 32);
    Bytes cutExtensible = extensibleFormatBody(mono24, 24, 1);
    // The table pairs these 30 bytes with a declared size of 40, so the 16-byte record is complete
    // and the file ends within the 24 bytes that follow it.
    cutExtensible.resize(30);
    Bytes shortFormat = formatBody(stereo16);
    shortFormat.resize(8);
    WavFormat noAlign = stereo16;
    // The frame count is the data size divided by this field, so a zero has to be refused before
    // the division.
    noAlign.blockAlign = 0;
    WavFormat noChannels = stereo16;
    noChannels.channelCount = 0;
    // The 12-byte file header, then chunks as they stand.
    const Bytes head = join({text("RIFF"), le32(0), text("WAVE")});
    const Bytes fmtChunk = chunkBytes({"fmt ", formatBody(stereo16)});

    // Positions grow from 44 by what precedes the samples: a 3-byte LIST adds 8 + 3 + 1 pad = 12,
    // giving 56; a 40-byte format chunk adds 24, giving 68; a fact chunk adds 12 more, giving 80.
    // The extra bytes in the messages are the chunk's size less 16, hence -8 for a chunk of 8. An
    // extensible file reports its sub-format, 1 or 3, as the format tag, while another sub-format
    // leaves 0xFFFE in place.
    return {
        {"shorter than the file header", text("RIFF\x10\0\0\0WAV"), QUILLON_INPUT_FORMAT, "", 0, 0, 0},
        {"big-endian RIFX", rifx, QUILLON_INPUT_FORMAT, "", 0, 0, 0},
        {"another RIFF form", avi, QUILLON_INPUT_FORMAT, "", 0, 0, 0},
        {"no data chunk", riffBytes({{"fmt ", formatBody(stereo16)}}), QUILLON_INPUT_FORMAT, "", 0, 0, 0},
        {"zero identifier before data", join({head, fmtChunk, Bytes(8, 0), chunkBytes({"data", samples})}),
         QUILLON_INPUT_FORMAT, "", 0, 0, 0},
        {"plain 16-bit stereo", plain, 0, "", 1000, 44, 1},
        {"partial trailing frame", buildWavBytes(stereo16, {}, Bytes(4003, 0)), 0, "", 1000, 44, 1},
        {"RIFF size disagrees", lyingRiffSize, 0, "", 1000, 44, 1},
        {"18-byte format chunk with an empty extension", riffBytes({{"fmt ", fmt18}, {"data", samples}}), 0, "", 1000,
         46, 1},
        {"18-byte format chunk with 2 unknown bytes", riffBytes({{"fmt ", fmt18Unknown}, {"data", samples}}), 0,
         "Abnormal fmt block, with 2 extra bytes... skipping\n", 1000, 46, 1},
        {"odd LIST chunk skipped with its pad", buildWavBytes(stereo16, {{"LIST", Bytes(3, 'x')}}, samples), 0, "",
         1000, 56, 1},
        {"extensible integer PCM", riffBytes({{"fmt ", extensibleFormatBody(mono24, 24, 1)}, {"data", Bytes(300, 0)}}),
         0, "", 100, 68, 1},
        {"extensible float",
         riffBytes({{"fmt ", extensibleFormatBody(stereoFloat, 32, 3)}, {"fact", le32(500)}, {"data", samples}}), 0, "",
         500, 80, 3},
        {"extensible of another sub-format",
         riffBytes({{"fmt ", extensibleFormatBody(mono24, 24, 2)}, {"data", Bytes(300, 0)}}), 0,
         "Abnormal fmt block, with 24 extra bytes... skipping\n", 100, 68, 0xFFFE},
        {"two format chunks that disagree",
         riffBytes({{"fmt ", formatBody(mono24)}, {"fmt ", formatBody(stereo16)}, {"data", samples}}),
         QUILLON_INPUT_FORMAT, "", 0, 0, 0},
        {"two format chunks that agree",
         riffBytes({{"fmt ", formatBody(stereo16)}, {"fmt ", formatBody(stereo16)}, {"data", samples}}), 0, "", 1000,
         68, 1},
        // Only the chunk's own 8 bytes are read; the next format disagrees with them.
        {"format chunk shorter than 16 bytes",
         riffBytes({{"fmt ", shortFormat}, {"fmt ", formatBody(stereo16)}, {"data", samples}}), QUILLON_INPUT_FORMAT,
         "Abnormal fmt block, with -8 extra bytes... skipping\n", 0, 0, 0},
        {"file ends inside the format record", join({head, text("fmt "), le32(16), Bytes(10, 1)}), QUILLON_INPUT_FORMAT,
         "", 0, 0, 0},
        {"file ends inside the extensible extension", join({head, text("fmt "), le32(40), cutExtensible}),
         QUILLON_INPUT_FORMAT, "", 0, 0, 0},
        {"file ends inside the format size", join({head, text("fmt "), Bytes(2, 0)}), QUILLON_INPUT_FORMAT, "", 0, 0,
         0},
        {"file ends inside the data size", join({head, fmtChunk, text("data"), Bytes(2, 0)}), QUILLON_INPUT_FORMAT, "",
         0, 0, 0},
        {"data before any format", join({head, chunkBytes({"data", samples}), fmtChunk}), QUILLON_INPUT_FORMAT, "", 0,
         0, 0},
        {"block align 0", buildWavBytes(noAlign, {}, samples), QUILLON_INPUT_FORMAT, "", 0, 0, 0},
        // Read: the conversion refuses a channel count of 0 as it refuses 3.
        {"no channels", buildWavBytes(noChannels, {}, samples), 0, "", 1000, 44, 1},
        // Sizes of 2^31 and more move forward, past the end: the walk ends.
        {"chunk of 2^31 bytes", join({head, fmtChunk, text("LIST"), le32(0x80000000u), chunkBytes({"data", samples})}),
         QUILLON_INPUT_FORMAT, "", 0, 0, 0},
        {"chunk of 2^32 - 1 bytes",
         join({head, fmtChunk, text("junk"), le32(0xFFFFFFFFu), chunkBytes({"data", samples})}), QUILLON_INPUT_FORMAT,
         "", 0, 0, 0},
        {"format chunk of 2^32 - 16 bytes",
         join({head, text("fmt "), le32(0xFFFFFFF0u), formatBody(stereo16), chunkBytes({"data", samples})}),
         QUILLON_INPUT_FORMAT, "Abnormal fmt block, with 4294967264 extra bytes... skipping\n", 0, 0, 0},
    };
}

TEST(WavOpen, StatusesMessagesAndPositions) {
    for (const OpenCase& c : openCases()) {
        SCOPED_TRACE(c.name);
        FileHandle in = streamOf(c.file);
        ASSERT_TRUE(in);
        WavFormat format{};
        uint32_t frames = 0;
        // The capture encloses the call under test alone, and is collected before any check that
        // could print or leave the loop.
        testing::internal::CaptureStderr();
        int status = wavOpen(in.get(), &format, &frames);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        EXPECT_EQ(status, c.status);
        // Both statuses must be 0: a refused file promises nothing about the outputs, and a
        // wrongly refused one has already failed above.
        if (c.status == 0 && status == 0) {
            EXPECT_EQ(frames, c.frames);
            EXPECT_EQ(std::ftell(in.get()), c.position);
            EXPECT_EQ(format.formatTag, c.formatTag);
        }
    }
}

TEST(WavOpen, KeepsTheFormatRecordAsWritten) {
    WavFormat written = makeFormat(1, 2, 48000, 24);
    // The consistent value would be 48000 * 6 = 288000, so a reader that recomputed the field
    // would fail the comparison below.
    written.byteRate = 12345;  // carried, never checked
    FileHandle in = streamOf(buildWavBytes(written, {}, Bytes(60, 0)));
    WavFormat format{};
    uint32_t frames = 0;
    ASSERT_EQ(wavOpen(in.get(), &format, &frames), 0);
    EXPECT_EQ(std::memcmp(&format, &written, sizeof format), 0);
    EXPECT_EQ(frames, 10u);
    EXPECT_EQ(typeCode(format), 1624);
}

TEST(WavOpen, SkipsAChunkBeyondTwoGigabytes) {
    ScratchDir dir;
    std::string path = dir.file("sparse.wav");
    // A sparse file: the 2^31 + 1 bytes of the junk chunk take no disk space.
    const uint32_t junkSize = 0x80000001u;
    // With a 24-byte format chunk the head is 12 + 24 + 8 = 44 bytes, ending right after the junk
    // chunk's size.
    Bytes head = join({text("RIFF"), le32(0), text("WAVE"), chunkBytes({"fmt ", formatBody(stereo16)}), text("junk"),
                       le32(junkSize)});
    Bytes tail = chunkBytes({"data", Bytes(8, 0)});
    FILE* out = std::fopen(path.c_str(), "wb");
    ASSERT_TRUE(out);
    std::fwrite(head.data(), 1, head.size(), out);
    // The final 1 is the pad byte of an odd-sized chunk: 44 + 2147483649 + 1 = 2147483694. The
    // cast comes first so that the sum is made in off_t and not in 32 bits.
    off_t dataAt = static_cast<off_t>(head.size()) + junkSize + 1;
    // Writing past the end leaves a hole that reads as zeros. A system that refuses this offset
    // skips the test instead of failing it.
    bool placed = fseeko(out, dataAt, SEEK_SET) == 0 && std::fwrite(tail.data(), 1, tail.size(), out) == tail.size();
    std::fclose(out);
    if (!placed) GTEST_SKIP() << "no room for a sparse file of 2 GiB";

    FILE* in = std::fopen(path.c_str(), "rb");
    ASSERT_TRUE(in);
    WavFormat format{};
    uint32_t frames = 0;
    EXPECT_EQ(wavOpen(in, &format, &frames), 0);
    EXPECT_EQ(frames, 2u);
    // The position lies beyond 2^31, which a 32-bit long could not hold, so ftello is used here in
    // place of ftell.
    EXPECT_EQ(ftello(in), dataAt + 8);
    std::fclose(in);
}

Bytes le64(uint64_t value) {
    return join({le32(static_cast<uint32_t>(value)), le32(static_cast<uint32_t>(value >> 32))});
}

// RF64 and BW64 keep sizes beyond 4 GB in their ds64 chunk; writers that cannot
// seek back (pipes) leave a placeholder where the data size belongs.
TEST(WavReadHeader, WideAndStreamingSizes) {
    const Bytes fmtChunk = chunkBytes({"fmt ", formatBody(stereo16)});
    auto ds64 = [](uint64_t dataSize) {
        // The fields are RIFF size, data size, sample count and table length; the data size alone
        // varies, the rest stay 0.
        return chunkBytes({"ds64", join({le64(0), le64(dataSize), le64(0), le32(0)})});
    };
    auto file = [&](const char* form, const Bytes& before, uint32_t dataSize) {
        // Sixteen bytes of samples follow whatever size is declared. The header reader must report
        // the declared length and not measure the stream.
        return join({text(form), le32(0xFFFFFFFFu), text("WAVE"), before, fmtChunk, text("data"), le32(dataSize),
                     Bytes(16, 0)});
    };
    struct Case {
        const char* name;
        Bytes bytes;
        uint64_t frames;
        bool unknown;
        bool riff;
    };
    // Frames are the chosen size divided by 4. The ds64 size counts when the 32-bit word is all
    // ones: 0x100000010 / 4 = 0x40000004. A 32-bit size that fits wins over ds64: 16 / 4 = 4. For
    // an unknown length the quotient is still stored, 0x3FFFFFFF for the placeholder, so a caller
    // must look at lengthUnknown before trusting frameCount.
    const Case cases[] = {
        {"RF64 beyond 4 GB", file("RF64", ds64(0x100000010ull), 0xFFFFFFFFu), 0x40000004ull, false, false},
        {"BW64", file("BW64", ds64(40), 0xFFFFFFFFu), 10, false, false},
        {"RF64 whose data size fits", file("RF64", ds64(0x100000010ull), 16), 4, false, false},
        {"RIFF with the placeholder", file("RIFF", {}, 0xFFFFFFFFu), 0x3FFFFFFF, true, true},
        {"RIFF with size 0", file("RIFF", {}, 0), 0, true, true},
        {"RF64 streamed", file("RF64", ds64(0xFFFFFFFFFFFFFFFFull), 0xFFFFFFFFu), 0x3FFFFFFFFFFFFFFFull, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FileHandle in = streamOf(c.bytes);
        WavFormat format{};
        WavData data{};
        // The last argument says whether the stream can seek; the pipe test below passes false.
        ASSERT_EQ(wavReadHeader(in.get(), &format, &data, true), 0);
        EXPECT_EQ(data.frameCount, c.frames);
        EXPECT_EQ(data.lengthUnknown, c.unknown);
        EXPECT_EQ(data.riff, c.riff);
        EXPECT_EQ(std::ftell(in.get()), static_cast<long>(c.bytes.size() - 16));
    }
    // "RF64" is only a form of WAVE, like "RIFF".
    Bytes avi = file("RF64", ds64(40), 0xFFFFFFFFu);
    std::memcpy(avi.data() + 8, "AVI ", 4);
    FileHandle in = streamOf(avi);
    WavFormat format{};
    WavData data{};
    EXPECT_EQ(wavReadHeader(in.get(), &format, &data, true), QUILLON_INPUT_FORMAT);
}

// A pipe cannot seek: the chunks before the samples are read and dropped, and
// the stream is left at the first sample as a file would be.
TEST(WavReadHeader, WalksAPipeLikeAFile) {
    Bytes samples = intSampleBytes({1, 2, 3, 4, 5, 6}, 2);
    // Both chunks have odd sizes, so their pad bytes must be read away too; one missed byte would
    // shift all that follows.
    Bytes bytes = buildWavBytes(stereo16, {{"LIST", Bytes(5001, 'x')}, {"junk", Bytes(7, 0)}}, samples);
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    // Written in full before anything reads, which works in one thread because about 5 KB fits in
    // the pipe's buffer.
    ASSERT_EQ(write(ends[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    // Without this close the fread below would wait for more bytes, since a pipe reports its end
    // only once the writing side is closed.
    close(ends[1]);
    FILE* in = fdopen(ends[0], "rb");
    ASSERT_TRUE(in);
    WavFormat format{};
    WavData data{};
    ASSERT_EQ(wavReadHeader(in, &format, &data, false), 0);
    EXPECT_EQ(data.frameCount, 3u);
    // Larger than the 12 bytes of samples, so that bytes left over from an earlier chunk would
    // show in the comparison.
    Bytes rest(64);
    rest.resize(std::fread(rest.data(), 1, rest.size(), in));
    EXPECT_EQ(rest, samples);
    std::fclose(in);
}

// The first four fields are what wavCreate is given, the other four the words its header must then
// hold.
struct HeaderCase {
    uint32_t rate, bits, channels, frames;
    uint32_t riffSize, byteRate, blockAlign, dataBytes;
};

// Builds the 44 bytes from the case's literal numbers and computes nothing, so an arithmetic error
// in wavCreate cannot be repeated here.
Bytes expectedHeader(const HeaderCase& c) {
    Bytes bytes = join({text("RIFF"), le32(c.riffSize), text("WAVEfmt "), le32(16)});
    appendLe16(bytes, 1);
    appendLe16(bytes, c.channels);
    appendLe32(bytes, c.rate);
    appendLe32(bytes, c.byteRate);
    appendLe16(bytes, c.blockAlign);
    appendLe16(bytes, c.bits);
    return join({bytes, text("data"), le32(c.dataBytes)});
}

TEST(WavCreate, WritesTheFixedHeader) {
    // For 24-bit stereo a frame is 2 * 3 = 6 bytes: 3 frames make 18 data bytes, a RIFF size of 18
    // + 36 = 54 and 44100 * 6 = 264600 bytes a second. A width of 20 bits is not refused: the call
    // returns 0, with block align, byte rate and data size all 0.
    const HeaderCase cases[] = {
        {44100, 16, 2, 1000, 4036, 176400, 4, 4000},
        {44100, 32, 2, 441000, 3528036, 352800, 8, 3528000},
        {44100, 16, 1, 7, 50, 88200, 2, 14},
        {44100, 32, 1, 0, 36, 176400, 4, 0},
        {44100, 20, 2, 1000, 36, 0, 0, 0},
        {44100, 24, 2, 3, 54, 264600, 6, 18},
        // A stream of unknown length: both size words hold the placeholder.
        {44100, 16, 2, wavUnknownLength, 0xFFFFFFFFu, 176400, 4, 0xFFFFFFFFu},
    };
    for (const HeaderCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bits << " bits, " << c.channels << " channels");
        FileHandle out = streamOf({});
        WavFormat format{};
        testing::internal::CaptureStderr();
        ASSERT_EQ(wavCreate(out.get(), &format, c.rate, c.bits, c.channels, c.frames), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        Bytes written = streamBytes(out.get());
        EXPECT_EQ(written, expectedHeader(c));
        // The returned format must equal the 16-byte record at offset 20 of the file, since
        // wavRewriteHeader is later handed this same structure.
        EXPECT_EQ(std::memcmp(&format, written.data() + 20, 16), 0);
        EXPECT_EQ(format.blockAlign, c.blockAlign);
    }
}

// The header of an output whose length was not known is written again at the end.
TEST(WavCreate, HeaderReadsBack) {
    FileHandle out = streamOf({});
    WavFormat created{};
    ASSERT_EQ(wavCreate(out.get(), &created, 44100, 16, 2, wavUnknownLength), 0);
    std::fwrite(Bytes(1000, 0).data(), 1, 1000, out.get());
    ASSERT_EQ(wavRewriteHeader(out.get(), created, 250), 0);
    // Rewriting the header must leave the stream at the end, 44 + 1000, and not behind the header,
    // where further writing would overwrite samples.
    EXPECT_EQ(std::ftell(out.get()), 1044);
    // A stream that was written to has to be repositioned before it may be read.
    std::rewind(out.get());
    WavFormat read{};
    uint32_t frames = 0;
    ASSERT_EQ(wavOpen(out.get(), &read, &frames), 0);
    EXPECT_EQ(frames, 250u);
    EXPECT_EQ(std::memcmp(&read, &created, sizeof read), 0);
}

TEST(WavCreate, NullHandleAndFailedWrite) {
    WavFormat format{};
    // A marker value: both failing calls below must leave the caller's format as it was.
    format.sampleRate = 777;
    testing::internal::CaptureStderr();
    EXPECT_EQ(wavCreate(nullptr, &format, 44100, 16, 2, 10), QUILLON_BAD_ARGUMENT);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "wavCreate - NULL handle!\n");
    EXPECT_EQ(format.sampleRate, 777u);

    ScratchDir dir;
    writeBytes(dir.file("readonly.wav"), {});
    // A stream opened for reading refuses writes, which makes the failure happen without a full
    // disk. Unlike the null handle, it is reported by status alone, with nothing printed.
    FILE* readOnly = std::fopen(dir.file("readonly.wav").c_str(), "rb");
    ASSERT_TRUE(readOnly);
    testing::internal::CaptureStderr();
    EXPECT_EQ(wavCreate(readOnly, &format, 44100, 16, 2, 10), QUILLON_WRITE_FAILED);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(format.sampleRate, 777u);
    std::fclose(readOnly);
}

}  // namespace
