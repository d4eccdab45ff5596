#include "engine/convert.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "dsp/dft.h"
#include "dsp/vectors.h"
#include "engine/firMr.h"
#include "engine/workerPool.h"
#include "filters/filters.h"
#include "wav/wav.h"

bool filterLoaded = false;

namespace {

int threadCount = 0;  // every core

const char* const ditherNames[] = {"No dither", "Shaped TPDF"};

// One step above the double nearest to 147/320: truncating F times this gives
// floor(147 F / 320) for every 32-bit F.
constexpr uint64_t ratioBits = 0x3FDD666666666667ull;

double outputRatio() {
    double ratio;
    std::memcpy(&ratio, &ratioBits, sizeof ratio);
    return ratio;
}

// Output frames that framesLeft input frames at the input rate turn into.
int64_t predictFrames(int64_t frames, uint32_t sampleRate) {
    auto predicted = static_cast<int64_t>(static_cast<double>(frames) * outputRatio());
    return sampleRate == 48000 ? 2 * predicted : predicted;
}

// The temporary output of the running conversion, removed when a signal ends the process.
const char* volatile pendingTemporary = nullptr;

void removePendingAndDie(int signalNumber) {
    const char* path = pendingTemporary;
    if (path) unlink(path);
    std::signal(signalNumber, SIG_DFL);
    std::raise(signalNumber);
}

void guardAgainstSignals() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    struct sigaction action = {};
    action.sa_handler = removePendingAndDie;
    sigemptyset(&action.sa_mask);
    for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) sigaction(signalNumber, &action, nullptr);
}

// Where the output goes. A regular file (or a new one) is written under a
// temporary name beside it and renamed over the output only when the run has
// succeeded, so a failed or interrupted run never leaves a partial file and
// never truncates an existing one. Anything else (/dev/null, a pipe) is written directly.
struct OutputTarget {
    std::string finalPath;
    std::string temporaryPath;  // empty when writing directly
    FILE* file = nullptr;
    // The durable writes made on the way (see startWriteback).
    std::thread flusher;
    std::atomic<bool> flushing{false};
    std::atomic<bool> flushFailed{false};
    off_t flushedBytes = 0;
    ~OutputTarget() {
        if (flusher.joinable()) flusher.join();
    }
};

void awaitFlusher(OutputTarget* target) {
    if (target->flusher.joinable()) target->flusher.join();
}

int openOutput(const char* outputPath, const struct stat& inputInfo, OutputTarget* target) {
    target->finalPath = outputPath;
    struct stat outputInfo;
    bool exists = stat(outputPath, &outputInfo) == 0;
    if (exists && outputInfo.st_dev == inputInfo.st_dev && outputInfo.st_ino == inputInfo.st_ino) {
        printf("Failed to open output file %s!\n", outputPath);
        return -2;
    }
    if (exists && S_ISREG(outputInfo.st_mode)) {
        uint32_t rate = 0;
        if (wavPeekSampleRate(outputPath, &rate) == 0 && (rate == 48000 || rate == 96000)) {
            printf("Refusing to overwrite %s: it is a 48/96 kHz source file.\n", outputPath);
            return -2;
        }
    }
    if (exists && !S_ISREG(outputInfo.st_mode)) {
        target->file = std::fopen(outputPath, "wb");
    } else {
        const char* slash = std::strrchr(outputPath, '/');
        std::string directory = slash ? std::string(outputPath, slash + 1) : std::string();
        std::string pattern = directory + ".quillon-XXXXXX";
        int descriptor = mkstemp(pattern.data());
        if (descriptor >= 0) {
            mode_t mask = umask(0);
            umask(mask);
            fchmod(descriptor, exists ? (outputInfo.st_mode & 07777) : (0666 & ~mask));
            target->temporaryPath = pattern;
            pendingTemporary = target->temporaryPath.c_str();
            target->file = fdopen(descriptor, "wb");
            if (!target->file) close(descriptor);
        }
    }
    if (!target->file) {
        if (!target->temporaryPath.empty()) unlink(target->temporaryPath.c_str());
        pendingTemporary = nullptr;
        printf("Failed to open output file %s!\n", outputPath);
        return -2;
    }
    return 0;
}

void discardOutput(OutputTarget* target) {
    awaitFlusher(target);
    if (target->file) std::fclose(target->file);
    target->file = nullptr;
    if (!target->temporaryPath.empty()) unlink(target->temporaryPath.c_str());
    pendingTemporary = nullptr;
}

