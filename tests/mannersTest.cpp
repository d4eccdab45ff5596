// The program behaves as the Unix tools its users know, through the
// executable: failures explained on standard error, information on standard
// output, -q for warnings and errors only, folders as outputs, batches that
// go on when asked, and numbers printed as the values they are.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/testSupport.h"
#include "tests/wavSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

Bytes tone(uint32_t rate, uint32_t frames, double level = 0.25) {
    std::vector<int32_t> values;
    for (uint32_t k = 0; k < 2 * frames; ++k)
        values.push_back(static_cast<int32_t>(level * 32767.0 * ((k / 2) % 100 < 50 ? 1 : -1) * ((k % 2) ? 0.5 : 1.0)));
    return buildWavBytes(makeFormat(1, 2, rate, 16), {}, intSampleBytes(values, 2));
}

class Manners : public testing::Test {
   protected:
    ScratchDir dir;
    void SetUp() override { writeBytes(dir.file("in.wav"), tone(96000, 20000)); }
};

struct MessageCase {
    const char* name;
    const char* script;
    int status;
    const char* error;  // the line that explains the status, on standard error
};

// What explains a failure goes to standard error, with the system's reason;
// the banner and information stay on standard output; every line ends.
TEST_F(Manners, FailuresAreExplainedOnStandardError) {
    writeBytes(dir.file("cd.wav"), buildWavBytes(makeFormat(1, 2, 22050, 16), {}, Bytes(400, 1)));
    writeBytes(dir.file("nine.wav"), buildWavBytes(makeFormat(1, 9, 96000, 16), {}, Bytes(900, 1)));
    writeBytes(dir.file("none.wav"), buildWavBytes(makeFormat(1, 0, 96000, 16), {}, Bytes(400, 1)));
    // A-law as sox writes it: its format record carries an extension of its own.
    Bytes alawFormat = formatBody(makeFormat(6, 2, 96000, 8));
    alawFormat.insert(alawFormat.end(), {2, 0, 0, 0});
    writeBytes(dir.file("alaw.wav"), riffBytes({{"fmt ", alawFormat}, {"data", Bytes(400, 0x55)}}));
    const MessageCase cases[] = {
        {"a missing input", "\"$Q\" /f1 missing.wav out.wav", 255,
         "Failed to open input file missing.wav!\nmissing.wav: No such file or directory\n"},
        // A refusal of a file names it and what it holds.
        {"a rate not converted", "\"$Q\" /f1 cd.wav out.wav", 248,
         "cd.wav: a file at 22050 Hz. Only 44100, 48000, 88200, 96000, 176400, 192000, 352800 and 384000 Hz input is "
         "supported.\n"},
        {"nine channels", "\"$Q\" /f1 nine.wav out.wav", 249,
         "nine.wav: a file of 9 channels. Only up to eight channels are supported.\n"},
        {"no channels", "\"$Q\" /f1 none.wav out.wav", 249, "none.wav: the file declares no channels.\n"},
        {"A-law samples", "\"$Q\" /f1 alaw.wav out.wav", 250,
         "WAVE>WAVReader: A-law samples (format tag 6) are not supported, only integer PCM and float samples.\n"
         "Failed to understand wave file alaw.wav.\n"},
        {"a missing folder", "\"$Q\" /f1 in.wav nosuch/x.wav", 254, "No such folder: nosuch/\n"},
        {"a missing folder of a batch", "\"$Q\" /f1 '*.wav' out/cd_", 254, "No such folder: out/\n"},
        {"an invalid digit", "\"$Q\" /f9 in.wav", 1, "Invalid option /f9: filters are 0 to 2.\n"},
        {"no file matching", "\"$Q\" /f1 '*.flac'", 2, "No files found matching spec *.flac!\n"},
        {"standard input without an output", "\"$Q\" - < in.wav", 1, "Standard input has no name to give its output"},
    };
    for (const MessageCase& c : cases) {
        SCOPED_TRACE(c.name);
        Shell shell = runShell(dir, c.script);
        EXPECT_EQ(shell.status, c.status) << shell.out << shell.err;
        EXPECT_TRUE(contains(shell.err, c.error)) << shell.err;
        EXPECT_FALSE(contains(shell.out, c.error)) << shell.out;
        EXPECT_TRUE(contains(shell.out, "High Precision Resampler\n")) << shell.out;
        // Nothing is announced of work that does not start.
        EXPECT_FALSE(contains(shell.out, "Using '") || contains(shell.out, "Opened ")) << shell.out;
        EXPECT_FALSE(contains(shell.err, "Abnormal")) << shell.err;
        for (const std::string* text : {&shell.out, &shell.err})
            EXPECT_TRUE(text->empty() || text->back() == '\n') << *text;
    }
    EXPECT_FALSE(fileExists(dir.file("out.wav")));
}

