#include "app/convertFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/conversion.h"
#include "app/outputFile.h"
#include "app/programme.h"
#include "quillon/quillon.h"
#include "quillon/status.h"
#include "quillon/version.h"
#include "wav/failure.h"
#include "wav/wav.h"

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
        printFailure("Failed to open input file %s!\n", inputPath);
        printFailure("%s: %s\n", inputPath, std::strerror(error));
    }
    return in;
}

// Every level the program prints: dB to a hundredth, always with its sign
// (+1.79 and -3.04 alike), "-inf" for silence.
void printLevel(double linear) {
    if (linear <= 0.0) {
        std::fprintf(stderr, "-inf");
        return;
    }
    std::fprintf(stderr, "%+.2f", 20.0 * std::log10(linear));
}

// "1 sample", "2 samples".
void printSamples(unsigned long long count) { std::fprintf(stderr, "%llu sample%s", count, count == 1 ? "" : "s"); }

}  // namespace

// The output's levels as one line on standard error: per channel the sample
// peak (dBFS) and the true peak (dBTP, oversampled for the output rate), the integrated
// loudness (LUFS) and the loudness range (LU), flagged when a true peak is
// above 0 dBTP.
void reportLevels(const char* outputName, const RunResults& results, double gainDb) {
    bool over = false;
    std::fprintf(stderr, "%s: peak ", outputName);
    for (int c = 0; c < results.channels; ++c) {
        if (c > 0) std::fprintf(stderr, " / ");
        printLevel(results.samplePeak[c]);
    }
    std::fprintf(stderr, " dBFS, true peak ");
    for (int c = 0; c < results.channels; ++c) {
        if (c > 0) std::fprintf(stderr, " / ");
        printLevel(results.truePeak[c]);
        over = over || results.truePeak[c] > 1.0f;
    }
    if (std::isfinite(results.loudness))
        std::fprintf(stderr, " dBTP, loudness %+.1f LUFS, range %.1f LU", results.loudness, results.loudnessRange);
    else
        std::fprintf(stderr, " dBTP, loudness -inf LUFS, range %.1f LU", results.loudnessRange);
    if (gainDb != 0.0) std::fprintf(stderr, ", gain %+.2f dB", gainDb);
    std::fprintf(stderr, over ? ": above 0 dBTP\n" : "\n");
}

// What the quantizer clipped, or for float output found beyond full scale and kept.
void reportClipping(const char* outputName, const RunResults& results) {
    if (results.clipped == 0) return;
    std::fprintf(stderr, "%s: ", outputName);
    printSamples(static_cast<unsigned long long>(results.clipped));
    if (results.floatOutput) {
        std::fprintf(stderr, " above full scale (peak ");
        printLevel(results.clipPeak);
        std::fprintf(stderr, " dBFS), kept in the float output.\n");
        return;
    }
    // Below full scale, only the dither took the samples past it.
    const bool byDither = results.clipPeak < 1.0;
    std::fprintf(stderr, byDither ? " clipped: the dither took samples at up to " : " clipped (peak ");
    printLevel(results.clipPeak);
    std::fprintf(stderr, byDither ? " dBFS past full scale; lower the level before converting.\n"
                                  : " dBFS); lower the level before converting.\n");
}

namespace {

// The length of the well-formed UTF-8 sequence that text begins with, or 0
// (a stray byte, an overlong form, a surrogate, beyond U+10FFFF).
int utf8Length(const unsigned char* text) {
    const unsigned lead = text[0];
    if (lead < 0x80) return 1;
    if (lead < 0xC2 || lead > 0xF4) return 0;
    const int length = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    const unsigned low = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
    const unsigned high = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
    if (text[1] < low || text[1] > high) return 0;
    for (int k = 2; k < length; ++k)
        if ((text[k] & 0xC0) != 0x80) return 0;
    return length;
}

// A string as JSON: quotes, backslashes and control characters escaped. A
// file name is bytes: one that is not UTF-8 keeps each stray byte XX as the
// lone surrogate \udcXX, which no character of UTF-8 text can give (Python's
// surrogateescape reads it back: os.fsencode gives the bytes of the name).
void writeJsonString(FILE* out, const char* text) {
    std::fputc('"', out);
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(text); *c;) {
        const int length = utf8Length(c);
        if (*c == '"' || *c == '\\')
            std::fprintf(out, "\\%c", *c);
        else if (*c < 0x20)
            std::fprintf(out, "\\u%04x", *c);
        else if (length == 0)
            std::fprintf(out, "\\udc%02x", *c);
        else
            std::fwrite(c, 1, static_cast<size_t>(length), out);
        c += length == 0 ? 1 : length;
    }
    std::fputc('"', out);
}

