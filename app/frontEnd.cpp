#include "app/frontEnd.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "app/outputFile.h"
#include "app/programme.h"
#include "app/reportFile.h"
#include "quillon/quillon.h"
#include "quillon/status.h"
#include "quillon/version.h"
#include "wav/soundOutput.h"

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
    bool depthAsked = false;  // /24, /32, /r4 or /r8
};

// What the arguments ask for: the dash options, which count wherever they
// stand, and the rest in order (three-character options, then the names).
struct CommandLine {
    bool help = false, version = false, quiet = false, album = false, split = false;
    const char* reportName = nullptr;
    Settings settings;  // what the options set
    std::vector<char*> args;
    std::string refusal;  // the first argument refused, with why; empty: none
};

// A dash option: its names, the name of the value it takes from the next
// argument (null: none), and what it does with it (a refusal, or empty). A
// new option is one more line of the table.
struct DashOption {
    const char* shortName;  // may be null
    const char* longName;
    const char* valueName;
    std::string (*apply)(CommandLine* line, const char* value);
    bool signedValue = false;  // a value of "-3" is a number, not an option
};

// A level in dB from low to high, written whole ("-1", "+0.5", "2e-1"), into *db.
std::string readDecibels(const char* option, const char* value, double low, double high, double* db) {
    char* end = nullptr;
    errno = 0;
    const double parsed = std::strtod(value, &end);
    if (end == value || *end != '\0' || errno != 0 || !(parsed >= low && parsed <= high))
        return std::string(option) + " takes a level in dB from " + std::to_string(int(low)) + " to " +
               std::to_string(int(high)) + ", not " + value + ".";
    *db = parsed;
    return std::string();
}

// An output rate in Hz, as 48000 or, as sox's users write it, 48k or 44.1k;
// one that is not offered is left for the front end to refuse with the list.
std::string readRate(const char* value, int* rate) {
    char* end = nullptr;
    errno = 0;
    const double number = std::strtod(value, &end);
    const bool kilo = end != value && (*end == 'k' || *end == 'K');
    const double hertz = kilo ? 1000.0 * number : number;
    if (end == value || errno != 0 || end[kilo ? 1 : 0] != '\0' || !(hertz >= 1.0 && hertz <= 1e9) ||
        std::fabs(hertz - std::nearbyint(hertz)) > 1e-6 * hertz)
        return std::string("--rate needs a rate in Hz (such as 48000 or 48k), not ") + value + ".";
    *rate = static_cast<int>(std::nearbyint(hertz));
    return std::string();
}

constexpr DashOption dashOptions[] = {
    {"-h", "--help", nullptr, [](CommandLine* line, const char*) { return line->help = true, std::string(); }},
    {nullptr, "--version", nullptr, [](CommandLine* line, const char*) { return line->version = true, std::string(); }},
    {"-q", "--quiet", nullptr, [](CommandLine* line, const char*) { return line->quiet = true, std::string(); }},
    {nullptr, "--report", "FILE",
     [](CommandLine* line, const char* value) { return line->reportName = value, std::string(); }},
    {nullptr, "--album", nullptr, [](CommandLine* line, const char*) { return line->album = true, std::string(); }},
    {nullptr, "--split", nullptr, [](CommandLine* line, const char*) { return line->split = true, std::string(); }},
    {nullptr, "--cd-sectors", nullptr,
     [](CommandLine* line, const char*) { return line->settings.run.cdSectors = true, std::string(); }},
    {nullptr, "--gain", "DB",
     [](CommandLine* line, const char* value) {
         return readDecibels("--gain", value, -96, 24, &line->settings.run.gainDb);
     },
     true},
    {nullptr, "--ceiling", "DBTP",
     [](CommandLine* line, const char* value) {
         line->settings.run.ceiling = true;
         return readDecibels("--ceiling", value, -60, 0, &line->settings.run.ceilingDb);
     },
     true},
    {"-r", "--rate", "HZ",
     [](CommandLine* line, const char* value) { return readRate(value, &line->settings.run.outputRate); }},
};

// Options are exactly three characters and begin with '/'.
bool isOptionShaped(const char* arg) { return arg[0] == '/' && std::strlen(arg) == 3; }

