// The program as a session uses it, through the executable and a shell:
// pipes and FIFOs in and out, standard input and output, streams of unknown
// length, RF64 and 64-bit float masters, limits and failures the system
// imposes, and the command line's refusals. Every conversion of the same
// audio, whatever road it takes, must give the same bytes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/testSupport.h"
#include "tests/wavSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;

// AddressSanitizer reserves terabytes of shadow memory: no address-space limit
// leaves room for it.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool addressSanitizer = true;
#else
constexpr bool addressSanitizer = false;
#endif

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A second of a 997 Hz tone with a little noise, as values exactly representable
// in 16 bits, so that every sample layout holds the same audio.
std::vector<int32_t> toneSamples(uint32_t frames, int channels) {
    std::vector<int32_t> values;
    uint32_t noise = 1;
    for (uint32_t k = 0; k < frames; ++k) {
        for (int c = 0; c < channels; ++c) {
            noise = noise * 1664525u + 1013904223u;
            double tone = 0.4 * std::sin(2.0 * 3.141592653589793 * 997.0 * k / 96000.0 + c);
            values.push_back(static_cast<int32_t>(std::lrint(tone * 32768.0)) + static_cast<int32_t>(noise >> 29) - 4);
        }
    }
    return values;
}

Bytes withDataSize(Bytes bytes, uint32_t size) {
    Bytes word;
    appendLe32(word, size);
    std::copy(word.begin(), word.end(), bytes.begin() + 40);
    return bytes;
}

// The same file as RF64 or BW64: the sizes move into a ds64 chunk.
Bytes asWide(const char* form, const Bytes& plain) {
    Bytes ds64;
    for (uint64_t value : {uint64_t{plain.size() - 8}, uint64_t{plain.size() - 44}, uint64_t{0}}) {
        appendLe32(ds64, static_cast<uint32_t>(value));
        appendLe32(ds64, static_cast<uint32_t>(value >> 32));
    }
    appendLe32(ds64, 0);
    Bytes wide(form, form + 4);
    appendLe32(wide, 0xFFFFFFFFu);
    wide.insert(wide.end(), plain.begin() + 8, plain.begin() + 12);
    Bytes chunk = chunkBytes({"ds64", ds64});
    wide.insert(wide.end(), chunk.begin(), chunk.end());
    wide.insert(wide.end(), plain.begin() + 12, plain.begin() + 40);
    appendLe32(wide, 0xFFFFFFFFu);
    wide.insert(wide.end(), plain.begin() + 44, plain.end());
    return wide;
}

class Session : public testing::Test {
   protected:
    static constexpr uint32_t frames = 60000;
    ScratchDir dir;
    Bytes plain;

    void SetUp() override {
        chmod(dir.path.c_str(), 0777);
        std::vector<int32_t> values = toneSamples(frames, 2);
        const Bytes samples = intSampleBytes(values, 2);
        plain = buildWavBytes(makeFormat(1, 2, 96000, 16), {}, samples);
        writeBytes(dir.file("in.wav"), plain);
        chmod(dir.file("in.wav").c_str(), 0644);
        Shell reference = runShell(dir, "\"$Q\" /f1 in.wav ref.wav");
        ASSERT_EQ(reference.status, 0) << reference.out << reference.err;
    }
};

struct RoadCase {
    const char* name;
    const char* script;  // makes out.wav from the fixtures of prepareRoads
    const char* reference;
};

// Fixtures for the roads: the same audio in other containers and layouts.
void prepareRoads(const ScratchDir& dir, const Bytes& plain, uint32_t frames) {
    writeBytes(dir.file("placeholder.wav"), withDataSize(plain, 0xFFFFFFFFu));
    writeBytes(dir.file("zero.wav"), withDataSize(plain, 0));
    writeBytes(dir.file("rf64.wav"), asWide("RF64", plain));
    writeBytes(dir.file("bw64.wav"), asWide("BW64", plain));
    std::vector<int32_t> values = toneSamples(frames, 2);
    writeBytes(dir.file("chunky.wav"),
               buildWavBytes(makeFormat(1, 2, 96000, 16), {{"JUNK", Bytes(70001, 'i')}, {"junk", Bytes(3, 0)}},
                             intSampleBytes(values, 2)));
    std::vector<float> floats;
    std::vector<double> doubles;
    for (int32_t v : values) {
        floats.push_back(static_cast<float>(v / 32768.0));
        doubles.push_back(v / 32768.0);
    }
    writeBytes(dir.file("float32.wav"), buildWavBytes(makeFormat(3, 2, 96000, 32), {}, floatSampleBytes(floats)));
    writeBytes(dir.file("float64.wav"), buildWavBytes(makeFormat(3, 2, 96000, 64), {}, doubleSampleBytes(doubles)));
}

