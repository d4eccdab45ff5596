// Outputs in other containers than WAV, through the executable: a FLAC or
// AIFF output, decoded by flac or sox, holds the very sample bytes of the WAV
// output of the same settings (the same dither), from files and to pipes;
// float AIFC is read back by sox; tags, cue points and an AIFF master's markers
// go where the container has a place, and what has none is named on one line;
// what a container cannot hold is refused before anything is converted; and an
// earlier AIFF or FLAC output is replaced, never one that Quillon did not write.
#include <gtest/gtest.h>

#include <strings.h>

#include <bit>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "tests/testSupport.h"
#include "tests/wavSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

size_t count(const std::string& text, const std::string& part) {
    size_t found = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
    return found;
}

uint32_t be32At(const Bytes& b, size_t at) {
    return static_cast<uint32_t>(b[at]) << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3];
}

// The body of an AIFF or AIFC file's chunk id (big-endian sizes), or nothing.
Bytes aiffChunk(const Bytes& file, const char* id) {
    for (size_t at = 12; at + 8 <= file.size();) {
        const uint32_t size = be32At(file, at + 4);
        if (std::memcmp(&file[at], id, 4) == 0 && at + 8 + size <= file.size())
            return Bytes(file.begin() + static_cast<std::ptrdiff_t>(at + 8),
                         file.begin() + static_cast<std::ptrdiff_t>(at + 8 + size));
        at += 8 + size + (size & 1);
    }
    return {};
}

// An AIFF file's markers as (id, position, name), read from its MARK chunk.
using Markers = std::vector<std::tuple<int, uint32_t, std::string>>;
Markers markersOf(const Bytes& file) {
    const Bytes mark = aiffChunk(file, "MARK");
    Markers markers;
    if (mark.size() < 2) return markers;
    size_t at = 2;
    for (int k = 0; k < (mark[0] << 8 | mark[1]) && at + 7 <= mark.size(); ++k) {
        const int id = mark[at] << 8 | mark[at + 1];
        const uint32_t position = be32At(mark, at + 2);
        const size_t length = mark[at + 6];
        std::string name(mark.begin() + static_cast<std::ptrdiff_t>(at + 7),
                         mark.begin() + static_cast<std::ptrdiff_t>(at + 7 + length));
        // libsndfile counts the pad byte of a name of even length in; a reader stops at it.
        name.resize(std::strlen(name.c_str()));
        markers.emplace_back(id, position, name);
        at += 7 + length + ((length + 1) & 1);  // the name's count byte and text fill whole words
    }
    return markers;
}

// A 16-bit AIFF file of the interleaved values, its markers in a MARK chunk
// before the samples: each name a count byte and text filling whole words.
Bytes aiffWithMarkers(const std::vector<int32_t>& values, int channels, uint32_t rate, const Markers& markers) {
    const Bytes comm = aiffCommBody(channels, values.size() / static_cast<size_t>(channels), 16, rate);
    Bytes mark;
    appendBe(mark, markers.size(), 2);
    for (const auto& [id, position, name] : markers) {
        appendBe(mark, static_cast<uint64_t>(id), 2);
        appendBe(mark, position, 4);
        mark.push_back(static_cast<uint8_t>(name.size()));
        mark.insert(mark.end(), name.begin(), name.end());
        if (name.size() % 2 == 0) mark.push_back(0);
    }
    Bytes ssnd(8, 0);
    for (const int32_t value : values) appendBe(ssnd, static_cast<uint16_t>(value), 2);
    return aiffBytes("AIFF", {{"COMM", comm}, {"MARK", mark}, {"SSND", ssnd}});
}