struct CauseCase {
    const char* name;
    const char* script;  // the run, its report in r.json
    const char* cause;   // what the report's error must name
};

// A failed file's report line names what went wrong, as standard error does,
// not only the status's text: a pipeline that reads the report alone can tell
// a bad rate from a damaged file.
TEST_F(Manners, TheReportNamesTheCauseOfAFailure) {
    writeBytes(dir.file("cd.wav"), buildWavBytes(makeFormat(1, 2, 22050, 16), {}, Bytes(400, 1)));
    writeBytes(dir.file("nine.wav"), buildWavBytes(makeFormat(1, 9, 96000, 16), {}, Bytes(900, 1)));
    Bytes alawFormat = formatBody(makeFormat(6, 2, 96000, 8));
    alawFormat.insert(alawFormat.end(), {2, 0, 0, 0});
    writeBytes(dir.file("alaw.wav"), riffBytes({{"fmt ", alawFormat}, {"data", Bytes(400, 0x55)}}));
    // One byte changed in the middle of the audio: its frame no longer decodes.
    const bool sox = runShell(dir, "command -v sox").status == 0;
    if (sox)
        runShell(dir,
                 "sox in.wav x.flac && printf Z | dd of=x.flac bs=1 seek=$(( $(stat -c %s x.flac) / 2 )) "
                 "conv=notrunc status=none");
    const CauseCase cases[] = {
        {"a rate not converted", "\"$Q\" --report r.json cd.wav out.wav", "cd.wav: a file at 22050 Hz."},
        {"nine channels", "\"$Q\" --report r.json nine.wav out.wav", "nine.wav: a file of 9 channels."},
        {"A-law samples", "\"$Q\" --report r.json alaw.wav out.wav", "A-law samples (format tag 6) are not supported"},
        {"a damaged FLAC file", "\"$Q\" --report r.json x.flac out.wav", "x.flac: damaged FLAC data: "},
        {"a full disk", "\"$Q\" /f1 --report r.json in.wav /dev/full", "/dev/full: No space left on device"},
        // In a batch, each line has its own file's cause and none of the one before.
        {"a batch going on",
         "\"$Q\" /f1 /k1 --report r.json '*.wav' cd_; sed -n 2p r.json > one.json && mv one.json r.json",
         "cd.wav: a file at 22050 Hz."},
    };
    for (const CauseCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (!sox && std::string(c.name).find("FLAC") != std::string::npos) continue;
        Shell run = runShell(dir, std::string("rm -f r.json; ") + c.script);
        Shell error = runShell(dir,
                               "python3 -c 'import json; print(json.loads(open(\"r.json\").readline())[\"error\"])'");
        ASSERT_EQ(error.status, 0) << run.err << error.err;
        EXPECT_TRUE(contains(error.out, c.cause)) << error.out;
        EXPECT_EQ(std::count(error.out.begin(), error.out.end(), '\n'), 1) << error.out;
        EXPECT_EQ(contains(error.out, "A-law"), contains(c.cause, "A-law")) << error.out;
    }
}

struct LevelCase {
    const char* options;
    const char* levels;  // how the level line begins
    const char* overs;   // and the line of the samples beyond full scale
};

