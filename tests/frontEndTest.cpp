// The command line: what is printed, which jobs are composed, which status is returned.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app/frontEnd.h"
#include "tests/testSupport.h"
#include "tests/wavSupport.h"

namespace {

struct Job {
    std::string input;
    std::string output;
    int bits;
    int filter;
    int dither;
    SoundContainer container = SoundContainer::wav;
    int rate = 44100;
    // Compares all five fields, so one EXPECT_EQ covers a whole job or a whole list of them, order
    // included.
    bool operator==(const Job&) const = default;
};

// At namespace scope because recordJob has no context parameter through which a test could hand it
// a list.
std::vector<Job> jobs;
std::vector<int> results;  // what the fake conversion returns, job by job (0 once exhausted)

// Float output shows as negative bits.
int recordJob(const char* input, const char* output, const RunSettings& settings) {
    const int bits = settings.floatOutput ? -settings.outputBits : settings.outputBits;
    jobs.push_back(
        {input, output, bits, settings.filterIndex, settings.ditherType, settings.container, settings.outputRate});
    size_t index = jobs.size() - 1;
    return index < results.size() ? results[index] : 0;
}

struct Outcome {
    int status;
    std::string printed;  // standard output
    std::string errors;   // standard error: what explains a failure
};

Outcome run(std::vector<std::string> args, std::vector<int> fakeResults = {}) {
    jobs.clear();
    results = std::move(fakeResults);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int status = runFrontEnd(static_cast<int>(args.size()), argv.data(), recordJob);
    std::string errors = testing::internal::GetCapturedStderr();
    return {status, testing::internal::GetCapturedStdout(), errors};
}

const std::string banner =
    "Quillon v0.19 - High Precision Resampler\n"
    "Linear-phase resampling of 48 to 384 kHz masters to 44.1 kHz, aligned to the input sample\n"
    "\n";

const std::string usage =
    "Converts 44.1, 48, 88.2, 96, 176.4, 192, 352.8 or 384 kHz PCM audio to 44.1, 48, 88.2, 96, 176.4 or 192 kHz "
    "(default 16/44.1 for CD)\n"
    "Usage: quillon [/24|/32|/r4|/r8] [/cw|/ca|/cf] [/fX] [/dX] [/tN] [/m0] [/k1] [-r HZ] [-q] [--album|--split [--cd-sectors]] [--gain DB] "
    "[--ceiling DBTP] [--report FILE] input.wav [output.wav]\n"
    "\nFilter options (/fX)\n"
    "  0.  96->44.1 Sharp, 100Hz transition; 88.2->48 Sharp, 109Hz transition\n"
    "  1.  96->44.1 Light, minimal filter; 88.2->48 Light, minimal filter\n"
    "  2.  96->44.1 Medium, \"Goldilocks\"; 88.2->48 Medium, \"Goldilocks\"\n"
    "\nDither options (/dX)\n"
    "  0.  No dither\n"
    "  1.  Shaped TPDF\n"
    "  2.  Noise-shaped TPDF\n";

TEST(FrontEnd, NoArgumentPrintsBannerUsageAndBothLists) {
    Outcome outcome = run({"quillon"});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.printed, banner + usage);
    EXPECT_TRUE(jobs.empty());
}

// Help and the version count wherever they stand, as in other programs; the
// help names standard input and output, the way to name /ab, and the
// environment the program reads.
TEST(FrontEnd, HelpAddsOneLinePerOptionAndVersionPrintsTheFirstLine) {
    for (std::vector<std::string> args : {std::vector<std::string>{"quillon", "-h"},
                                          {"quillon", "--help"},
                                          {"quillon", "/32", "in.wav", "--help"},
                                          {"quillon", "in.wav", "-h", "x"}}) {
        Outcome outcome = run(args);
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(outcome.printed.rfind(banner + usage, 0), 0u) << args.back();
        for (const char* part : {"/32",
                                 "/cf",
                                 ".aif",
                                 "/fX",
                                 "/dX",
                                 "/tN",
                                 "/k1",
                                 "-q",
                                 "- for standard input",
                                 "- for\n  standard output",
                                 "//ab",
                                 "./-take.wav",
                                 "an earlier report",
                                 "--gain DB",
                                 "--album",
                                 "--ceiling DBTP",
                                 "--cd-sectors",
                                 "--split",
                                 "QUILLON_ISA",
                                 "QUILLON_CACHE",
                                 "not for 48 kHz input",
                                 "-r, --rate HZ",
                                 "176400 or 192000",
                                 "88.2->48 record"})
            EXPECT_NE(outcome.printed.find(part, banner.size() + usage.size()), std::string::npos) << part;
        EXPECT_TRUE(jobs.empty());
    }
    for (std::vector<std::string> args :
         {std::vector<std::string>{"quillon", "--version"}, {"quillon", "/f1", "in.wav", "--version"}}) {
        Outcome version = run(args);
        EXPECT_EQ(version.status, 0);
        EXPECT_EQ(version.printed, "Quillon v0.19 - High Precision Resampler\n");
        EXPECT_TRUE(jobs.empty());
    }
}