uint32_t le32At(const Bytes& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// A WAV file's cue points as (id, sample offset, label): the points of its
// "cue " chunk, named by the labl chunks of its adtl lists. A point whose
// position is not its sample offset says so in its label.
Markers cuePointsOf(const Bytes& file) {
    const Bytes cue = chunkBody(file, "cue ");
    Markers points;
    for (size_t at = 4; cue.size() >= 4 && points.size() < le32At(cue, 0) && at + 24 <= cue.size(); at += 24) {
        const uint32_t position = le32At(cue, at + 4), offset = le32At(cue, at + 20);
        points.emplace_back(le32At(cue, at), offset, position == offset ? "" : "position " + std::to_string(position));
    }
    for (size_t at = 12; at + 8 <= file.size();) {
        const uint32_t size = le32At(file, at + 4);
        if (std::memcmp(&file[at], "LIST", 4) == 0 && size >= 4 && std::memcmp(&file[at + 8], "adtl", 4) == 0) {
            for (size_t sub = at + 12; sub + 12 <= at + 8 + size;) {
                const uint32_t subSize = le32At(file, sub + 4);
                if (std::memcmp(&file[sub], "labl", 4) == 0)
                    for (auto& [id, offset, label] : points)
                        if (static_cast<uint32_t>(id) == le32At(file, sub + 8))
                            label += std::string(reinterpret_cast<const char*>(&file[sub + 12]));
                sub += 8 + subSize + (subSize & 1);
            }
        }
        at += 8 + size + (size & 1);
    }
    return points;
}

class OutputContainers : public testing::Test {
   protected:
    ScratchDir dir;

    void SetUp() override { writeBytes(dir.file("in.wav"), wavOf(toneValues(48000, 2, 24), 2, 96000, 24)); }
    bool have(const std::string& tool) { return runShell(dir, "command -v " + tool).status == 0; }
    Bytes file(const std::string& name) { return readBytes(dir.file(name)); }
    std::string leftovers() { return runShell(dir, "ls -A | grep quillon- || true").out; }
};

struct SampleCase {
    const char* name;
    const char* options;  // of both runs
    const char* input;
    const char* output;  // written by the second run
    const char* only;    // options of the second run alone
    std::string decode;  // out.raw, little-endian samples, from the output
};

constexpr const char* flacToRaw =
    "flac -t -s out.flac && flac -d -s -f --force-raw-format --endian=little --sign=signed "
    "-o out.raw out.flac";
constexpr const char* aiffToRaw = "sox out.aif -L -t raw out.raw";

// The same run into a FLAC or AIFF file gives the WAV output's sample bytes:
// the same dither, the same noise shaping, the same floats.
TEST_F(OutputContainers, EveryContainerHoldsTheSamplesOfTheWavOutput) {
    if (!have("flac") || !have("sox") || !have("ffmpeg")) GTEST_SKIP() << "flac, sox or ffmpeg is not installed";
    writeBytes(dir.file("mono.wav"), wavOf(toneValues(48000, 1, 24), 1, 48000, 24));
    const SampleCase cases[] = {
        {"FLAC, 16-bit, shaped TPDF", "/f1", "in.wav", "out.flac", "", flacToRaw},
        {"FLAC, 24-bit, shaped TPDF at the 24-bit step", "/f1 /24", "in.wav", "out.flac", "", flacToRaw},
        {"FLAC, 16-bit mono, noise-shaped", "/f2 /d2", "mono.wav", "out.flac", "", flacToRaw},
        {"FLAC, 24-bit, no dither, named in capitals", "/f1 /24 /d0", "in.wav", "OUT.FLAC", "",
         "mv OUT.FLAC out.flac && " + std::string(flacToRaw)},
        {"FLAC on standard output through a pipe", "/f1 /24", "in.wav", "- | cat > out.flac", " /cf", flacToRaw},
        {"FLAC chosen by /cf for a name without extension", "/f1", "in.wav", "master", " /cf",
         "mv master out.flac && " + std::string(flacToRaw)},
        {"AIFF, 16-bit", "/f1", "in.wav", "out.aif", "", aiffToRaw},
        {"AIFF, 24-bit mono, noise-shaped", "/f2 /24 /d2", "mono.wav", "out.aif", "", aiffToRaw},
        {"AIFF, 32-bit", "/f1 /32", "in.wav", "out.aiff", "", "mv out.aiff out.aif && " + std::string(aiffToRaw)},
        // sox carries samples as 32-bit integers, which would round small floats: ffmpeg only swaps their bytes.
        {"AIFC fl32", "/f1 /r4", "in.wav", "out.aif", "",
         "ffmpeg -nostdin -loglevel error -i out.aif -c:a pcm_f32le -f f32le out.raw"},
        {"AIFC fl64", "/f1 /r8", "in.wav", "out.aifc", "",
         "ffmpeg -nostdin -loglevel error -i out.aifc -c:a pcm_f64le -f f64le out.raw"},
    };
    for (const SampleCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(runShell(dir, std::string("\"$Q\" ") + c.options + " " + c.input + " ref.wav").status, 0);
        Shell shell = runShell(dir, std::string("set -o pipefail; \"$Q\" ") + c.options + c.only + " " + c.input + " " +
                                        c.output + " && " + c.decode);
        ASSERT_EQ(shell.status, 0) << shell.out << shell.err;
        EXPECT_FALSE(contains(shell.err, "dropped")) << shell.err;
        const Bytes samples = chunkBody(file("ref.wav"), "data");
        ASSERT_FALSE(samples.empty());
        EXPECT_EQ(file("out.raw"), samples);
        EXPECT_EQ(leftovers(), "");
        runShell(dir, "rm -f out.* ref.wav");
    }
}

// Float output to AIFF is an AIFC file of fl32 or fl64 samples, as other
// programs read it; 44.1 kHz, every frame.
TEST_F(OutputContainers, FloatAiffIsAifcThatSoxReads) {
    if (!have("sox")) GTEST_SKIP() << "sox is not installed";
    for (const auto& [option, compression] : {std::pair{"/r4", "fl32"}, std::pair{"/r8", "fl64"}}) {
        SCOPED_TRACE(option);
        ASSERT_EQ(runShell(dir, std::string("\"$Q\" /f1 ") + option + " in.wav out.aif").status, 0);
        const Bytes out = file("out.aif");
        ASSERT_GT(out.size(), 12u);
        EXPECT_EQ(std::string(out.begin() + 8, out.begin() + 12), "AIFC");
        const Bytes comm = aiffChunk(out, "COMM");
        ASSERT_GE(comm.size(), 22u);
        // libsndfile writes the compression type in capitals, which readers take alike.
        EXPECT_EQ(strncasecmp(reinterpret_cast<const char*>(&comm[18]), compression, 4), 0);
        Shell sox = runShell(dir, "sox --i -e out.aif && sox --i -r out.aif && sox --i -s out.aif");
        EXPECT_EQ(sox.out, "Floating Point PCM\n44100\n22050\n") << sox.err;
        if (have("ffprobe")) {
            Shell probe = runShell(dir,
                                   "ffprobe -v error -show_entries stream=codec_name,sample_rate -of csv=p=0 out.aif");
            EXPECT_EQ(probe.out, std::string(option[2] == '4' ? "pcm_f32be" : "pcm_f64be") + ",44100\n") << probe.err;
        }
    }
}

struct TagCase {
    const char* input;
    const char* output;
    const char* read;      // prints the output's tags
    const char* expected;  // what it prints
    const char* dropped;   // the one line, or nothing
};

// Tags that ffmpeg writes into FLAC and AIFF masters reach the outputs where
// the container has a place for them; the rest is named, once.
TEST_F(OutputContainers, TagsOfFlacAndAiffMastersReachTheOutputs) {
    if (!have("ffmpeg") || !have("metaflac")) GTEST_SKIP() << "ffmpeg or metaflac is not installed";
    ASSERT_EQ(runShell(dir, taggedMastersScript).status, 0);
    const char* flacTags = "metaflac --export-tags-to=- out.flac";
    const char* aiffTags = "ffprobe -v error -show_entries format_tags -of default=nw=1 out.aif";
    const char* mark = "software=Quillon v0.19 (libsndfile-";
    const TagCase cases[] = {
        {"tagged.flac", "out.flac", flacTags, "title=Take 7\nartist=Quartet\nalbum=Sessions\ndate=2026\n", ""},
        {"tagged.aiff", "out.flac", flacTags, "title=Take 7\nartist=Quartet\ncopyright=Desk A\ncomment=Second half\n",
         ""},
        {"tagged.aiff", "out.aif", aiffTags,
         "TAG:title=Take 7\nTAG:author=Quartet\nTAG:copyright=Desk A\nTAG:comment=Second half\n", ""},
        {"tagged.flac", "out.aif", aiffTags, "TAG:title=Take 7\nTAG:author=Quartet\n",
         "out.aif: dropped what AIFF has no place for: the album and date tags.\n"},
    };
    for (const TagCase& c : cases) {
        SCOPED_TRACE(std::string(c.input) + " to " + c.output);
        Shell shell = runShell(dir, std::string("\"$Q\" -q /f1 ") + c.input + " " + c.output + " && " + c.read);
        ASSERT_EQ(shell.status, 0) << shell.err;
        EXPECT_EQ(shell.out.rfind(c.expected, 0), 0u) << shell.out;
        if (c.read == flacTags) {
            EXPECT_TRUE(contains(shell.out, mark)) << shell.out;
        }
        EXPECT_EQ(count(shell.err, "dropped"), c.dropped[0] ? 1u : 0u) << shell.err;
        EXPECT_TRUE(contains(shell.err, c.dropped)) << shell.err;
        // /m0 leaves the mark alone.
        Shell bare = runShell(dir, std::string("\"$Q\" /f1 /m0 ") + c.input + " " + c.output + " && " + c.read);
        EXPECT_FALSE(contains(bare.out, "Take 7")) << bare.out;
        EXPECT_FALSE(contains(bare.err, "dropped")) << bare.err;
        runShell(dir, "rm -f out.*");
    }
}

// A WAV master's tags, cue points and their labels: an AIFF output gets the
// title and artist and a marker for each cue point, at the output rate; a FLAC
// output has no place for cue points. The ISRC and engineer tags and the bext
// chunk have none in either, and each output says so on one line.
TEST_F(OutputContainers, CuePointsBecomeAiffMarkersAndTheRestIsNamedOnce) {
    if (!have("metaflac")) GTEST_SKIP() << "metaflac is not installed";
    Bytes info = {'I', 'N', 'F', 'O'};
    for (const auto& [id, value] : {std::pair{"INAM", "Take 7"}, std::pair{"IART", "Quartet"},
                                    std::pair{"ISRC", "GBAYE2600001"}, std::pair{"IENG", "Desk A"}}) {
        const Bytes tag = chunkBytes({id, Bytes(value, value + std::strlen(value) + 1)});
        info.insert(info.end(), tag.begin(), tag.end());
    }
    Bytes cue;
    appendLe32(cue, 2);
    for (const uint32_t point : {1u, 2u}) {
        const uint32_t at = point == 1 ? 9600 : 48000;  // 0.1 s and 0.5 s at 96 kHz
        for (const uint32_t word : {point, at, 0x61746164u, 0u, 0u, at}) appendLe32(cue, word);
    }
    Bytes adtl = {'a', 'd', 't', 'l'};
    for (const auto& [point, label] : {std::pair{1u, "Verse"}, std::pair{2u, "Chorus"}}) {
        Bytes body;
        appendLe32(body, point);
        body.insert(body.end(), label, label + std::strlen(label) + 1);
        const Bytes labl = chunkBytes({"labl", body});
        adtl.insert(adtl.end(), labl.begin(), labl.end());
    }
    writeBytes(dir.file("cued.wav"),
               buildWavBytes(makeFormat(1, 2, 96000, 24),
                             {{"bext", Bytes(610, 0)}, {"LIST", info}, {"LIST", adtl}, {"cue ", cue}},
                             intSampleBytes(toneValues(96000, 2, 24), 3)));
    Shell aiff = runShell(dir, "\"$Q\" /f1 cued.wav out.aif");
    ASSERT_EQ(aiff.status, 0) << aiff.err;
    EXPECT_EQ(markersOf(file("out.aif")), (Markers{{1, 4410, "Verse"}, {2, 22050, "Chorus"}}));
    const Bytes name = aiffChunk(file("out.aif"), "NAME");
    EXPECT_EQ(std::string(name.begin(), name.end()), "Take 7");
    EXPECT_EQ(count(aiff.err, "dropped"), 1u) << aiff.err;
    EXPECT_TRUE(contains(
        aiff.err,
        "out.aif: dropped what AIFF has no place for: the ISRC and IENG tags and the broadcast (bext) chunk.\n"))
        << aiff.err;
    Shell flac = runShell(dir, "\"$Q\" /f1 cued.wav out.flac && metaflac --export-tags-to=- out.flac");
    ASSERT_EQ(flac.status, 0) << flac.err;
    EXPECT_TRUE(contains(flac.out, "title=Take 7\nartist=Quartet\nsoftware=Quillon v0.19")) << flac.out;
    EXPECT_EQ(count(flac.err, "dropped"), 1u) << flac.err;
    EXPECT_TRUE(contains(flac.err,
                         "out.flac: dropped what FLAC has no place for: the ISRC and IENG tags, 2 cue points "
                         "and the broadcast (bext) chunk.\n"))
        << flac.err;
}

// The body of an INFO list of one title.
Bytes infoTitle(const std::string& title) {
    Bytes info = {'I', 'N', 'F', 'O'};
    const Bytes tag = chunkBytes({"INAM", Bytes(title.begin(), title.end() + 1)});
    info.insert(info.end(), tag.begin(), tag.end());
    return info;
}

// A WAV master titled in the code page its CSET chunk names (none: -1), at 96 kHz.
Bytes wavTitled(const std::string& title, int codePage) {
    std::vector<WavChunk> chunks = {{"LIST", infoTitle(title)}};
    if (codePage >= 0)
        chunks.insert(chunks.begin(), {"CSET", {uint8_t(codePage), uint8_t(codePage >> 8), 0, 0, 0, 0, 0, 0}});
    return buildWavBytes(makeFormat(1, 2, 96000, 24), chunks, intSampleBytes(toneValues(9600, 2, 24), 3));
}

struct TextCase {
    const char* name;
    const char* command;   // writes out.flac
    const char* expected;  // its title tag, or nothing
    const char* dropped;   // the one line, or nothing
};

// libsndfile crashes on a Vorbis comment that is not UTF-8: a tag in another
// code page reaches a FLAC output converted, from WAV, AIFF and FLAC masters,
// to a file or a stream and in a batch, or is named as dropped when it is no
// text of its page.
TEST_F(OutputContainers, TagsInOtherCodePagesReachFlacAsUtf8) {
    if (!have("metaflac") || !have("ffmpeg")) GTEST_SKIP() << "metaflac or ffmpeg is not installed";
    writeBytes(dir.file("latin.wav"), wavTitled("Caf\xe9", -1));
    writeBytes(dir.file("cyrillic.wav"), wavTitled("\xca\xe0\xf4\xe5", 1251));
    writeBytes(dir.file("utf8.wav"), wavTitled("Caf\xc3\xa9", 0));
    writeBytes(dir.file("lies.wav"), wavTitled("Caf\xe9", 65001));
    writeBytes(dir.file("unknown.wav"), wavTitled("Caf\xe9", 9999));
    const Bytes comm = aiffCommBody(2, 960, 16, 96000);
    writeBytes(dir.file("latin.aif"),
               aiffBytes("AIFF", {{"COMM", comm}, {"NAME", {'C', 'a', 'f', 0xe9}}, {"SSND", Bytes(8 + 960 * 4, 0)}}));
    // ffmpeg carries the WAV file's bytes into the FLAC file's comment as they are.
    ASSERT_EQ(runShell(dir, "ffmpeg -nostdin -loglevel error -i latin.wav latin.flac").status, 0);
    const TextCase cases[] = {
        {"Windows Latin-1 without a code page", "\"$Q\" -q /f1 latin.wav out.flac", "Caf\xc3\xa9", ""},
        {"code page 1251", "\"$Q\" -q /f1 cyrillic.wav out.flac", "\xd0\x9a\xd0\xb0\xd1\x84\xd0\xb5", ""},
        {"UTF-8 under code page 0", "\"$Q\" -q /f1 utf8.wav out.flac", "Caf\xc3\xa9", ""},
        {"an AIFF master's Latin-1 name", "\"$Q\" -q /f1 latin.aif out.flac", "Caf\xc3\xa9", ""},
        {"a FLAC master's Latin-1 comment", "\"$Q\" -q /f1 latin.flac out.flac", "Caf\xc3\xa9", ""},
        {"to standard output", "\"$Q\" -q /f1 /cf latin.wav - | cat > out.flac", "Caf\xc3\xa9", ""},
        // Every file of the batch is converted (in.wav too); two name what they drop.
        {"in a batch", "\"$Q\" -q /f1 /cf /k1 '*.wav' && ls f_*.flac | wc -l >&2 && mv f_latin.flac out.flac",
         "Caf\xc3\xa9",
         "f_unknown.flac: dropped what FLAC has no place for: the title tag (not text of code page 9999).\n6\n"},
        {"not the UTF-8 its code page claims", "\"$Q\" -q /f1 lies.wav out.flac", nullptr,
         "out.flac: dropped what FLAC has no place for: the title tag (not UTF-8).\n"},
        {"a code page the system does not know", "\"$Q\" -q /f1 unknown.wav out.flac", nullptr,
         "out.flac: dropped what FLAC has no place for: the title tag (not text of code page 9999).\n"},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.name);
        Shell shell = runShell(dir,
                               std::string("set -o pipefail; ") + c.command +
                                   " && flac -t -s out.flac && metaflac --no-utf8-convert --show-tag=TITLE out.flac");
        ASSERT_EQ(shell.status, 0) << shell.out << shell.err;
        EXPECT_EQ(shell.out, c.expected ? std::string("title=") + c.expected + "\n" : "");
        if (c.dropped[0]) {
            EXPECT_TRUE(contains(shell.err, c.dropped)) << shell.err;
        } else {
            EXPECT_FALSE(contains(shell.err, "dropped")) << shell.err;
        }
        EXPECT_EQ(leftovers(), "");
        runShell(dir, "rm -f out.* f_*");
    }
    // A WAV output keeps the texts as they are, and the page they are in.
    ASSERT_EQ(runShell(dir, "\"$Q\" /f1 cyrillic.wav out.wav").status, 0);
    EXPECT_EQ(chunkBody(file("out.wav"), "CSET"), chunkBody(file("cyrillic.wav"), "CSET"));
    const Bytes out = file("out.wav");
    EXPECT_TRUE(contains(std::string(out.begin(), out.end()), std::string("INAM\x05\0\0\0\xca\xe0\xf4\xe5", 12)));
}