TEST_F(Session, EveryRoadOfTheSameAudioGivesTheSameFile) {
    prepareRoads(dir, plain, frames);
    ASSERT_EQ(runShell(dir, "\"$Q\" /f1 float32.wav ref32.wav").status, 0);
    const RoadCase cases[] = {
        {"standard input from a pipe", "cat in.wav | \"$Q\" /f1 - out.wav", "ref.wav"},
        {"/dev/stdin from a pipe", "cat in.wav | \"$Q\" /f1 /dev/stdin out.wav", "ref.wav"},
        {"standard input from a file", "\"$Q\" /f1 - out.wav < in.wav", "ref.wav"},
        {"placeholder size through a pipe", "cat placeholder.wav | \"$Q\" /f1 - out.wav", "ref.wav"},
        {"zero size through a pipe", "cat zero.wav | \"$Q\" /f1 - out.wav", "ref.wav"},
        {"placeholder size through a FIFO", "mkfifo feed && (cat placeholder.wav > feed &) && \"$Q\" /f1 feed out.wav",
         "ref.wav"},
        {"placeholder size in a file", "\"$Q\" /f1 placeholder.wav out.wav", "ref.wav"},
        {"chunks before the data through a pipe", "cat chunky.wav | \"$Q\" /f1 - out.wav", "ref.wav"},
        {"RF64", "\"$Q\" /f1 rf64.wav out.wav", "ref.wav"},
        {"RF64 through a pipe", "cat rf64.wav | \"$Q\" /f1 - out.wav", "ref.wav"},
        {"BW64", "\"$Q\" /f1 bw64.wav out.wav", "ref.wav"},
        {"standard output to a file", "\"$Q\" /f1 in.wav - > out.wav", "ref.wav"},
        {"/dev/stdout to a file", "\"$Q\" /f1 in.wav /dev/stdout > out.wav && test -L /dev/stdout", "ref.wav"},
        {"standard output through a pipe", "\"$Q\" /f1 in.wav - | cat > out.wav", "ref.wav"},
        {"a FIFO as output", "mkfifo drain && (cat drain > out.wav &) && \"$Q\" /f1 in.wav drain && wait", "ref.wav"},
        {"64-bit float", "\"$Q\" /f1 float64.wav out.wav", "ref32.wav"},
    };
    for (const RoadCase& c : cases) {
        SCOPED_TRACE(c.name);
        Shell shell = runShell(dir, std::string(c.script) + "; status=$?; sleep 0.05; exit $status");
        EXPECT_EQ(shell.status, 0) << shell.err;
        EXPECT_EQ(readBytes(dir.file("out.wav")), readBytes(dir.file(c.reference)));
        EXPECT_FALSE(contains(shell.err + shell.out, "ends early")) << shell.err;
        unlink(dir.file("out.wav").c_str());
        unlink(dir.file("feed").c_str());
        unlink(dir.file("drain").c_str());
    }
}