struct OptionCase {
    std::vector<std::string> args;
    std::string messages;  // printed after the banner
    Job job;
};

class Options : public testing::TestWithParam<OptionCase> {};

TEST_P(Options, ComposeOneJob) {
    const OptionCase& c = GetParam();
    Outcome outcome = run(c.args);
    EXPECT_EQ(outcome.status, 0);
    // The banner names the output rate.
    const std::string kiloHertz = c.job.rate == 48000 ? "48" : c.job.rate == 96000 ? "96" : "176.4";
    EXPECT_EQ(
        outcome.printed,
        (c.job.rate == 44100 ? banner
                             : "Quillon v0.19 - High Precision Resampler\nLinear-phase resampling of 44.1 to 384 kHz "
                               "masters to " +
                                   kiloHertz + " kHz, aligned to the input sample\n\n") +
            c.messages);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0], c.job);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Options,
    testing::Values(
        OptionCase{{"q", "in.wav"}, "", {"in.wav", "f_in.wav", 16, 0, 1}},
        OptionCase{{"q", "/32", "/f2", "/d0", "in.wav", "out.wav"}, "", {"in.wav", "out.wav", 32, 2, 0}},
        OptionCase{{"q", "/f1", "/f2", "in.wav"}, "", {"in.wav", "f_in.wav", 16, 2, 1}},
        OptionCase{{"q", "/24", "/d0", "in.wav"}, "", {"in.wav", "f_in.wav", 24, 0, 0}},
        OptionCase{{"q", "/32", "/24", "in.wav"}, "", {"in.wav", "f_in.wav", 24, 0, 1}},
        OptionCase{{"q", "/r4", "in.wav"}, "", {"in.wav", "f_in.wav", -32, 0, 1}},
        OptionCase{{"q", "/24", "/r8", "in.wav"}, "", {"in.wav", "f_in.wav", -64, 0, 1}},
        OptionCase{{"q", "/r8", "/32", "in.wav"}, "", {"in.wav", "f_in.wav", 32, 0, 1}},
        OptionCase{{"q", "/d2", "in.wav"}, "", {"in.wav", "f_in.wav", 16, 0, 2}},
        // Absolute paths are paths; only three-character arguments are options.
        OptionCase{{"q", "/music/take.wav"}, "", {"/music/take.wav", "f_take.wav", 16, 0, 1}},
        OptionCase{{"q", "/32", "in.wav", "/out/x.wav"}, "", {"in.wav", "/out/x.wav", 32, 0, 1}},
        OptionCase{{"q", "/f1x", "/32x"}, "", {"/f1x", "/32x", 16, 0, 1}},
        OptionCase{{"q", "/f", "in.wav"}, "", {"/f", "in.wav", 16, 0, 1}},
        // A lone dash is a stream; a file whose name begins with one is named as a path.
        OptionCase{{"q", "./-take.wav", "./-cd.wav"}, "", {"./-take.wav", "./-cd.wav", 16, 0, 1}},
        OptionCase{{"q", "/f2", "./-take.wav"}, "", {"./-take.wav", "f_-take.wav", 16, 2, 1}},
        // The default output lands in the current directory; a trailing slash leaves "f_".
        OptionCase{{"q", "some/dir/take.wav"}, "", {"some/dir/take.wav", "f_take.wav", 16, 0, 1}},
        OptionCase{{"q", "some/dir/"}, "", {"some/dir/", "f_", 16, 0, 1}},
        OptionCase{{"q", "/t1", "/t9", "/k1", "/k0", "in.wav"}, "", {"in.wav", "f_in.wav", 16, 0, 1}},
        // The output's container follows its name's extension, in any case; the
        // default name takes the extension of the container it is written in.
        OptionCase{{"q", "take.flac"}, "", {"take.flac", "f_take.wav", 16, 0, 1}},
        OptionCase{{"q", "take"}, "", {"take", "f_take.wav", 16, 0, 1}},
        OptionCase{{"q", "/24", "in.wav", "out.FLAC"}, "", {"in.wav", "out.FLAC", 24, 0, 1, SoundContainer::flac}},
        OptionCase{{"q", "in.wav", "out.aif"}, "", {"in.wav", "out.aif", 16, 0, 1, SoundContainer::aiff}},
        OptionCase{{"q", "/r8", "in.wav", "out.aifc"}, "", {"in.wav", "out.aifc", -64, 0, 1, SoundContainer::aiff}},
        OptionCase{{"q", "in.wav", "take.1"}, "", {"in.wav", "take.1", 16, 0, 1}},
        OptionCase{{"q", "/cf", "take.2.aiff"}, "", {"take.2.aiff", "f_take.2.flac", 16, 0, 1, SoundContainer::flac}},
        OptionCase{{"q", "/ca", "take.AIFF"}, "", {"take.AIFF", "f_take.AIFF", 16, 0, 1, SoundContainer::aiff}},
        OptionCase{{"q", "/cw", "take.flac"}, "", {"take.flac", "f_take.wav", 16, 0, 1}},
        // /cX gives a name that is none of ours (as "-" for a stream) its container.
        OptionCase{{"q", "/cf", "in.wav", "take.raw"}, "", {"in.wav", "take.raw", 16, 0, 1, SoundContainer::flac}},
        OptionCase{{"q", "/ca", "/32", "in.wav", "master"}, "", {"in.wav", "master", 32, 0, 1, SoundContainer::aiff}},
        OptionCase{{"q", "/cf", "in.wav", "out.flac"}, "", {"in.wav", "out.flac", 16, 0, 1, SoundContainer::flac}},
        // The output rate, in Hz or in kHz as sox's users write it, wherever the dash option stands.
        OptionCase{{"q", "-r", "48000", "in.wav"}, "", {"in.wav", "f_in.wav", 16, 0, 1, SoundContainer::wav, 48000}},
        OptionCase{
            {"q", "/24", "in.wav", "--rate", "96k"}, "", {"in.wav", "f_in.wav", 24, 0, 1, SoundContainer::wav, 96000}},
        OptionCase{{"q", "-r", "44.1k", "-r", "176.4K", "in.wav", "out.aif"},
                   "",
                   {"in.wav", "out.aif", 16, 0, 1, SoundContainer::aiff, 176400}},
        OptionCase{{"q", "--rate", "44100", "in.wav"}, "", {"in.wav", "f_in.wav", 16, 0, 1}}));

