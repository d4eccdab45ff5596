// Surround stems through the executable: each channel of a 5.1 file is
// converted as it would be alone, the WAV output keeps the input's speaker
// mask, FLAC and AIFF hold the same samples, the dither gives each channel
// noise of its own, and a file of more channels than a 7.1 stem is refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/testSupport.h"
#include "tests/wavSupport.h"
#include "wav/soundInput.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int surround = 6;
// Bits 0 to 3, 9 and 10 are set: six bits, one for each of the `surround` channels. The samples of
// a frame are stored in ascending bit order.
constexpr uint32_t mask51 = 0x60F;  // L R C LFE, side left and right
// A tenth of a second at the 96 kHz used for the inputs. The AIFF header built below declares this
// count too, so it has to match what channelSignals produces.
constexpr uint32_t frames = 9600;

// Little-endian read with no bounds check: the caller makes sure that at + 4 bytes exist. The top
// byte is made unsigned before its shift, because a byte of 0x80 or more shifted by 24 would not
// fit a signed int.
uint32_t le32At(const Bytes& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
uint16_t le16At(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }

// A different 24-bit signal in every channel: noise of its own level.
std::vector<int32_t> channelSignals(int channels) {
    std::vector<int32_t> values;
    // The fixed seed makes two calls with the same channel count return identical samples, so
    // tests can generate the signal again instead of keeping it.
    uint32_t seed = 12345;
    for (uint32_t k = 0; k < frames; ++k)
        for (int c = 0; c < channels; ++c) {
            seed = seed * 1664525u + 1013904223u;
            // The top 24 bits of the seed, less 2^23, span -8388608 to 8388607. Dividing by c + 2
            // leaves channel 0 at half of full scale and channel 5 at a seventh, so swapped or
            // mixed channels cannot pass for one another.
            values.push_back((static_cast<int32_t>(seed >> 8) - (1 << 23)) / (c + 2));
        }
    return values;
}

// A 24-bit, 96 kHz file in the extensible format with mask.
Bytes extensibleFile(const std::vector<int32_t>& values, int channels, uint32_t mask) {
    const WavFormat format = makeFormat(1, static_cast<uint16_t>(channels), 96000, 24);
    Bytes body = extensibleFormatBody(format, 24, 1);
    // The speaker mask takes bytes 20 to 23 of the format body, low byte first: 0x60F is stored as
    // 0F 06 00 00.
    body[20] = static_cast<uint8_t>(mask), body[21] = static_cast<uint8_t>(mask >> 8);
    body[22] = static_cast<uint8_t>(mask >> 16), body[23] = static_cast<uint8_t>(mask >> 24);
    return riffBytes({{"fmt ", body}, {"data", intSampleBytes(values, 3)}});
}

// Picks one channel out of interleaved samples. With six channels, c = 2 takes the values at 2, 8,
// 14 and so on.
std::vector<int32_t> channelOf(const std::vector<int32_t>& values, int channels, int c) {
    std::vector<int32_t> one;
    for (size_t k = static_cast<size_t>(c); k < values.size(); k += static_cast<size_t>(channels))
        one.push_back(values[k]);
    return one;
}

// A file's samples as the program reads them, planar.
std::vector<std::vector<double>> samplesOf(const std::string& path, int* channels) {
    FILE* in = std::fopen(path.c_str(), "rb");
    EXPECT_NE(in, nullptr) << path;
    // EXPECT_NE records the failure but does not stop the function, so the null file has to be
    // turned away here; *channels then keeps the caller's value.
    if (!in) return {};
    std::vector<std::vector<double>> planar;
    {
        SoundInput input;
        EXPECT_EQ(soundOpen(in, &input, nullptr), 0) << path;
        *channels = input.format.channelCount;
        planar.resize(static_cast<size_t>(*channels));
        std::vector<unsigned char> raw(size_t{4} * wavMaxChannels * wavMaxBlockFrames);
        std::vector<std::vector<double>> block(static_cast<size_t>(*channels), std::vector<double>(wavMaxBlockFrames));
        double* into[wavMaxChannels] = {};
        for (int c = 0; c < *channels; ++c) into[c] = block[static_cast<size_t>(c)].data();
        // The frames the header declares: a WAV file's metadata chunks follow them.
        for (uint64_t left = input.data.frameCount; left > 0;) {
            // Each channel's block holds wavMaxBlockFrames samples, so that constant must be no
            // smaller than this 4096. A file of 9600 frames is read as 4096, 4096 and 1408.
            const auto wanted = static_cast<int32_t>(std::min<uint64_t>(left, 4096));
            int32_t got = 0;
            EXPECT_EQ(soundReadBlock(&input, raw.data(), into, wanted, &got), 0);
            for (int c = 0; c < *channels; ++c)
                planar[static_cast<size_t>(c)].insert(planar[static_cast<size_t>(c)].end(), into[c], into[c] + got);
            // A short read ends the loop. Without this, a read that yields no frames would leave
            // `left` unchanged and the loop would never finish.
            if (got < wanted) break;
            left -= static_cast<uint64_t>(got);
        }
        // The input reads through `in`, so it is closed, and destroyed at the end of this scope,
        // before fclose.
        soundClose(&input);
    }
    std::fclose(in);
    return planar;
}

// One output depth: the options that ask for it, then the bits per sample and the sub-format tag
// expected in the header, 1 for integer samples and 3 for floating point.
struct DepthCase {
    const char* options;
    uint16_t bits;
    uint16_t subTag;
};

TEST(Channels, EachChannelIsConvertedAsAloneAndTheMaskIsKept) {
    ScratchDir dir;
    const std::vector<int32_t> values = channelSignals(surround);
    writeBytes(dir.file("in.wav"), extensibleFile(values, surround, mask51));
    // The mono files carry the very samples interleaved in in.wav, so any difference in the
    // outputs comes from converting the channels together.
    for (int c = 0; c < surround; ++c)
        writeBytes(dir.file("mono" + std::to_string(c) + ".wav"),
                   buildWavBytes(makeFormat(1, 1, 96000, 24), {}, intSampleBytes(channelOf(values, surround, c), 3)));
    for (const DepthCase& d : {DepthCase{"/d0", 16, 1}, DepthCase{"/24 /d0", 24, 1}, DepthCase{"/32", 32, 1},
                               DepthCase{"/r4", 32, 3}, DepthCase{"/r8", 64, 3}}) {
        SCOPED_TRACE(d.options);
        // Each depth reuses the same output names, so old outputs are removed first and cannot
        // stand in for a conversion that wrote nothing. The pattern leaves in.wav and the mono
        // inputs alone. The conversions are joined with &&, so one failure shows in the final
        // status.
        std::string script = "rm -f *.out.wav; \"$Q\" /f1 ";
        script.append(d.options).append(" in.wav six.out.wav");
        for (int c = 0; c < surround; ++c) {
            const std::string index = std::to_string(c);
            script.append(" && \"$Q\" /f1 ").append(d.options).append(" mono" + index + ".wav m" + index + ".out.wav");
        }
        Shell shell = runShell(dir, script);
        ASSERT_EQ(shell.status, 0) << shell.err;

        const Bytes out = readBytes(dir.file("six.out.wav"));
        const Bytes format = chunkBody(out, "fmt ");
        // An extensible format chunk is 16 basic bytes, a 2-byte extension size and 22 bytes of
        // extension. The fixed offsets below rely on this size, hence an ASSERT.
        ASSERT_EQ(format.size(), 40u);
        EXPECT_EQ(le16At(format, 0), 0xFFFE);
        EXPECT_EQ(le16At(format, 2), surround);
        EXPECT_EQ(le16At(format, 14), d.bits);
        EXPECT_EQ(le16At(format, 18), d.bits);  // valid bits
        EXPECT_EQ(le32At(format, 20), mask51);
        // The sub-format identifier starts at byte 24, and its first two bytes hold the plain
        // format tag.
        EXPECT_EQ(le16At(format, 24), d.subTag);
        EXPECT_FALSE(chunkBody(out, "fact").empty());

        const Bytes data = chunkBody(out, "data");
        const size_t bytes = d.bits / 8;
        for (int c = 0; c < surround; ++c) {
            std::string name = "m";
            name.append(std::to_string(c)).append(".out.wav");
            const Bytes alone = chunkBody(readBytes(dir.file(name)), "data");
            // Besides checking the length, this keeps the gathering loop below inside `data`.
            ASSERT_EQ(alone.size() * surround, data.size()) << c;
            Bytes mine;
            for (size_t k = 0; k < alone.size() / bytes; ++k) {
                // Byte offset of frame k, channel c. For 24-bit output, frame 2 of channel 3
                // starts at (2 * 6 + 3) * 3 = 45.
                const size_t at = (k * surround + static_cast<size_t>(c)) * bytes;
                mine.insert(mine.end(), data.begin() + static_cast<long>(at),
                            data.begin() + static_cast<long>(at + bytes));
            }
            // Compared byte for byte, without tolerance. A plain boolean keeps the sample bytes
            // out of the failure message.
            EXPECT_TRUE(mine == alone) << "channel " << c;
        }
    }
}

TEST(Channels, FlacAndAiffHoldTheSameSamples) {
    ScratchDir dir;
    writeBytes(dir.file("in.wav"), extensibleFile(channelSignals(surround), surround, mask51));
    Shell shell = runShell(dir,
                           "\"$Q\" /f1 /24 /d0 in.wav out.wav && \"$Q\" /f1 /24 /d0 in.wav out.flac && "
                           "\"$Q\" /f1 /24 /d0 in.wav out.aiff");
    ASSERT_EQ(shell.status, 0) << shell.err;
    int channels = 0;
    // The WAV output is the reference, and all three files are read back through the same reader.
    const auto expected = samplesOf(dir.file("out.wav"), &channels);
    ASSERT_EQ(channels, surround);
    for (const char* name : {"out.flac", "out.aiff"}) {
        SCOPED_TRACE(name);
        int read = 0;
        const auto samples = samplesOf(dir.file(name), &read);
        ASSERT_EQ(read, surround);
        for (int c = 0; c < surround; ++c) {
            const auto& mine = samples[static_cast<size_t>(c)];
            const auto& wanted = expected[static_cast<size_t>(c)];
            ASSERT_EQ(mine.size(), wanted.size()) << c;
            size_t differ = 0;
            // Counts the differing samples instead of stopping at the first, so a failure gives
            // one line per channel and shows how widespread it is.
            for (size_t k = 0; k < mine.size(); ++k) differ += mine[k] != wanted[k];
            EXPECT_EQ(differ, 0u) << "channel " << c;
        }
    }
}

// One signal in every channel: the dithered outputs differ from channel to
// channel by their noise alone, a few steps.
TEST(Channels, EachChannelHasDitherOfItsOwn) {
    ScratchDir dir;
    std::vector<int32_t> values;
    // The mono signal reaches half of full scale, so v / 4 stays within an eighth, about 4096
    // steps of 16 bits. That leaves ample room for noise without clipping.
    for (int32_t v : channelOf(channelSignals(1), 1, 0))
        for (int c = 0; c < surround; ++c) values.push_back(v / 4);
    writeBytes(dir.file("in.wav"), extensibleFile(values, surround, mask51));
    for (const char* dither : {"/d1", "/d2"}) {
        SCOPED_TRACE(dither);
        Shell shell = runShell(dir, std::string("\"$Q\" /f1 ") + dither + " in.wav out.wav");
        ASSERT_EQ(shell.status, 0) << shell.err;
        const Bytes data = chunkBody(readBytes(dir.file("out.wav")), "data");
        // Samples are 16-bit here, so a frame takes 12 bytes.
        const size_t count = data.size() / (2 * surround);
        auto sample = [&](size_t k, int c) {
            const size_t at = 2 * (k * surround + static_cast<size_t>(c));
            // The cast restores the sign: bytes FF FF combine to 65535 and become -1.
            return static_cast<int16_t>(data[at] | data[at + 1] << 8);
        };
        for (int a = 0; a < surround; ++a)
            for (int b = a + 1; b < surround; ++b) {
                size_t differ = 0;
                int widest = 0;
                for (size_t k = 0; k < count; ++k) {
                    const int gap = std::abs(sample(k, a) - sample(k, b));
                    differ += gap != 0;
                    widest = std::max(widest, gap);
                }
                // Noise shared by two channels would give no gaps at all. An empty output fails
                // too, since 0 is not greater than 0.
                EXPECT_GT(differ, count / 4) << a << " and " << b;
                // The upper bound shows that the signal itself is still the same in both channels.
                EXPECT_LE(widest, 40) << a << " and " << b;
            }
    }
}

// The mask of the WAV output converted from name.
uint32_t maskWrittenFrom(ScratchDir& dir, const std::string& name) {
    // back.wav is deleted first, so a failed conversion cannot report the mask of an earlier call.
    Shell shell = runShell(dir, "rm -f back.wav && \"$Q\" -q /f1 /24 " + name + " back.wav");
    EXPECT_EQ(shell.status, 0) << name << shell.err;
    const Bytes format = chunkBody(readBytes(dir.file("back.wav")), "fmt ");
    // Zero means either a mask of 0 or a format chunk that is not the 40-byte extensible one;
    // callers expecting 0 accept both.
    return format.size() == 40 ? le32At(format, 20) : 0;
}

// A FLAC output names the input's speakers in the comment FLAC's readers look
// for, an AIFF output in a channel layout chunk; read again, either gives the
// WAV output the same mask, from a file or a pipe.
TEST(Channels, FlacAndAiffCarryTheSpeakerMask) {
    ScratchDir dir;
    constexpr uint32_t unusual = 0x837;  // front, back and a top centre: no order FLAC assigns, no layout AIFF names
    writeBytes(dir.file("in.wav"), extensibleFile(channelSignals(surround), surround, unusual));
    writeBytes(dir.file("none.wav"), extensibleFile(channelSignals(surround), surround, 0));
    Shell shell = runShell(dir,
                           "\"$Q\" -q /f1 /24 in.wav out.flac && \"$Q\" -q /f1 /24 in.wav out.aiff && "
                           "\"$Q\" -q /f1 /24 /cf in.wav - > piped.flac && \"$Q\" -q /f1 /24 none.wav none.flac");
    ASSERT_EQ(shell.status, 0) << shell.err;
    const Bytes flac = readBytes(dir.file("out.flac"));
    const std::string comment = "WAVEFORMATEXTENSIBLE_CHANNEL_MASK=0x0837";
    // The comment is stored as plain text, so a byte search over the whole file finds it.
    EXPECT_NE(std::search(flac.begin(), flac.end(), comment.begin(), comment.end()), flac.end());
    EXPECT_EQ(maskWrittenFrom(dir, "out.flac"), unusual);
    EXPECT_EQ(maskWrittenFrom(dir, "piped.flac"), unusual);
    EXPECT_EQ(maskWrittenFrom(dir, "out.aiff"), unusual);
    // Without the comment, six channels of FLAC feed the speakers FLAC assigns them.
    EXPECT_EQ(maskWrittenFrom(dir, "none.flac"), 0x3Fu);
    // The same samples, whichever container carried them.
    int channels = 0;
    EXPECT_EQ(samplesOf(dir.file("out.flac"), &channels), samplesOf(dir.file("piped.flac"), &channels));
}

// An AIFF file's channel layout chunk, as other programs write it: a named
// layout, a bitmap, or a description per channel.
TEST(Channels, AiffChannelLayoutsBecomeMasks) {
    ScratchDir dir;
    // Builds a big-endian chunk body: tag, bitmap and description count, then 20 bytes per
    // description, a label followed by 16 zero bytes. Six labels give 12 + 6 * 20 = 132 bytes.
    auto layout = [](uint32_t tag, uint32_t bitmap, const std::vector<uint32_t>& labels) {
        Bytes body;
        appendBe(body, tag, 4), appendBe(body, bitmap, 4), appendBe(body, labels.size(), 4);
        for (const uint32_t label : labels) appendBe(body, label, 4), body.resize(body.size() + 16);
        return body;
    };
    // A named tag holds the layout in its upper half and the channel count in its lower. Label n
    // stands for mask bit n - 1 here, so 10 and 11 give 0x600. A mask cannot express order, so
    // labels that do not ascend are expected to yield 0 even though the same set sorted would be
    // 0x3F.
    const struct {
        const char* what;
        Bytes body;
        uint32_t mask;
    } cases[] = {
        {"5.1 by name", layout(121u << 16 | 6, 0, {}), 0x3F},
        {"a bitmap", layout(1u << 16, 0x60F, {}), 0x60F},
        {"descriptions in the mask's order", layout(0, 0, {1, 2, 3, 4, 10, 11}), 0x60F},
        {"descriptions in another order", layout(0, 0, {1, 2, 5, 6, 3, 4}), 0},
        {"a name of another order", layout(122u << 16 | 6, 0, {}), 0},
        {"a chunk cut short", Bytes{0, 1, 0, 0}, 0},
    };
    Bytes samples;
    // Drops the low 8 bits to get 16-bit samples; the mask keeps a negative value's two low bytes,
    // so -1 is written as FF FF.
    for (int32_t value : channelSignals(surround)) appendBe(samples, static_cast<uint32_t>(value >> 8) & 0xFFFF, 2);
    // Sound data in an SSND chunk follows an offset and a block size of 4 bytes each, both zero
    // here.
    Bytes ssnd(8, 0);
    ssnd.insert(ssnd.end(), samples.begin(), samples.end());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeBytes(
            dir.file("in.aiff"),
            aiffBytes("AIFF", {{"COMM", aiffCommBody(surround, frames, 16, 96000)}, {"CHAN", c.body}, {"SSND", ssnd}}));
        // maskWrittenFrom also expects exit status 0, so a layout that gives no mask, even a
        // truncated one, must not stop the conversion.
        EXPECT_EQ(maskWrittenFrom(dir, "in.aiff"), c.mask);
    }
}

TEST(Channels, MoreThanEightAreRefused) {
    ScratchDir dir;
    writeBytes(dir.file("nine.wav"), extensibleFile(channelSignals(9), 9, 0));
    // 0x63F is 0x3F plus the two side speakers, eight bits for eight channels: the largest count
    // accepted.
    writeBytes(dir.file("eight.wav"), extensibleFile(channelSignals(8), 8, 0x63F));
    Shell shell = runShell(dir, "\"$Q\" /f1 nine.wav out.wav");
    EXPECT_EQ(shell.status, 249);
    EXPECT_NE(shell.err.find("9 channels"), std::string::npos) << shell.err;
    // Has to be checked before the next conversion, which writes to the same name.
    EXPECT_FALSE(fileExists(dir.file("out.wav")));
    shell = runShell(dir, "\"$Q\" /f1 eight.wav out.wav");
    ASSERT_EQ(shell.status, 0) << shell.err;
    EXPECT_EQ(le32At(chunkBody(readBytes(dir.file("out.wav")), "fmt "), 20), 0x63Fu);
}

}  // namespace