// An option of those that take a digit, given a number beyond one digit
// (/t16): an option out of its range, never a file name.
bool isOptionNumbered(const char* arg) {
    if (arg[0] != '/' || !std::strchr("dft", arg[1]) || arg[1] == '\0' || arg[2] == '\0') return false;
    for (const char* c = arg + 2; *c; ++c)
        if (*c < '0' || *c > '9') return false;
    return true;
}

// What the arguments before the input are taken for.
bool isOptionArgument(const char* arg) { return isOptionShaped(arg) || isOptionNumbered(arg); }

// A lone "-" is standard input or output, a name; any other argument that
// begins with a dash is an option, known or not.
bool isDashOption(const char* arg) { return arg[0] == '-' && arg[1] != '\0'; }

// How to name a file whose name reads as an option.
std::string writtenAsName(const char* arg) {
    return std::string("A file of that name is written ") + (arg[0] == '-' ? "./" : "/") + arg + ".";
}

// Splits the arguments. An unknown dash option, or one whose value is missing
// or looks like an option, would otherwise become a file name (a report
// written over a source, an output named --report): it is refused.
CommandLine readCommandLine(int argc, char** argv) {
    CommandLine line;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (!isDashOption(arg)) {
            line.args.push_back(argv[i]);
            continue;
        }
        const DashOption* option = nullptr;
        for (const DashOption& known : dashOptions)
            if ((known.shortName && std::strcmp(arg, known.shortName) == 0) || std::strcmp(arg, known.longName) == 0)
                option = &known;
        const char* value = option && option->valueName && i + 1 < argc ? argv[i + 1] : nullptr;
        std::string refusal;
        if (!option)
            refusal = std::string("Unknown option ") + arg + "! " + writtenAsName(arg);
        else if (option->valueName && !value)
            refusal = std::string(arg) + " needs its " + option->valueName + ".";
        else if (value && ((isDashOption(value) && !option->signedValue) || isOptionShaped(value)))
            refusal = std::string(arg) + " needs its " + option->valueName + ", and " + value + " is an option. " +
                      writtenAsName(value);
        else
            refusal = option->apply(&line, value ? argv[++i] : nullptr);
        if (line.refusal.empty()) line.refusal = refusal;
    }
    return line;
}

// A rate in kHz as people say it: 44.1, 48, 176.4.
std::string kiloHertz(int rate) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", rate / 1000.0);
    return text;
}

// The rates of the list, in kHz: "44.1, 48, 88.2 or 96".
std::string listInKiloHertz(const int* rates, const char* lastJoin) {
    std::string list;
    for (int k = 0; rates[k] != 0; ++k)
        list += (k == 0 ? "" : rates[k + 1] == 0 ? lastJoin : ", ") + kiloHertz(rates[k]);
    return list;
}

// The run's output rate, once it is known to be one of them.
void printBanner(int outputRate) {
    printf("%s - High Precision Resampler\n", QUILLON_SOFTWARE);
    if (outputRate == 44100)
        printf("Linear-phase resampling of 48 to 384 kHz masters to 44.1 kHz, aligned to the input sample\n");
    else
        printf("Linear-phase resampling of 44.1 to 384 kHz masters to %s kHz, aligned to the input sample\n",
               kiloHertz(outputRate).c_str());
    printf("\n");
}