struct WarningCase {
    std::vector<std::string> args;
    std::string errors;
    Job job;
};

// Two options of one kind: the last holds, and the user is told so.
TEST(FrontEnd, OptionsOfOneKindWarnThatTheLastHolds) {
    const WarningCase cases[] = {
        {{"q", "/24", "/r4", "in.wav"},
         "Warning: /24 and /r4 both choose the output's samples; the last, /r4, holds.\n",
         {"in.wav", "f_in.wav", -32, 0, 1}},
        {{"q", "/f1", "/f2", "in.wav"},
         "Warning: /f1 and /f2 both choose the filter; the last, /f2, holds.\n",
         {"in.wav", "f_in.wav", 16, 2, 1}},
        {{"q", "/t1", "/t9", "/k1", "/k0", "in.wav"},
         "Warning: /t1 and /t9 both choose the threads; the last, /t9, holds.\n"
         "Warning: /k1 and /k0 both choose what a batch does after a failure; the last, /k0, holds.\n",
         {"in.wav", "f_in.wav", 16, 0, 1}},
        // The same option twice chooses nothing twice.
        {{"q", "/f2", "/f2", "in.wav"}, "", {"in.wav", "f_in.wav", 16, 2, 1}},
    };
    for (const WarningCase& c : cases) {
        SCOPED_TRACE(c.errors);
        Outcome outcome = run(c.args);
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(outcome.errors, c.errors);
        ASSERT_EQ(jobs.size(), 1u);
        EXPECT_EQ(jobs[0], c.job);
    }
}

