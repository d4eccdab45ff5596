#include "app/frontEnd.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/outputFile.h"
#include "engine/convert.h"
#include "engine/ratePlan.h"
#include "wav/wav.h"
#include "filters/filters.h"
#include "quillon/status.h"
#include "quillon/version.h"

namespace {

struct Settings {
    int32_t outputBits = 16;
    int32_t filterIndex = 0;
    int32_t ditherType = 1;
    int threads = 0;  // every core
    bool metadata = true;
};

void printBanner() {
    printf("%s - High Precision Resampler\n", QUILLON_SOFTWARE);
    printf("Linear-phase resampling of 48 to 384 kHz masters to 44.1 kHz, aligned to the input sample\n");
    printf("\n");
}

void printUsage(const char* program) {
    printf("Downsamples 48, 88.2, 96, 176.4, 192, 352.8 or 384kHz PCM audio down to 16/44.1 for CD\n");
    printf("Usage: %s [/24|/32] [/fX] [/dX] [/tN] [/m0] input.wav [output.wav]\n", program);
    printf("\nFilter options (/fX)\n");
    for (int i = 0; i < filterCatalogue.filterCount; ++i) {
        char name[33];
        copyFilterName(filterCatalogue.filters[i], name);
        printf("  %i.  %s\n", i, name);
    }
    printf("\nDither options (/dX)\n");
    for (int i = 0; i < filterCatalogue.ditherCount; ++i) printf("  %i.  %s\n", i, wavDitherNames[i]);
}

void printOptionHelp() {
    printf("\nOptions\n");
    printf("  /24    write packed 24-bit samples instead of 16-bit (dithered at the 24-bit step)\n");
    printf("  /32    write 32-bit integer samples instead of 16-bit (never dithered)\n");
    printf("  /fX    use filter X from the list above (default 0)\n");
    printf("  /dX    use dither X from the list above for 16 or 24-bit output (default 1); /d2 shapes\n");
    printf("         the noise away from 1 to 5 kHz, each channel with a noise of its own\n");
    printf("  /tN    compute on at most N threads, N from 1 to 9 (default: every core)\n");
    printf("  /m0    drop the input's bext, LIST and cue chunks (default /m1: carry them over)\n");
    printf("  input.wav may be a quoted pattern with * and ?, e.g. 'takes/*.wav'; the second\n");
    printf("  argument is then a prefix for the output names (a directory ends in /)\n");
    printf("  --help, -h   this text; --version   the version\n");
}

// Options are exactly three characters and begin with '/'.
bool isOptionShaped(const char* arg) { return arg[0] == '/' && std::strlen(arg) == 3; }

// Reads one option; later options override earlier ones. An option that is not
// one of ours is refused: the user would get a file they did not ask for.
int readOption(const char* arg, Settings* settings) {
    char digit = arg[2];
    switch (arg[1]) {
    case '2':
        if (digit != '4') break;
        settings->outputBits = 24;
        return 0;
    case '3':
        if (digit != '2') break;
        settings->outputBits = 32;
        return 0;
    case 'd':
        settings->ditherType = digit - '0';
        if (settings->ditherType < 0 || settings->ditherType >= filterCatalogue.ditherCount) {
            printf("Invalid dither type, setting to default...\n");
            settings->ditherType = 1;
        }
        return 0;
    case 'f':
        settings->filterIndex = digit - '0';
        if (settings->filterIndex < 0 || settings->filterIndex >= filterCatalogue.filterCount) {
            printf("Invalid filter type, setting to default...\n");
            settings->filterIndex = 0;
        }
        return 0;
    case 'm':
        if (digit != '0' && digit != '1') break;
        settings->metadata = digit == '1';
        return 0;
    case 't':
        settings->threads = digit - '0';
        if (settings->threads < 1 || settings->threads > 9) {
            printf("Invalid thread count, setting to default...\n");
            settings->threads = 0;
        }
        return 0;
    default:
        break;
    }
    printf("Unknown option %s!\n", arg);
    return QUILLON_USAGE;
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

// Read with the reader's own header walk, quietly.
bool isAlreadyAtOutputRate(const std::string& path) {
    WavFormat format{};
    WavData data{};
    return wavPeekHeader(path.c_str(), &format, &data) == 0 && format.sampleRate == compactDiscRate;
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
    if (failure) return QUILLON_PATTERN_FOLDER;
    std::sort(names->begin(), names->end());
    return names->empty() ? QUILLON_NO_MATCH : 0;
}

int runBatch(const std::string& directory, const std::string& pattern, const char* argument,
             const char* outputPrefix, const Settings& settings, ConvertFunction convert) {
    std::vector<std::string> names;
    int listed = listMatches(directory, pattern, &names);
    if (listed == QUILLON_NO_MATCH) {
        printf("No files found matching spec %s!", argument);
        return QUILLON_NO_MATCH;
    }
    if (listed != 0) {
        printf("Handle error!");
        return QUILLON_PATTERN_FOLDER;
    }
    int converted = 0, skipped = 0;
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
        std::string outputPath = (outputPrefix ? outputPrefix : "f_") + name;
        int code = convert(inputPath.c_str(), outputPath.c_str(), settings.outputBits, settings.filterIndex,
                           settings.ditherType);
        if (code != 0) {
            printf("Conversion failed with error code %i\n", code);
            printf("Batch stopped: %i converted, %i skipped, %s failed.\n", converted, skipped, inputPath.c_str());
            return code;
        }
        ++converted;
    }
    printf("Batch done: %i converted, %i skipped.\n", converted, skipped);
    return 0;
}

}  // namespace