// On a stream output every message goes to standard error: the stream holds
// the WAV file alone, and another program reads it.
TEST_F(Session, StreamOutputHoldsTheWavFileAlone) {
    Shell shell = runShell(dir, "\"$Q\" /f1 in.wav -");
    EXPECT_EQ(shell.status, 0);
    Bytes out(shell.out.begin(), shell.out.end());
    EXPECT_EQ(out, readBytes(dir.file("ref.wav")));
    EXPECT_TRUE(contains(shell.err, "Quillon v0.19")) << shell.err;
    EXPECT_TRUE(contains(shell.err, "\nDone.\n")) << shell.err;
    EXPECT_EQ(runShell(dir, "set -o pipefail; \"$Q\" /f1 in.wav - | sox -t wav - -n").status, 0);

    // A stream of unknown length in, a stream out: the header keeps the
    // placeholder sizes, the samples are the same.
    writeBytes(dir.file("placeholder.wav"), withDataSize(plain, 0xFFFFFFFFu));
    Shell streamed = runShell(dir, "cat placeholder.wav | \"$Q\" /f1 - - | cat");
    EXPECT_EQ(streamed.status, 0);
    // Nothing follows the samples there, not even the mark: a reader would take it for audio.
    Bytes ref = readBytes(dir.file("ref.wav"));
    ref.resize(ref.size() - outputMarkBytes().size());
    Bytes got(streamed.out.begin(), streamed.out.end());
    ASSERT_EQ(got.size(), ref.size());
    Bytes expected = withDataSize(ref, 0xFFFFFFFFu);
    std::fill(expected.begin() + 4, expected.begin() + 8, 0xFF);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(runShell(dir, "set -o pipefail; cat placeholder.wav | \"$Q\" /f1 - - | sox -t wav - -n").status, 0);
    // A log gets the lines that stay, never a progress line rewritten with carriage returns.
    EXPECT_FALSE(contains(streamed.err, "\r")) << streamed.err;
    EXPECT_TRUE(contains(streamed.err, "of unknown length.\n\nDone.\n")) << streamed.err;
    // On a terminal, streamed input is at 0 % for as long as its length is
    // unknown: the line counts seconds of input, also where a block holds two
    // of them (48 kHz), and ends with all of them.
    writeBytes(dir.file("long48.wav"), withDataSize(buildWavBytes(makeFormat(1, 1, 48000, 16), {},
                                                                  intSampleBytes(toneSamples(5 * 48000, 1), 2)),
                                                    0xFFFFFFFFu));
    Shell terminal = runShell(dir, "script -qec 'cat long48.wav | \"$Q\" /f1 - - >/dev/null' /dev/null");
    EXPECT_EQ(terminal.status, 0);
    std::string seconds = terminal.out;  // a terminal ends its lines with \r\n
    for (size_t at = seconds.find("\r\n"); at != std::string::npos; at = seconds.find("\r\n", at)) seconds.erase(at, 1);
    EXPECT_TRUE(contains(seconds, "of unknown length.\n2 seconds read... lro")) << seconds;
    EXPECT_TRUE(contains(seconds, "\r4 seconds read... lro")) << seconds;
    EXPECT_TRUE(contains(seconds, "\r5 seconds read... lro\nDone.\n")) << seconds;
}

struct FaultCase {
    const char* name;
    const char* script;
    int status;
    std::vector<std::string> messages;  // on standard output or error
    bool asUser;
};

// Faults the system imposes: each ends with its message and code, the
// operating system's reason beside it, and nothing at the output.
TEST_F(Session, FaultsEndCleanly) {
    std::vector<int32_t> values = toneSamples(4 * 96000, 2);
    writeBytes(dir.file("long.wav"), buildWavBytes(makeFormat(1, 2, 96000, 16), {}, intSampleBytes(values, 2)));
    const bool user = canDropRights(dir);
    mkdir(dir.file("sticky").c_str(), 0777);
    chmod(dir.file("sticky").c_str(), 01777);
    ASSERT_EQ(
        runShell(
            dir,
            "cp ref.wav sticky/out.wav && chmod 0666 sticky/out.wav && cp ref.wav locked.wav && chmod 0200 locked.wav")
            .status,
        0);
    const std::string asUser = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    const FaultCase cases[] = {
        {"the reader of the pipe goes away",
         "set -o pipefail; \"$Q\" /f1 long.wav - | head -c 100 > /dev/null",
         247,
         {"Failed to write output file -!\n", "-: Broken pipe\n"},
         false},
        {"the file size limit",
         "ulimit -f 200; \"$Q\" /f1 long.wav out.wav",
         247,
         {"Failed to write output file out.wav!\n", "out.wav: File too large\n"},
         false},
        {"the address space limit", "ulimit -v 100000; \"$Q\" /f0 long.wav out.wav", 246, {"Out of memory!\n"}, false},
        {"a rename refused in a sticky directory",
         "\"$Q\" /f1 in.wav sticky/out.wav",
         254,
         {"Failed to open output file sticky/out.wav!\n", "sticky/out.wav: Operation not permitted\n"},
         true},
        {"an existing output that cannot be read",
         "\"$Q\" /f1 in.wav locked.wav",
         254,
         {"Refusing to overwrite locked.wav: it cannot be read.\n", "locked.wav: Permission denied\n"},
         true},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.asUser && !user) continue;
        if (addressSanitizer && std::strstr(c.script, "ulimit -v")) continue;
        std::string script = c.script;
        if (c.asUser) script = asUser + "bash -c '" + script + "'";
        Shell shell = runShell(dir, script);
        EXPECT_EQ(shell.status, c.status) << shell.out << shell.err;
        for (const std::string& message : c.messages)
            EXPECT_TRUE(contains(shell.out + shell.err, message)) << shell.err;
        EXPECT_FALSE(fileExists(dir.file("out.wav")));
        EXPECT_EQ(readBytes(dir.file("sticky/out.wav")), readBytes(dir.file("ref.wav")));
        Shell leftovers = runShell(dir, "ls -A . sticky | grep -c quillon-");
        EXPECT_EQ(leftovers.out, "0\n");
    }
}