// A level in dB, or null for silence (JSON has no infinity).
void writeJsonLevels(FILE* out, const char* name, const float* linear, int count) {
    std::fprintf(out, ",\"%s\":[", name);
    for (int c = 0; c < count; ++c) {
        if (c > 0) std::fputc(',', out);
        if (linear[c] > 0.0f)
            std::fprintf(out, "%.2f", 20.0 * std::log10(linear[c]));
        else
            std::fprintf(out, "null");
    }
    std::fputc(']', out);
}

// What made the output: the filter, the dither as applied, the gain and the program's version.
void writeJsonSettings(FILE* out, const RunSettings& settings, uint32_t inputRate) {
    const bool dithered = !settings.floatOutput && settings.outputBits < 32 && settings.ditherType > 0;
    std::fprintf(out, ",\"filter\":");
    // At another output rate, the record of the pair once the input's rate is known (null: not filtered).
    const char* pairFilter = quillon_pair_filter_name(settings.filterIndex, static_cast<int>(inputRate),
                                                      settings.outputRate);
    if (settings.outputRate == 44100 || inputRate == 0)
        writeJsonString(out, quillon_filter_name(settings.filterIndex));
    else if (pairFilter)
        writeJsonString(out, pairFilter);
    else
        std::fprintf(out, "null");
    std::fprintf(out, ",\"dither\":");
    writeJsonString(out, wavDitherNames[dithered ? settings.ditherType : 0]);
    std::fprintf(out, ",\"gain_db\":%.2f,\"quillon\":\"" QUILLON_VERSION "\"", settings.gainDb);
}

// A report line's fields after its names: the status and the settings, then
// the error or what was measured. The line is ended and flushed.
void finishReport(FILE* out, const RunSettings& settings, int status, const RunResults& results) {
    std::fprintf(out, ",\"status\":%d", status);
    writeJsonSettings(out, settings, status == 0 ? results.inputRate : 0);
    if (status != 0) {
        std::fprintf(out, ",\"error\":");
        const std::string cause = collectFailures();
        writeJsonString(out, cause.empty() ? quillon_status_text(status) : cause.c_str());
    } else {
        std::fprintf(out, ",\"input_rate\":%u,\"output_rate\":%d,\"input_frames\":%llu,\"output_frames\":%llu",
                     results.inputRate, settings.outputRate, static_cast<unsigned long long>(results.inputFrames),
                     static_cast<unsigned long long>(results.outputFrames));
        std::fprintf(out, ",\"channels\":%d,\"bits\":%d,\"float\":%s", results.channels, settings.outputBits,
                     settings.floatOutput ? "true" : "false");
        writeJsonLevels(out, "peak_dbfs", results.samplePeak, results.channels);
        writeJsonLevels(out, "true_peak_dbtp", results.truePeak, results.channels);
        if (std::isfinite(results.loudness))
            std::fprintf(out, ",\"loudness_lufs\":%.1f", results.loudness);
        else
            std::fprintf(out, ",\"loudness_lufs\":null");
        std::fprintf(out, ",\"loudness_range_lu\":%.1f,\"%s\":%llu,\"clamped\":%llu,\"not_finite\":%llu",
                     results.loudnessRange, settings.floatOutput ? "above_full_scale" : "clipped",
                     static_cast<unsigned long long>(results.clipped), static_cast<unsigned long long>(results.clamped),
                     static_cast<unsigned long long>(results.nonFinite));
        if (results.boundaryMovable)
            std::fprintf(out, ",\"end_moved_frames\":%lld", static_cast<long long>(results.boundaryMoved));
    }
    std::fprintf(out, "}\n");
    std::fflush(out);
}