void printUsage(const char* program) {
    printf("Converts %s kHz PCM audio to %s kHz (default 16/44.1 for CD)\n",
           listInKiloHertz(quillon_rates(), " or ").c_str(), listInKiloHertz(quillon_output_rates(), " or ").c_str());
    printf(
        "Usage: %s [/24|/32|/r4|/r8] [/cw|/ca|/cf] [/fX] [/dX] [/tN] [/m0] [/k1] [-r HZ] [-q] [--album|--split [--cd-sectors]] [--gain DB] "
        "[--ceiling DBTP] [--report FILE] input.wav [output.wav]\n",
        program);
    printf("\nFilter options (/fX)\n");
    // Each character's record for a 48 kHz family's lower rate with the 44.1 kHz family above it beside its own.
    for (int i = 0; quillon_filter_name(i); ++i) {
        const char* own = quillon_filter_name(i);
        const char* across = quillon_pair_filter_name(i, 88200, 48000);
        int ownLength = static_cast<int>(std::strlen(own));
        while (across && ownLength > 0 && own[ownLength - 1] == ' ') --ownLength;  // a record's name is padded
        printf("  %i.  %.*s%s%s\n", i, ownLength, own, across ? "; " : "", across ? across : "");
    }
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
    printf("         .aif, .aiff, .aifc or .flac, and -. A named output's extension chooses its own;\n");
    printf("         another format's (.mp3, .caf, .w64, ...) is refused.\n");
    printf("  /fX    use filter X from the list above (default 0); filter 1 lets 22 to 36 kHz alias\n");
    printf("         into the top of the output band: not for 48 kHz input\n");
    printf("  /dX    use dither X from the list above for 16 or 24-bit output (default 1); /d2 shapes\n");
    printf("         the noise away from 1 to 5 kHz, each channel with a noise of its own\n");
    printf("         (beyond two channels, /d1 gives each channel its own noise too)\n");
    printf("  /tN    compute on at most N threads, N from 1 to 9 (default: every core)\n");
    printf("  /m0    drop the input's bext, LIST and cue chunks (default /m1: carry them over)\n");
    printf("  /k1    in a batch, go on after a file fails and exit with the first failure's status\n");
    printf("  -r, --rate HZ the output rate: 44100 (the default), 48000, 88200, 96000, 176400 or 192000\n");
    printf("                (or 44.1k, 48k ...). Every filter keeps its character at every pair, its\n");
    printf("                frequencies scaled with the lower of the two rates: a 96->44.1 record serves\n");
    printf("                the pairs of one family and a 44.1 kHz family's lower rate with the 48 kHz\n");
    printf("                family above it, an 88.2->48 record a 48 kHz family's lower rate with the\n");
    printf("                44.1 kHz family above it (48 to 88.2 kHz, 96 to 176.4 kHz). A file at the output\n");
    printf("                rate is not filtered, and a batch passes it by unless /24, /32, /r4, /r8 or /cX\n");
    printf("                asks for a depth or a container it is not in.\n");
    printf("  -q, --quiet   print only warnings and errors\n");
    printf("  --album       the inputs (names in order, or a pattern's sorted matches) are one programme:\n");
    printf("                one stream through the filter and the dither, each output exactly its track's\n");
    printf("                span; a last name that is a folder receives the outputs\n");
    printf("  --split       one album file whose cue points (or AIFF markers) mark its tracks into one\n");
    printf("                output per track, \"01 Label.wav\" (or \"01.wav\") in the folder named after it\n");
    printf("  --cd-sectors  with --album or --split, each track's end on the nearest CD sector (588 frames) of the\n");
    printf("                output, the audio joined unchanged, for tracks burnt gapless\n");
    printf("  --gain DB     scale the output by DB decibels (-96 to +24) before it is dithered and quantized\n");
    printf("  --ceiling DBTP lower the gain (never raise it) just enough that the output's true peak, as\n");
    printf("                written after the dither, stays at or under DBTP (-60 to 0); one gain for an album\n");
    printf("  --report FILE write one JSON object per converted file to FILE (- for standard error), never\n");
    printf("                a file the run reads or writes, nor an existing file but an earlier report\n");
    printf("  input.wav may be - for standard input (then name the output), output.wav - for\n");
    printf("  standard output, or an existing folder, which receives the default name f_<input>,\n");
    printf("  the input's name with the extension of the output's container.\n");
    printf("  input.wav may be a quoted pattern with * and ?, e.g. 'takes/*.wav', matched case by case\n");
    printf("  ('*.wav' leaves out TAKE.WAV); the second argument is then a prefix for the output\n");
    printf("  names (a folder ends in /).\n");
    printf("  Options are the three-character arguments before the input; name the file /ab at\n");
    printf("  the root as //ab. Arguments that begin with - (but - itself) are\n");
    printf("  options wherever they stand: name a file such as -take.wav as ./-take.wav.\n");
    printf("  --help, -h   this text; --version   the version\n");
    printf("\nEnvironment\n");
    printf("  QUILLON_ISA     portable, avx2, avx512 or neon: the kernel variant (default: the best one)\n");
    printf("  QUILLON_CACHE   the folder of built taps and spectra, or off (default $XDG_CACHE_HOME/quillon,\n");
    printf("                  else $HOME/.cache/quillon)\n");
}