// Without a thread to spare the conversion runs on the threads there are, to
// the same bytes.
TEST_F(Session, NoThreadsToSpareGiveTheSameFile) {
    if (!canDropRights(dir)) GTEST_SKIP() << "cannot run the program without root's rights here";
    Shell shell = runShell(dir,
                           "setpriv --reuid=65534 --regid=65534 --clear-groups bash -c "
                           "'ulimit -u 1; ASAN_OPTIONS=detect_leaks=0 exec \"$Q\" /f1 in.wav out.wav'");
    EXPECT_EQ(shell.status, 0) << shell.out << shell.err;
    EXPECT_EQ(readBytes(dir.file("out.wav")), readBytes(dir.file("ref.wav")));
}

// A batch run again over its own folder skips its earlier outputs and converts
// the takes added since.
TEST_F(Session, BatchRunAgainConvertsTheNewTake) {
    mkdir(dir.file("session").c_str(), 0755);
    ASSERT_EQ(runShell(dir, "cp in.wav session/take1.wav && \"$Q\" /d0 /f1 'session/*.wav' session/cd_").status, 0);
    const Bytes first = readBytes(dir.file("session/cd_take1.wav"));
    ASSERT_EQ(runShell(dir, "cp in.wav session/take2.wav").status, 0);
    Shell again = runShell(dir, "\"$Q\" /d0 /f1 'session/*.wav' session/cd_");
    EXPECT_EQ(again.status, 0) << again.out;
    EXPECT_TRUE(contains(again.out, "Skipping session/cd_take1.wav: already 44.1 kHz.\n")) << again.out;
    EXPECT_EQ(readBytes(dir.file("session/cd_take2.wav")), first);
    EXPECT_EQ(readBytes(dir.file("session/cd_take1.wav")), first);
}

// The recipe for batches at scale: one process per file on one thread each,
// run by GNU parallel, gives each file the bytes a run of its own gives it.
TEST_F(Session, ParallelRecipeGivesEachFileItsOwnBytes) {
    if (runShell(dir, "command -v parallel").status != 0) GTEST_SKIP() << "GNU parallel is not installed";
    mkdir(dir.file("takes").c_str(), 0755);
    mkdir(dir.file("cd").c_str(), 0755);
    ASSERT_EQ(
        runShell(dir, "for t in 1 2 3 4; do sox -n -r 96000 -c 2 -b 24 takes/take$t.wav synth 1.$t sine 44$t; done")
            .status,
        0);
    Shell shell = runShell(dir, "parallel --will-cite -j2 \"$Q\" /t1 /f1 {} cd/{/} ::: takes/*.wav");
    ASSERT_EQ(shell.status, 0) << shell.err;
    for (int t = 1; t <= 4; ++t) {
        const std::string take = "take" + std::to_string(t) + ".wav";
        ASSERT_EQ(runShell(dir, "\"$Q\" /f1 takes/" + take + " alone.wav").status, 0);
        EXPECT_EQ(readBytes(dir.file("cd/" + take)), readBytes(dir.file("alone.wav"))) << take;
    }
}

