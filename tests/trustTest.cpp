// A file is either right or not written, through the executable: only the
// program's own outputs are replaced, closed standard descriptors and streams
// onto the input, samples that are not audio, sizes and chunks that lie, read
// errors, files of other users and of other runs, and a status table that the
// documentation states exactly.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "dsp/vectors.h"
#include "filters/cache.h"
#include "filters/filters.h"
#include "quillon/status.h"
#include "tests/testSupport.h"
#include "tests/wavSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

uint32_t le32At(const Bytes& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

void setLe32(Bytes& b, size_t at, uint32_t value) {
    for (int k = 0; k < 4; ++k) b[at + k] = static_cast<uint8_t>(value >> (8 * k));
}

// A stereo tone with a little noise, as 16-bit values.
std::vector<int32_t> toneValues(uint32_t frames) {
    std::vector<int32_t> values;
    uint32_t noise = 7;
    for (uint32_t k = 0; k < frames; ++k) {
        for (int c = 0; c < 2; ++c) {
            noise = noise * 1664525u + 1013904223u;
            values.push_back(static_cast<int32_t>(std::lrint(9000.0 * std::sin(0.03 * k + c))) +
                             static_cast<int32_t>(noise >> 29));
        }
    }
    return values;
}

struct Chunk {
    std::string id;
    size_t at;  // of the body
    uint32_t size;
};

// The chunks of a RIFF file after its 12-byte header.
std::vector<Chunk> chunksOf(const Bytes& b) {
    std::vector<Chunk> chunks;
    for (size_t at = 12; at + 8 <= b.size();) {
        const uint32_t size = le32At(b, at + 4);
        chunks.push_back({std::string(b.begin() + at, b.begin() + at + 4), at + 8, size});
        at += 8 + size + (size & 1);
    }
    return chunks;
}

// Interleaved 32-bit samples of an output's data chunk.
std::vector<int32_t> samples32(const Bytes& b) {
    std::vector<int32_t> values;
    const uint32_t bytes = le32At(b, 40);
    for (size_t at = 44; at + 4 <= 44 + size_t{bytes} && at + 4 <= b.size(); at += 4)
        values.push_back(static_cast<int32_t>(le32At(b, at)));
    return values;
}

class Trust : public testing::Test {
   protected:
    static constexpr uint32_t frames = 30000;
    ScratchDir dir;
    Bytes input = buildWavBytes(makeFormat(1, 2, 96000, 16), {}, intSampleBytes(toneValues(frames), 2));

    void SetUp() override {
        chmod(dir.path.c_str(), 0777);
        writeBytes(dir.file("in.wav"), input);
        chmod(dir.file("in.wav").c_str(), 0644);
        Shell reference = runShell(dir, "\"$Q\" /f1 in.wav ref.wav");
        ASSERT_EQ(reference.status, 0) << reference.out << reference.err;
    }
    Bytes file(const std::string& name) { return readBytes(dir.file(name)); }
    std::string leftovers() { return runShell(dir, "ls -A | grep quillon- || true").out; }
};

struct ScriptCase {
    const char* name;
    const char* script;
    int status;
    const char* message;  // in what was printed, standard output or error
};

// An existing file at the output name is replaced only when an earlier run of
// the program wrote it and its user may write it; a reference master made
// elsewhere, or an output made read-only, stays as it is.
TEST_F(Trust, OnlyTheProgramsOwnOutputsAreReplaced) {
    writeBytes(dir.file("master.wav"), buildWavBytes(makeFormat(1, 2, 44100, 16), {}, Bytes(4000, 3)));
    const ScriptCase cases[] = {
        {"a 44.1 kHz master made elsewhere", "cp master.wav out.wav", 254,
         "Refusing to overwrite out.wav: it is a 44.1 kHz WAV file that Quillon did not write.\n"},
        {"the same, read-only", "cp master.wav out.wav && chmod 0444 out.wav", 254,
         "it is a 44.1 kHz WAV file that Quillon did not write.\n"},
        {"an earlier output made read-only", "cp ref.wav out.wav && chmod 0444 out.wav", 254,
         "Refusing to overwrite out.wav: it is write-protected.\n"},
        {"an earlier output", "cp ref.wav out.wav && printf x >> out.wav", 0, "Done."},
    };
    for (const ScriptCase& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(dir.file("out.wav").c_str());
        ASSERT_EQ(runShell(dir, c.script).status, 0);
        const Bytes before = file("out.wav");
        Shell shell = runShell(dir, "\"$Q\" /f1 in.wav out.wav");
        EXPECT_EQ(shell.status, c.status) << shell.out << shell.err;
        EXPECT_TRUE(contains(shell.out + shell.err, c.message)) << shell.out << shell.err;
        EXPECT_EQ(file("out.wav"), c.status == 0 ? file("ref.wav") : before);
    }
    EXPECT_EQ(leftovers(), "");

    // The shell's expansion of an unquoted *.wav: nothing is converted, no name is overwritten.
    writeBytes(dir.file("a_take.wav"), input);
    writeBytes(dir.file("c_take.wav"), input);
    Shell glob = runShell(dir, "\"$Q\" /f1 a_take.wav master.wav c_take.wav");
    EXPECT_EQ(glob.status, 1);
    EXPECT_TRUE(contains(glob.out + glob.err, "Too many arguments: quote a pattern, e.g. '*.wav'.\n"));
    EXPECT_EQ(file("master.wav"), buildWavBytes(makeFormat(1, 2, 44100, 16), {}, Bytes(4000, 3)));
}

// Started with standard descriptors closed (daemons, cron), the program never
// writes its messages into the output; a stream output is never the input.
TEST_F(Trust, ClosedStandardDescriptorsAndStreamsOntoTheInput) {
    const ScriptCase converted[] = {
        {"standard output and error closed", "\"$Q\" /f1 in.wav out.wav >&- 2>&-", 0, ""},
        {"standard input and output closed", "\"$Q\" /f1 in.wav out.wav <&- >&-", 0, ""},
        {"standard error closed", "\"$Q\" /f1 in.wav out.wav 2>&-", 0, "Done."},
    };
    for (const ScriptCase& c : converted) {
        SCOPED_TRACE(c.name);
        unlink(dir.file("out.wav").c_str());
        Shell shell = runShell(dir, c.script);
        EXPECT_EQ(shell.status, c.status) << shell.out << shell.err;
        EXPECT_TRUE(contains(shell.out, c.message));
        EXPECT_EQ(file("out.wav"), file("ref.wav"));
    }
    const ScriptCase refused[] = {
        {"standard output closed, output -", "\"$Q\" /f1 in.wav - >&-", 254, "Standard output is closed"},
        {"appended to the input", "\"$Q\" /f1 t.wav - >>t.wav", 254, "Refusing to overwrite -: it is the input."},
        {"the input opened as standard output", "\"$Q\" /f1 t.wav /dev/stdout 1<>t.wav", 254,
         "Refusing to overwrite /dev/stdout: it is the input."},
    };
    for (const ScriptCase& c : refused) {
        SCOPED_TRACE(c.name);
        writeBytes(dir.file("t.wav"), input);
        Shell shell = runShell(dir, c.script);
        EXPECT_EQ(shell.status, c.status) << shell.out << shell.err;
        EXPECT_TRUE(contains(shell.err, c.message)) << shell.out << shell.err;
        EXPECT_EQ(file("t.wav"), input);
    }
}

struct ReportCase {
    const char* name;
    const char* script;  // run in a folder of two takes and an earlier output
    int status;
    const char* message;  // in what was printed
    const char* files;    // what the folder holds afterwards
};

// The report file is protected as an output is: never a source, the input or
// an output of the run (also through a link, or as standard output), never a
// file that is not an earlier report, refused before anything is cut or made;
// a dash argument is never a file name. Before, --report take1.wav take2.wav
// turned a master into a line of JSON and said so with status 0.
TEST_F(Trust, TheReportFileNeverReplacesASource) {
    const ReportCase cases[] = {
        {"a source", "\"$Q\" -q --report take1.wav take2.wav", 254,
         "Refusing to write the report to take1.wav: it is not a report that Quillon wrote.\n",
         "ref.wav take1.wav take2.wav"},
        {"the input", "\"$Q\" -q --report take1.wav take1.wav", 254,
         "Refusing to write the report to take1.wav: it is an input of the run.\n", "ref.wav take1.wav take2.wav"},
        {"the input through a link", "ln -s take1.wav r.json && \"$Q\" -q --report r.json take1.wav out.wav", 254,
         "it is an input of the run.\n", "r.json ref.wav take1.wav take2.wav"},
        {"the input as a FIFO, never waited on", "mkfifo p && timeout 20 \"$Q\" -q --report p p out.wav", 254,
         "it is an input of the run.\n", "p ref.wav take1.wav take2.wav"},
        {"the output, an earlier one", "\"$Q\" -q --report ref.wav take1.wav ref.wav", 254,
         "Refusing to write the report to ref.wav: it is an output of the run.\n", "ref.wav take1.wav take2.wav"},
        {"the output, new, under another spelling", "\"$Q\" -q --report ./new.wav take1.wav new.wav", 254,
         "it is an output of the run.\n", "ref.wav take1.wav take2.wav"},
        {"the output, as standard output", "\"$Q\" -q --report r.json take1.wav - > r.json", 254,
         "it is an output of the run.\n", "r.json ref.wav take1.wav take2.wav"},
        {"an output of the batch", "\"$Q\" -q --report cd_take2.wav 'take*.wav' cd_", 254,
         "it is an output of the run.\n", "ref.wav take1.wav take2.wav"},
        {"an earlier output", "\"$Q\" -q --report ref.wav take1.wav out.wav", 254,
         "it is not a report that Quillon wrote.\n", "ref.wav take1.wav take2.wav"},
        {"an earlier report made read-only",
         "\"$Q\" -q --report r.json take1.wav o.wav && rm o.wav && chmod 0444 r.json && "
         "\"$Q\" -q --report r.json take2.wav o.wav",
         254, "Refusing to write the report to r.json: it is write-protected.\n", "r.json ref.wav take1.wav take2.wav"},
        {"the input taken for the report's name", "\"$Q\" --report take1.wav", 1, "No input filename given!\n",
         "ref.wav take1.wav take2.wav"},
        {"no name after --report", "\"$Q\" -q take1.wav --report", 1, "--report needs its FILE.\n",
         "ref.wav take1.wav take2.wav"},
        {"an option after --report", "\"$Q\" -q --report -q take1.wav", 1,
         "--report needs its FILE, and -q is an option. A file of that name is written ./-q.\n",
         "ref.wav take1.wav take2.wav"},
        {"-o before the input", "\"$Q\" -q -o out.wav take1.wav", 1,
         "Unknown option -o! A file of that name is written ./-o.\n", "ref.wav take1.wav take2.wav"},
        {"--bits after the input", "\"$Q\" -q take1.wav --bits 24", 1, "Unknown option --bits!",
         "ref.wav take1.wav take2.wav"},
        {"-x as the output", "\"$Q\" -q take1.wav -x", 1, "Unknown option -x!", "ref.wav take1.wav take2.wav"},
        {"a batch to standard output", "\"$Q\" -q 'take*.wav' -", 1, "A batch has no single output for standard output",
         "ref.wav take1.wav take2.wav"},
        {"a report that the disk cannot take", "\"$Q\" -q --report /dev/full take1.wav o.wav", 247,
         "Failed to write the report to /dev/full: No space left on device\n", "o.wav ref.wav take1.wav take2.wav"},
        // What is written: an earlier report replaced, a FIFO and a pipe line
        // by line, a pattern that matches the report (and its 44.1 kHz files and
        // earlier outputs, each reported as skipped), a name with a dash.
        {"an earlier report",
         "\"$Q\" -q --report r.json take1.wav o1.wav && \"$Q\" -q --report r.json take2.wav o2.wav && "
         "test \"$(wc -l < r.json)\" = 1 && grep -q '^{\"input\":\"take2.wav\"' r.json",
         0, "", "o1.wav o2.wav r.json ref.wav take1.wav take2.wav"},
        {"a FIFO", "mkfifo p && { cat p > got & } && \"$Q\" -q --report p take1.wav o.wav && wait && grep -q take1 got",
         0, "", "got o.wav p ref.wav take1.wav take2.wav"},
        {"a pipe", "set -o pipefail; \"$Q\" -q --report /dev/stdout take1.wav o.wav | grep '\"status\":0' | wc -l", 0,
         "1\n", "o.wav ref.wav take1.wav take2.wav"},
        {"a pattern over the report",
         "\"$Q\" -q --report r.json '*' x_ && \"$Q\" -q --report r.json '*' x_ && test \"$(wc -l < r.json)\" = 5 && "
         "grep -q '^{\"input\":\"ref.wav\",\"skipped\"' r.json",
         0, "", "r.json ref.wav take1.wav take2.wav x_take1.wav x_take2.wav"},
        {"a name that begins with a dash", "cp take1.wav ./-take.wav && \"$Q\" -q ./-take.wav o.wav", 0, "",
         "-take.wav o.wav ref.wav take1.wav take2.wav"},
    };
    const std::string folder = dir.file("takes");
    for (const ReportCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(runShell(dir,
                           "rm -rf takes && mkdir takes && cp in.wav takes/take1.wav && cp in.wav takes/take2.wav && "
                           "cp ref.wav takes/")
                      .status,
                  0);
        Shell shell = runShell(dir, std::string("cd takes && ") + c.script);
        EXPECT_EQ(shell.status, c.status) << shell.out << shell.err;
        EXPECT_TRUE(contains(shell.out + shell.err, c.message)) << shell.out << shell.err;
        EXPECT_EQ(file("takes/take1.wav"), input);
        EXPECT_EQ(file("takes/take2.wav"), input);
        EXPECT_EQ(file("takes/ref.wav"), file("ref.wav"));
        EXPECT_EQ(runShell(dir, "cd takes && echo $(ls -A)").out, std::string(c.files) + "\n");
    }
}

// A batch whose outputs would land on one name (take.wav and take.flac into
// out/take.wav) lost one conversion while it said both were done: it is
// refused before anything is converted, naming the inputs.
TEST_F(Trust, BatchOutputsThatCollideAreRefused) {
    const ScriptCase cases[] = {
        {"WAV and FLAC into a folder", "sox in.wav take.flac && cp in.wav take.wav && \"$Q\" /f1 'take.*' out/", 254,
         "take.flac and take.wav would both be written to out/take.wav.\n"},
        {"two AIFF names into FLAC", "sox in.wav take.aif && cp take.aif take.aiff && \"$Q\" /f1 /cf 'take.ai*' out/",
         254, "take.aif and take.aiff would both be written to out/take.flac.\n"},
    };
    for (const ScriptCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(runShell(dir, "rm -rf out take.* && mkdir out").status, 0);
        Shell shell = runShell(dir, c.script);
        EXPECT_EQ(shell.status, c.status) << shell.out << shell.err;
        EXPECT_TRUE(contains(shell.err, c.message)) << shell.err;
        EXPECT_EQ(runShell(dir, "ls -A out").out, "");
    }
}

struct HostileCase {
    const char* name;
    int bits;      // 32 or 64
    double value;  // replaces one sample of channel 0
    const char* report;
};

// One sample that is no audio (beyond any real over, or not a number) changes
// the output only within the filter's reach around it, and is reported with
// its time; before, a quarter second of its channel filled with noise.
TEST_F(Trust, SamplesThatAreNotAudioStayWhereTheyAre) {
    constexpr uint32_t length = 144000, spike = 72000;  // 1.5 s at 96 kHz, the sample at 0.75 s
    std::vector<double> clean;
    for (uint32_t k = 0; k < 2 * length; ++k) clean.push_back(0.25 * std::sin(0.01 * k));
    clean[2 * spike] = 0.0;
    auto floatFile = [](int bits, const std::vector<double>& values) {
        if (bits == 64) return buildWavBytes(makeFormat(3, 2, 96000, 64), {}, doubleSampleBytes(values));
        return buildWavBytes(makeFormat(3, 2, 96000, 32), {},
                             floatSampleBytes(std::vector<float>(values.begin(), values.end())));
    };
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    const char* clamped = "1 samples beyond +24 dBFS, clamped to it (the first at 0.750000 s).";
    const char* silenced = "1 samples not a number or infinite, read as silence (the first at 0.750000 s).";
    const HostileCase cases[] = {
        {"1e30", 32, 1e30, clamped},   {"3.4e38", 32, 3.4e38, clamped},       {"-1e30", 32, -1e30, clamped},
        {"NaN", 32, nan, silenced},    {"infinity", 32, inf, silenced},       {"-infinity", 32, -inf, silenced},
        {"1e300", 64, 1e300, clamped}, {"NaN in 64 bits", 64, nan, silenced},
    };
    // The Sharp filter's reach: 1494243 taps at 14.112 MHz, +-52.9 ms, in output samples.
    constexpr long reach = 2400, centre = long{spike} * 147 / 320;
    for (int bits : {32, 64}) {
        writeBytes(dir.file("clean.wav"), floatFile(bits, clean));
        ASSERT_EQ(runShell(dir, "\"$Q\" /32 clean.wav clean" + std::to_string(bits) + ".wav").status, 0);
    }
    for (const HostileCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> values = clean;
        values[2 * spike] = c.value;
        writeBytes(dir.file("hostile.wav"), floatFile(c.bits, values));
        unlink(dir.file("out.wav").c_str());
        Shell shell = runShell(dir, "\"$Q\" /32 hostile.wav out.wav");
        ASSERT_EQ(shell.status, 0) << shell.out << shell.err;
        EXPECT_TRUE(contains(shell.err, std::string("hostile.wav: ") + c.report)) << shell.err;
        const std::vector<int32_t> got = samples32(file("out.wav"));
        const std::vector<int32_t> want = samples32(file("clean" + std::to_string(c.bits) + ".wav"));
        ASSERT_EQ(got.size(), want.size());
        long worst = 0, differing = 0;
        for (size_t k = 0; k < got.size(); ++k) {
            const long n = static_cast<long>(k / 2);
            if (k % 2 == 0 && n > centre - reach && n < centre + reach) continue;
            worst = std::max(worst, std::labs(static_cast<long>(got[k]) - want[k]));
            differing += got[k] != want[k];
        }
        EXPECT_LE(worst, 1) << differing << " samples differ outside the filter's reach";
    }
}

// Chunks that lie about their sizes, and metadata in every place, give a
// whole file or a refusal.
TEST_F(Trust, SizesAndChunksAreTakenAtTheirWord) {
    const std::vector<int32_t> tone = toneValues(frames);
    const Bytes info = {'I', 'N', 'F', 'O', 'I', 'N', 'A', 'M', 6, 0, 0, 0, 'T', 'i', 't', 'l', 'e', 0};
    const Bytes adtl = {'a', 'd', 't', 'l', 'l', 'a', 'b', 'l', 8, 0, 0, 0, 1, 0, 0, 0, 'V', '1', 0, 0};

    // An empty data chunk followed by metadata, in a file: no audio, the
    // metadata carried before the empty data chunk, which ends the output.
    Bytes empty = buildWavBytes(makeFormat(1, 2, 96000, 16), {}, {});
    Bytes list = chunkBytes({"LIST", info});
    empty.insert(empty.end(), list.begin(), list.end());
    setLe32(empty, 4, static_cast<uint32_t>(empty.size() - 8));
    writeBytes(dir.file("empty.wav"), empty);
    Shell shell = runShell(dir, "\"$Q\" /32 empty.wav out-empty.wav");
    ASSERT_EQ(shell.status, 0) << shell.out << shell.err;
    Bytes out = file("out-empty.wav");
    ASSERT_GE(out.size(), 44u);
    EXPECT_EQ(std::string(out.end() - 8, out.end()), std::string("data\0\0\0\0", 8));
    EXPECT_TRUE(contains(std::string(out.begin(), out.end()), "INAM\x06"));

    // Two LIST chunks after the samples (INFO, then adtl labels): both carried, in order.
    Bytes tagged = buildWavBytes(makeFormat(1, 2, 96000, 16), {}, intSampleBytes(tone, 2));
    for (const Bytes& body : {info, adtl}) {
        Bytes chunk = chunkBytes({"LIST", body});
        tagged.insert(tagged.end(), chunk.begin(), chunk.end());
    }
    setLe32(tagged, 4, static_cast<uint32_t>(tagged.size() - 8));
    writeBytes(dir.file("tagged.wav"), tagged);
    ASSERT_EQ(runShell(dir, "\"$Q\" /f1 tagged.wav out-tagged.wav").status, 0);
    out = file("out-tagged.wav");
    std::vector<Chunk> chunks = chunksOf(out);
    ASSERT_EQ(chunks.size(), 4u);
    EXPECT_EQ(chunks[2].id + std::string(out.begin() + chunks[2].at, out.begin() + chunks[2].at + 8), "LISTINFOINAM");
    EXPECT_EQ(chunks[3].id + std::string(out.begin() + chunks[3].at, out.begin() + chunks[3].at + 4), "LISTadtl");
    EXPECT_EQ(le32At(out, 4), out.size() - 8);

    // A chunk after the samples that claims more than the file holds: dropped
    // with a warning, never padded with invented bytes.
    Bytes cut = buildWavBytes(makeFormat(1, 2, 96000, 16), {}, intSampleBytes(tone, 2));
    Bytes claim = chunkBytes({"LIST", info});
    setLe32(claim, 4, 100000);
    cut.insert(cut.end(), claim.begin(), claim.end());
    writeBytes(dir.file("cut.wav"), cut);
    shell = runShell(dir, "\"$Q\" /f1 cut.wav out-cut.wav");
    ASSERT_EQ(shell.status, 0) << shell.out << shell.err;
    EXPECT_TRUE(contains(shell.err,
                         "The 'LIST' chunk after the samples claims 100000 bytes, more than the file holds: dropped."))
        << shell.err;
    EXPECT_EQ(file("out-cut.wav"), file("ref.wav"));

    // Floats under a 24-bit label (4-byte words, the first one 1.0): read as
    // floats in every block, the same file as the one labelled float.
    std::vector<float> floats;
    for (uint32_t k = 0; k < 2 * 250000; ++k) floats.push_back(k == 0 ? 1.0f : 0.3f * std::sin(0.002f * k));
    writeBytes(dir.file("float.wav"), buildWavBytes(makeFormat(3, 2, 96000, 32), {}, floatSampleBytes(floats)));
    writeBytes(dir.file("labelled.wav"), buildWavBytes(rawFormat(1, 2, 96000, 8, 24), {}, floatSampleBytes(floats)));
    ASSERT_EQ(runShell(dir, "\"$Q\" /32 float.wav out-float.wav && \"$Q\" /32 labelled.wav out-labelled.wav").status,
              0);
    EXPECT_EQ(file("out-labelled.wav"), file("out-float.wav"));
}

// The 4 GB limit counts the chunks that follow the samples. A sparse file
// whose samples alone would just fit is refused up front with its metadata.
TEST_F(Trust, FourGigabyteLimitCountsTheMetadata) {
    // 48 kHz mono 16-bit in, 32-bit out: 44100 / 48000 * 4 bytes of output per 2 bytes of input.
    constexpr uint64_t outputFrames = (uint64_t{UINT32_MAX} - 36 - 2000) / 4;
    const uint64_t inputFrames = outputFrames * 48000 / 44100;
    const uint64_t dataBytes = 2 * inputFrames;
    Bytes head = buildWavBytes(makeFormat(1, 1, 48000, 16), {}, {});
    setLe32(head, 40, static_cast<uint32_t>(dataBytes));
    Bytes tail = chunkBytes({"LIST", Bytes(60000, 'x')});
    std::memcpy(tail.data() + 8, "INFO", 4);
    setLe32(head, 4, static_cast<uint32_t>(36 + dataBytes + tail.size()));
    {
        std::ofstream sparse(dir.file("long.wav"), std::ios::binary);
        sparse.write(reinterpret_cast<const char*>(head.data()), static_cast<std::streamsize>(head.size()));
        sparse.seekp(static_cast<std::streamoff>(head.size() + dataBytes));
        sparse.write(reinterpret_cast<const char*>(tail.data()), static_cast<std::streamsize>(tail.size()));
    }
    Shell shell = runShell(dir, "\"$Q\" /f1 /32 long.wav out.wav");
    EXPECT_EQ(shell.status, 250) << shell.out << shell.err;
    EXPECT_TRUE(contains(shell.out + shell.err, "The output would exceed the 4 GB limit of a WAV file.")) << shell.out;
    EXPECT_FALSE(fileExists(dir.file("out.wav")));
    EXPECT_EQ(leftovers(), "");
}

// A read error is no end of the input: the run fails with the system's
// reason, and the earlier output stays.
TEST_F(Trust, ReadErrorsFailTheRun) {
    if (std::string(QUILLON_RUNNER) != "") GTEST_SKIP() << "the read-failure library is built for the host only";
    writeBytes(dir.file("long.wav"),
               buildWavBytes(makeFormat(1, 2, 96000, 16), {}, intSampleBytes(toneValues(3 * 96000), 2)));
    writeBytes(dir.file("failing.wav"), file("long.wav"));
    ASSERT_EQ(runShell(dir, "\"$Q\" /f1 long.wav out.wav").status, 0);
    const Bytes earlier = file("out.wav");
    const std::vector<std::string> environment = {"LD_PRELOAD=" QUILLON_READ_FAILURE, "QUILLON_FAIL_NAME=/failing.wav",
                                                  "QUILLON_FAIL_AFTER=500000",
                                                  "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"};
    for (const char* script : {"\"$Q\" /f1 failing.wav out.wav", "\"$Q\" /f1 - out.wav < failing.wav"}) {
        SCOPED_TRACE(script);
        Shell shell = runShell(dir, script, environment);
        EXPECT_EQ(shell.status, 255) << shell.out << shell.err;
        EXPECT_TRUE(contains(shell.out + shell.err, "Failed to read input file")) << shell.out << shell.err;
        EXPECT_TRUE(contains(shell.err, "Input/output error")) << shell.err;
        EXPECT_EQ(file("out.wav"), earlier);
        EXPECT_EQ(leftovers(), "");
    }
}

// The helper that decimates the second channel of 192 kHz input as it is
// read waits for the reader asleep: a slow pipe costs no processor time.
TEST_F(Trust, WaitingForASlowPipeCostsNoProcessorTime) {
    writeBytes(dir.file("high.wav"),
               buildWavBytes(makeFormat(1, 2, 192000, 16), {}, intSampleBytes(toneValues(3 * 192000), 2)));
    // The pipe falls silent for two seconds in the second block, which the helper follows.
    Shell steady = runShell(dir, "cat high.wav | \"$Q\" /f1 /t2 - out.wav");
    Shell stalled = runShell(dir,
                             "{ head -c 1152044 high.wav; sleep 2; tail -c +1152045 high.wav; } | "
                             "\"$Q\" /f1 /t2 - out.wav");
    ASSERT_EQ(steady.status, 0) << steady.out << steady.err;
    ASSERT_EQ(stalled.status, 0) << stalled.out << stalled.err;
    EXPECT_LT(stalled.cpuSeconds - steady.cpuSeconds, 1.0) << "a thread spun while the pipe was silent";
}

// A cache file as planted by somebody else: the payload changed by change, the
// checksum made again as the program makes it.
template <typename Change>
Bytes plantedCacheFile(Bytes bytes, Change change) {
    constexpr size_t header = 64;
    change(bytes.data() + header, bytes.size() - header);
    const void* payload = bytes.data() + header;
    const size_t payloadBytes = bytes.size() - header;
    const uint64_t checksum = cachedFileChecksum(bytes.data(), &payload, &payloadBytes, 1);
    std::memcpy(bytes.data() + 32, &checksum, 8);
    return bytes;
}

// The cache of built taps and spectra is used only where nobody but the user
// could have put a file: taps (inverted) or spectra (zeros) planted elsewhere
// behind a valid checksum never reach the output. A HOME that does not exist is
// not made.
TEST_F(Trust, CachedFilesOfOtherUsersAreNotTrusted) {
    // Not in the fixture's world-writable folder: the cache refuses a way others may change.
    Shell built = runShell(
        dir,
        "chmod 755 . && mkdir -m 700 p p/cache && QUILLON_CACHE=$PWD/p/cache \"$Q\" /32 in.wav own.wav && "
        "QUILLON_CACHE=off \"$Q\" /32 in.wav fresh.wav");
    ASSERT_EQ(built.status, 0) << built.out << built.err;
    ASSERT_EQ(file("own.wav"), file("fresh.wav"));
    const std::vector<int32_t> fresh = samples32(file("fresh.wav"));
    struct Planted {
        std::string name;
        Bytes bytes;
        bool inverts;  // else silences
    };
    std::vector<Planted> plantings;
    for (const char* kind : {"taps", "spectra"}) {
        const std::string listed = runShell(dir, std::string("cd p/cache && ls ") + kind + "-*.bin").out;
        ASSERT_FALSE(listed.empty()) << kind;
        const std::string name = listed.substr(0, listed.find('\n'));
        const bool taps = std::strcmp(kind, "taps") == 0;
        plantings.push_back({name,
                             plantedCacheFile(file("p/cache/" + name),
                                              [taps](unsigned char* payload, size_t size) {
                                                  if (!taps) return std::memset(payload, 0, size), void();
                                                  for (size_t at = 0; at + 8 <= size; at += 8)
                                                      payload[at + 7] ^= 0x80;  // sign bits
                                              }),
                             taps});
    }

    struct CacheCase {
        const char* name;
        const char* folder;  // makes the folder "shared"
        const char* after;   // run once the planted file is in it
        bool trusted;
    };
    const CacheCase cases[] = {
        {"in a folder of the user's own", "mkdir -m 700 p/shared", ":", true},
        {"in a world-writable folder", "mkdir -m 777 p/shared", ":", false},
        {"a file others may write", "mkdir -m 700 p/shared", "chmod 666 p/shared/*", false},
        {"a file of another user", "mkdir -m 700 p/shared", "chown 65534 p/shared/*", false},
    };
    for (const Planted& planted : plantings)
        for (const CacheCase& c : cases) {
            SCOPED_TRACE(planted.name + ", " + c.name);
            if (!c.trusted && std::strstr(c.after, "chown") && geteuid() != 0) continue;
            std::filesystem::remove_all(dir.file("p/shared"));
            ASSERT_EQ(runShell(dir, c.folder).status, 0);
            writeBytes(dir.file("p/shared/" + planted.name), planted.bytes);
            chmod(dir.file("p/shared/" + planted.name).c_str(), 0600);
            ASSERT_EQ(runShell(dir, c.after).status, 0);
            ASSERT_EQ(runShell(dir, "QUILLON_CACHE=$PWD/p/shared \"$Q\" /32 in.wav out.wav").status, 0);
            if (!c.trusted) {
                EXPECT_EQ(file("out.wav"), file("fresh.wav"));
                continue;
            }
            // The check above has teeth: the user's own planted file is used.
            const std::vector<int32_t> got = samples32(file("out.wav"));
            ASSERT_EQ(got.size(), fresh.size());
            for (size_t k = 1000; k < got.size(); k += 997)
                EXPECT_NEAR(got[k], planted.inverts ? -static_cast<int64_t>(fresh[k]) : 0, 2) << k;
        }

    Shell homeless = runShell(dir, "unset QUILLON_CACHE XDG_CACHE_HOME; HOME=$PWD/nohome \"$Q\" /32 in.wav home.wav");
    EXPECT_EQ(homeless.status, 0) << homeless.out << homeless.err;
    EXPECT_FALSE(fileExists(dir.file("nohome")));
}

// A cache file cut short under a running conversion changes nothing: the run
// read it whole, and checked it, when it began.
TEST_F(Trust, ACacheFileCutUnderARunChangesNothing) {
    const Bytes samples = intSampleBytes(toneValues(20 * 96000), 2);
    writeBytes(dir.file("long.wav"), buildWavBytes(makeFormat(1, 2, 96000, 16), {}, samples));
    Shell first = runShell(
        dir, "chmod 755 . && mkdir -m 700 p p/cache && QUILLON_CACHE=$PWD/p/cache \"$Q\" /32 long.wav out.wav");
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    const Bytes earlier = file("out.wav");
    Shell cut = runShell(dir,
                         "{ head -c 1000000 long.wav; sleep 1; truncate -s 100 p/cache/spectra-*.bin; "
                         "tail -c +1000001 long.wav; } | QUILLON_CACHE=$PWD/p/cache \"$Q\" /32 - cut.wav");
    EXPECT_EQ(cut.status, 0) << cut.out << cut.err;
    EXPECT_EQ(file("cut.wav"), earlier);
    EXPECT_EQ(leftovers(), "");
}

// A cache folder that somebody else could redirect is not used: reached
// through a link in a sticky world-writable folder (where anybody may have
// put it), through a link of another user, or through a folder others may
// write. Nothing is written where the link leads; a link of the user's own in
// a folder of the user's own is followed.
TEST_F(Trust, ACacheFolderThroughAnUntrustedWayIsRefused) {
    struct Case {
        const char* name;
        const char* make;  // the way to "target", a folder of the user's own
        const char* folder;
        bool used;
    };
    const Case cases[] = {
        {"a link of the user's own", "ln -s $PWD/p/target p/link", "p/link", true},
        {"a link in a sticky world-writable folder", "mkdir -m 1777 sticky && ln -s $PWD/p/target sticky/link",
         "sticky/link", false},
        {"a link of another user", "ln -s $PWD/p/target p/link && chown -h 65534 p/link", "p/link", false},
        {"a folder in a world-writable one", "mv p/target open/target", "open/target", false},
        {"a folder in a sticky world-writable one", "mkdir -m 1777 sticky && mv p/target sticky/target",
         "sticky/target", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (std::strstr(c.make, "chown") && geteuid() != 0) continue;
        std::filesystem::remove_all(dir.file("p"));
        std::filesystem::remove_all(dir.file("sticky"));
        std::filesystem::remove_all(dir.file("open"));
        Shell made = runShell(dir,
                              std::string("chmod 755 . && mkdir -m 700 p p/target && mkdir -m 777 open && ") + c.make);
        ASSERT_EQ(made.status, 0) << made.err;
        Shell run = runShell(dir, std::string("QUILLON_CACHE=$PWD/") + c.folder +
                                      " \"$Q\" /32 in.wav out.wav; "
                                      "ls p/target open/target sticky/target 2>/dev/null | grep -c bin$");
        EXPECT_EQ(run.out.substr(run.out.rfind('\n', run.out.size() - 2) + 1), c.used ? "2\n" : "0\n") << run.out;
    }
}

// Replacing an earlier output as root keeps its owner, group and mode: its
// user can still read it.
TEST_F(Trust, ReplacementKeepsOwnerGroupAndMode) {
    if (geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
    ASSERT_EQ(runShell(dir, "cp ref.wav out.wav && chown 65534:65534 out.wav && chmod 640 out.wav").status, 0);
    ASSERT_EQ(runShell(dir, "\"$Q\" /f1 /32 in.wav out.wav").status, 0);
    struct stat info;
    ASSERT_EQ(stat(dir.file("out.wav").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 65534u);
    EXPECT_EQ(info.st_gid, 65534u);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
}

// Paths that would hang, replace a link or hide a temporary file.
TEST_F(Trust, FifosLinkLoopsAndFoldersMadeReadOnly) {
    // A FIFO among a batch's matches is skipped, not waited on.
    Shell batch = runShell(dir,
                           "mkdir takes && cp in.wav takes/a.wav && mkfifo takes/b.wav && cp in.wav takes/c.wav && "
                           "timeout 60 \"$Q\" /f1 'takes/*.wav' takes/cd_");
    EXPECT_EQ(batch.status, 0) << batch.out << batch.err;
    EXPECT_TRUE(contains(batch.out, "Skipping takes/b.wav: not a regular file.")) << batch.out;
    EXPECT_TRUE(contains(batch.out, "Batch done: 2 converted, 1 skipped.")) << batch.out;

    // A loop of symbolic links as the output: refused with the system's reason, the links stay.
    Shell loop = runShell(dir, "ln -s b.wav a.wav && ln -s a.wav b.wav && \"$Q\" /f1 in.wav a.wav");
    EXPECT_EQ(loop.status, 254) << loop.out << loop.err;
    EXPECT_TRUE(contains(loop.err, "a.wav: Too many levels of symbolic links")) << loop.err;
    EXPECT_TRUE(std::filesystem::is_symlink(dir.file("a.wav")));

    // The output's folder made read-only while the run reads a pipe: putting
    // the output in place fails. A file without a name leaves nothing; a
    // hidden temporary that cannot be removed is named.
    if (!canDropRights(dir)) GTEST_SKIP() << "cannot run the program without root's rights here";
    Shell locked = runShell(dir,
                            "mkdir -m 777 folder && "
                            "{ head -c 100000 in.wav; sleep 1; chmod 555 folder; tail -c +100001 in.wav; } | "
                            "setpriv --reuid=65534 --regid=65534 --clear-groups \"$Q\" /f1 - folder/out.wav");
    EXPECT_EQ(locked.status, 247) << locked.out << locked.err;
    if (holdsUnnamedFiles(dir.file("folder"))) {
        EXPECT_TRUE(contains(locked.err, "Failed to write output file folder/out.wav!")) << locked.err;
        EXPECT_EQ(runShell(dir, "ls -A folder").out, "");
    } else {
        EXPECT_TRUE(contains(locked.err, "Could not remove the temporary file folder/.quillon-")) << locked.err;
    }
}

// The README's table and the man page document exactly the statuses of the
// table the program can exit with, and the program reaches each one through a
// real failure.
TEST_F(Trust, EveryDocumentedStatusIsReached) {
    std::ifstream readme(std::string(QUILLON_SOURCE_DIR) + "/README.md");
    std::string text((std::istreambuf_iterator<char>(readme)), std::istreambuf_iterator<char>());
    const size_t table = text.find("## Exit status");
    ASSERT_NE(table, std::string::npos);
    // The first cell of every row: codes such as "−4" or "−4, −5" (a Unicode minus).
    std::set<int> documented;
    std::istringstream section(text.substr(table, text.find("\n## ", table + 1) - table));
    for (std::string line; std::getline(section, line);) {
        if (line.rfind("| ", 0) != 0) continue;
        std::istringstream cell(line.substr(2, line.find(" |", 2) - 2));
        for (std::string code; std::getline(cell >> std::ws, code, ',');) {
            const bool negative = code.rfind("−", 0) == 0;
            const std::string digits = negative ? code.substr(std::strlen("−")) : code;
            if (!digits.empty() && std::all_of(digits.begin(), digits.end(), ::isdigit))
                documented.insert(negative ? -std::stoi(digits) : std::stoi(digits));
        }
    }
    std::ifstream manual(std::string(QUILLON_SOURCE_DIR) + "/docs/quillon.1");
    std::string page((std::istreambuf_iterator<char>(manual)), std::istreambuf_iterator<char>());
    for (int code : documented) {
        EXPECT_STRNE(quillon_status_text(code), "unknown status") << code;
        if (code != 0) {
            EXPECT_TRUE(contains(page, std::to_string(256 + code) + " (")) << code << " in the man page";
        }
    }
    // What the page lists as "exit (\-status)": nothing beyond the README's.
    const std::string entry = " (\\-";
    for (size_t at = page.find(entry); at != std::string::npos; at = page.find(entry, at + 1)) {
        const size_t exitFrom = page.find_last_not_of("0123456789", at - 1) + 1;
        if (exitFrom == at) continue;  // a range in the text, "(\-96 to +24)"
        const int code = -std::stoi(page.substr(at + entry.size()));
        const std::string cited = page.substr(exitFrom, at - exitFrom) + " (-" + std::to_string(-code) + ")";
        EXPECT_TRUE(documented.count(code)) << cited << " in the man page is not in the README";
        EXPECT_EQ(std::stoi(page.substr(exitFrom)), 256 + code) << cited;
    }
    // Every status of the table but the library's own: the program checks its
    // own arguments, and a bad one of its own making is an internal fault.
    const std::vector<uint8_t> guide = readBytes(std::string(QUILLON_SOURCE_DIR) + "/docs/library.md");
    const std::string libraryGuide(guide.begin(), guide.end());
    for (const DeclaredStatus& status :
         declaredStatuses(std::string(QUILLON_SOURCE_DIR) + "/include/quillon/status.h")) {
        if (status.value == QUILLON_BAD_ARGUMENT) {
            EXPECT_FALSE(documented.count(status.value)) << status.name << " is no exit status of the program";
            EXPECT_TRUE(contains(libraryGuide, status.name)) << status.name << " in docs/library.md";
        } else {
            EXPECT_TRUE(documented.count(status.value)) << status.name << " is not in the README's table";
        }
    }

    writeBytes(dir.file("nine.wav"), buildWavBytes(makeFormat(1, 9, 96000, 16), {}, Bytes(900, 1)));
    writeBytes(dir.file("cd.wav"), buildWavBytes(makeFormat(1, 2, 22050, 16), {}, Bytes(400, 1)));
    writeBytes(dir.file("text.wav"), {'n', 'o', 't', ' ', 'a', ' ', 'W', 'A', 'V', 'E', '\n'});
    const bool user = canDropRights(dir);
    struct Reach {
        int status;
        const char* script;
    };
    std::vector<Reach> reaches = {
        {0, "\"$Q\" /f1 in.wav out.wav"},    {-1, "\"$Q\" /f1 missing.wav out.wav"},
        {-2, "\"$Q\" /f1 in.wav cd.wav"},    {-6, "\"$Q\" /f1 text.wav out.wav"},
        {-7, "\"$Q\" /f1 nine.wav out.wav"}, {-8, "\"$Q\" /f1 cd.wav out.wav"},
        {-9, "\"$Q\" /f1 in.wav /dev/full"}, {-11, "QUILLON_ISA=nonesuch \"$Q\" /f1 in.wav out.wav"},
        {-254, "\"$Q\" /f1 'nothing*.wav'"}, {-255, "\"$Q\" /x1 in.wav"},
    };
#if !defined(__SANITIZE_ADDRESS__)
    reaches.push_back({-10, "ulimit -v 100000; \"$Q\" /f0 in.wav out.wav"});
#endif
    if (user)
        reaches.push_back({-253,
                           "mkdir -m 0 closed && setpriv --reuid=65534 --regid=65534 --clear-groups "
                           "\"$Q\" /f1 'closed/*.wav'"});
    std::set<int> reached;
    for (const Reach& r : reaches) {
        SCOPED_TRACE(r.script);
        unlink(dir.file("out.wav").c_str());
        Shell shell = runShell(dir, r.script);
        EXPECT_EQ(shell.status, (256 + r.status) % 256) << shell.out << shell.err;
        EXPECT_TRUE(documented.count(r.status)) << r.status << " is not documented";
        reached.insert(r.status);
    }
    // The filter records are built into the program: a damaged one is reached
    // through the build itself.
    const unsigned char noRecord[8] = {'F', 'L', 'T', '9'};
    FilterState state{};
    testing::internal::CaptureStdout();
    reached.insert(buildFilter({noRecord, sizeof noRecord}, &state));
    std::vector<unsigned char> damaged(filterCatalogue.filters[1].bytes,
                                       filterCatalogue.filters[1].bytes + filterCatalogue.filters[1].size);
    for (size_t k = 88 + 20; k + 8 < damaged.size(); ++k) damaged[k] ^= 0x5A;
    reached.insert(buildFilter({damaged.data(), static_cast<uint32_t>(damaged.size())}, &state));
    testing::internal::GetCapturedStdout();
    freeAligned(state.taps);
    // What no test can reach: a stage refusing its own arguments, and failures
    // that need root's rights or no sanitizer to be provoked here.
    std::set<int> unreachable = {QUILLON_INTERNAL};
    if (!user) unreachable.insert(QUILLON_PATTERN_FOLDER);
#if defined(__SANITIZE_ADDRESS__)
    unreachable.insert(QUILLON_OUT_OF_MEMORY);
#endif
    for (int code : documented)
        EXPECT_TRUE(reached.count(code) || unreachable.count(code)) << code << " is never reached";
    for (int code : reached) EXPECT_TRUE(documented.count(code)) << code << " escapes undocumented";
}

}  // namespace