struct ReadableCase {
    const char* name;
    Bytes input;
    const char* dropped;  // the one line
};

// libsndfile writes a marker name of 254 or 255 bytes, or a text beyond the
// 8 KB its reader takes, into an AIFF file that neither it nor sox can open:
// what goes to it is cut, and named. The output reads back, and a second run
// replaces it as its own.
TEST_F(OutputContainers, AiffOutputsReadBackWhateverTheNamesAndTags) {
    if (!have("sox") || !have("sndfile-info")) GTEST_SKIP() << "sox or sndfile-info is not installed";
    auto cued = [](const std::string& label) {
        Bytes cue;
        appendLe32(cue, 1);
        for (const uint32_t word : {1u, 9600u, 0x61746164u, 0u, 0u, 9600u}) appendLe32(cue, word);
        Bytes labl;
        appendLe32(labl, 1);
        labl.insert(labl.end(), label.begin(), label.end() + 1);
        const Bytes adtl = chunkBytes({"labl", labl});
        Bytes list = {'a', 'd', 't', 'l'};
        list.insert(list.end(), adtl.begin(), adtl.end());
        return buildWavBytes(makeFormat(1, 2, 96000, 24), {{"LIST", list}, {"cue ", cue}},
                             intSampleBytes(toneValues(19200, 2, 24), 3));
    };
    Bytes info = {'I', 'N', 'F', 'O'};
    for (const char* id : {"INAM", "IART", "ICOP", "ICMT"}) {
        const Bytes tag = chunkBytes({id, Bytes(13000, 'x')});
        info.insert(info.end(), tag.begin(), tag.end());
    }
    const ReadableCase cases[] = {
        {"a 254-byte cue label", cued(std::string(254, 'v')),
         "out.aif: dropped what AIFF has no place for: the end of a marker name (past 253 bytes).\n"},
        {"a 255-byte cue label", cued(std::string(255, 'v')),
         "out.aif: dropped what AIFF has no place for: the end of a marker name (past 253 bytes).\n"},
        {"four tags of 13000 bytes",
         buildWavBytes(makeFormat(1, 2, 96000, 24), {{"LIST", info}}, intSampleBytes(toneValues(19200, 2, 24), 3)),
         "out.aif: dropped what AIFF has no place for: the ends of the title, artist, copyright and comment tags "
         "(past 8184 bytes).\n"},
    };
    for (const ReadableCase& c : cases) {
        SCOPED_TRACE(c.name);
        writeBytes(dir.file("master.wav"), c.input);
        Shell shell = runShell(dir, "\"$Q\" -q /f1 master.wav out.aif && sox --i -s out.aif && sndfile-info out.aif");
        ASSERT_EQ(shell.status, 0) << shell.out << shell.err;
        EXPECT_EQ(shell.out.rfind("8820\n", 0), 0u) << shell.out;
        EXPECT_FALSE(contains(shell.out, "Error")) << shell.out;
        EXPECT_EQ(count(shell.err, "dropped"), 1u) << shell.err;
        EXPECT_TRUE(contains(shell.err, c.dropped)) << shell.err;
        Shell again = runShell(dir, "\"$Q\" -q /f1 master.wav out.aif");
        EXPECT_EQ(again.status, 0) << again.err;
        runShell(dir, "rm -f out.*");
    }
    EXPECT_EQ(leftovers(), "");
}

