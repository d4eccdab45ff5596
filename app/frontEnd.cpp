#include "app/frontEnd.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/outputFile.h"
#include "wav/soundOutput.h"
#include "quillon/quillon.h"
#include "quillon/status.h"
#include "quillon/version.h"

namespace {

// The last filter index.
int lastFilter() {
    int last = 0;
    while (quillon_filter_name(last + 1)) ++last;
    return last;
}

struct Settings {
    RunSettings run;
    bool keepGoing = false;  // a batch converts every file even when some fail
    // /cX: the container of the outputs the program names, and of a named one
    // whose extension is none of ours.
    SoundContainer container = SoundContainer::wav;
    const char* containerOption = nullptr;
};

void printBanner() {
    printf("%s - High Precision Resampler\n", QUILLON_SOFTWARE);
    printf("Linear-phase resampling of 48 to 384 kHz masters to 44.1 kHz, aligned to the input sample\n");
    printf("\n");
}

void printUsage(const char* program) {
    printf("Downsamples 48, 88.2, 96, 176.4, 192, 352.8 or 384kHz PCM audio down to 16/44.1 for CD\n");
    printf("Usage: %s [/24|/32|/r4|/r8] [/cw|/ca|/cf] [/fX] [/dX] [/tN] [/m0] [/k1] [-q] [--report FILE] input.wav "
           "[output.wav]\n",
           program);
    printf("\nFilter options (/fX)\n");
    for (int i = 0; quillon_filter_name(i); ++i) printf("  %i.  %s\n", i, quillon_filter_name(i));
    printf("\nDither options (/dX)\n");
    for (int i = 0; i < int{std::size(wavDitherNames)}; ++i) printf("  %i.  %s\n", i, wavDitherNames[i]);
}

void printOptionHelp() {
    printf("\nOptions\n");
    printf("  /24    write packed 24-bit samples instead of 16-bit (dithered at the 24-bit step)\n");
    printf("  /32    write 32-bit integer samples instead of 16-bit (never dithered)\n");
    printf("  /r4    write 32-bit float samples (never dithered, never clipped: overs are kept)\n");
    printf("  /r8    write 64-bit float samples (never dithered, never clipped: overs are kept)\n");
    printf("  /cw    write WAV (the default), /ca AIFF (AIFC for /r4 and /r8), /cf FLAC (16 or 24-bit),\n");
    printf("         for the outputs the program names: a batch's, f_<input>, a name without .wav,\n");
    printf("         .aif, .aiff, .aifc or .flac, and -. A named output's extension chooses its own.\n");
    printf("  /fX    use filter X from the list above (default 0); filter 1 lets 22 to 36 kHz alias\n");
    printf("         into the top of the output band: not for 48 kHz input\n");
    printf("  /dX    use dither X from the list above for 16 or 24-bit output (default 1); /d2 shapes\n");
    printf("         the noise away from 1 to 5 kHz, each channel with a noise of its own\n");
    printf("  /tN    compute on at most N threads, N from 1 to 9 (default: every core)\n");
    printf("  /m0    drop the input's bext, LIST and cue chunks (default /m1: carry them over)\n");
    printf("  /k1    in a batch, go on after a file fails and exit with the first failure's status\n");
    printf("  -q, --quiet   print only warnings and errors\n");
    printf("  --report FILE write one JSON object per converted file to FILE (- for standard error)\n");
    printf("  input.wav may be - for standard input (then name the output), output.wav - for\n");
    printf("  standard output, or an existing folder, which receives the default name f_<input>,\n");
    printf("  the input's name with the extension of the output's container.\n");
    printf("  input.wav may be a quoted pattern with * and ?, e.g. 'takes/*.wav'; the second\n");
    printf("  argument is then a prefix for the output names (a folder ends in /).\n");
    printf("  Options are the three-character arguments before the input; name a file such as\n");
    printf("  /ab as ./ab or with its full path.\n");
    printf("  --help, -h   this text; --version   the version\n");
    printf("\nEnvironment\n");
    printf("  QUILLON_ISA     portable, avx2 or avx512: the kernel variant (default: the best one)\n");
    printf("  QUILLON_CACHE   the folder of built taps and spectra, or off (default $XDG_CACHE_HOME/quillon,\n");
    printf("                  else $HOME/.cache/quillon)\n");
}

// Options are exactly three characters and begin with '/'.
bool isOptionShaped(const char* arg) { return arg[0] == '/' && std::strlen(arg) == 3; }

// A digit option's value, or -1 when its digit is not one of first ... last.
int digitIn(char digit, int first, int last) {
    return digit >= '0' + first && digit <= '0' + last ? digit - '0' : -1;
}

// Reads one option; later options override earlier ones. An option that is not
// one of ours, or a digit out of its range, is refused: the user would get a
// file they did not ask for.
int readOption(const char* arg, Settings* settings) {
    const char digit = arg[2];
    const char* range = nullptr;  // what a valid digit would be
    switch (arg[1]) {
    case '2':
        if (digit != '4') break;
        settings->run.outputBits = 24;
        settings->run.floatOutput = false;
        return 0;
    case '3':
        if (digit != '2') break;
        settings->run.outputBits = 32;
        settings->run.floatOutput = false;
        return 0;
    case 'r':
        if (digit != '4' && digit != '8') break;
        settings->run.outputBits = digit == '4' ? 32 : 64;
        settings->run.floatOutput = true;
        return 0;
    case 'c':
        if (digit != 'w' && digit != 'a' && digit != 'f') {
            range = "containers are /cw (WAV), /ca (AIFF) and /cf (FLAC)";
            break;
        }
        settings->container = digit == 'w' ? SoundContainer::wav : digit == 'a' ? SoundContainer::aiff : SoundContainer::flac;
        settings->containerOption = arg;
        return 0;
    case 'd':
        settings->run.ditherType = digitIn(digit, 0, int{std::size(wavDitherNames)} - 1);
        if (settings->run.ditherType >= 0) return 0;
        range = "dithers are 0 to 2";
        break;
    case 'f':
        settings->run.filterIndex = digitIn(digit, 0, lastFilter());
        if (settings->run.filterIndex >= 0) return 0;
        range = "filters are 0 to 2";
        break;
    case 'k':
    case 'm': {
        const int value = digitIn(digit, 0, 1);
        if (value < 0) break;
        (arg[1] == 'k' ? settings->keepGoing : settings->run.copyMetadata) = value == 1;
        return 0;
    }
    case 't':
        settings->run.threads = digitIn(digit, 1, 9);
        if (settings->run.threads >= 1) return 0;
        range = "threads are 1 to 9";
        break;
    default:
        break;
    }
    if (range)
        fprintf(stderr, "Invalid option %s: %s.\n", arg, range);
    else
        fprintf(stderr, "Unknown option %s!\n", arg);
    return QUILLON_USAGE;
}

bool isDirectory(const char* path) {
    struct stat info;
    return stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

// A folder's name ready for a file name to follow.
std::string asFolder(const char* path) {
    std::string folder = path;
    if (folder.empty() || folder.back() != '/') folder += '/';
    return folder;
}

// '*' matches any run of characters, '?' any one character.
bool matchesPattern(const char* pattern, const char* name) {
    const char* starPattern = nullptr;
    const char* starName = nullptr;
    while (*name) {
        if (*pattern == '*') {
            starPattern = ++pattern;
            starName = name;
        } else if (*pattern == '?' || *pattern == *name) {
            ++pattern;
            ++name;
        } else if (starPattern) {
            pattern = starPattern;
            name = ++starName;
        } else {
            return false;
        }
    }
    while (*pattern == '*') ++pattern;
    return *pattern == '\0';
}

// Read quietly, whatever its container.
bool isAlreadyAtOutputRate(const std::string& path) {
    SoundPeek peek;
    return soundPeekFile(path.c_str(), "", &peek) == 0 && peek.rate == 44100;
}

// The name the program gives an output: the input's, with the extension of
// the output's container in place of its own; an extension of that container
// is kept as it is written (take.AIFF stays take.AIFF).
std::string outputNameFor(const std::string& inputName, SoundContainer container) {
    if (inputName.empty() || soundNameAsks(inputName.c_str(), container)) return inputName;
    const size_t dot = inputName.rfind('.');
    const std::string base = dot == std::string::npos || dot == 0 ? inputName : inputName.substr(0, dot);
    return base + soundContainerExtension(container);
}

// The container of an output, from its name's extension or else /cX; an
// extension and a /cX that disagree, or samples the container cannot hold,
// are refused before anything is converted.
int chooseContainer(const char* outputName, Settings* settings) {
    const SoundContainer named = soundContainerOf(outputName, settings->container);
    if (settings->containerOption && named != settings->container) {
        fprintf(stderr, "%s asks for %s, but the name %s asks for %s.\n", settings->containerOption,
                soundContainerName(settings->container), outputName, soundContainerName(named));
        return QUILLON_USAGE;
    }
    settings->run.container = named;
    return soundCheckDepth(named, settings->run.outputBits, settings->run.floatOutput) == 0 ? 0 : QUILLON_USAGE;
}

// The whole listing is taken and sorted before the first conversion, so the
// batch never sees its own outputs and runs in the same order on every machine.
int listMatches(const std::string& directory, const std::string& pattern, std::vector<std::string>* names) {
    DIR* dir = opendir(directory.empty() ? "." : directory.c_str());
    if (!dir) return errno == ENOENT || errno == ENOTDIR ? QUILLON_NO_MATCH : QUILLON_PATTERN_FOLDER;
    errno = 0;
    while (dirent* entry = readdir(dir)) {
        if (matchesPattern(pattern.c_str(), entry->d_name)) names->push_back(entry->d_name);
    }
    int failure = errno;
    closedir(dir);
    errno = failure;
    if (failure) return QUILLON_PATTERN_FOLDER;
    std::sort(names->begin(), names->end());
    return names->empty() ? QUILLON_NO_MATCH : 0;
}

// Where --report writes: a file of its own, or standard error for "-".
struct ReportFile {
    FILE* file = nullptr;
    bool own = false;
    ~ReportFile() {
        if (own) std::fclose(file);
    }
};

int openReport(const char* name, ReportFile* report) {
    if (std::strcmp(name, "-") == 0) {
        report->file = stderr;
        return 0;
    }
    report->file = std::fopen(name, "w");
    if (!report->file) {
        const int error = errno;
        fprintf(stderr, "Failed to open report file %s!\n%s: %s\n", name, name, std::strerror(error));
        return QUILLON_OUTPUT_REFUSED;
    }
    report->own = true;
    return 0;
}

// A batch's outputs need their folder before the first file is converted.
bool prefixFolderExists(const std::string& prefix) {
    const size_t slash = prefix.rfind('/');
    if (slash == std::string::npos || isDirectory(prefix.substr(0, slash + 1).c_str())) return true;
    fprintf(stderr, "No such folder: %s\n", prefix.substr(0, slash + 1).c_str());
    return false;
}

int runBatch(const std::string& directory, const std::string& pattern, const char* argument,
             const char* outputPrefix, Settings settings, ConvertFunction convert) {
    settings.run.container = settings.container;
    if (soundCheckDepth(settings.container, settings.run.outputBits, settings.run.floatOutput) != 0) return QUILLON_USAGE;
    // An existing folder named without its slash is a folder all the same.
    const std::string prefix = !outputPrefix ? "f_" : isDirectory(outputPrefix) ? asFolder(outputPrefix) : outputPrefix;
    if (!prefixFolderExists(prefix)) return QUILLON_OUTPUT_REFUSED;
    std::vector<std::string> names;
    errno = 0;
    int listed = listMatches(directory, pattern, &names);
    if (listed == QUILLON_NO_MATCH) {
        fprintf(stderr, "No files found matching spec %s!\n", argument);
        return QUILLON_NO_MATCH;
    }
    if (listed != 0) {
        const int error = errno;
        fprintf(stderr, "Handle error!\n%s: %s\n", directory.empty() ? "." : directory.c_str(), std::strerror(error));
        return QUILLON_PATTERN_FOLDER;
    }
    int converted = 0, skipped = 0, failed = 0, firstFailure = 0;
    for (const std::string& name : names) {
        std::string inputPath = directory + name;
        struct stat info;
        const bool found = stat(inputPath.c_str(), &info) == 0;
        if (found && S_ISDIR(info.st_mode)) continue;
        // A FIFO or a device would be waited on, or read forever.
        if (found && !S_ISREG(info.st_mode)) {
            printf("Skipping %s: not a regular file.\n", inputPath.c_str());
            ++skipped;
            continue;
        }
        // A batch run again over its own folder meets its earlier outputs.
        if (isAlreadyAtOutputRate(inputPath)) {
            printf("Skipping %s: already 44.1 kHz.\n", inputPath.c_str());
            ++skipped;
            continue;
        }
        std::string outputPath = prefix + outputNameFor(name, settings.container);
        int code = convert(inputPath.c_str(), outputPath.c_str(), settings.run);
        if (code == 0) {
            ++converted;
            continue;
        }
        fprintf(stderr, "Conversion of %s failed with error code %i\n", inputPath.c_str(), code);
        if (!settings.keepGoing) {
            fprintf(stderr, "Batch stopped: %i converted, %i skipped, %s failed.\n", converted, skipped,
                    inputPath.c_str());
            return code;
        }
        if (failed++ == 0) firstFailure = code;
    }
    if (failed > 0) {
        fprintf(stderr, "Batch done: %i converted, %i skipped, %i failed.\n", converted, skipped, failed);
        return firstFailure;
    }
    printf("Batch done: %i converted, %i skipped.\n", converted, skipped);
    return 0;
}

}  // namespace

int runFrontEnd(int argc, char** argv, ConvertFunction convert) {
    const char* program = argc > 0 ? argv[0] : "quillon";
    // Help, the version, quiet and the report are no file names: they count
    // wherever they stand.
    bool help = false, version = false, quiet = false;
    const char* reportName = nullptr;
    std::vector<char*> args;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--version")
            version = true;
        else if (arg == "-h" || arg == "--help")
            help = true;
        else if (arg == "-q" || arg == "--quiet")
            quiet = true;
        else if (arg == "--report" && i + 1 < argc)
            reportName = argv[++i];
        else
            args.push_back(argv[i]);
    }
    if (version) {
        printf("%s - High Precision Resampler\n", QUILLON_SOFTWARE);
        return 0;
    }
    // Options come first; any other argument, absolute paths included, is the
    // input and ends them. A single output that is a stream carries the WAV
    // file alone: every line printed from here on goes to standard error.
    size_t inputIndex = 0;
    while (inputIndex < args.size() && isOptionShaped(args[inputIndex])) ++inputIndex;
    const bool single = inputIndex < args.size() && !std::strpbrk(args[inputIndex], "*?");
    if (single && inputIndex + 1 < args.size()) routeMessagesFor(args[inputIndex + 1]);
    if (quiet && !help) silenceInformation();
    printBanner();
    if (help || args.empty()) {
        printUsage(program);
        if (help) printOptionHelp();
        return 0;
    }