void writeJsonNames(FILE* out, const std::vector<std::string>& names) {
    std::fputc('[', out);
    for (size_t k = 0; k < names.size(); ++k) {
        if (k > 0) std::fputc(',', out);
        writeJsonString(out, names[k].c_str());
    }
    std::fputc(']', out);
}

}  // namespace

// One line of the machine-readable report: what a pipeline needs of a file.
void writeReport(FILE* out, const char* inputPath, const char* outputPath, const RunSettings& settings, int status,
                 const RunResults& results) {
    std::fprintf(out, "{\"input\":");
    writeJsonString(out, inputPath);
    std::fprintf(out, ",\"output\":");
    writeJsonString(out, outputPath);
    finishReport(out, settings, status, results);
}

void writeAlbumReport(FILE* out, const char* kind, const std::vector<std::string>& inputs,
                      const std::vector<std::string>& outputs, const RunSettings& settings, int status,
                      const RunResults& whole) {
    // "input" first, as on every line, so that the report is known for one when it is replaced.
    std::fprintf(out, "{\"input\":");
    writeJsonNames(out, inputs);
    std::fprintf(out, ",\"output\":");
    writeJsonNames(out, outputs);
    std::fprintf(out, ",\"album\":");
    writeJsonString(out, kind);
    std::fprintf(out, ",\"tracks\":%zu", outputs.size());
    finishReport(out, settings, status, whole);
}

namespace {

// The conversion proper; convertFile adds the report line.
int convertOne(const char* inputPath, const char* outputPath, const RunSettings& settings, RunResults* results) {
    guardAgainstSignals();

    struct stat inputInfo;
    FILE* in = openInput(inputPath, &inputInfo);
    if (!in) return QUILLON_INPUT_UNREADABLE;
    OutputFile out;
    if (openOutputFile(outputPath, inputInfo, settings.container, settings.outputRate, &out) != 0) {
        std::fclose(in);
        return QUILLON_OUTPUT_REFUSED;
    }
    // An AIFF file's header is completed at the end: a stream cannot take it.
    if (!out.seekable && soundNeedsSeeking(settings.container)) {
        printFailure(
            "%s: %s output cannot go to a stream, which cannot be rewound to complete its header; "
            "write a file, or stream WAV or FLAC.\n",
            outputPath, soundContainerName(settings.container));
        discardOutputFile(&out);
        std::fclose(in);
        return QUILLON_USAGE;
    }
    ConversionJob job{in, inputPath, out.file, outputPath, out.seekable, &settings, keepOutputDurable, &out};
    job.results = results;
    int code = convertStream(job);
    std::fclose(in);
    if (code != 0) {
        discardOutputFile(&out);
        return code;
    }
    code = commitOutputFile(&out);
    if (code == 0) {
        if (!informationSilenced()) reportLevels(outputPath, *results, settings.gainDb);
        reportClipping(outputPath, *results);
    }
    return code;
}

}  // namespace

void reportSkipped(FILE* report, const char* inputPath, const char* reason) {
    if (!report) return;
    std::fprintf(report, "{\"input\":");
    writeJsonString(report, inputPath);
    std::fprintf(report, ",\"skipped\":");
    writeJsonString(report, reason);
    std::fprintf(report, ",\"quillon\":\"" QUILLON_VERSION "\"}\n");
    std::fflush(report);
}

int convertFile(const char* inputPath, const char* outputPath, const RunSettings& settings) {
    // The ceiling takes a second pass over the filtered samples: a programme of one track.
    clearFailures();
    if (settings.ceiling) return convertAlbum({inputPath}, {outputPath}, settings);
    RunResults results;
    const int status = convertOne(inputPath, outputPath, settings, &results);
    if (settings.report) writeReport(settings.report, inputPath, outputPath, settings, status, results);
    return status;
}