struct ToolCase {
    const char* name;
    const char* command;  // writes out.wav
    const char* decoded;  // bytes of samples ffmpeg decodes from it
    const char* message;  // on standard error, or nothing
};

// What ffmpeg reads: an empty output ends with its empty data chunk (ffmpeg
// takes what follows one for samples), its tags before it; a bext chunk too
// short for its fixed fields is not carried (ffprobe refuses the file), one
// whole is.
TEST_F(OutputContainers, OtherToolsReadTheWavOutputs) {
    if (!have("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    writeBytes(dir.file("two.wav"), buildWavBytes(makeFormat(1, 2, 96000, 16), {{"LIST", infoTitle("Take7")}},
                                                  intSampleBytes({100, -100, 200, -200}, 2)));
    Bytes bext(602, 0);
    std::memcpy(bext.data(), "Desk A", 6);
    for (const auto& [name, body] :
         {std::pair{"short.wav", Bytes{'D', 'e', 's', 'k', 0}}, std::pair{"whole.wav", bext}})
        writeBytes(dir.file(name), buildWavBytes(makeFormat(1, 2, 96000, 16), {{"bext", body}},
                                                 intSampleBytes(toneValues(9600, 2, 16), 2)));
    const ToolCase cases[] = {
        {"an empty output", "\"$Q\" -q /f1 two.wav out.wav", "0", ""},
        {"an empty output to a stream", "\"$Q\" -q /f1 two.wav - | cat > out.wav", "0", ""},
        {"a bext chunk of 5 bytes", "\"$Q\" -q /f1 short.wav out.wav", "17640",
         "out.wav: dropped the broadcast (bext) chunk: 5 bytes, fewer than its 602 bytes of fixed fields.\n"},
        {"a bext chunk of 602 bytes", "\"$Q\" -q /f1 whole.wav out.wav", "17640", ""},
    };
    for (const ToolCase& c : cases) {
        SCOPED_TRACE(c.name);
        Shell shell = runShell(dir, std::string("set -o pipefail; ") + c.command +
                                        " && ffmpeg -nostdin -loglevel error -i out.wav -f s16le - | wc -c");
        ASSERT_EQ(shell.status, 0) << shell.err;
        EXPECT_EQ(shell.out, std::string(c.decoded) + "\n");
        EXPECT_EQ(shell.err, c.message);
        const Bytes out = file("out.wav");
        if (std::strcmp(c.decoded, "0") == 0) {
            EXPECT_EQ(std::string(out.end() - 8, out.end()), std::string("data\0\0\0\0", 8));
            EXPECT_TRUE(contains(std::string(out.begin(), out.end()), std::string("INAM\x06\0\0\0Take7", 13)))
                << c.name;
            // Still marked as the program's own, it is replaced by the next run.
            EXPECT_EQ(runShell(dir, "\"$Q\" -q /f1 two.wav out.wav").status, 0);
        } else {
            EXPECT_EQ(chunkBody(out, "bext").size(), c.message[0] ? 0u : 602u);
        }
        runShell(dir, "rm -f out.*");
    }
}