// Every level is written one way, with its sign, whatever the line: a peak
// above full scale reads +1.3 dBFS in the level line as in the float line.
TEST_F(Manners, LevelsAreWrittenWithTheirSign) {
    writeBytes(dir.file("loud.wav"), tone(96000, 20000, 1.0));
    const LevelCase cases[] = {
        {"/f1", "out.wav: peak +0.00 / -4.", " samples clipped (peak +1."},
        {"/f1 /r4", "out.wav: peak +1.", " samples above full scale (peak +1."},
    };
    for (const LevelCase& c : cases) {
        SCOPED_TRACE(c.options);
        Shell shell = runShell(dir, std::string("\"$Q\" ") + c.options + " loud.wav out.wav");
        EXPECT_EQ(shell.status, 0) << shell.err;
        EXPECT_TRUE(contains(shell.err, c.levels)) << shell.err;
        EXPECT_TRUE(contains(shell.err, c.overs)) << shell.err;
        EXPECT_FALSE(contains(shell.err, " 1 samples")) << shell.err;
    }
}

struct AliasCase {
    uint32_t rate;
    const char* filter;
    bool warned;
};

// The one filter that lets its input alias into the output band is named
// with the ones that do not, even under -q.
TEST_F(Manners, TheLightFilterOn48kHzWarnsAndNamesTheOthers) {
    const AliasCase cases[] = {
        {48000, "/f1", true}, {48000, "/f2", false}, {48000, "/f0", false}, {96000, "/f1", false}};
    for (const AliasCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " " + c.filter);
        writeBytes(dir.file("take.wav"), tone(c.rate, 4800));
        Shell shell = runShell(dir, std::string("\"$Q\" -q ") + c.filter + " take.wav out.wav");
        EXPECT_EQ(shell.status, 0) << shell.err;
        EXPECT_EQ(contains(shell.err,
                           "Warning: take.wav: the Light filter (/f1) lets 48 kHz input alias into 8 to 20 kHz "
                           "of the output; /f0 (Sharp) or /f2 (Medium) rejects it.\n"),
                  c.warned)
            << shell.err;
    }
}

// -q prints only warnings and errors, wherever it stands.
TEST_F(Manners, QuietPrintsOnlyWarningsAndErrors) {
    Shell quiet = runShell(dir, "\"$Q\" /f1 in.wav out.wav -q");
    EXPECT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(quiet.err, "");
    ASSERT_EQ(runShell(dir, "\"$Q\" /f1 in.wav told.wav").status, 0);
    EXPECT_EQ(readBytes(dir.file("out.wav")), readBytes(dir.file("told.wav")));
    // A warning stays: the clipping of a loud master.
    writeBytes(dir.file("loud.wav"), tone(96000, 20000, 1.0));
    Shell clipped = runShell(dir, "\"$Q\" --quiet /f1 loud.wav out.wav");
    EXPECT_EQ(clipped.status, 0);
    EXPECT_EQ(clipped.out, "");
    EXPECT_TRUE(contains(clipped.err, "samples clipped")) << clipped.err;
    EXPECT_FALSE(contains(clipped.err, "true peak")) << clipped.err;
    // And so does a failure, with its reason.
    Shell failed = runShell(dir, "\"$Q\" -q /f1 missing.wav out.wav");
    EXPECT_EQ(failed.status, 255);
    EXPECT_EQ(failed.out, "");
    EXPECT_EQ(failed.err, "Failed to open input file missing.wav!\nmissing.wav: No such file or directory\n");
    // A stream output still holds the WAV file alone.
    Shell streamed = runShell(dir, "\"$Q\" -q /f1 in.wav - > streamed.wav");
    EXPECT_EQ(streamed.status, 0);
    EXPECT_EQ(readBytes(dir.file("streamed.wav")), readBytes(dir.file("told.wav")));
}