// Starts the disk writes of what the run has written so far, without waiting for
// them, and every 8 MB makes them durable on a thread of its own: making a file
// durable takes time in proportion to what was written since the last time, so
// the final fsync then waits for the last few megabytes only. A failure there is
// kept: the descriptor reports it only once.
void startWriteback(OutputTarget* target) {
    constexpr off_t flushStep = off_t{8} << 20;
    if (target->temporaryPath.empty() || std::fflush(target->file) != 0) return;
    const int descriptor = fileno(target->file);
    sync_file_range(descriptor, 0, 0, SYNC_FILE_RANGE_WRITE);
    const off_t written = ftello(target->file);
    if (target->flushing.load(std::memory_order_acquire) || written - target->flushedBytes < flushStep) return;
    awaitFlusher(target);
    target->flushedBytes = written;
    target->flushing.store(true, std::memory_order_relaxed);
    target->flusher = std::thread([target, descriptor] {
        if (fdatasync(descriptor) != 0) target->flushFailed.store(true, std::memory_order_relaxed);
        target->flushing.store(false, std::memory_order_release);
    });
}

// Makes the written file durable and puts it in place of the output.
int commitOutput(OutputTarget* target) {
    FILE* file = target->file;
    target->file = nullptr;
    awaitFlusher(target);
    bool failed = std::fflush(file) != 0 || std::ferror(file) || target->flushFailed.load();
    if (!failed && !target->temporaryPath.empty()) failed = fsync(fileno(file)) != 0;
    failed = std::fclose(file) != 0 || failed;
    if (!failed && !target->temporaryPath.empty())
        failed = std::rename(target->temporaryPath.c_str(), target->finalPath.c_str()) != 0;
    if (failed) {
        if (!target->temporaryPath.empty()) unlink(target->temporaryPath.c_str());
        pendingTemporary = nullptr;
        printf("Failed to write output file %s!\n", target->finalPath.c_str());
        return -9;
    }
    pendingTemporary = nullptr;
    return 0;
}

// Whole frames a regular file holds from the current position on; -1 when that
// cannot be known (a pipe).
int64_t framesPresent(FILE* in, uint16_t blockAlign) {
    struct stat info;
    if (fstat(fileno(in), &info) != 0 || !S_ISREG(info.st_mode) || blockAlign == 0) return -1;
    off_t position = ftello(in);
    if (position < 0) return -1;
    return std::max<int64_t>(0, (info.st_size - position) / blockAlign);
}

struct RunBuffers {
    void* rawBlock = nullptr;    // the file image of the block being read
    void* outputBlock = nullptr; // the file image of the block being written
    double* input[2] = {nullptr, nullptr};
    double* output[2] = {nullptr, nullptr};
    FirMrState* states[2] = {nullptr, nullptr};
};

void releaseRun(RunBuffers* run, FILE* in, OutputTarget* out) {
    for (int c = 0; c < 2; ++c) {
        firMrFree(run->states[c]);
        freeAligned(run->input[c]);
        freeAligned(run->output[c]);
    }
    freeAligned(run->rawBlock);
    freeAligned(run->outputBlock);
    if (out) discardOutput(out);
    if (in) std::fclose(in);
}

void reportClipping(const char* outputPath) {
    ClipReport report = clipReport();
    if (report.clippedSamples == 0) return;
    fprintf(stderr, "%s: %llu samples clipped (peak %.2f dBFS); lower the level before converting.\n", outputPath,
            static_cast<unsigned long long>(report.clippedSamples), 20.0 * std::log10(report.peak));
}

}  // namespace

void setThreadCount(int threads) {
    // Never more threads than cores: the FIR stage's threads meet at barriers,
    // and one waiting for a core holds up all the others.
    const int cores = availableCores();
    threadCount = threads > 0 ? std::min(threads, cores) : 0;
    dftLimitThreads(threadCount > 0 ? threadCount : cores);
}