    Settings settings;
    // Whether the progress line is rewritten in place: only on a terminal.
    settings.run.showProgress = !quiet && isatty(STDOUT_FILENO);
    for (size_t i = 0; i < inputIndex; ++i)
        if (readOption(args[i], &settings) != 0) return QUILLON_USAGE;
    if (inputIndex >= args.size()) {
        fprintf(stderr, "No input filename given!\n");
        return QUILLON_USAGE;
    }
    // "quillon in.wav /f2" would otherwise write a file named /f2 at the root.
    for (size_t i = inputIndex + 1; i < args.size(); ++i) {
        if (isOptionShaped(args[i])) {
            fprintf(stderr, "Misplaced option %s: options come before the input name.\n", args[i]);
            return QUILLON_USAGE;
        }
    }
    // An unquoted *.wav expanded by the shell: the second name would be taken
    // for the output and the rest ignored.
    if (args.size() - inputIndex > 2) {
        fprintf(stderr, "Too many arguments: quote a pattern, e.g. '*.wav'.\n");
        return QUILLON_USAGE;
    }
    ReportFile report;
    if (reportName && openReport(reportName, &report) != 0) return QUILLON_OUTPUT_REFUSED;
    settings.run.report = report.file;
    // The dithers run on from file to file, as if the batch were one stream.
    WavEncoderState encoder;
    settings.run.encoder = &encoder;

    const char* input = args[inputIndex];
    const char* second = inputIndex + 1 < args.size() ? args[inputIndex + 1] : nullptr;
    const char* slash = std::strrchr(input, '/');
    std::string directory = slash ? std::string(input, slash + 1) : std::string();
    std::string namePart = slash ? std::string(slash + 1) : std::string(input);

    if (!single) return runBatch(directory, namePart, input, second, settings, convert);

    // An existing folder receives the output under the default name.
    const bool intoFolder = second && isDirectory(second);
    if (std::strcmp(input, "-") == 0 && (!second || intoFolder)) {
        fprintf(stderr, "Standard input has no name to give its output: name the output, e.g. quillon - out.wav.\n");
        return QUILLON_USAGE;
    }
    const std::string defaultName = "f_" + outputNameFor(namePart, settings.container);
    std::string outputPath = !second ? defaultName : intoFolder ? asFolder(second) + defaultName : second;
    if (chooseContainer(outputPath.c_str(), &settings) != 0) return QUILLON_USAGE;
    return convert(input, outputPath.c_str(), settings.run);
}
