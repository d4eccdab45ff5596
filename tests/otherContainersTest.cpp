// Masters in other containers than WAV, through the executable: AIFF, AIFC
// (big and little-endian integers, 32 and 64-bit floats), FLAC, CAF and Wave64
// written by sox, ffmpeg or libsndfile's own tools from the samples of a WAV
// file give that WAV file's output samples, from files and from pipes, whatever
// their names; their tags become the output's INFO tags; what cannot be
// decoded is refused, and a damaged file fails like a failing disk.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "tests/testSupport.h"
#include "tests/wavSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

uint32_t le32At(const Bytes& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// An AIFC file of 32-bit floats, as an AIFC writer lays it out: FVER, COMM
// with its 80-bit rate and the fl32 compression, then SSND.
Bytes aifcFloats(const std::vector<float>& interleaved, int channels, uint32_t rate) {
    Bytes comm = aiffCommBody(channels, interleaved.size() / static_cast<size_t>(channels), 32, rate);
    comm.insert(comm.end(), {'f', 'l', '3', '2', 0, 0});
    Bytes ssnd(8, 0);
    for (float value : interleaved) {
        uint32_t word;
        std::memcpy(&word, &value, 4);
        appendBe(ssnd, word, 4);
    }
    return aiffBytes("AIFC", {{"FVER", {0xA2, 0x80, 0x51, 0x40}}, {"COMM", comm}, {"SSND", ssnd}});
}

class OtherContainers : public testing::Test {
   protected:
    static constexpr uint32_t frames = 48000;
    ScratchDir dir;

    bool have(const std::string& tool) { return runShell(dir, "command -v " + tool).status == 0; }
    Bytes file(const std::string& name) { return readBytes(dir.file(name)); }
    std::string leftovers() { return runShell(dir, "ls -A | grep quillon- || true").out; }
};

struct RoadCase {
    const char* name;
    const char* tool;    // that writes the input
    const char* script;  // makes out.wav
    const char* reference;
    const char* found;  // the information line
};

// The same samples in every container, from files and pipes, give the WAV
// file's output samples.
TEST_F(OtherContainers, EveryContainerOfTheSameSamplesGivesTheSameOutput) {
    writeBytes(dir.file("in16.wav"), wavOf(toneValues(frames, 2, 16), 2, 96000, 16));
    writeBytes(dir.file("in24.wav"), wavOf(toneValues(frames, 2, 24), 2, 96000, 24));
    ASSERT_EQ(runShell(dir, "\"$Q\" /f1 /32 in16.wav ref16.wav && \"$Q\" /f1 /32 in24.wav ref24.wav").status, 0);
    const char* found16 = "Found a 16-bit, 2ch file of 96000Hz sampling rate, 48000 samples long.";
    const char* found24 = "Found a 24-bit, 2ch file of 96000Hz sampling rate, 48000 samples long.";
    const char* found32 = "Found a 32-bit, 2ch file of 96000Hz sampling rate, 48000 samples long.";
    const std::vector<RoadCase> cases = {
        {"AIFF 16-bit", "sox", "sox in16.wav x.aiff && \"$Q\" /f1 /32 x.aiff out.wav", "ref16.wav", found16},
        {"AIFF 24-bit", "sox", "sox in24.wav x.aiff && \"$Q\" /f1 /32 x.aiff out.wav", "ref24.wav", found24},
        {"AIFF 32-bit", "sox", "sox in24.wav -b 32 x.aiff && \"$Q\" /f1 /32 x.aiff out.wav", "ref24.wav", found32},
        {"AIFC sowt (little-endian)", "ffmpeg",
         "ffmpeg -nostdin -loglevel error -i in16.wav -c:a pcm_s16le -f aiff x.aifc && \"$Q\" /f1 /32 x.aifc out.wav",
         "ref16.wav", found16},
        {"AIFC fl32", "sox", "sox in24.wav -e floating-point x.aifc && \"$Q\" /f1 /32 x.aifc out.wav", "ref24.wav",
         found32},
        {"AIFC fl64", "sox", "sox in24.wav -e floating-point -b 64 x.aifc && \"$Q\" /f1 /32 x.aifc out.wav",
         "ref24.wav", "Found a 64-bit, 2ch file of 96000Hz sampling rate, 48000 samples long."},
        {"FLAC 16-bit", "sox", "sox in16.wav x.flac && \"$Q\" /f1 /32 x.flac out.wav", "ref16.wav", found16},
        {"FLAC 24-bit", "sox", "sox in24.wav x.flac && \"$Q\" /f1 /32 x.flac out.wav", "ref24.wav", found24},
        {"FLAC by ffmpeg", "ffmpeg",
         "ffmpeg -nostdin -loglevel error -i in24.wav x.flac && \"$Q\" /f1 /32 x.flac out.wav", "ref24.wav", found24},
        {"FLAC on standard input", "sox", "sox in24.wav x.flac && cat x.flac | \"$Q\" /f1 /32 - out.wav", "ref24.wav",
         found24},
        {"FLAC of unknown length through a pipe", "ffmpeg",
         "ffmpeg -nostdin -loglevel error -i in24.wav -f flac - | \"$Q\" /f1 /32 - out.wav", "ref24.wav",
         "Found a 24-bit, 2ch file of 96000Hz sampling rate, of unknown length."},
        {"FLAC named .wav", "sox",
         "sox in24.wav x.flac && mv x.flac disguised.wav && \"$Q\" /f1 /32 disguised.wav out.wav", "ref24.wav",
         found24},
        {"AIFF on standard input", "sox", "sox in24.wav x.aiff && cat x.aiff | \"$Q\" /f1 /32 - out.wav", "ref24.wav",
         found24},
        {"CAF", "sox", "sox in24.wav x.caf && \"$Q\" /f1 /32 x.caf out.wav", "ref24.wav", found24},
        {"Wave64", "sox", "sox in24.wav x.w64 && \"$Q\" /f1 /32 x.w64 out.wav", "ref24.wav", found24},
        {"ALAC in CAF", "sndfile-convert", "sndfile-convert -alac24 in24.wav x.caf && \"$Q\" /f1 /32 x.caf out.wav",
         "ref24.wav", found24},
    };
    for (const RoadCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (!have(c.tool)) {
            std::printf("%s: skipped, %s is not installed\n", c.name, c.tool);
            continue;
        }
        Shell shell = runShell(dir, std::string("set -o pipefail; ") + c.script);
        EXPECT_EQ(shell.status, 0) << shell.out << shell.err;
        EXPECT_TRUE(contains(shell.out + shell.err, c.found)) << shell.out << shell.err;
        EXPECT_FALSE(contains(shell.err, "ends early")) << shell.err;
        const Bytes samples = chunkBody(file("out.wav"), "data");
        EXPECT_FALSE(samples.empty());
        EXPECT_EQ(samples, chunkBody(file(c.reference), "data"));
        runShell(dir, "rm -f out.wav x.* disguised.wav");
    }
}

// Every accepted rate, mono and stereo, in both AIFF and FLAC.
TEST_F(OtherContainers, EveryRateInMonoAndStereo) {
    if (!have("sox")) GTEST_SKIP() << "sox is not installed";
    struct RateCase {
        uint32_t rate;
        int channels;
        const char* container;
    };
    const RateCase cases[] = {{48000, 1, "flac"},  {48000, 2, "aiff"},  {88200, 2, "flac"},  {96000, 1, "aiff"},
                              {176400, 1, "flac"}, {192000, 2, "aiff"}, {352800, 2, "flac"}, {384000, 1, "aiff"}};
    for (const RateCase& c : cases) {
        const std::string name = std::to_string(c.rate) + "-" + std::to_string(c.channels) + "." + c.container;
        SCOPED_TRACE(name);
        writeBytes(dir.file("in.wav"), wavOf(toneValues(c.rate / 5, c.channels, 24), c.channels, c.rate, 24));
        Shell shell = runShell(
            dir, "sox in.wav " + name + " && \"$Q\" /f1 /32 in.wav ref.wav && \"$Q\" /f1 /32 " + name + " out.wav");
        ASSERT_EQ(shell.status, 0) << shell.out << shell.err;
        EXPECT_TRUE(contains(shell.out, "Found a 24-bit, " + std::to_string(c.channels) + "ch file of " +
                                            std::to_string(c.rate) + "Hz sampling rate, " + std::to_string(c.rate / 5) +
                                            " samples long."))
            << shell.out;
        const Bytes samples = chunkBody(file("out.wav"), "data");
        EXPECT_EQ(samples.size(), size_t{4} * c.channels * 44100 / 5);
        EXPECT_EQ(samples, chunkBody(file("ref.wav"), "data"));
    }
}

// Float samples that are not audio are repaired and counted as in a WAV file.
TEST_F(OtherContainers, FloatSamplesBeyondTheHeadroomAreClampedAndCounted) {
    std::vector<float> values;
    for (uint32_t k = 0; k < 2 * 144000; ++k) values.push_back(0.25f * std::sin(0.01f * static_cast<float>(k)));
    values[2 * 72000] = 1e30f;                                        // 0.75 s, left
    values[2 * 96000 + 1] = std::numeric_limits<float>::quiet_NaN();  // 1 s, right
    writeBytes(dir.file("hostile.aifc"), aifcFloats(values, 2, 96000));
    writeBytes(dir.file("hostile.wav"), buildWavBytes(makeFormat(3, 2, 96000, 32), {}, floatSampleBytes(values)));
    ASSERT_EQ(runShell(dir, "\"$Q\" /f1 /32 hostile.wav ref.wav").status, 0);
    Shell shell = runShell(dir, "\"$Q\" /f1 /32 hostile.aifc out.wav");
    ASSERT_EQ(shell.status, 0) << shell.out << shell.err;
    EXPECT_TRUE(
        contains(shell.err, "hostile.aifc: 1 samples beyond +24 dBFS, clamped to it (the first at 0.750000 s).\n"))
        << shell.err;
    EXPECT_TRUE(contains(
        shell.err, "hostile.aifc: 1 samples not a number or infinite, read as silence (the first at 1.000000 s).\n"))
        << shell.err;
    EXPECT_EQ(chunkBody(file("out.wav"), "data"), chunkBody(file("ref.wav"), "data"));
}

// The tags that libsndfile reads from FLAC and AIFF files become the
// output's INFO tags, before the mark; /m0 drops them, never the mark.
TEST_F(OtherContainers, TagsBecomeInfoTags) {
    if (!have("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    writeBytes(dir.file("in.wav"), wavOf(toneValues(9600, 2, 24), 2, 96000, 24));
    ASSERT_EQ(runShell(dir, taggedMastersScript).status, 0);
    using Tags = std::vector<std::pair<std::string, std::string>>;
    const std::pair<const char*, Tags> cases[] = {
        {"tagged.flac",
         {{"INAM", "Take 7"}, {"IART", "Quartet"}, {"IPRD", "Sessions"}, {"ICRD", "2026"}, {"ISFT", "Quillon v0.19"}}},
        {"tagged.aiff",
         {{"INAM", "Take 7"},
          {"IART", "Quartet"},
          {"ICOP", "Desk A"},
          {"ICMT", "Second half"},
          {"ISFT", "Quillon v0.19"}}},
    };
    auto infoTags = [](const Bytes& list) {
        Tags tags;
        for (size_t at = 4; at + 8 <= list.size();) {
            const uint32_t size = le32At(list, at + 4);
            std::string value(list.begin() + static_cast<std::ptrdiff_t>(at + 8),
                              list.begin() + static_cast<std::ptrdiff_t>(at + 8 + size));
            tags.emplace_back(std::string(list.begin() + static_cast<std::ptrdiff_t>(at),
                                          list.begin() + static_cast<std::ptrdiff_t>(at + 4)),
                              value.substr(0, value.find('\0')));
            at += 8 + size + (size & 1);
        }
        return tags;
    };
    for (const auto& [input, tags] : cases) {
        SCOPED_TRACE(input);
        ASSERT_EQ(runShell(dir, std::string("\"$Q\" /f1 ") + input + " out.wav").status, 0);
        const Bytes list = chunkBody(file("out.wav"), "LIST");
        ASSERT_GE(list.size(), 4u);
        EXPECT_EQ(std::string(list.begin(), list.begin() + 4), "INFO");
        EXPECT_EQ(infoTags(list), tags);
        ASSERT_EQ(runShell(dir, std::string("\"$Q\" /f1 /m0 ") + input + " out.wav").status, 0);
        EXPECT_EQ(infoTags(chunkBody(file("out.wav"), "LIST")), (Tags{{"ISFT", "Quillon v0.19"}}));
    }
}

// How the input reaches the program.
enum class Road {
    file,
    pipe,         // on standard input through a pipe
    failingDisk,  // a file whose reads fail after its first 100 KB
};

struct FailureCase {
    const char* name;
    const char* make;  // writes the input x.*
    const char* input;
    int status;
    std::vector<std::string> messages;  // on standard error
    Road road;
};

// What cannot be decoded is refused with the WAV reader's messages and
// statuses; a damaged FLAC file and a failing disk fail the run, and a FLAC
// file cut short is converted for what it holds.
TEST_F(OtherContainers, RefusalsAndFailures) {
    if (!have("sox")) GTEST_SKIP() << "sox is not installed";
    writeBytes(dir.file("long.wav"), wavOf(toneValues(4 * 96000, 2, 24), 2, 96000, 24));
    // A second sample chunk after the first, then an application chunk: a
    // file would be read from the second, a pipe from the first.
    Bytes twoChunks = aifcFloats(std::vector<float>(2 * 480, 0.25f), 2, 96000);
    const Bytes other = aifcFloats(std::vector<float>(2 * 480, -0.5f), 2, 96000);
    twoChunks.insert(twoChunks.end(), other.end() - (16 + 8 * 480), other.end());
    twoChunks.insert(twoChunks.end(), {'A', 'P', 'P', 'L', 0, 0, 0, 4, 'q', 'u', 'i', 'l'});
    Bytes formSize;
    appendBe(formSize, twoChunks.size() - 8, 4);
    std::copy(formSize.begin(), formSize.end(), twoChunks.begin() + 4);
    writeBytes(dir.file("two.aiff"), twoChunks);
    // One byte changed in the middle of the audio: the frame's checksum no longer holds.
    const char* damage =
        "sox long.wav x.flac && printf Z | dd of=x.flac bs=1 seek=$(( $(stat -c %s x.flac) / 2 )) "
        "conv=notrunc status=none";
    const std::vector<FailureCase> cases = {
        {"a damaged FLAC file",
         damage,
         "x.flac",
         255,
         {"Failed to read input file x.flac!\n", "x.flac: damaged FLAC data: "},
         Road::file},
        {"a FLAC file cut short",
         "sox long.wav long.flac && head -c $(( $(stat -c %s long.flac) / 2 )) long.flac > x.flac",
         "x.flac",
         0,
         {"Input file x.flac ends early: "},
         Road::file},
        {"a failing disk under a FLAC file",
         "sox long.wav x.flac",
         "x.flac",
         255,
         {"Failed to read input file x.flac!\n", "x.flac: Input/output error\n"},
         Road::failingDisk},
        {"a failing disk under an AIFF file",
         "sox long.wav x.aiff",
         "x.aiff",
         255,
         {"Failed to read input file x.aiff!\n", "x.aiff: Input/output error\n"},
         Road::failingDisk},
        {"8-bit AIFF",
         "sox -n -r 96000 -c 2 -b 8 x.aiff synth 0.1 sine 440",
         "x.aiff",
         250,
         {"8-bit PCM is not supported.\n", "Failed to understand wave file x.aiff.\n"},
         Road::file},
        {"u-law samples",
         "sox -n -r 96000 -c 2 -e u-law x.caf synth 0.1 sine 440",
         "x.caf",
         250,
         {"Failed to understand wave file x.caf.\n",
          "x.caf: the samples are U-Law: only PCM and float samples are supported\n"},
         Road::file},
        {"a container libsndfile reads but no master comes in",
         "sox -n -r 96000 -c 2 -b 16 x.au synth 0.1 sine 440",
         "x.au",
         250,
         {"Failed to understand wave file x.au.\n",
          "x.au: not a container Quillon reads (WAV, RF64, BW64, AIFF, AIFC, FLAC, CAF or Wave64)\n"},
         Road::file},
        {"nine channels",
         "sox -n -r 96000 -c 9 -b 16 x.aiff synth 0.1 sine 440",
         "x.aiff",
         249,
         {"Only up to eight channels are supported.\n"},
         Road::file},
        {"22.05 kHz FLAC",
         "sox -n -r 22050 -c 2 -b 16 x.flac synth 0.1 sine 440",
         "x.flac",
         248,
         {" Hz input is supported.\n"},
         Road::file},
        {"Wave64 through a pipe",
         "sox long.wav x.w64",
         "x.w64",
         250,
         {"Failed to understand wave file -.\n",
          "-: this container cannot be read from a pipe: name the file instead\n"},
         Road::pipe},
        {"an AIFF file with two sample chunks",
         "cp two.aiff x.aiff",
         "x.aiff",
         250,
         {"Failed to understand wave file x.aiff.\n", "x.aiff: the file holds more than one sample (SSND) chunk\n"},
         Road::file},
        {"no sound file at all",
         "echo 'hello there, no audio here' > x.txt",
         "x.txt",
         250,
         {"Failed to understand wave file x.txt.\n", "x.txt: not a container Quillon reads"},
         Road::file},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The read-failure library is built for the host only.
        if (c.road == Road::failingDisk && std::string(QUILLON_RUNNER) != "") continue;
        ASSERT_EQ(runShell(dir, c.make).status, 0);
        std::vector<std::string> environment;
        if (c.road == Road::failingDisk)
            environment = {"LD_PRELOAD=" QUILLON_READ_FAILURE, std::string("QUILLON_FAIL_NAME=/") + c.input,
                           "QUILLON_FAIL_AFTER=100000", "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"};
        const std::string script = c.road == Road::pipe ? std::string("cat ") + c.input + " | \"$Q\" /f1 /32 - out.wav"
                                                        : std::string("\"$Q\" /f1 /32 ") + c.input + " out.wav";
        Shell shell = runShell(dir, script, environment);
        EXPECT_EQ(shell.status, c.status) << shell.out << shell.err;
        for (const std::string& message : c.messages) EXPECT_TRUE(contains(shell.err, message)) << shell.err;
        EXPECT_EQ(fileExists(dir.file("out.wav")), c.status == 0);
        EXPECT_EQ(leftovers(), "");
        runShell(dir, "rm -f out.wav x.*");
    }
}

}  // namespace
