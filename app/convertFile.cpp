#include "app/convertFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "app/outputFile.h"
#include "engine/convert.h"
#include "quillon/status.h"

namespace {

// The input file, or standard input for "-"; a directory is no input.
FILE* openInput(const char* inputPath, struct stat* info) {
    const bool standardInput = std::strcmp(inputPath, "-") == 0;
    int descriptor = standardInput ? fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3) : open(inputPath, O_RDONLY | O_CLOEXEC);
    int error = errno;
    if (descriptor >= 0 && fstat(descriptor, info) == 0 && S_ISDIR(info->st_mode)) {
        close(descriptor);
        descriptor = -1;
        error = EISDIR;
    }
    FILE* in = descriptor >= 0 ? fdopen(descriptor, "rb") : nullptr;
    if (descriptor >= 0 && !in) {
        error = errno;
        close(descriptor);
    }
    if (!in) {
        std::fprintf(stderr, "Failed to open input file %s!\n", inputPath);
        std::fprintf(stderr, "%s: %s\n", inputPath, std::strerror(error));
    }
    return in;
}

}  // namespace

int convertFile(const char* inputPath, const char* outputPath, const RunSettings& settings) {
    int built = prepareFilter(settings.filterIndex);
    if (built != 0) return built;
    guardAgainstSignals();

    struct stat inputInfo;
    FILE* in = openInput(inputPath, &inputInfo);
    if (!in) return QUILLON_INPUT_UNREADABLE;
    OutputFile out;
    if (openOutputFile(outputPath, inputInfo, &out) != 0) {
        std::fclose(in);
        return QUILLON_OUTPUT_REFUSED;
    }
    ConversionJob job{in,
                      inputPath,
                      out.file,
                      outputPath,
                      out.seekable,
                      settings.outputBits,
                      settings.floatOutput ? 0 : settings.ditherType,
                      keepOutputDurable,
                      &out,
                      settings.floatOutput};
    int code = convertStream(job);
    std::fclose(in);
    if (code != 0) {
        discardOutputFile(&out);
        return code;
    }
    code = commitOutputFile(&out);
    if (code == 0) {
        if (!informationSilenced()) reportLevels(outputPath);
        reportClipping(outputPath);
    }
    return code;
}