// An input too short for one output frame gives a FLAC or AIFF file of no
// samples that other programs open (libsndfile writes a FLAC file's header
// only with its first samples), carrying the tags and the mark: a second run
// replaces it.
TEST_F(OutputContainers, AnEmptyOutputIsAFileOfItsContainer) {
    if (!have("flac") || !have("ffprobe") || !have("metaflac"))
        GTEST_SKIP() << "flac, ffprobe or metaflac is not installed";
    writeBytes(dir.file("two.wav"), buildWavBytes(makeFormat(1, 2, 96000, 16), {{"LIST", infoTitle("Take 7")}},
                                                  intSampleBytes({100, -100, 200, -200}, 2)));
    const std::pair<const char*, const char*> cases[] = {
        {"\"$Q\" -q /f1 two.wav out.flac", "flac -t -s out.flac 2>/dev/null && metaflac --show-tag=TITLE out.flac"},
        {"\"$Q\" -q /f1 /cf two.wav - | cat > out.flac",
         "flac -t -s out.flac 2>/dev/null && metaflac --show-tag=TITLE out.flac"},
        // sox opens no AIFF file of no samples, not even its own.
        {"\"$Q\" -q /f1 two.wav out.aif",
         "ffprobe -v error -show_entries stream=duration_ts:format_tags=title -of default=nw=1 out.aif"},
    };
    for (const auto& [command, check] : cases) {
        SCOPED_TRACE(command);
        Shell shell = runShell(dir, std::string("set -o pipefail; ") + command + " && " + check);
        ASSERT_EQ(shell.status, 0) << shell.err;
        EXPECT_TRUE(contains(shell.out, "itle=Take 7\n")) << shell.out;
        if (std::strstr(command, "out.aif")) {
            EXPECT_EQ(shell.out.rfind("duration_ts=0\n", 0), 0u) << shell.out;
        }
        EXPECT_EQ(runShell(dir, std::string(command) + " && " + check).status, 0);
        runShell(dir, "rm -f out.*");
    }
    EXPECT_EQ(leftovers(), "");
}

