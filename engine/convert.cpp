#include "engine/convert.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "dsp/dft.h"
#include "dsp/vectors.h"
#include "engine/firMr.h"
#include "engine/workerPool.h"
#include "filters/filters.h"
#include "wav/wav.h"

bool filterLoaded = false;

namespace {

int threadCount = 0;  // every core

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

// The most input frames one output can take: the block schedule counts frames
// in 32 bits, and a WAV file ends at 4 GB.
int64_t largestInput(uint32_t sampleRate, int bytesPerFrame, int32_t inputPad) {
    int64_t outputs = (int64_t{UINT32_MAX} - 36) / bytesPerFrame;
    if (sampleRate == 48000) outputs /= 2;
    int64_t frames = (outputs * 320 + 319) / 147;
    while (predictFrames(frames, sampleRate) * bytesPerFrame > int64_t{UINT32_MAX} - 36) --frames;
    return std::min<int64_t>(frames, INT32_MAX - inputPad);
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

// The filter build and the FIR stage's set-up take about 60 bytes of address
// space per tap (measured: the Sharp filter's 1494243 taps run in a 108 MB
// limit, the others in 25 MB), partly in FFTW, which aborts the process when
// an allocation fails. So the room is tried first, with a reservation that
// costs no memory, and a limit too tight is an ordinary failure.
bool haveAddressSpaceFor(int32_t filterIndex) {
    FilterRecordHeader header;
    std::memcpy(&header, filterCatalogue.filters[filterIndex].bytes, sizeof header);
    const size_t bytes = size_t{72} * header.tapCount + (size_t{24} << 20);
    void* room = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (room == MAP_FAILED) return false;
    munmap(room, bytes);
    return true;
}

struct RunBuffers {
    void* rawBlock = nullptr;    // the file image of the block being read
    void* outputBlock = nullptr; // the file image of the block being written
    double* input[2] = {nullptr, nullptr};
    double* output[2] = {nullptr, nullptr};
    FirMrState* states[2] = {nullptr, nullptr};
    ~RunBuffers() {
        for (int c = 0; c < 2; ++c) {
            firMrFree(states[c]);
            freeAligned(input[c]);
            freeAligned(output[c]);
        }
        freeAligned(rawBlock);
        freeAligned(outputBlock);
    }
};

void reportWriteFailure(const char* outputName, int error) {
    printf("Failed to write output file %s!\n", outputName);
    if (error) fprintf(stderr, "%s: %s\n", outputName, std::strerror(error));
}

}  // namespace

void setThreadCount(int threads) {
    // Never more threads than cores: the FIR stage's threads meet at barriers,
    // and one waiting for a core holds up all the others.
    const int cores = availableCores();
    threadCount = threads > 0 ? std::min(threads, cores) : 0;
    dftLimitThreads(threadCount > 0 ? threadCount : cores);
}

int prepareFilter(int32_t filterIndex) {
    if (filterLoaded) return 0;
    if (filterIndex >= 0 && filterIndex < filterCatalogue.filterCount && !haveAddressSpaceFor(filterIndex)) {
        printf("Out of memory!\n");
        return -10;
    }
    int built = loadFilter(filterIndex);
    if (built != 0) return built;
    scaleDoubles(147.0, filterState.taps, static_cast<int>(filterState.header.tapCount));
    filterLoaded = true;
    return 0;
}

void reportClipping(const char* outputName) {
    ClipReport report = clipReport();
    if (report.clippedSamples == 0) return;
    fprintf(stderr, "%s: %llu samples clipped (peak %.2f dBFS); lower the level before converting.\n", outputName,
            static_cast<unsigned long long>(report.clippedSamples), 20.0 * std::log10(report.peak));
}

int convertStream(const ConversionJob& job) {
    FILE* const in = job.in;
    const char* const inputPath = job.inputName;
    const char* const outputPath = job.outputName;
    const int32_t outputBits = job.outputBits;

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
    WavData data;
    if (wavReadHeader(in, &format, &data, false) != 0) {
        printf("Failed to understand wave file %s.\n", inputPath);
        return -6;
    }
    // The dither is named only where it is applied.
    const char* dither = outputBits == 16 && job.ditherType != 0 ? "Shaped TPDF" : "No dither";
    printf("\nOpened %s, writing %i-bit file with '%s' to %s", inputPath, outputBits, dither, outputPath);
    // A file of unknown length holds what it holds; a stream is read to its end.
    const int64_t present = framesPresent(in, format.blockAlign);
    if (data.lengthUnknown && present >= 0) data = WavData{static_cast<uint64_t>(present), false, data.riff};
    if (data.lengthUnknown)
        printf("\nFound a %i-bit, %ich file of %iHz sampling rate, of unknown length.\n", format.bitsPerSample,
               format.channelCount, static_cast<int>(format.sampleRate));
    else
        printf("\nFound a %i-bit, %ich file of %iHz sampling rate, %i samples long.\n", format.bitsPerSample,
               format.channelCount, static_cast<int>(format.sampleRate), static_cast<int>(data.frameCount));
    const int channels = format.channelCount;
    if (channels > 2 || channels == 0) {
        printf("Only up to two channels are supported.\n");
        return -7;
    }
    if (format.sampleRate != 48000 && format.sampleRate != 96000) {
        printf("Only 48000Hz and 96000Hz input is supported.\n");
        return -8;
    }
    if (wavCheckLayout(format) != 0) {
        printf("Failed to understand wave file %s.\n", inputPath);
        return -6;
    }

    const int32_t rate = static_cast<int32_t>(format.sampleRate);
    const int bytesPerFrame = (outputBits == 32 ? 4 : 2) * channels;
    const int64_t largest = largestInput(format.sampleRate, bytesPerFrame, inputPad);
    // A file cut short (a damaged copy) is converted for the frames it really
    // holds: no invented silence. A stream of unknown length is read to its end;
    // until then it counts as the longest input an output can take.
    int64_t frameCount = static_cast<int64_t>(data.frameCount);
    const bool lengthKnown = !data.lengthUnknown;
    bool reportedShort = false;
    if (present >= 0 && present < frameCount) {
        fprintf(stderr, "Input file %s ends early: %lld of %lld frames present.\n", inputPath,
                static_cast<long long>(present), static_cast<long long>(frameCount));
        frameCount = present;
        reportedShort = true;
    }
    if (!lengthKnown) {
        frameCount = largest;
    } else if (frameCount > largest) {
        printf("The output would exceed the 4 GB limit of a WAV file.\n");
        return -6;
    }

    const int inputRate = static_cast<int>(filterState.header.inputRate);
    const int outputRate = static_cast<int>(filterState.header.outputRate);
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
        return -10;
    }