int convertFile(const char* inputPath, const char* outputPath, int32_t outputBits, int32_t filterIndex,
                int32_t ditherType) {
    if (!filterLoaded) {
        int built = loadFilter(filterIndex);
        if (built != 0) return built;
        scaleDoubles(147.0, filterState.taps, static_cast<int>(filterState.header.tapCount));
        filterLoaded = true;
    }
    guardAgainstSignals();

    FILE* in = std::fopen(inputPath, "rb");
    struct stat inputInfo;
    if (in && (fstat(fileno(in), &inputInfo) != 0 || S_ISDIR(inputInfo.st_mode))) {
        std::fclose(in);
        in = nullptr;
    }
    if (!in) {
        printf("Failed to open input file %s!\n", inputPath);
        return -1;
    }
    OutputTarget out;
    if (openOutput(outputPath, inputInfo, &out) != 0) {
        std::fclose(in);
        return -2;
    }

    // The filter's delay of M = halfLength - 1 high-rate samples is compensated by
    // dropping K whole outputs and starting the decimation M - 320 K samples late,
    // so the output lines up with the input exactly.
    const int tapCount = static_cast<int>(filterState.header.tapCount);
    const int32_t halfLength = filterState.halfLength;
    const int32_t inputPad = halfLength / 147;
    const int32_t outputSkip = halfLength / 320;
    const int downPhase = (halfLength - 1) - 320 * outputSkip;
    RunBuffers run;
    for (int c = 0; c < 2; ++c)
        filterState.status = firMrInit(&run.states[c], filterState.taps, tapCount, 147, 0, 320, downPhase, nullptr);

    WavFormat format;
    uint32_t frameCount = 0;
    if (wavOpen(in, &format, &frameCount) != 0) {
        printf("Failed to understand wave file %s.\n", inputPath);
        releaseRun(&run, in, &out);
        return -6;
    }
    printf("\nOpened %s, writing %i-bit file with '%s' to %s", inputPath, outputBits,
           ditherNames[ditherType == 0 ? 0 : 1], outputPath);
    printf("\nFound a %i-bit, %ich file of %iHz sampling rate, %i samples long.\n", format.bitsPerSample,
           format.channelCount, static_cast<int>(format.sampleRate), static_cast<int>(frameCount));
    const int channels = format.channelCount;
    if (channels > 2 || channels == 0) {
        printf("Only up to two channels are supported.\n");
        releaseRun(&run, in, &out);
        return -7;
    }
    if (format.sampleRate != 48000 && format.sampleRate != 96000) {
        printf("Only 48000Hz and 96000Hz input is supported.\n");
        releaseRun(&run, in, &out);
        return -8;
    }
    if (wavCheckLayout(format) != 0) {
        printf("Failed to understand wave file %s.\n", inputPath);
        releaseRun(&run, in, &out);
        return -6;
    }

    // A file cut short (a streaming writer's placeholder size, a damaged copy)
    // is converted for the frames it really holds: no invented silence.
    int64_t present = framesPresent(in, format.blockAlign);
    bool reportedShort = false;
    if (present >= 0 && present < frameCount) {
        fprintf(stderr, "Input file %s ends early: %u of %u frames present.\n", inputPath,
                static_cast<unsigned>(present), frameCount);
        frameCount = static_cast<uint32_t>(present);
        reportedShort = true;
    }

    const int32_t rate = static_cast<int32_t>(format.sampleRate);
    const int inputRate = static_cast<int>(filterState.header.inputRate);
    const int outputRate = static_cast<int>(filterState.header.outputRate);
    const int64_t declared64 = predictFrames(frameCount, format.sampleRate);
    const int bytesPerFrame = (outputBits == 32 ? 4 : 2) * channels;
    if (static_cast<int64_t>(frameCount) + inputPad > INT32_MAX ||
        declared64 * bytesPerFrame > static_cast<int64_t>(UINT32_MAX) - 36) {
        printf("The output would exceed the 4 GB limit of a WAV file.\n");
        releaseRun(&run, in, &out);
        return -6;
    }

    run.rawBlock = allocAligned(channels * inputRate, ElementKind::word32);
    run.outputBlock = allocAligned(channels * outputRate, ElementKind::word32);
    bool allocated = run.rawBlock && run.outputBlock && run.states[0] && run.states[1];
    for (int c = 0; c < channels; ++c) {
        run.input[c] = static_cast<double*>(allocAligned(inputRate, ElementKind::double64));
        run.output[c] = static_cast<double*>(allocAligned(outputRate, ElementKind::double64));
        allocated = allocated && run.input[c] && run.output[c];
    }
    if (!allocated) {
        printf("Out of memory!\n");
        releaseRun(&run, in, &out);
        return -10;
    }

    const auto declared = static_cast<uint32_t>(declared64);
    WavFormat outputFormat;
    if (wavCreate(out.file, &outputFormat, 44100, static_cast<uint32_t>(outputBits), static_cast<uint32_t>(channels),
                  declared) != 0) {
        printf("Failed to create wave file %s.\n", outputPath);
        releaseRun(&run, in, &out);
        return -6;
    }
    resetClipReport();

    const int32_t totalFrames = static_cast<int32_t>(frameCount) + inputPad;
    int32_t framesLeft = totalFrames;
    int32_t inBlock = 96000;
    int32_t outBlock = 44100;
    bool firstBlock = true;
    uint32_t written = 0;
    uint32_t framesRead = 0;
    // Frames read for a block: a whole second while the file lasts, then what is left.
    auto framesWanted = [&](int32_t left) { return left >= inputPad + rate ? rate : std::max(0, left - inputPad); };
    int32_t wanted = framesWanted(framesLeft);
    int32_t got = 0;
    auto readBlock = [&] {
        got = 0;
        if (wanted > 0) wavReadBlock(in, format, run.rawBlock, run.input, wanted, &got);
        for (int c = 0; c < channels; ++c) setDoubles(0.0, run.input[c] + wanted, rate - wanted);
        if (rate == 48000) {
            // Zero-stuffing to 96 kHz in place, from the top down; the gain of 2
            // keeps the level once the filter removes the image.
            for (int c = 0; c < channels; ++c) {
                double* samples = run.input[c];
                for (int j = 47999; j >= 0; --j) {
                    samples[2 * j] = 2.0 * samples[j];
                    samples[2 * j + 1] = 0.0;
                }
            }
        }
    };
    readBlock();
    while (framesLeft > 0) {
        printf("%2.2f%% complete... l", static_cast<double>(static_cast<uint32_t>(totalFrames - framesLeft)) /
                                            static_cast<double>(static_cast<uint32_t>(totalFrames)) * 100.0);
        std::fflush(stdout);
        if (got < wanted && !reportedShort) {
            fprintf(stderr, "Input file %s ends early: %u of %u frames present.\n", inputPath,
                    framesRead + static_cast<uint32_t>(got), frameCount);
            reportedShort = true;
        }
        framesRead += static_cast<uint32_t>(got);
        printf("r");
        std::fflush(stdout);

        if (framesLeft < rate / 2) {
            inBlock = 48000;
            outBlock = 22050;
        }
        int iterations = std::min(inBlock / 320, outBlock / 147);
        filterState.status =
            firMrFilterChannels(run.input, run.output, iterations, run.states, channels, threadCount);
        if (filterState.status != 0) {
            // The output buffers still hold the block before: never write them again.
            printf("Out of memory!\n");
            releaseRun(&run, in, &out);
            return -10;
        }
        int64_t blockOutput = predictFrames(framesLeft, format.sampleRate);
        printf("o");
        std::fflush(stdout);

        // The first block drops the filter's delay; the flush frames at the end
        // stop at the declared length.
        int32_t yield = 0;
        int32_t from = 0;
        if (firstBlock) {
            if (blockOutput <= outputSkip) {
                printf("Output less than 1 byte!\n");
                framesLeft = 0;
            } else {
                yield = 44100 - outputSkip;
                from = outputSkip;
                framesLeft -= rate;
            }
            firstBlock = false;
        } else if (framesLeft < rate) {
            yield = static_cast<int32_t>(blockOutput);
            framesLeft = 0;
        } else {
            yield = 44100;
            framesLeft -= rate;
        }
        int32_t count = static_cast<int32_t>(std::min<uint32_t>(static_cast<uint32_t>(yield), declared - written));
        // The block is written while the next one is read: the filter has
        // finished with the input, and the two use different buffers.
        wanted = framesLeft > 0 ? framesWanted(framesLeft) : 0;
        int writeStatus = 0;
        auto writeBlock = [&] {
            const double* blockChannels[2] = {run.output[0] + from, channels > 1 ? run.output[1] + from : nullptr};
            if (count > 0)
                writeStatus = wavWriteBlock(out.file, outputFormat, blockChannels, run.outputBlock, count, ditherType);
        };
        const int parts = threadCount == 1 ? 1 : 2;
        auto writeAndRead = [&](int part) {
            if (part == 0) writeBlock();
            if (part == parts - 1 && framesLeft > 0) readBlock();
        };
        runOnCrew(parts, writeAndRead);
        if (writeStatus != 0) {
            printf("Failed to write output file %s!\n", outputPath);
            releaseRun(&run, in, &out);
            return -9;
        }
        if (count > 0) {
            written += static_cast<uint32_t>(count);
            startWriteback(&out);
        }
        printf("\r                                 \r");
        // A console shows the progress line only when it is flushed: it has no line feed.
        std::fflush(stdout);
    }

    if (std::fflush(out.file) != 0) {
        printf("Failed to write output file %s!\n", outputPath);
        releaseRun(&run, in, &out);
        return -9;
    }
    printf("\nDone.\n");
    int committed = commitOutput(&out);
    releaseRun(&run, in, nullptr);
    if (committed != 0) return committed;
    reportClipping(outputPath);
    return 0;
}