struct MarkerCase {
    const char* name;
    const char* command;
    const char* output;
    Markers expected;     // its cue points (WAV) or markers (AIFF)
    const char* dropped;  // the one line, or nothing
};

// An AIFF master's named markers become the output's cue points with their
// labels, or its markers, at the frame each marks moved to the output rate as a
// WAV master's cue points are (97 and 959 at 96 kHz: 44 and 440 at 44.1 kHz, 48
// and 479 at 48 kHz, not rounded); a FLAC output names them as dropped, and /m0
// drops them.
TEST_F(OutputContainers, AiffMarkersBecomeCuePointsAtTheOutputRate) {
    writeBytes(dir.file("marked.aif"),
               aiffWithMarkers(toneValues(960, 2, 16), 2, 96000, {{3, 97, "Verse"}, {8, 959, "Chorus"}}));
    const Markers moved = {{3, 44, "Verse"}, {8, 440, "Chorus"}};
    const MarkerCase cases[] = {
        {"to WAV", "\"$Q\" /f1 marked.aif out.wav", "out.wav", moved, ""},
        {"to WAV from standard input", "cat marked.aif | \"$Q\" /f1 - out.wav", "out.wav", moved, ""},
        {"to AIFF", "\"$Q\" /f1 marked.aif out.aif", "out.aif", moved, ""},
        {"to FLAC",
         "\"$Q\" /f1 marked.aif out.flac",
         "out.flac",
         {},
         "out.flac: dropped what FLAC has no place for: 2 cue points.\n"},
        {"to WAV with /m0", "\"$Q\" /f1 /m0 marked.aif out.wav", "out.wav", {}, ""},
        {"to AIFF at 48 kHz",
         "\"$Q\" /f1 -r 48000 marked.aif out.aif",
         "out.aif",
         {{3, 48, "Verse"}, {8, 479, "Chorus"}},
         ""},
        {"to WAV at 192 kHz",
         "\"$Q\" /f1 -r 192000 marked.aif out.wav",
         "out.wav",
         {{3, 194, "Verse"}, {8, 1918, "Chorus"}},
         ""},
        {"to AIFF at 88.2 kHz from standard input",
         "cat marked.aif | \"$Q\" /f1 -r 88200 - out.aif",
         "out.aif",
         {{3, 89, "Verse"}, {8, 881, "Chorus"}},
         ""},
        {"to AIFF with /m0", "\"$Q\" /f1 /m0 marked.aif out.aif", "out.aif", {}, ""},
    };
    for (const MarkerCase& c : cases) {
        SCOPED_TRACE(c.name);
        Shell shell = runShell(dir, std::string("set -o pipefail; ") + c.command);
        ASSERT_EQ(shell.status, 0) << shell.out << shell.err;
        const Bytes out = file(c.output);
        const bool aiff = std::strcmp(c.output, "out.aif") == 0;
        if (aiff || std::strcmp(c.output, "out.wav") == 0) {
            EXPECT_EQ(aiff ? markersOf(out) : cuePointsOf(out), c.expected);
            // Without markers no empty chunk of them is left either.
            if (c.expected.empty()) {
                EXPECT_TRUE(aiff ? aiffChunk(out, "MARK").empty() : chunkBody(out, "cue ").empty());
            }
        }
        EXPECT_EQ(count(shell.err, "dropped"), c.dropped[0] ? 1u : 0u) << shell.err;
        EXPECT_TRUE(contains(shell.err, c.dropped)) << shell.err;
        runShell(dir, "rm -f out.*");
    }
}