// The chunks of a file after its header: identifier, offset of the body, size.
struct FoundChunk {
    std::string id;
    size_t at;
    uint32_t size;
};
std::vector<FoundChunk> chunksOf(const Bytes& file) {
    std::vector<FoundChunk> found;
    for (size_t at = 12; at + 8 <= file.size();) {
        uint32_t size = file[at + 4] | file[at + 5] << 8 | file[at + 6] << 16 |
                        static_cast<uint32_t>(file[at + 7]) << 24;
        found.push_back({std::string(file.begin() + at, file.begin() + at + 4), at + 8, size});
        at += 8 + size + (size & 1);
    }
    return found;
}

uint32_t le32At(const Bytes& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// bext (time reference at byte 338), LIST/INFO and cue points (position and
// sample offset) are carried after the samples, their sample counts moved to
// 44.1 kHz; /m0 drops them; sox still reads the file.
// The bext time reference and the cue points move to the output rate, floor(v
// F_out / F_in), whichever the pair.
TEST_F(Session, MetadataIsCarriedOver) {
    struct Case {
        uint32_t rate;
        uint16_t channels, bits;
        uint32_t frames;
        uint32_t outputRate;
    };
    for (const Case& c :
         {Case{96000, 2, 16, 96000, 44100}, Case{192000, 2, 24, 192000, 44100}, Case{88200, 1, 24, 88201, 44100},
          Case{96000, 2, 24, 96000, 48000}, Case{88200, 1, 16, 88201, 192000}, Case{44100, 2, 16, 44101, 176400},
          Case{48000, 2, 24, 48000, 48000}}) {
        SCOPED_TRACE(std::to_string(c.rate) + " to " + std::to_string(c.outputRate));
        Bytes bext(602, 0);
        const char description[] = "Take 3, the one";
        std::copy(description, description + sizeof description - 1, bext.begin());
        const uint64_t timeReference = uint64_t{c.rate} * 3600 * 10 + 7;  // ten hours after midnight
        for (int b = 0; b < 8; ++b) bext[338 + b] = static_cast<uint8_t>(timeReference >> (8 * b));
        Bytes list = {'I', 'N', 'F', 'O', 'I', 'N', 'A', 'M', 6, 0, 0, 0, 'T', 'i', 't', 'l', 'e', 0};
        Bytes cue;
        appendLe32(cue, 2);
        for (uint32_t position : {c.rate / 2, c.rate + c.rate / 4}) {
            appendLe32(cue, position == c.rate / 2 ? 1 : 2);
            appendLe32(cue, position);
            cue.insert(cue.end(), {'d', 'a', 't', 'a'});
            appendLe32(cue, 0);
            appendLe32(cue, 0);
            appendLe32(cue, position);
        }
        std::vector<int32_t> values(c.frames * c.channels, 1000);
        Bytes input = buildWavBytes(makeFormat(1, c.channels, c.rate, c.bits), {{"bext", bext}, {"LIST", list}},
                                    intSampleBytes(values, c.bits / 8));
        Bytes trailer = chunkBytes({"cue ", cue});
        input.insert(input.end(), trailer.begin(), trailer.end());
        const uint32_t riff = static_cast<uint32_t>(input.size() - 8);
        for (int b = 0; b < 4; ++b) input[4 + b] = static_cast<uint8_t>(riff >> (8 * b));
        writeBytes(dir.file("tagged.wav"), input);

        const std::string bits = (c.bits == 24 ? "/24 -r " : "-r ") + std::to_string(c.outputRate) + " ";
        // An earlier output at another rate is another delivery: it is not replaced.
        ASSERT_EQ(runShell(dir, "rm -f out.wav; \"$Q\" /f1 " + bits + "tagged.wav out.wav").status, 0);
        const Bytes out = readBytes(dir.file("out.wav"));
        EXPECT_EQ(le32At(out, 4), out.size() - 8);
        std::vector<FoundChunk> chunks = chunksOf(out);
        ASSERT_EQ(chunks.size(), 5u);
        EXPECT_EQ(chunks[1].id, "data");
        EXPECT_EQ(chunks[2].id, "bext");
        EXPECT_EQ(chunks[3].id, "LIST");
        EXPECT_EQ(chunks[4].id, "cue ");
        const Bytes outBext(out.begin() + chunks[2].at, out.begin() + chunks[2].at + chunks[2].size);
        EXPECT_TRUE(std::equal(bext.begin(), bext.begin() + 338, outBext.begin()));
        EXPECT_EQ(le32At(outBext, 338) | uint64_t{le32At(outBext, 342)} << 32, timeReference * c.outputRate / c.rate);
        // The input's INFO list, with the tag that names the program added.
        Bytes marked = list;
        const Bytes mark = outputMarkBytes();
        marked.insert(marked.end(), mark.begin() + 12, mark.end());
        EXPECT_EQ(Bytes(out.begin() + chunks[3].at, out.begin() + chunks[3].at + chunks[3].size), marked);
        const size_t points = chunks[4].at + 4;
        EXPECT_EQ(le32At(out, points + 4), c.outputRate / 2);
        EXPECT_EQ(le32At(out, points + 20), c.outputRate / 2);
        EXPECT_EQ(le32At(out, points + 24 + 4), uint64_t{c.rate + c.rate / 4} * c.outputRate / c.rate);
        EXPECT_EQ(runShell(dir, "sox out.wav -n").status, 0);

        // /m0 drops the input's chunks, never the mark.
        ASSERT_EQ(runShell(dir, "\"$Q\" /f1 /m0 " + bits + "tagged.wav out.wav").status, 0);
        const Bytes bare = readBytes(dir.file("out.wav"));
        ASSERT_EQ(chunksOf(bare).size(), 3u);
        EXPECT_TRUE(std::equal(mark.begin(), mark.end(), bare.end() - static_cast<std::ptrdiff_t>(mark.size())));
    }
}

// What ffmpeg writes for a tagged take (an extensible 24-bit format chunk, bext
// and LIST before the samples) arrives in the output, and ffmpeg, sox and
// libsndfile read the output with its tags.
TEST_F(Session, MetadataWrittenByFfmpegIsReadBackByItsReaders) {
    if (runShell(dir, "command -v ffmpeg && command -v ffprobe && command -v sndfile-info").status != 0)
        GTEST_SKIP() << "ffmpeg, ffprobe or sndfile-info is not installed (tools/setup.sh installs them)";
    Shell shell = runShell(dir,
                           "ffmpeg -nostdin -hide_banner -loglevel error -f lavfi "
                           "-i sine=frequency=997:sample_rate=96000:duration=0.5 -ac 2 -c:a pcm_s24le "
                           "-write_bext 1 -metadata title='Take 7' -metadata artist=Quartet "
                           "-metadata originator='Desk A' -metadata time_reference=960007 take.wav");
    ASSERT_EQ(shell.status, 0) << shell.err;
    shell = runShell(dir, "\"$Q\" /f1 /24 take.wav out.wav");
    ASSERT_EQ(shell.status, 0) << shell.out << shell.err;
    EXPECT_FALSE(contains(shell.out, "Abnormal")) << shell.out;

    shell = runShell(dir,
                     "ffprobe -hide_banner -loglevel error -show_entries format_tags:stream=sample_rate,duration_ts "
                     "-of default=nw=1 out.wav");
    ASSERT_EQ(shell.status, 0) << shell.err;
    for (const char* line : {"sample_rate=44100\n", "duration_ts=22050\n", "TAG:title=Take 7\n", "TAG:artist=Quartet\n",
                             "TAG:encoded_by=Desk A\n", "TAG:time_reference=441003\n"})
        EXPECT_TRUE(contains(shell.out, line)) << line << " in\n" << shell.out;
    shell = runShell(dir, "sndfile-info out.wav");
    EXPECT_EQ(shell.status, 0);
    EXPECT_TRUE(contains(shell.out, "INAM : Take 7")) << shell.out;
    EXPECT_TRUE(contains(shell.out, "Frames      : 22050")) << shell.out;
    EXPECT_FALSE(contains(shell.out, "rror")) << shell.out;
    shell = runShell(dir, "sox --i -s out.wav");
    EXPECT_EQ(shell.out, "22050\n") << shell.err;
}

// The Sharp filter's built taps and the stored spectra of the run's rate are
// kept in the cache folder and read by the next run: the same bytes out,
// whether built, read, or met with a damaged file, a cut one or a FIFO in its
// place (each then built and written again), and a cache that cannot be
// written changes nothing. A file of an earlier build is removed; a file the
// cache did not write stays, whatever its name.
TEST_F(Session, BuiltTapsAndSpectraAreKeptAndCheckedBetweenRuns) {
    const char* script = R"sh(
        set -e
        chmod 755 .  # not the fixture's world-writable folder: the cache refuses a way others may change
        QUILLON_CACHE=off "$Q" /f0 /32 in.wav off.wav >/dev/null
        export QUILLON_CACHE="$PWD/p/cache"
        mkdir -m 700 p p/cache; echo "somebody's notes" > p/cache/taps-0123456789abcdef-0123456789abcdef.bin
        "$Q" /f0 /32 in.wav built.wav >/dev/null
        files=(p/cache/*); [ ${#files[@]} = 3 ] || { echo "cache holds ${files[*]}"; exit 1; }
        cp p/cache/spectra-*.bin p/cache/spectra-0000000000000001-0000000000000001.bin
        for kind in taps spectra; do
            kept=$(ls p/cache/$kind-*.bin | grep -v -e -0123456789abcdef- -e -0000000000000001-); cp "$kept" original.bin
            inode=$(stat -c %i "$kept")
            "$Q" /f0 /32 in.wav read-$kind.wav >/dev/null
            [ "$(stat -c %i "$kept")" = "$inode" ] || { echo "a run with the cache built the $kind again"; exit 1; }
            printf 'U' | dd of="$kept" bs=1 seek=5000000 conv=notrunc status=none
            "$Q" /f0 /32 in.wav damaged-$kind.wav >/dev/null
            cmp original.bin "$kept"
            truncate -s 1000 "$kept"
            "$Q" /f0 /32 in.wav short-$kind.wav >/dev/null
            cmp original.bin "$kept"
            rm "$kept"; mkfifo "$kept"
            timeout 60 "$Q" /f0 /32 in.wav fifo-$kind.wav >/dev/null
            cmp original.bin "$kept"
        done
        [ "$(ls p/cache | wc -l)" = 3 ] || { echo "left behind: $(ls p/cache)"; exit 1; }
        [ "$(cat p/cache/taps-0123456789abcdef-0123456789abcdef.bin)" = "somebody's notes" ]
        : > plain
        QUILLON_CACHE="$PWD/plain" "$Q" /f0 /32 in.wav unwritable.wav >/dev/null
        for f in built unwritable {read,damaged,short,fifo}-{taps,spectra}; do cmp off.wav $f.wav; done
    )sh";
    Shell shell = runShell(dir, script);
    EXPECT_EQ(shell.status, 0) << shell.out << shell.err;
}

struct LineCase {
    const char* script;
    int status;
    std::string present;  // in what was printed
    std::string absent;
};

// The numbers of a level report line, in order; -inf as -1000.
std::vector<double> reportNumbers(const std::string& line) {
    std::vector<double> numbers;
    for (size_t at = 0; at < line.size();) {
        if (line.compare(at, 4, "-inf") == 0) {
            numbers.push_back(-1000.0);
            at += 4;
        } else if ((line[at] == '-' || line[at] == '+') && at + 1 < line.size() && std::isdigit(line[at + 1])) {
            size_t used = 0;
            numbers.push_back(std::stod(line.substr(at), &used));
            at += used;
        } else {
            ++at;
        }
    }
    return numbers;
}

std::string lineWith(const std::string& text, const std::string& part) {
    const size_t at = text.find(part);
    if (at == std::string::npos) return "";
    return text.substr(at, text.find('\n', at) - at);
}

TEST_F(Session, LevelReportFindsPeaksBetweenTheSamples) {
    // A second of a tone at a quarter of 44.1 kHz, 45 degrees off the output's
    // samples: they read 3.01 dB below the crest. The left channel crests at
    // +1 dBFS (its samples at -2.01 dBFS: nothing clips), the right at -6 dBFS.
    // Faded in and out, so that no onset rings above the crest.
    std::vector<float> floats;
    for (int k = 0; k < 96000; ++k) {
        const double fade = std::min({1.0, k / 9600.0, (96000 - k) / 9600.0});
        const double tone = fade * std::sin(2 * M_PI * 11025.0 * k / 96000 + M_PI / 4);
        floats.push_back(static_cast<float>(std::pow(10.0, 1.0 / 20) * tone));
        floats.push_back(static_cast<float>(std::pow(10.0, -6.0 / 20) * tone));
    }
    writeBytes(dir.file("crest.wav"), buildWavBytes(makeFormat(3, 2, 96000, 32), {}, floatSampleBytes(floats)));
    writeBytes(dir.file("silence.wav"),
               buildWavBytes(makeFormat(1, 1, 96000, 16), {}, intSampleBytes(std::vector<int32_t>(9600, 0), 1)));

    Shell shell = runShell(dir, "\"$Q\" /f2 /32 crest.wav out.wav");
    ASSERT_EQ(shell.status, 0) << shell.out << shell.err;
    const std::string line = lineWith(shell.err, "out.wav: peak ");
    const std::vector<double> levels = reportNumbers(line);
    ASSERT_EQ(levels.size(), 5u) << shell.err;  // two peaks, two true peaks, the loudness
    EXPECT_NEAR(levels[0], 1.0 - 20 * std::log10(std::sqrt(2.0)), 0.02) << line;
    EXPECT_NEAR(levels[1], -6.0 - 20 * std::log10(std::sqrt(2.0)), 0.02) << line;
    EXPECT_NEAR(levels[2], 1.0, 0.3) << line;
    EXPECT_NEAR(levels[3], -6.0, 0.3) << line;
    EXPECT_TRUE(contains(line, " LU: above 0 dBTP")) << line;
    EXPECT_FALSE(contains(shell.out + shell.err, "clipped")) << shell.out << shell.err;

    shell = runShell(dir, "\"$Q\" /f1 silence.wav quiet.wav");
    ASSERT_EQ(shell.status, 0) << shell.out << shell.err;
    EXPECT_TRUE(
        contains(shell.err, "quiet.wav: peak -inf dBFS, true peak -inf dBTP, loudness -inf LUFS, range 0.0 LU\n"))
        << shell.err;
}

TEST_F(Session, CommandLineAndInformationLines) {
    ASSERT_EQ(runShell(dir, "sox -n -r 96000 -c 2 -b 24 sox24.wav synth 0.2 sine 440").status, 0);
    const LineCase cases[] = {
        {"\"$Q\" /25 in.wav out.wav", 1, "Unknown option /25!\n", "Opened"},
        {"\"$Q\" /f1 /24 /d0 in.wav out.wav", 0, "writing 24-bit file with 'No dither' to out.wav", "Shaped"},
        {"\"$Q\" /f1 /d2 in.wav out.wav", 0, "writing 16-bit file with 'Noise-shaped TPDF' to out.wav", "Abnormal"},
        {"\"$Q\" /F2 in.wav out.wav", 1, "Unknown option /F2!\n", "Opened"},
        {"\"$Q\" in.wav /f2", 1, "Misplaced option /f2: options come before the input name.\n", "Opened"},
        {"\"$Q\" /f1 /32 in.wav out.wav", 0, "writing 32-bit file with 'No dither' to out.wav", "Shaped"},
        {"\"$Q\" /f1 in.wav out.wav", 0, "writing 16-bit file with 'Shaped TPDF' to out.wav", "Abnormal"},
        {"\"$Q\" /f1 sox24.wav out.wav", 0, "Found a 24-bit, 2ch file of 96000Hz", "Abnormal"},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.script);
        Shell shell = runShell(dir, c.script);
        EXPECT_EQ(shell.status, c.status);
        EXPECT_TRUE(contains(shell.out + shell.err, c.present)) << shell.out << shell.err;
        EXPECT_FALSE(contains(shell.out + shell.err, c.absent)) << shell.out << shell.err;
        unlink(dir.file("out.wav").c_str());
    }
    EXPECT_FALSE(fileExists("/f2"));
}

}  // namespace