struct RefusalCase {
    std::vector<std::string> args;
    std::string message;  // printed after the banner
};

// An option that is not ours, or one after the input, would give a file the
// user did not ask for (or write "/f2" at the root): nothing is converted.
TEST(FrontEnd, RefusesUnknownAndMisplacedOptions) {
    const RefusalCase cases[] = {
        {{"q", "/F1", "in.wav"}, "Unknown option /F1!\n"},
        // A digit out of its range would give a file the user did not ask for.
        {{"q", "/f1", "/f3", "in.wav"}, "Invalid option /f3: filters are 0 to 2.\n"},
        {{"q", "/f9", "in.wav"}, "Invalid option /f9: filters are 0 to 2.\n"},
        {{"q", "/fx", "in.wav"}, "Invalid option /fx: filters are 0 to 2.\n"},
        {{"q", "/d5", "in.wav"}, "Invalid option /d5: dithers are 0 to 2.\n"},
        {{"q", "/t0", "in.wav"}, "Invalid option /t0: threads are 1 to 9.\n"},
        {{"q", "/tx", "in.wav"}, "Invalid option /tx: threads are 1 to 9.\n"},
        // A number beyond one digit is the option out of its range, not a file name.
        {{"q", "/t16", "in.wav"}, "Invalid option /t16: threads are 1 to 9.\n"},
        {{"q", "/f10", "in.wav", "out.wav"}, "Invalid option /f10: filters are 0 to 2.\n"},
        {{"q", "in.wav", "/d12"}, "Misplaced option /d12: options come before the input name.\n"},
        {{"q", "/k2", "in.wav"}, "Unknown option /k2!\n"},
        {{"q", "/r2", "in.wav"}, "Unknown option /r2!\n"},
        // Standard input has no name to derive an output name from.
        {{"q", "-"}, "Standard input has no name to give its output: name the output, e.g. quillon - out.wav.\n"},
        {{"q", "/32", "/x1", "in.wav"}, "Unknown option /x1!\n"},
        {{"q", "/33", "in.wav"}, "Unknown option /33!\n"},
        {{"q", "/25", "in.wav", "out.wav"}, "Unknown option /25!\n"},
        {{"q", "in.wav", "/f2"}, "Misplaced option /f2: options come before the input name.\n"},
        {{"q", "/32", "in.wav", "out.wav", "/d0"}, "Misplaced option /d0: options come before the input name.\n"},
        {{"q", "/f1", "takes/*.wav", "/32"}, "Misplaced option /32: options come before the input name.\n"},
        // An unquoted pattern the shell expanded: the second source would be taken for the output.
        {{"q", "a_take.wav", "b_reference.wav", "c_take.wav"}, "Too many arguments: quote a pattern, e.g. '*.wav'.\n"},
        {{"q", "/32", "takes/*.wav", "cd_", "extra"}, "Too many arguments: quote a pattern, e.g. '*.wav'.\n"},
        {{"q", "/cx", "in.wav"}, "Invalid option /cx: containers are /cw (WAV), /ca (AIFF) and /cf (FLAC).\n"},
        // A container that cannot hold the samples, or an extension that /cX contradicts.
        {{"q", "/32", "in.wav", "out.flac"},
         "FLAC holds 16 or 24-bit integer samples, not 32-bit integers: choose /24 or no depth option, or a WAV or AIFF "
         "output.\n"},
        {{"q", "/r4", "/cf", "in.wav"},
         "FLAC holds 16 or 24-bit integer samples, not 32-bit floats: choose /24 or no depth option, or a WAV or AIFF "
         "output.\n"},
        {{"q", "/r8", "/cf", "takes/*.wav", "cd_"},
         "FLAC holds 16 or 24-bit integer samples, not 64-bit floats: choose /24 or no depth option, or a WAV or AIFF "
         "output.\n"},
        {{"q", "/cf", "in.wav", "out.wav"}, "/cf asks for FLAC, but the name out.wav asks for WAV.\n"},
        {{"q", "/cw", "in.wav", "out.aiff"}, "/cw asks for WAV, but the name out.aiff asks for AIFF.\n"},
        // A dash argument is an option wherever it stands, never a file name.
        {{"q", "-o", "out.wav", "in.wav"}, "Unknown option -o! A file of that name is written ./-o.\n"},
        {{"q", "in.wav", "--bits", "24"}, "Unknown option --bits! A file of that name is written ./--bits.\n"},
        {{"q", "/f1", "in.wav", "-x"}, "Unknown option -x! A file of that name is written ./-x.\n"},
        {{"q", "--", "in.wav"}, "Unknown option --! A file of that name is written ./--.\n"},
        {{"q", "in.wav", "--report"}, "--report needs its FILE.\n"},
        {{"q", "--report", "--help2", "in.wav"},
         "--report needs its FILE, and --help2 is an option. A file of that name is written ./--help2.\n"},
        {{"q", "--report", "/f1", "in.wav"},
         "--report needs its FILE, and /f1 is an option. A file of that name is written //f1.\n"},
        {{"q", "--report", "in.wav"}, "No input filename given!\n"},
        {{"q", "/f1", "takes/*.wav", "-"},
         "A batch has no single output for standard output: give a prefix or a folder, e.g. cd/.\n"},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.message);
        Outcome outcome = run(c.args);
        EXPECT_EQ(outcome.status, -255);
        EXPECT_EQ(outcome.printed, banner);
        EXPECT_EQ(outcome.errors, c.message);
        EXPECT_TRUE(jobs.empty());
    }
}