struct RefusalCase {
    const char* name;
    const char* command;
    const char* message;
};

// What a container cannot hold, or a stream cannot take, is refused with the
// usage status before anything is converted: no output, no temporary file.
TEST_F(OutputContainers, WhatTheContainerCannotHoldIsRefusedUpFront) {
    const RefusalCase cases[] = {
        {"32-bit FLAC", "\"$Q\" /f1 /32 in.wav out.flac",
         "FLAC holds 16 or 24-bit integer samples, not 32-bit integers: choose /24 or no depth option, or a WAV or AIFF "
         "output.\n"},
        {"float FLAC", "\"$Q\" /f1 /r4 in.wav out.flac", "not 32-bit floats"},
        {"a batch of float FLAC", "\"$Q\" /f1 /r8 /cf '*.wav' cd_", "not 64-bit floats"},
        {"AIFF on standard output", "\"$Q\" /f1 /ca in.wav - | cat > /dev/null",
         "-: AIFF output cannot go to a stream, which cannot be rewound to complete its header; write a file, or stream "
         "WAV or FLAC.\n"},
        {"/cf against a .wav name", "\"$Q\" /f1 /cf in.wav out.wav",
         "/cf asks for FLAC, but the name out.wav asks for WAV.\n"},
        // Another format's name would hold WAV bytes under a name that says otherwise.
        {"an MP3 name", "\"$Q\" /f1 in.wav out.mp3",
         "out.mp3: Quillon writes WAV, AIFF or FLAC files, not .mp3: name the output .wav, .aif or .flac.\n"},
        {"a CAF name in capitals", "\"$Q\" /f1 in.wav out.CAF",
         "out.CAF: Quillon writes WAV, AIFF or FLAC files, not .CAF"},
        {"a Wave64 name with /cw", "\"$Q\" /f1 /cw in.wav out.w64", "not .w64"},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        Shell shell = runShell(dir, std::string("set -o pipefail; ") + c.command);
        EXPECT_EQ(shell.status, 256 - 255) << shell.out << shell.err;
        EXPECT_TRUE(contains(shell.err, c.message)) << shell.err;
        EXPECT_FALSE(contains(shell.out + shell.err, "Found a")) << shell.out;
        EXPECT_EQ(runShell(dir, "ls out.* cd_* 2>/dev/null || true").out, "");
        EXPECT_EQ(leftovers(), "");
        runShell(dir, "rm -f out.*");
    }
}

