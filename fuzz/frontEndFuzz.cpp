// Arbitrary argument vectors through the command-line front end, with the
// conversion replaced by a check of the job it is handed. The bytes are split
// at NUL into arguments. Wildcard batches list a scratch directory made for
// the run; patterns that would list anything outside it are not tried.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "app/frontEnd.h"
#include "wav/soundOutput.h"

namespace {

constexpr size_t maxArguments = 12;

std::string scratchPath;
// The fuzzer reads its corpus and writes its findings relative to where it was
// started, so the scratch directory is entered only around each run.
int startDirectory = -1;
int quiet = -1;  // /dev/null
// A name with a wildcard character of its own, a blank, a capital extension,
// a file in a subdirectory and a directory inside that, and two names whose
// default outputs collide (a.wav, a.flac). Each holds bytes that no report
// may cut or replace.
constexpr const char* scratchFiles[] = {"sub/c.wav", "sub/d.txt",  "a.wav",   "a.flac",
                                        "b.WAV",     "take 1.wav", "x?y.wav", "f_a.wav"};
constexpr char scratchContent[] = "RIFF\x04\0\0\0WAVE not a report\n";

[[noreturn]] void fail(const char* what, const char* detail) {
    std::fprintf(stderr, "frontEndFuzz: %s: %s\n", what, detail);
    std::abort();
}

bool isDirectory(const char* path) {
    struct stat info;
    return stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

// Every job must carry settings the conversion can act on, and a batch must
// never hand over a directory, a name the listing did not produce, or one
// output twice. A dash argument is never a name.
bool inBatch = false;
std::set<std::string> batchOutputs;

int checkJob(const char* inputPath, const char* outputPath, const RunSettings& settings) {
    if (!inputPath || !outputPath) fail("null path", "");
    const int32_t bits = settings.outputBits;
    if (settings.floatOutput ? bits != 32 && bits != 64 : bits != 16 && bits != 24 && bits != 32)
        fail("output bits", inputPath);
    if (settings.filterIndex < 0 || settings.filterIndex > 2) fail("filter index", inputPath);
    if (settings.ditherType < 0 || settings.ditherType > 2) fail("dither type", inputPath);
    // A container is never handed samples it cannot hold, nor a name that asks for another.
    if (soundCheckDepth(settings.container, bits, settings.floatOutput) != 0) fail("container depth", outputPath);
    if (soundContainerOf(outputPath, settings.container) != settings.container) fail("container name", outputPath);
    for (const char* path : {inputPath, outputPath})
        if (path[0] == '-' && path[1] != '\0') fail("a dash argument taken for a name", path);
    if (inBatch) {
        if (isDirectory(inputPath)) fail("batch job is a directory", inputPath);
        if (access(inputPath, F_OK) != 0) fail("batch job names no entry", inputPath);
        if (!batchOutputs.insert(outputPath).second) fail("two batch jobs write one output", outputPath);
    }
    // One file of the scratch directory fails, so that batches also stop early.
    return std::strstr(inputPath, "take") ? -8 : 0;
}

// With whatever the runs left in it: outputs, reports, folders.
void removeScratch() {
    if (scratchPath.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(scratchPath, ignored);
}

void makeScratch() {
    char pattern[] = "/tmp/quillon-fuzz-XXXXXX";
    if (!mkdtemp(pattern)) fail("mkdtemp", pattern);
    scratchPath = pattern;
    std::atexit(removeScratch);
    if (mkdir((scratchPath + "/sub").c_str(), 0700) != 0 || mkdir((scratchPath + "/sub/deeper").c_str(), 0700) != 0)
        fail("mkdir", pattern);
    for (const char* name : scratchFiles) {
        FILE* file = std::fopen((scratchPath + "/" + name).c_str(), "wb");
        if (!file || std::fwrite(scratchContent, 1, sizeof scratchContent - 1, file) != sizeof scratchContent - 1)
            fail("create", name);
        std::fclose(file);
    }
}

// No run may touch a file of the scratch directory: a report named for one
// is refused, whatever its spelling or links.
void checkScratchIntact() {
    for (const char* name : scratchFiles) {
        std::ifstream file(scratchPath + "/" + name, std::ios::binary);
        const std::string held((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        if (held != std::string(scratchContent, sizeof scratchContent - 1)) fail("a scratch file was changed", name);
    }
}

// The input is the first argument that is neither a three-character option
// nor a dash option (with the value of --report); only it is ever listed.
const std::string* findInput(const std::vector<std::string>& arguments) {
    for (size_t i = 1; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "--report")
            ++i;
        else if ((argument[0] != '/' || argument.size() != 3) && (argument[0] != '-' || argument.size() == 1))
            return &argument;
    }
    return nullptr;
}

bool isPattern(const std::string& argument) { return argument.find_first_of("*?") != std::string::npos; }

// The program's guards against signals (installed by a run that opens an
// output for real: an album's) would replace the fuzzer's own, whose alarm
// then killed the process; they are put back after every run.
constexpr int guardedSignals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM,   SIGPIPE, SIGALRM, SIGUSR1,
                                  SIGUSR2, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGBUS};
struct sigaction fuzzerHandlers[std::size(guardedSignals)];

void keepFuzzerHandlers() {
    static bool kept = false;
    if (kept) return;
    kept = true;
    for (size_t k = 0; k < std::size(guardedSignals); ++k) sigaction(guardedSignals[k], nullptr, &fuzzerHandlers[k]);
}

void restoreFuzzerHandlers() {
    for (size_t k = 0; k < std::size(guardedSignals); ++k) sigaction(guardedSignals[k], &fuzzerHandlers[k], nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    makeScratch();
    startDirectory = open(".", O_RDONLY | O_DIRECTORY);
    if (startDirectory < 0) fail("open", ".");
    if (!std::freopen("/dev/null", "w", stdout)) std::abort();
    quiet = open("/dev/null", O_WRONLY);
    if (quiet < 0) fail("open", "/dev/null");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> arguments = {"quillon"};
    std::string current;
    for (size_t i = 0; i < size && arguments.size() <= maxArguments; ++i) {
        if (data[i] == 0) {
            arguments.push_back(current);
            current.clear();
        } else {
            current.push_back(static_cast<char>(data[i]));
        }
    }
    if (size > 0 && arguments.size() <= maxArguments) arguments.push_back(current);

    // Every name the program could create (an output, a report, a batch's
    // matches) stays inside the scratch directory: an absolute name or one that
    // climbs out would leave files anywhere on the machine. Only the leading
    // three-character arguments are options; from the first other one on
    // (an input, --report) a leading slash is a name too: "--report /cf".
    bool optionsEnded = false;
    for (size_t i = 1; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        const bool option = !optionsEnded && argument.size() == 3 && argument[0] == '/';
        optionsEnded = optionsEnded || !option;
        if (argument.find("..") != std::string::npos || (argument[0] == '/' && !option)) return 0;
    }
    const std::string* input = findInput(arguments);
    inBatch = input && isPattern(*input);
    // Albums, splits and ceilings run the conversion themselves (two passes,
    // one stream across files), not through the job handed over: their runs
    // read the scratch files for real, which hold no sound, and fail as such.
    bool programme = false;
    for (const std::string& argument : arguments)
        programme = programme || argument == "--album" || argument == "--split" || argument == "--ceiling";
    batchOutputs.clear();
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    if (chdir(scratchPath.c_str()) != 0) fail("chdir", scratchPath.c_str());
    keepFuzzerHandlers();
    int status = runFrontEnd(static_cast<int>(arguments.size()), argv.data(), checkJob);
    restoreFuzzerHandlers();
    if (fchdir(startDirectory) != 0) fail("fchdir", "");
    std::fflush(stdout);
    // An output named "-" or /dev/stdout sends the messages to standard error;
    // they go back to /dev/null, where the fuzzer's report cannot drown in them.
    if (dup2(quiet, STDOUT_FILENO) < 0) fail("dup2", "");
    checkScratchIntact();
    // -2: a batch whose output folder does not exist stops before its first job.
    if (status != 0 && status != -2 && status != -8 && status != -253 && status != -254 && status != -255 && !programme)
        fail("exit status", std::to_string(status).c_str());
    return 0;
}