// A rate that is not offered is refused before anything is read, with the
// list, as an input's rate is; a value that is no rate is a usage error.
TEST(FrontEnd, RefusesRatesNotOffered) {
    const char* const list = "Only 44100, 48000, 88200, 96000, 176400 and 192000 Hz output is supported.\n";
    const RefusalCase cases[] = {
        {{"q", "-r", "22050", "in.wav"}, std::string("22050 Hz is not an output rate. ") + list},
        {{"q", "--rate", "352800", "takes/*.wav"}, std::string("352800 Hz is not an output rate. ") + list},
        {{"q", "-r", "44.1", "in.wav"}, "--rate needs a rate in Hz (such as 48000 or 48k), not 44.1.\n"},
        {{"q", "-r", "48000.5", "in.wav"}, "--rate needs a rate in Hz (such as 48000 or 48k), not 48000.5.\n"},
        {{"q", "-r", "48kHz", "in.wav"}, "--rate needs a rate in Hz (such as 48000 or 48k), not 48kHz.\n"},
        {{"q", "-r", "fast", "in.wav"}, "--rate needs a rate in Hz (such as 48000 or 48k), not fast.\n"},
        {{"q", "in.wav", "-r"}, "-r needs its HZ.\n"},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.message);
        Outcome outcome = run(c.args);
        EXPECT_EQ(outcome.status, c.message.find("supported") != std::string::npos ? -8 : -255);
        EXPECT_EQ(outcome.printed, banner);
        EXPECT_EQ(outcome.errors, c.message);
        EXPECT_TRUE(jobs.empty());
    }
    // A CD's sectors are at 44.1 kHz.
    Outcome sectors = run({"q", "--album", "--cd-sectors", "-r", "48k", "a.wav", "b.wav"});
    EXPECT_EQ(sectors.status, -255);
    EXPECT_EQ(
        sectors.errors,
        "--cd-sectors puts the tracks on a CD's 588-frame sectors, which are at 44.1 kHz: not with --rate 48000.\n");
    EXPECT_TRUE(jobs.empty());
}

TEST(FrontEnd, OnlyOptionsIsNoInput) {
    Outcome outcome = run({"q", "/32", "/f1"});
    EXPECT_EQ(outcome.status, -255);
    EXPECT_EQ(outcome.printed, banner);
    EXPECT_EQ(outcome.errors, "No input filename given!\n");
    EXPECT_TRUE(jobs.empty());
}