// A digit option's value, or -1 when its digit is not one of first ... last.
int digitIn(char digit, int first, int last) { return digit >= '0' + first && digit <= '0' + last ? digit - '0' : -1; }

// Reads one option. An option that is not one of ours, or a digit out of its
// range, is refused: the user would get a file they did not ask for.
int readOption(const char* arg, Settings* settings) {
    const char digit = arg[3] == '\0' ? arg[2] : '\0';  // /t16 has none of the digits
    const char* range = nullptr;                        // what a valid digit would be
    switch (arg[1]) {
    case '2':
        if (digit != '4') break;
        settings->depthAsked = true;
        settings->run.outputBits = 24;
        settings->run.floatOutput = false;
        return 0;
    case '3':
        if (digit != '2') break;
        settings->depthAsked = true;
        settings->run.outputBits = 32;
        settings->run.floatOutput = false;
        return 0;
    case 'r':
        if (digit != '4' && digit != '8') break;
        settings->depthAsked = true;
        settings->run.outputBits = digit == '4' ? 32 : 64;
        settings->run.floatOutput = true;
        return 0;
    case 'c':
        if (digit != 'w' && digit != 'a' && digit != 'f') {
            range = "containers are /cw (WAV), /ca (AIFF) and /cf (FLAC)";
            break;
        }
        settings->container = digit == 'w'   ? SoundContainer::wav
                              : digit == 'a' ? SoundContainer::aiff
                                             : SoundContainer::flac;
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
    default: break;
    }
    if (range)
        fprintf(stderr, "Invalid option %s: %s.\n", arg, range);
    else
        fprintf(stderr, "Unknown option %s!\n", arg);
    return QUILLON_USAGE;
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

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
    // These remember the latest star: the pattern just after it and the place in the name where
    // its run currently ends. Earlier stars need no memory, since a longer run for them gains
    // nothing that the latest star cannot supply.
    const char* starPattern = nullptr;
    const char* starName = nullptr;
    while (*name) {
        // The star is tested before plain equality, so a '*' inside the name cannot use it up as
        // an ordinary character.
        if (*pattern == '*') {
            starPattern = ++pattern;
            starName = name;
        } else if (*pattern == '?' || *pattern == *name) {
            ++pattern;
            ++name;
        } else if (starPattern) {
            // On a mismatch the latest star swallows one more character and matching resumes
            // behind it. With "*ab" and "aab", the first 'a' matches, 'b' fails against the second
            // 'a', the star takes the first 'a', and "ab" then matches the rest.
            pattern = starPattern;
            name = ++starName;
        } else {
            return false;
        }
    }
    while (*pattern == '*') ++pattern;
    // Whatever is left besides stars needs a character the name no longer has, so "a?" does not
    // match "a".
    return *pattern == '\0';
}

// Whether the rate is one the program converts to; if not, the offered ones
// are listed when asked, as the accepted ones are for an input.
bool outputRateOffered(int rate, bool listing) {
    const int* rates = quillon_output_rates();
    for (int k = 0; rates[k] != 0; ++k)
        if (rates[k] == rate) return true;
    if (!listing) return false;
    fprintf(stderr, "%d Hz is not an output rate. Only", rate);
    for (int k = 0; rates[k] != 0; ++k)
        fprintf(stderr, "%s%d", k == 0 ? " " : rates[k + 1] == 0 ? " and " : ", ", rates[k]);
    fprintf(stderr, " Hz output is supported.\n");
    return false;
}