    auto declared = static_cast<uint32_t>(predictFrames(frameCount, format.sampleRate));
    const uint32_t headerFrames = lengthKnown ? declared : wavUnknownLength;
    WavFormat outputFormat;
    if (wavCreate(job.out, &outputFormat, 44100, static_cast<uint32_t>(outputBits), static_cast<uint32_t>(channels),
                  headerFrames) != 0) {
        printf("Failed to create wave file %s.\n", outputPath);
        return -6;
    }
    resetClipReport();

    int32_t totalFrames = static_cast<int32_t>(frameCount) + inputPad;
    int32_t framesLeft = totalFrames;
    int32_t inBlock = 96000;
    int32_t outBlock = 44100;
    bool firstBlock = true;
    uint32_t written = 0;
    int64_t framesRead = 0;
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
    const int parts = crewParts(threadCount == 1 ? 1 : 2);
    while (framesLeft > 0) {
        // The input ended before the frames it was expected to hold: the frames
        // that arrived are the input, and the schedule ends as if that had been
        // known from the start.
        if (got < wanted) {
            if (lengthKnown && !reportedShort)
                fprintf(stderr, "Input file %s ends early: %lld of %lld frames present.\n", inputPath,
                        static_cast<long long>(framesRead + got), static_cast<long long>(frameCount));
            reportedShort = true;
            frameCount = framesRead + got;
            totalFrames = static_cast<int32_t>(frameCount) + inputPad;
            framesLeft = got + inputPad;
            declared = static_cast<uint32_t>(predictFrames(frameCount, format.sampleRate));
        }
        framesRead += got;
        if (lengthKnown)
            printf("%2.2f%% complete... l", static_cast<double>(static_cast<uint32_t>(totalFrames - framesLeft)) /
                                                static_cast<double>(static_cast<uint32_t>(totalFrames)) * 100.0);
        else
            printf("%lld seconds read... l", static_cast<long long>(framesRead / rate));
        printf("r");
        std::fflush(stdout);

        if (framesLeft < rate / 2) {
            inBlock = 48000;
            outBlock = 22050;
        }
        int iterations = std::min(inBlock / 320, outBlock / 147);
        if (firMrFilterChannels(run.input, run.output, iterations, run.states, channels, threadCount) != 0) {
            printf("Out of memory!\n");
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
        int writeError = 0;
        auto writeBlock = [&] {
            const double* blockChannels[2] = {run.output[0] + from, channels > 1 ? run.output[1] + from : nullptr};
            if (count > 0) {
                errno = 0;
                writeStatus = wavWriteBlock(job.out, outputFormat, blockChannels, run.outputBlock, count, job.ditherType);
                writeError = errno;
            }
        };
        auto writeAndRead = [&](int part) {
            if (part == 0) writeBlock();
            if (part == parts - 1 && framesLeft > 0) readBlock();
        };
        runOnCrew(parts, writeAndRead);
        if (writeStatus != 0) {
            reportWriteFailure(outputPath, writeError);
            return -9;
        }
        if (count > 0) {
            written += static_cast<uint32_t>(count);
            if (job.blockWritten) job.blockWritten(job.context);
        }
        printf("\r                                 \r");
        // A console shows the progress line only when it is flushed: it has no line feed.
        std::fflush(stdout);
    }

    // A stream longer than any output can hold is refused, not cut.
    if (!reportedShort && !lengthKnown && std::fgetc(in) != EOF) {
        printf("The output would exceed the 4 GB limit of a WAV file.\n");
        return -6;
    }
    // The header written first declared a length the input did not keep to.
    if (job.outputSeekable && headerFrames != written && wavRewriteHeader(job.out, outputFormat, written) != 0) {
        reportWriteFailure(outputPath, errno);
        return -9;
    }
    errno = 0;
    if (std::fflush(job.out) != 0) {
        reportWriteFailure(outputPath, errno);
        return -9;
    }
    printf("\nDone.\n");
    return 0;
}