// The conversion's code becomes the status unchanged and no failure line is added, unlike in a
// batch.
TEST(FrontEnd, SingleFileReturnsTheConversionsCodeSilently) {
    Outcome outcome = run({"q", "in.wav"}, {-8});
    EXPECT_EQ(outcome.status, -8);
    EXPECT_EQ(outcome.printed, banner);
}

TEST(FrontEnd, PathsOfAnyLengthPassUncut) {
    std::string longName = std::string(5000, 'a') + ".wav";
    Outcome outcome = run({"q", "deep/" + longName});
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].output, "f_" + longName);
}

class Batch : public testing::Test {
   protected:
    ScratchDir dir;
    void SetUp() override {
        for (const char* name : {"b.wav", "a.wav", "c.WAV", "notes.txt", "a2.wav"}) writeBytes(dir.file(name), {1});
        mkdir(dir.file("dir.wav").c_str(), 0755);
    }
};

// The order is by character: "a.wav" precedes "a2.wav" because '.' sorts before '2'. c.WAV is left
// out because matching is case-sensitive, and dir.wav is dropped without counting as skipped.
TEST_F(Batch, ConvertsTheSortedMatchesAndSkipsDirectories) {
    std::string prefix = dir.path + "/";
    Outcome outcome = run({"q", "/d0", prefix + "*.wav"});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.printed, banner + "Batch done: 3 converted, 0 skipped.\n");
    std::vector<Job> expected = {{prefix + "a.wav", "f_a.wav", 16, 0, 0},
                                 {prefix + "a2.wav", "f_a2.wav", 16, 0, 0},
                                 {prefix + "b.wav", "f_b.wav", 16, 0, 0}};
    EXPECT_EQ(jobs, expected);
}

TEST_F(Batch, SecondArgumentIsAPrefixAndQuestionMarkMatchesOneCharacter) {
    std::string prefix = dir.path + "/";
    run({"q", prefix + "?.wav", prefix + "cd_"});
    std::vector<Job> expected = {{prefix + "a.wav", prefix + "cd_a.wav", 16, 0, 1},
                                 {prefix + "b.wav", prefix + "cd_b.wav", 16, 0, 1}};
    EXPECT_EQ(jobs, expected);
    // A folder given without its slash is a folder; a missing one is named before anything is converted.
    run({"q", prefix + "?.wav", prefix + "dir.wav"});
    expected = {{prefix + "a.wav", prefix + "dir.wav/a.wav", 16, 0, 1},
                {prefix + "b.wav", prefix + "dir.wav/b.wav", 16, 0, 1}};
    EXPECT_EQ(jobs, expected);
    Outcome missing = run({"q", prefix + "?.wav", prefix + "out/cd_"});
    EXPECT_EQ(missing.status, -2);
    EXPECT_EQ(missing.errors, "No such folder: " + prefix + "out/\n");
    EXPECT_TRUE(jobs.empty());
}

TEST_F(Batch, PatternWithoutDirectorySearchesTheCurrentDirectory) {
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    run({"q", "*.txt"});
    ASSERT_EQ(chdir(previous), 0);
    std::vector<Job> expected = {{"notes.txt", "f_notes.wav", 16, 0, 1}};
    EXPECT_EQ(jobs, expected);
}

TEST_F(Batch, StopsAtTheFirstFailure) {
    std::string prefix = dir.path + "/";
    Outcome outcome = run({"q", prefix + "*.wav"}, {0, -8, 0});
    EXPECT_EQ(outcome.status, -8);
    EXPECT_EQ(outcome.printed, banner);
    EXPECT_EQ(outcome.errors, "Conversion of " + prefix +
                                  "a2.wav failed with status 248 (-8)\nBatch stopped: 1 converted, 0 skipped, " +
                                  prefix + "a2.wav failed.\n");
    EXPECT_EQ(jobs.size(), 2u);
}

// An existing folder as the output receives the default name, with or without its slash.
TEST_F(Batch, ExistingFolderAsTheOutputTakesTheDefaultName) {
    for (const std::string& folder : {dir.path, dir.path + "/"}) {
        run({"q", "takes/take.wav", folder});
        ASSERT_EQ(jobs.size(), 1u);
        EXPECT_EQ(jobs[0].output, dir.path + "/f_take.wav");
    }
    Outcome piped = run({"q", "-", dir.path});
    EXPECT_EQ(piped.status, -255);
    EXPECT_TRUE(jobs.empty());
}