// An existing folder as the output receives the default name.
TEST_F(Manners, FoldersAsOutputs) {
    ASSERT_EQ(mkdir(dir.file("cd").c_str(), 0755), 0);
    ASSERT_EQ(runShell(dir, "\"$Q\" /f1 in.wav out.wav").status, 0);
    for (const char* folder : {"cd", "cd/"}) {
        SCOPED_TRACE(folder);
        unlink(dir.file("cd/f_in.wav").c_str());
        Shell shell = runShell(dir, std::string("\"$Q\" /f1 in.wav ") + folder);
        EXPECT_EQ(shell.status, 0) << shell.err;
        EXPECT_EQ(readBytes(dir.file("cd/f_in.wav")), readBytes(dir.file("out.wav")));
    }
}

// With /k1 a batch converts every file it can and ends with the first failure's status.
TEST_F(Manners, BatchGoesOnWhenAsked) {
    ASSERT_EQ(mkdir(dir.file("takes").c_str(), 0755), 0);
    writeBytes(dir.file("takes/a.wav"), tone(96000, 5000));
    writeBytes(dir.file("takes/b.wav"), {'n', 'o', 't', ' ', 'a', ' ', 'W', 'A', 'V', 'E'});
    writeBytes(dir.file("takes/c.wav"), tone(48000, 5000));
    ASSERT_EQ(mkdir(dir.file("cd").c_str(), 0755), 0);
    Shell stopped = runShell(dir, "\"$Q\" /f1 'takes/*.wav' cd/");
    EXPECT_EQ(stopped.status, 250);
    EXPECT_FALSE(fileExists(dir.file("cd/c.wav")));
    Shell kept = runShell(dir, "\"$Q\" /f1 /k1 'takes/*.wav' cd/");
    EXPECT_EQ(kept.status, 250) << kept.err;
    EXPECT_TRUE(fileExists(dir.file("cd/a.wav")));
    EXPECT_TRUE(fileExists(dir.file("cd/c.wav")));
    EXPECT_TRUE(contains(kept.err, "Conversion of takes/b.wav failed with status 250 (-6)\n")) << kept.err;
    EXPECT_TRUE(contains(kept.err, "Batch done: 2 converted, 0 skipped, 1 failed.\n")) << kept.err;
}

struct NumberCase {
    const char* name;
    Bytes file;
    const char* line;
};

// Sizes and rates beyond 2^31 are printed as the values they are.
TEST_F(Manners, NumbersAreThoseOfTheFile) {
    // An RF64 file whose ds64 chunk declares 5000000000 frames and holds a few.
    Bytes ds64;
    for (uint64_t value : {uint64_t{0}, uint64_t{5000000000} * 4, uint64_t{0}}) {
        appendLe32(ds64, static_cast<uint32_t>(value));
        appendLe32(ds64, static_cast<uint32_t>(value >> 32));
    }
    appendLe32(ds64, 0);
    Bytes wide = riffBytes(
        {{"ds64", ds64}, {"fmt ", formatBody(makeFormat(1, 2, 96000, 16))}, {"data", Bytes(400, 0)}});
    std::copy_n("RF64", 4, wide.begin());
    for (size_t at : {size_t{4}, wide.size() - 404})
        std::fill_n(wide.begin() + static_cast<std::ptrdiff_t>(at), 4, 0xFF);
    const NumberCase cases[] = {
        {"5000000000 frames", wide, "Found a 16-bit, 2ch file of 96000Hz sampling rate, 5000000000 samples long.\n"},
        {"4000000000 Hz", buildWavBytes(makeFormat(1, 2, 4000000000u, 16), {}, Bytes(400, 0)),
         "odd.wav: a file at 4000000000 Hz. Only "},
    };
    for (const NumberCase& c : cases) {
        SCOPED_TRACE(c.name);
        writeBytes(dir.file("odd.wav"), c.file);
        Shell shell = runShell(dir, "\"$Q\" /f1 odd.wav out.wav");
        EXPECT_TRUE(contains(shell.out + shell.err, c.line)) << shell.out << shell.err;
    }
}

}  // namespace