int runFrontEnd(int argc, char** argv, ConvertFunction convert) {
    if (argc >= 2 && std::strcmp(argv[1], "--version") == 0) {
        printf("%s - High Precision Resampler\n", QUILLON_SOFTWARE);
        return 0;
    }
    // Options come first; any other argument, absolute paths included, is the
    // input and ends them. A single output that is a stream carries the WAV
    // file alone: every line printed from here on goes to standard error.
    int inputIndex = 1;
    while (inputIndex < argc && isOptionShaped(argv[inputIndex])) ++inputIndex;
    if (inputIndex + 1 < argc && !std::strpbrk(argv[inputIndex], "*?")) routeMessagesFor(argv[inputIndex + 1]);
    printBanner();
    const char* program = argc > 0 ? argv[0] : "quillon";
    if (argc < 2) {
        printUsage(program);
        return 0;
    }
    if (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0) {
        printUsage(program);
        printOptionHelp();
        return 0;
    }

    Settings settings;
    for (int i = 1; i < inputIndex; ++i)
        if (readOption(argv[i], &settings) != 0) return QUILLON_USAGE;
    if (inputIndex >= argc) {
        printf("No input filename given!\n");
        return QUILLON_USAGE;
    }
    // "quillon in.wav /f2" would otherwise write a file named /f2 at the root.
    for (int i = inputIndex + 1; i < argc; ++i) {
        if (isOptionShaped(argv[i])) {
            printf("Misplaced option %s: options come before the input name.\n", argv[i]);
            return QUILLON_USAGE;
        }
    }
    // An unquoted *.wav expanded by the shell: the second name would be taken
    // for the output and the rest ignored.
    if (argc - inputIndex > 2) {
        printf("Too many arguments: quote a pattern, e.g. '*.wav'.\n");
        return QUILLON_USAGE;
    }
    setThreadCount(settings.threads);
    setMetadataCopy(settings.metadata);

    const char* input = argv[inputIndex];
    const char* second = inputIndex + 1 < argc ? argv[inputIndex + 1] : nullptr;
    const char* slash = std::strrchr(input, '/');
    std::string directory = slash ? std::string(input, slash + 1) : std::string();
    std::string namePart = slash ? std::string(slash + 1) : std::string(input);

    if (std::strpbrk(input, "*?")) return runBatch(directory, namePart, input, second, settings, convert);

    std::string outputPath = second ? std::string(second) : "f_" + namePart;
    return convert(input, outputPath.c_str(), settings.outputBits, settings.filterIndex, settings.ditherType);
}