// With /k1 every file is tried; the batch ends with the first failure's status.
TEST_F(Batch, KeepsGoingWhenAsked) {
    std::string prefix = dir.path + "/";
    Outcome outcome = run({"q", "/k1", prefix + "*.wav"}, {-6, 0, -8});
    EXPECT_EQ(outcome.status, -6);
    EXPECT_EQ(outcome.errors, "Conversion of " + prefix + "a.wav failed with status 250 (-6)\n" + "Conversion of " +
                                  prefix + "b.wav failed with status 248 (-8)\n" +
                                  "Batch done: 1 converted, 0 skipped, 2 failed.\n");
    EXPECT_EQ(jobs.size(), 3u);
}

// Run again over its own folder, a batch meets its earlier outputs: they are
// skipped, and the takes added since are converted.
TEST_F(Batch, SkipsFilesAlreadyAt44100) {
    std::string prefix = dir.path + "/";
    // Only the rate in the header matters here: a2.wav is rewritten at 44100 and skipped, b.wav at
    // 96000 and converted, and a.wav keeps its single byte. The eight zero bytes are two stereo
    // 16-bit frames.
    writeBytes(prefix + "a2.wav", buildWavBytes(makeFormat(1, 2, 44100, 16), {}, std::vector<uint8_t>(8, 0)));
    writeBytes(prefix + "b.wav", buildWavBytes(makeFormat(1, 2, 96000, 16), {}, std::vector<uint8_t>(8, 0)));
    Outcome outcome = run({"q", prefix + "*.wav", prefix + "cd_"});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.printed,
              banner + "Skipping " + prefix + "a2.wav: already 44.1 kHz.\nBatch done: 2 converted, 1 skipped.\n");
    std::vector<Job> expected = {{prefix + "a.wav", prefix + "cd_a.wav", 16, 0, 1},
                                 {prefix + "b.wav", prefix + "cd_b.wav", 16, 0, 1}};
    EXPECT_EQ(jobs, expected);
}

// At another output rate the files already at it are passed by; a file at the
// output rate is converted only when an option asks for a depth or a
// container it is not in.
TEST_F(Batch, SkipsFilesAtTheOutputRateUnlessADepthOrContainerChangeIsAsked) {
    struct SkipCase {
        std::vector<std::string> options;
        uint16_t formatTag, bits;
        uint32_t rate;
        const char* skipped;  // null: converted
    };
    const SkipCase cases[] = {
        {{"-r", "48000"}, 1, 16, 48000, "already 48 kHz"},
        {{"-r", "48000"}, 1, 24, 44100, nullptr},
        {{"-r", "192000", "/24"}, 1, 24, 192000, "already 192 kHz"},
        {{"/24"}, 1, 16, 44100, nullptr},
        {{"/24"}, 1, 24, 44100, "already 44.1 kHz"},
        {{"/24"}, 3, 32, 44100, nullptr},
        {{"/r4"}, 3, 32, 44100, "already 44.1 kHz"},
        {{"/32"}, 3, 32, 44100, nullptr},
        {{}, 3, 32, 44100, "already 44.1 kHz"},
        {{"/cw"}, 1, 24, 44100, "already 44.1 kHz"},
        {{"/cf"}, 1, 16, 44100, nullptr},
        {{"-r", "96k", "/ca"}, 1, 16, 96000, nullptr},
    };
    const std::string prefix = dir.path + "/";
    for (const SkipCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " " + std::to_string(c.bits) + (c.skipped ? " skipped" : " converted"));
        const std::string take = prefix + "take.wav";
        writeBytes(take, buildWavBytes(makeFormat(c.formatTag, 2, c.rate, c.bits), {},
                                       std::vector<uint8_t>(size_t{c.bits} / 4, 0)));
        std::vector<std::string> args = {"q"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {prefix + "t*.wav", prefix + "out/"});
        mkdir((prefix + "out").c_str(), 0755);
        Outcome outcome = run(args);
        EXPECT_EQ(outcome.status, 0) << outcome.errors;
        EXPECT_EQ(jobs.size(), c.skipped ? 0u : 1u);
        if (c.skipped) {
            EXPECT_NE(outcome.printed.find("Skipping " + take + ": " + c.skipped + ".\n"), std::string::npos)
                << outcome.printed;
        }
    }
}