struct OverwriteCase {
    const char* name;
    const char* make;  // what stands at the output's name
    const char* output;
    int status;
    const char* message;
};

// An earlier AIFF or FLAC output of the program is replaced; a 44.1 kHz file
// made elsewhere, or a master, is not, and stays as it was.
TEST_F(OutputContainers, EarlierOutputsAreReplacedForeignFilesNever) {
    if (!have("sox")) GTEST_SKIP() << "sox is not installed";
    writeBytes(dir.file("other.wav"), wavOf(toneValues(24000, 2, 24), 2, 48000, 24));
    const OverwriteCase cases[] = {
        {"an earlier FLAC output", "\"$Q\" /f1 other.wav out.flac", "out.flac", 0, "Done."},
        {"an earlier AIFF output", "\"$Q\" /f1 /24 other.wav out.aif", "out.aif", 0, "Done."},
        {"an earlier AIFC float output", "\"$Q\" /f1 /r4 other.wav out.aif", "out.aif", 0, "Done."},
        {"a 44.1 kHz FLAC file made elsewhere", "sox -n -r 44100 -c 2 -b 16 out.flac synth 0.2 sine 440", "out.flac",
         254, "Refusing to overwrite out.flac: it is a 44.1 kHz FLAC file that Quillon did not write.\n"},
        {"a 44.1 kHz AIFF file made elsewhere", "sox -n -r 44100 -c 2 -b 16 out.aif synth 0.2 sine 440", "out.aif", 254,
         "Refusing to overwrite out.aif: it is a 44.1 kHz AIFF file that Quillon did not write.\n"},
        {"a 96 kHz FLAC master", "sox in.wav out.flac", "out.flac", 254,
         "Refusing to overwrite out.flac: it is not a 44.1 kHz FLAC file.\n"},
        {"an earlier FLAC output renamed .aif", "\"$Q\" /f1 other.wav x.flac && mv x.flac out.aif", "out.aif", 0,
         "Done."},
    };
    for (const OverwriteCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(runShell(dir, c.make).status, 0);
        const Bytes before = file(c.output);
        Shell shell = runShell(dir, std::string("\"$Q\" /f1 /24 in.wav ") + c.output);
        EXPECT_EQ(shell.status, c.status) << shell.out << shell.err;
        EXPECT_TRUE(contains(shell.out + shell.err, c.message)) << shell.out << shell.err;
        if (c.status == 0) {
            // The replacement holds this run's samples.
            Shell rate = runShell(dir, std::string("sox --i -r ") + c.output + " && sox --i -s " + c.output);
            EXPECT_EQ(rate.out, "44100\n22050\n");
        } else {
            EXPECT_EQ(file(c.output), before);
        }
        EXPECT_EQ(leftovers(), "");
        runShell(dir, "rm -f out.*");
    }
}

// A FLAC batch run again over its own folder skips its earlier outputs (they
// are 44.1 kHz) and replaces them.
TEST_F(OutputContainers, ABatchRunAgainSkipsItsFlacOutputs) {
    if (!have("sox")) GTEST_SKIP() << "sox is not installed";
    ASSERT_EQ(runShell(dir, "sox in.wav take.flac && rm in.wav").status, 0);
    Shell first = runShell(dir, "\"$Q\" /f1 /cf '*.flac'");
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_TRUE(contains(first.out, "Batch done: 1 converted, 0 skipped.")) << first.out;
    Shell second = runShell(dir, "\"$Q\" /f1 /cf '*.flac' && ls");
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_TRUE(contains(second.out, "Skipping f_take.flac: already 44.1 kHz.")) << second.out;
    EXPECT_TRUE(contains(second.out, "Batch done: 1 converted, 1 skipped.")) << second.out;
    EXPECT_TRUE(contains(second.out, "f_take.flac\ntake.flac\n")) << second.out;
}

}  // namespace