// A file already at the output rate (read quietly, whatever its container)
// would only be copied, or dithered again: a batch passes it by unless the
// options ask for a depth or a container it is not in (a float master at
// 44.1 kHz made 24-bit). A batch run again over its own folder thus meets its
// earlier outputs and leaves them.
bool isAlreadyAtOutputRate(const std::string& path, const Settings& settings) {
    SoundPeek peek;
    if (soundPeekFile(path.c_str(), "", &peek) != 0 || static_cast<int>(peek.rate) != settings.run.outputRate)
        return false;
    const bool depthChanges = settings.depthAsked &&
                              (peek.bits != settings.run.outputBits || peek.floatSamples != settings.run.floatOutput);
    const bool containerChanges = settings.containerOption && (!peek.written || peek.container != settings.container);
    return !depthChanges && !containerChanges;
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

// The container of an output, from its name's extension or else /cX; another
// sound format's extension, an extension and a /cX that disagree, or samples
// the container cannot hold, are refused before anything is converted.
int chooseContainer(const char* outputName, Settings* settings) {
    if (const char* foreign = soundForeignExtension(outputName)) {
        fprintf(stderr, "%s: Quillon writes WAV, AIFF or FLAC files, not %s: name the output .wav, .aif or .flac.\n",
                outputName, foreign);
        return QUILLON_USAGE;
    }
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

// A batch's outputs need their folder before the first file is converted.
bool prefixFolderExists(const std::string& prefix) {
    const size_t slash = prefix.rfind('/');
    if (slash == std::string::npos || isDirectory(prefix.substr(0, slash + 1).c_str())) return true;
    fprintf(stderr, "No such folder: %s\n", prefix.substr(0, slash + 1).c_str());
    return false;
}

// The report, opened once every name of the run is known and checked.
int openReport(const char* reportName, const RunFiles& files, Settings* settings, ReportFile* report) {
    if (reportName && openReportFile(reportName, files, report) != 0) return QUILLON_OUTPUT_REFUSED;
    settings->run.report = report->file;
    return 0;
}

// One file of a batch: where it is written, or why it is passed by.
struct BatchEntry {
    std::string input, output;
    const char* skipped = nullptr;  // printed in its place in the batch
};

// Two inputs written to one output (take.wav and take.flac into out/take.wav)
// would lose one conversion behind a batch that says both were converted:
// the batch is refused, naming them, before anything is converted.
int refuseCollisions(const std::vector<BatchEntry>& entries) {
    std::map<std::string, std::vector<const std::string*>> writers;
    for (const BatchEntry& entry : entries)
        if (!entry.skipped) writers[entry.output].push_back(&entry.input);
    bool collided = false;
    for (const auto& [output, inputs] : writers) {
        if (inputs.size() < 2) continue;
        for (size_t k = 0; k < inputs.size(); ++k)
            fprintf(stderr, "%s%s", k == 0 ? "" : k + 1 < inputs.size() ? ", " : " and ", inputs[k]->c_str());
        fprintf(stderr, " would %s be written to %s.\n", inputs.size() == 2 ? "both" : "all", output.c_str());
        collided = true;
    }
    if (!collided) return 0;
    fprintf(stderr, "Batch refused, nothing converted: convert those inputs one by one, each to a name of its own.\n");
    return QUILLON_OUTPUT_REFUSED;
}

int runBatch(const std::string& directory, const std::string& pattern, const char* argument, const char* outputPrefix,
             const char* reportName, ReportFile* report, Settings settings, ConvertFunction convert) {
    settings.run.container = settings.container;
    if (soundCheckDepth(settings.container, settings.run.outputBits, settings.run.floatOutput) != 0)
        return QUILLON_USAGE;
    if (outputPrefix && std::strcmp(outputPrefix, "-") == 0) {
        fprintf(stderr, "A batch has no single output for standard output: give a prefix or a folder, e.g. cd/.\n");
        return QUILLON_USAGE;
    }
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
    // The run's own report is no input, whichever names the pattern matches.
    struct stat reportInfo;
    const bool reportListed = reportName && std::strcmp(reportName, "-") != 0 && stat(reportName, &reportInfo) == 0;
    std::vector<BatchEntry> entries;
    RunFiles files;
    const std::string atRate = "already " + kiloHertz(settings.run.outputRate) + " kHz";
    for (const std::string& name : names) {
        BatchEntry entry{directory + name, prefix + outputNameFor(name, settings.container)};
        struct stat info;
        const bool found = stat(entry.input.c_str(), &info) == 0;
        if (found && (S_ISDIR(info.st_mode) || (reportListed && sameFile(info, reportInfo)))) continue;
        // A FIFO or a device would be waited on, or read forever; a batch run
        // again over its own folder meets its earlier outputs.
        if (found && !S_ISREG(info.st_mode))
            entry.skipped = "not a regular file";
        else if (isAlreadyAtOutputRate(entry.input, settings))
            entry.skipped = atRate.c_str();
        if (found) files.inputs.push_back(info);
        if (!entry.skipped) addOutput(&files, entry.output.c_str());
        entries.push_back(std::move(entry));
    }
    if (refuseCollisions(entries) != 0) return QUILLON_OUTPUT_REFUSED;
    if (openReport(reportName, files, &settings, report) != 0) return QUILLON_OUTPUT_REFUSED;

    int converted = 0, skipped = 0, failed = 0, firstFailure = 0;
    for (const BatchEntry& entry : entries) {
        const char* inputPath = entry.input.c_str();
        if (entry.skipped) {
            printf("Skipping %s: %s.\n", inputPath, entry.skipped);
            reportSkipped(settings.run.report, inputPath, entry.skipped);
            ++skipped;
            continue;
        }
        int code = convert(inputPath, entry.output.c_str(), settings.run);
        if (code == 0) {
            ++converted;
            continue;
        }
        // The status as the shell sees it, as the README's table has it, and the program's own.
        fprintf(stderr, "Conversion of %s failed with status %d (%d)\n", inputPath, code & 0xFF, code);
        if (!settings.keepGoing) {
            fprintf(stderr, "Batch stopped: %i converted, %i skipped, %s failed.\n", converted, skipped, inputPath);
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

// --album: the inputs in order, or the sorted matches of one pattern, as one
// programme. A last name that is a folder (or ends in '/') receives the
// outputs, named as a batch's; else they are f_<input>.
int runAlbum(std::vector<char*> names, const char* reportName, ReportFile* report, Settings settings) {
    settings.run.container = settings.container;
    if (soundCheckDepth(settings.container, settings.run.outputBits, settings.run.floatOutput) != 0)
        return QUILLON_USAGE;
    std::string prefix = "f_";
    const char* last = names.back();
    if (names.size() > 1 && (isDirectory(last) || (last[0] != '\0' && last[std::strlen(last) - 1] == '/'))) {
        prefix = asFolder(last);
        names.pop_back();
        if (!prefixFolderExists(prefix)) return QUILLON_OUTPUT_REFUSED;
    }
    std::vector<std::string> inputs;
    for (const char* name : names) {
        if (std::strcmp(name, "-") == 0) {
            fprintf(stderr, "An album's tracks are files: standard input cannot be one.\n");
            return QUILLON_USAGE;
        }
        if (!std::strpbrk(name, "*?")) {
            inputs.push_back(name);
            continue;
        }
        const char* slash = std::strrchr(name, '/');
        const std::string directory = slash ? std::string(name, slash + 1) : std::string();
        std::vector<std::string> matches;
        const int listed = listMatches(directory, slash ? slash + 1 : name, &matches);
        if (listed != 0) {
            fprintf(stderr, listed == QUILLON_NO_MATCH ? "No files found matching spec %s!\n" : "Handle error!\n%s\n",
                    name);
            return listed;
        }
        const size_t before = inputs.size();
        for (const std::string& match : matches)
            if (!isDirectory((directory + match).c_str())) inputs.push_back(directory + match);
        // A pattern that names only folders gives the album no track.
        if (inputs.size() == before) {
            fprintf(stderr, "No files found matching spec %s!\n", name);
            return QUILLON_NO_MATCH;
        }
    }
    std::vector<BatchEntry> entries;
    std::vector<std::string> outputs;
    RunFiles files;
    for (const std::string& input : inputs) {
        const size_t slash = input.rfind('/');
        const std::string output = prefix + outputNameFor(slash == std::string::npos ? input : input.substr(slash + 1),
                                                          settings.container);
        entries.push_back(BatchEntry{input, output});
        outputs.push_back(output);
        addInput(&files, input.c_str());
        addOutput(&files, output.c_str());
    }
    if (refuseCollisions(entries) != 0) return QUILLON_OUTPUT_REFUSED;
    if (openReport(reportName, files, &settings, report) != 0) return QUILLON_OUTPUT_REFUSED;
    return convertAlbum(inputs, outputs, settings.run);
}

// --split: one file, cut at its markers, into the folder named after it (or f_01 ...).
int runSplit(const std::vector<char*>& args, size_t inputIndex, CommandLine& line, ReportFile* report) {
    Settings& settings = line.settings;
    settings.run.container = settings.container;
    if (soundCheckDepth(settings.container, settings.run.outputBits, settings.run.floatOutput) != 0)
        return QUILLON_USAGE;
    const char* input = args[inputIndex];
    const char* folder = inputIndex + 1 < args.size() ? args[inputIndex + 1] : nullptr;
    if (line.album || args.size() - inputIndex > 2 || std::strpbrk(input, "*?") || std::strcmp(input, "-") == 0 ||
        (folder && !isDirectory(folder))) {
        fprintf(stderr,
                "--split takes one album file and, where its tracks go, an existing folder (not with --album).\n");
        return QUILLON_USAGE;
    }
    RunFiles files;
    addInput(&files, input);
    if (openReport(line.reportName, files, &settings, report) != 0) return QUILLON_OUTPUT_REFUSED;
    return splitAlbum(input, folder ? asFolder(folder) : "f_", settings.run);
}

int runCommandLine(int argc, char** argv, ConvertFunction convert, ReportFile& report) {
    const char* program = argc > 0 ? argv[0] : "quillon";
    CommandLine line = readCommandLine(argc, argv);
    if (line.version) {
        printf("%s - High Precision Resampler\n", QUILLON_SOFTWARE);
        return 0;
    }
    const std::vector<char*>& args = line.args;
    // Options come first; any other argument, absolute paths included, is the
    // input and ends them. A single output that is a stream carries the WAV
    // file alone: every line printed from here on goes to standard error.
    size_t inputIndex = 0;
    while (inputIndex < args.size() && isOptionArgument(args[inputIndex])) ++inputIndex;
    const bool single = inputIndex < args.size() && !std::strpbrk(args[inputIndex], "*?");
    const char* second = inputIndex + 1 < args.size() ? args[inputIndex + 1] : nullptr;
    // The output as it is before the messages move: standard output may be a
    // file that the report must not be.
    RunFiles files;
    keepStandardOutputFor(line.reportName, &report);
    if (single && second) addOutput(&files, second);
    if (single && second) routeMessagesFor(second);
    if (line.quiet && !line.help) silenceInformation();
    const int bannerRate = outputRateOffered(line.settings.run.outputRate, false) ? line.settings.run.outputRate
                                                                                  : 44100;
    printBanner(bannerRate);
    if (line.help || argc <= 1) {
        printUsage(program);
        if (line.help) printOptionHelp();
        return 0;
    }
    if (!line.refusal.empty()) {
        fprintf(stderr, "%s\n", line.refusal.c_str());
        return QUILLON_USAGE;
    }
    if (!outputRateOffered(line.settings.run.outputRate, true)) return QUILLON_RATE;

    Settings& settings = line.settings;
    // Whether the progress line is rewritten in place: only on a terminal.
    settings.run.showProgress = !line.quiet && isatty(STDOUT_FILENO);
    // One option of each kind: of /24 /r4, or /f1 /f2, the last holds, as it
    // always has, and the user is told that the first is not followed.
    struct Kind {
        const char* letters;
        const char* chooses;
    };
    static constexpr Kind kinds[] = {{"23r", "the output's samples"},
                                     {"c", "the container"},
                                     {"d", "the dither"},
                                     {"f", "the filter"},
                                     {"k", "what a batch does after a failure"},
                                     {"m", "what becomes of the metadata"},
                                     {"t", "the threads"}};
    const char* given[std::size(kinds)] = {};
    for (size_t i = 0; i < inputIndex; ++i) {
        if (readOption(args[i], &settings) != 0) return QUILLON_USAGE;
        for (size_t k = 0; k < std::size(kinds); ++k) {
            if (!std::strchr(kinds[k].letters, args[i][1])) continue;
            if (given[k] && std::strcmp(given[k], args[i]) != 0)
                fprintf(stderr, "Warning: %s and %s both choose %s; the last, %s, holds.\n", given[k], args[i],
                        kinds[k].chooses, args[i]);
            given[k] = args[i];
        }
    }
    if (inputIndex >= args.size()) {
        fprintf(stderr, "No input filename given!\n");
        return QUILLON_USAGE;
    }
    // "quillon in.wav /f2" would otherwise write a file named /f2 at the root.
    for (size_t i = inputIndex + 1; i < args.size(); ++i) {
        if (isOptionArgument(args[i])) {
            fprintf(stderr, "Misplaced option %s: options come before the input name.\n", args[i]);
            return QUILLON_USAGE;
        }
    }
    // The dithers run on from file to file, as if the batch were one stream.
    DitherStream dithers;
    settings.run.dithers = &dithers;
    if (settings.run.cdSectors && !line.album && !line.split) {
        fprintf(stderr, "--cd-sectors moves the boundaries between an album's tracks: add --album or --split.\n");
        return QUILLON_USAGE;
    }
    // A CD's sectors are 588 frames of 44.1 kHz audio: at another rate there are none to meet.
    if (settings.run.cdSectors && settings.run.outputRate != 44100) {
        fprintf(
            stderr,
            "--cd-sectors puts the tracks on a CD's 588-frame sectors, which are at 44.1 kHz: not with --rate %d.\n",
            settings.run.outputRate);
        return QUILLON_USAGE;
    }
    if (line.split) return runSplit(args, inputIndex, line, &report);
    if (line.album)
        return runAlbum(std::vector<char*>(args.begin() + inputIndex, args.end()), line.reportName, &report, settings);
    // An unquoted *.wav expanded by the shell: the second name would be taken
    // for the output and the rest ignored.
    if (args.size() - inputIndex > 2) {
        fprintf(stderr, "Too many arguments: quote a pattern, e.g. '*.wav'.\n");
        return QUILLON_USAGE;
    }

    const char* input = args[inputIndex];
    const char* slash = std::strrchr(input, '/');
    std::string directory = slash ? std::string(input, slash + 1) : std::string();
    std::string namePart = slash ? std::string(slash + 1) : std::string(input);

    if (!single) return runBatch(directory, namePart, input, second, line.reportName, &report, settings, convert);

    // An existing folder receives the output under the default name.
    const bool intoFolder = second && isDirectory(second);
    if (std::strcmp(input, "-") == 0 && (!second || intoFolder)) {
        fprintf(stderr, "Standard input has no name to give its output: name the output, e.g. quillon - out.wav.\n");
        return QUILLON_USAGE;
    }
    const std::string defaultName = "f_" + outputNameFor(namePart, settings.container);
    std::string outputPath = !second ? defaultName : intoFolder ? asFolder(second) + defaultName : second;
    if (chooseContainer(outputPath.c_str(), &settings) != 0) return QUILLON_USAGE;
    // The second pass reads the filtered samples again and may write the output anew.
    if (settings.run.ceiling && (std::strcmp(input, "-") == 0 || outputPath == "-")) {
        fprintf(stderr, "--ceiling converts files: its input and its output cannot be standard input or output.\n");
        return QUILLON_USAGE;
    }
    addInput(&files, input);
    if (outputPath != (second ? second : "")) addOutput(&files, outputPath.c_str());
    if (openReport(line.reportName, files, &settings, &report) != 0) return QUILLON_OUTPUT_REFUSED;
    return convert(input, outputPath.c_str(), settings.run);
}

}  // namespace

int runFrontEnd(int argc, char** argv, ConvertFunction convert) {
    ReportFile report;
    const int status = runCommandLine(argc, argv, convert, report);
    return closeReportFile(&report, status);
}