// A batch's outputs keep their inputs' names with the extension of the
// container /cX chooses (WAV without it).
TEST_F(Batch, OutputsTakeTheExtensionOfTheChosenContainer) {
    std::string prefix = dir.path + "/";
    writeBytes(prefix + "d.aiff", {1});
    run({"q", "/cf", "/24", prefix + "*.*i*", prefix + "cd_"});
    std::vector<Job> expected = {{prefix + "d.aiff", prefix + "cd_d.flac", 24, 0, 1, SoundContainer::flac}};
    EXPECT_EQ(jobs, expected);
    run({"q", "/ca", prefix + "?.wav"});
    expected = {{prefix + "a.wav", "f_a.aif", 16, 0, 1, SoundContainer::aiff},
                {prefix + "b.wav", "f_b.aif", 16, 0, 1, SoundContainer::aiff}};
    EXPECT_EQ(jobs, expected);
    run({"q", prefix + "*.aiff"});
    expected = {{prefix + "d.aiff", "f_d.wav", 16, 0, 1}};
    EXPECT_EQ(jobs, expected);
}

// Inputs whose outputs would share a name are named, and nothing is
// converted; a file the batch skips takes no output name.
TEST_F(Batch, CollidingOutputsAreRefusedNamingTheirInputs) {
    std::string prefix = dir.path + "/";
    for (const char* name : {"a.aiff", "a.flac", "b.aif", "b.aiff", "c.aiff"}) writeBytes(prefix + name, {1});
    writeBytes(prefix + "c.flac", buildWavBytes(makeFormat(1, 2, 44100, 16), {}, std::vector<uint8_t>(8, 0)));
    const RefusalCase cases[] = {
        {{"q", prefix + "a.*", "cd_"},
         prefix + "a.aiff, " + prefix + "a.flac and " + prefix + "a.wav would all be written to cd_a.wav.\n"},
        {{"q", "/cf", prefix + "b.ai*"},
         prefix + "b.aif and " + prefix + "b.aiff would both be written to f_b.flac.\n"},
    };
    for (const RefusalCase& c : cases) {
        Outcome outcome = run(c.args);
        EXPECT_EQ(outcome.status, -2);
        EXPECT_EQ(outcome.errors, c.message +
                                      "Batch refused, nothing converted: convert those inputs one by one, each to a "
                                      "name of its own.\n");
        EXPECT_TRUE(jobs.empty());
    }
    Outcome skipped = run({"q", prefix + "c.*"});
    EXPECT_EQ(skipped.status, 0);
    const std::vector<Job> expected = {{prefix + "c.WAV", "f_c.WAV", 16, 0, 1},
                                       {prefix + "c.aiff", "f_c.wav", 16, 0, 1}};
    EXPECT_EQ(jobs, expected);
}

// A pattern that matches only a directory ends with status 0, unlike one that matches nothing,
// which gives -254.
TEST_F(Batch, OnlyDirectoriesConvertNothing) {
    Outcome outcome = run({"q", dir.path + "/dir*"});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_TRUE(jobs.empty());
}

TEST_F(Batch, NothingMatching) {
    for (std::string pattern : {dir.path + "/*.flac", dir.path + "/missing/*.wav"}) {
        Outcome outcome = run({"q", pattern});
        EXPECT_EQ(outcome.status, -254);
        EXPECT_EQ(outcome.errors, "No files found matching spec " + pattern + "!\n");
    }
}

TEST(FrontEnd, FailedDirectorySearchIsAHandleError) {
    // A directory name longer than any path the system accepts.
    std::string pattern = std::string(8000, 'd') + "/*.wav";
    Outcome outcome = run({"q", pattern});
    EXPECT_EQ(outcome.status, -253);
    EXPECT_EQ(outcome.errors.rfind("Handle error!\n" + std::string(8000, 'd') + "/: ", 0), 0u) << outcome.errors;
    EXPECT_NE(outcome.errors.find("File name too long\n"), std::string::npos) << outcome.errors;
}

}  // namespace
