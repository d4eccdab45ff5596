#include "engine/convert.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <thread>

#include "dsp/dft.h"
#include "dsp/vectors.h"
#include "engine/decimator.h"
#include "engine/firKernels.h"
#include "engine/firMr.h"
#include "engine/loudnessMeter.h"
#include "engine/peakMeter.h"
#include "engine/ratePlan.h"
#include "engine/workerPool.h"
#include "filters/filters.h"
#include "wav/soundInput.h"
#include "wav/wav.h"
#include "quillon/status.h"

bool filterLoaded = false;

namespace {

// The filter build and the FIR stage's set-up take about 60 bytes of address
// space per tap, partly in FFTW, which aborts the process when an allocation
// fails; the threads' stacks and the run's buffers come on top. So the room is
// tried first, with a reservation that costs no memory, and a limit too tight is
// an ordinary failure. Measured with the Sharp filter's 1494243 taps and no
// cache of built taps: FFTW still aborted now and then with limits of 138 to
// 150 MB under a margin of 24 MB; with 56 MB, only runs that succeed or report
// the shortage.
bool haveAddressSpaceFor(int32_t filterIndex) {
    FilterRecordHeader header;
    std::memcpy(&header, filterCatalogue.filters[filterIndex].bytes, sizeof header);
    const size_t bytes = size_t{72} * header.tapCount + (size_t{56} << 20);
    void* room = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (room == MAP_FAILED) return false;
    munmap(room, bytes);
    return true;
}

struct RunBuffers {
    void* rawBlock = nullptr;    // the file image of the frames being read
    void* outputBlock = nullptr; // the file image of the block being written
    double* input[2] = {nullptr, nullptr};
    double* decimated[2] = {nullptr, nullptr};  // at 88.2 or 96 kHz, when the input is above
    double* output[2] = {nullptr, nullptr};
    FirMrState* states[2] = {nullptr, nullptr};
    DecimatorState* decimators[2] = {nullptr, nullptr};
    ~RunBuffers() {
        for (int c = 0; c < 2; ++c) {
            firMrFree(states[c]);
            decimatorFree(decimators[c]);
            freeAligned(input[c]);
            freeAligned(decimated[c]);
            freeAligned(output[c]);
        }
        freeAligned(rawBlock);
        freeAligned(outputBlock);
    }
};

// The FIR stages of a plan, one per channel slot: the record's taps that meet
// input samples, times the gain of the zeros between them, and the decimator.
bool makeStates(const RatePlan& plan, const double* decimatorTaps, int decimatorCount, RunBuffers* run) {
    const FirTaps taps = planTaps(plan, filterState.taps);
    bool made = true;
    for (int c = 0; c < 2; ++c) {
        made = made && firMrInitStrided(&run->states[c], taps, plan.up, 0, plan.down, plan.downPhase, nullptr) == 0;
        if (plan.decimation > 1)
            made = made && decimatorInit(&run->decimators[c], decimatorTaps, decimatorCount, plan.decimation) == 0;
    }
    return made;
}

// The decimation of a block's input (192, 352.8, 384 kHz) while it is read: decoded
// a few thousand frames at a time, each piece goes through the decimator while
// it is still in cache; read first and decimated afterwards, the block's
// megabytes came back from memory. The reader decimates channel 0 (every channel
// when nobody helps) and publishes how far the input is decoded; a helper, the
// thread that has just written the block before, follows it with channel 1.
// Only input frames are decimated here: the silence after an input that ends
// waits for the block's own step, which knows how much of it the schedule uses.
constexpr int32_t decimatedPiece = 8192;  // frames: 128 KB of stereo samples
struct ReadAhead {
    int factor = 1;   // D; 1: no decimation
    bool helped = false;
    std::atomic<int32_t> ready{0};  // input frames decoded, a multiple of D
    std::atomic<bool> finished{false};
    std::atomic<uint32_t> published{0};  // counts changes of the two above, for the helper to wait on
    int32_t decimated[2] = {0, 0};  // outputs of each channel decimated so far
    std::atomic<int> status{0};
};

// What the reader has decoded, or that it is done, made known to the helper.
void publish(ReadAhead& ahead) {
    ahead.published.fetch_add(1, std::memory_order_release);
    ahead.published.notify_one();
}

void decimateUpTo(RunBuffers& run, ReadAhead& ahead, int c, int32_t outputs) {
    const int32_t from = ahead.decimated[c];
    if (outputs <= from) return;
    const double* const src[1] = {run.input[c] + static_cast<size_t>(from) * ahead.factor};
    double* const dst[1] = {run.decimated[c] + from};
    if (decimateChannels(src, dst, outputs - from, &run.decimators[c], 1, 1) != 0) ahead.status.store(-1);
    ahead.decimated[c] = outputs;
}

// The helper's part: channel 1 as far as the reader has decoded, until it is
// done. A slow input (a pipe) keeps it asleep, not spinning.
void followReader(RunBuffers& run, ReadAhead& ahead) {
    for (;;) {
        const uint32_t seen = ahead.published.load(std::memory_order_acquire);
        const bool done = ahead.finished.load(std::memory_order_acquire);
        const int32_t outputs = ahead.ready.load(std::memory_order_acquire) / ahead.factor;
        if (outputs > ahead.decimated[1])
            decimateUpTo(run, ahead, 1, outputs);
        else if (done)
            return;
        else
            ahead.published.wait(seen, std::memory_order_acquire);
    }
}

// Reads wanted frames into the block's input, as many reads as the raw block
// needs; the rest of the block is silence. The frames really read; a read
// error ends the reading and is kept in the input (readFailed).
int32_t readFrames(SoundInput& input, RunBuffers& run, int32_t blockFrames, int32_t wanted, ReadAhead& ahead,
                   bool* readFailed) {
    const WavFormat& format = input.format;
    const int32_t piece = ahead.factor > 1 ? decimatedPiece : wavMaxBlockFrames;
    const int ownChannels = ahead.helped ? 1 : format.channelCount;
    int32_t got = 0;
    for (int32_t at = 0; at < wanted;) {
        const int32_t count = std::min(piece, wanted - at);
        double* const channels[2] = {run.input[0] + at, run.input[1] ? run.input[1] + at : nullptr};
        int32_t read = 0;
        if (soundReadBlock(&input, run.rawBlock, channels, count, &read) == -2) *readFailed = true;
        got += read;
        at += count;
        if (ahead.factor > 1) {
            const int32_t ready = got / ahead.factor * ahead.factor;
            ahead.ready.store(ready, std::memory_order_release);
            publish(ahead);
            for (int c = 0; c < ownChannels; ++c) decimateUpTo(run, ahead, c, ready / ahead.factor);
        }
        if (read < count) {
            for (int c = 0; c < format.channelCount; ++c) setDoubles(0.0, run.input[c] + at, wanted - at);
            break;
        }
    }
    for (int c = 0; c < format.channelCount; ++c) setDoubles(0.0, run.input[c] + wanted, blockFrames - wanted);
    ahead.finished.store(true, std::memory_order_release);
    publish(ahead);
    return got;
}

// Float samples that were not audio, once per file on standard error.
void reportRepairs(const char* inputName, const WavDecodeState& decoding, uint32_t rate) {
    if (decoding.nonFinite > 0)
        fprintf(stderr, "%s: %llu samples not a number or infinite, read as silence (the first at %.6f s).\n",
                inputName, static_cast<unsigned long long>(decoding.nonFinite),
                static_cast<double>(decoding.firstNonFinite) / rate);
    if (decoding.clamped > 0)
        fprintf(stderr, "%s: %llu samples beyond +24 dBFS, clamped to it (the first at %.6f s).\n", inputName,
                static_cast<unsigned long long>(decoding.clamped), static_cast<double>(decoding.firstClamped) / rate);
}

// The progress line of a block: the share of the run done, or the seconds read
// from a stream of unknown length, then the steps of the block (load, resample,
// output) as they happen.
void printProgress(bool lengthKnown, double share, int64_t seconds, const char* steps = "") {
    if (lengthKnown)
        printf("%2.2f%% complete... l%s", share * 100.0, steps);
    else
        printf("%lld seconds read... l%s", static_cast<long long>(seconds), steps);
}

// The stages run short only of memory (-2); any other refusal is a fault of the
// run's own making, never of the input.
int failStage(int code) {
    if (code == -2) {
        fprintf(stderr, "Out of memory!\n");
        return QUILLON_OUT_OF_MEMORY;
    }
    fprintf(stderr, "Internal error: the filter stage refused its arguments (%d).\n", code);
    return QUILLON_INTERNAL;
}

void reportWriteFailure(const char* outputName, int error) {
    fprintf(stderr, "Failed to write output file %s!\n", outputName);
    if (error) fprintf(stderr, "%s: %s\n", outputName, std::strerror(error));
}

// Never more threads than cores: the FIR stage's threads meet at barriers, and
// one waiting for a core holds up all the others. 0 stays every core.
int threadsWithin(int threads) { return threads > 0 ? std::min(threads, availableCores()) : 0; }

}  // namespace

int prepareFilter(int32_t filterIndex, int threads) {
    if (filterLoaded) return 0;
    const int within = threadsWithin(threads);
    dftLimitThreads(within > 0 ? within : availableCores());
    if (filterIndex >= 0 && filterIndex < filterCatalogue.filterCount && !haveAddressSpaceFor(filterIndex)) {
        fprintf(stderr, "Out of memory!\n");
        return QUILLON_OUT_OF_MEMORY;
    }
    int built = loadFilter(filterIndex);
    if (built != 0) return built;
    filterLoaded = true;
    return 0;
}

int convertStream(const ConversionJob& job) {
    const char* const inputPath = job.inputName;
    const char* const outputPath = job.outputName;
    const int32_t outputBits = job.outputBits;
    const int threadCount = threadsWithin(job.threads);
    const bool copyMetadata = job.copyMetadata;
    const bool showProgress = job.showProgress;

    SoundInput input;
    WavMetadata metadata;
    if (soundOpen(job.in, &input, copyMetadata ? &metadata : nullptr) != 0) {
        fprintf(stderr, "Failed to understand wave file %s.\n", inputPath);
        const char* reason = soundFailureReason(input);
        if (reason[0] != '\0') fprintf(stderr, "%s: %s\n", inputPath, reason);
        return QUILLON_INPUT_FORMAT;
    }
    const WavFormat& format = input.format;
    const WavData& data = input.data;
    const int64_t present = input.present;
    // The dither is named only where it is applied.
    const bool dithered = outputBits < 32 && job.ditherType > 0 && job.ditherType < int{std::size(wavDitherNames)};
    const char* dither = wavDitherNames[dithered ? job.ditherType : 0];
    printf("\nOpened %s, writing %i-bit%s file with '%s' to %s", inputPath, outputBits, job.floatOutput ? " float" : "",
           dither, outputPath);
    if (data.lengthUnknown)
        printf("\nFound a %i-bit, %ich file of %uHz sampling rate, of unknown length.\n", format.bitsPerSample,
               format.channelCount, format.sampleRate);
    else
        printf("\nFound a %i-bit, %ich file of %uHz sampling rate, %llu samples long.\n", format.bitsPerSample,
               format.channelCount, format.sampleRate, static_cast<unsigned long long>(data.frameCount));
    const int channels = format.channelCount;
    if (channels > 2 || channels == 0) {
        fprintf(stderr, channels == 0 ? "The file declares no channels.\n" : "Only up to two channels are supported.\n");
        return QUILLON_CHANNELS;
    }
    double decimatorTaps[maxDecimatorTaps];
    const int decimatorCount = designDecimator(format.sampleRate, decimatorTaps);
    RatePlan plan;
    if (makeRatePlan(filterState.header, format.sampleRate, decimatorCount, &plan) != 0) {
        fprintf(stderr, "Only");
        for (size_t k = 0; k < std::size(acceptedRates); ++k)
            fprintf(stderr, "%s%u", k == 0 ? " " : k + 1 == std::size(acceptedRates) ? " and " : ", ", acceptedRates[k]);
        fprintf(stderr, " Hz input is supported.\n");
        return QUILLON_RATE;
    }
    if (wavCheckLayout(format) != 0) {
        fprintf(stderr, "Failed to understand wave file %s.\n", inputPath);
        return QUILLON_INPUT_FORMAT;
    }

    // Every output names its maker, and carries what its container has a place for.
    if (copyMetadata) soundReadTrailingMetadata(&input, &metadata);
    SoundOutput output;
    soundPrepare(&output, job.container, job.out, outputPath, job.outputSeekable, outputBits, job.floatOutput,
                 format.channelCount, format.sampleRate, !data.lengthUnknown, std::move(metadata));
    const int64_t largest = largestInput(plan, soundLargestFrames(output));
    // A file cut short (a damaged copy) is converted for the frames it really
    // holds: no invented silence. A stream of unknown length is read to its end;
    // until then it counts as the longest input an output can take.
    int64_t frameCount = static_cast<int64_t>(data.frameCount);
    const bool lengthKnown = !data.lengthUnknown;
    bool reportedShort = false;
    auto reportShort = [&](int64_t frames) {
        fprintf(stderr, "Input file %s ends early: %lld of %lld frames present.\n", inputPath,
                static_cast<long long>(frames), static_cast<long long>(frameCount));
        reportedShort = true;
    };
    if (present >= 0 && present < frameCount) {
        reportShort(present);
        frameCount = present;
    }
    if (!lengthKnown) {
        frameCount = largest;
    } else if (frameCount > largest) {
        fprintf(stderr, "The output would exceed %s.\n", soundLimitText(output));
        return QUILLON_INPUT_FORMAT;
    }

    RunBuffers run;
    bool allocated = makeStates(plan, decimatorTaps, decimatorCount, &run);
    const int32_t filterInput = plan.blockInput / plan.decimation;
    // The raw block holds a read's frames of up to 4 bytes a sample (8-byte samples are read in halves).
    run.rawBlock = allocAligned(channels * wavMaxBlockFrames, ElementKind::word32);
    run.outputBlock = allocAligned(channels * plan.blockOutput, outputBits > 32 ? ElementKind::double64 : ElementKind::word32);
    allocated = allocated && run.rawBlock && run.outputBlock;
    for (int c = 0; c < channels; ++c) {
        run.input[c] = static_cast<double*>(allocAligned(plan.blockInput, ElementKind::double64));
        if (plan.decimation > 1) run.decimated[c] = static_cast<double*>(allocAligned(filterInput, ElementKind::double64));
        run.output[c] = static_cast<double*>(allocAligned(plan.blockOutput, ElementKind::double64));
        allocated = allocated && run.input[c] && run.output[c] && (plan.decimation == 1 || run.decimated[c]);
    }
    if (!allocated) {
        fprintf(stderr, "Out of memory!\n");
        return QUILLON_OUT_OF_MEMORY;
    }

    Schedule schedule = scheduleRun(plan, frameCount);
    const uint32_t headerFrames = lengthKnown ? schedule.declared : wavUnknownLength;
    if (soundCreate(&output, plan.outputRate, headerFrames) != 0) {
        fprintf(stderr, "Failed to create wave file %s.\n", outputPath);
        return QUILLON_INPUT_FORMAT;
    }
    resetClipReport();
    const PeakMeterKernels* const meterKernels = peakMeterKernelsOf(KernelVariant::automatic);
    PeakMeter levels[2];
    for (PeakMeter& meter : levels) resetPeakMeter(&meter, job.floatOutput ? HUGE_VALF : 1.0f);
    LoudnessMeter loudness;
    resetLoudnessMeter(&loudness, channels, plan.outputRate);

    uint32_t written = 0;
    int64_t framesRead = 0;
    int32_t wanted = schedule.blocks[0].read;
    int32_t got = 0;
    ReadAhead ahead;
    ahead.factor = plan.decimation;
    // Set before any thread looks at it: the reader, and the helper that follows it.
    auto startRead = [&](bool helped) {
        ahead.helped = helped;
        ahead.ready.store(0);
        ahead.finished.store(false);
        ahead.decimated[0] = ahead.decimated[1] = 0;
    };
    bool readFailed = false;
    auto readBlock = [&] { got = readFrames(input, run, plan.blockInput, wanted, ahead, &readFailed); };
    startRead(false);
    readBlock();
    const int parts = crewParts(threadCount == 1 ? 1 : 2);
    const double* const filterSource[2] = {plan.decimation > 1 ? run.decimated[0] : run.input[0],
                                           plan.decimation > 1 ? run.decimated[1] : run.input[1]};
    for (size_t b = 0; b < schedule.blocks.size(); ++b) {
        // A read that failed is no end of the input: the output would be cut short.
        if (readFailed) {
            fprintf(stderr, "Failed to read input file %s!\n", inputPath);
            fprintf(stderr, "%s: %s\n", inputPath, soundFailureReason(input));
            return QUILLON_INPUT_UNREADABLE;
        }
        // The input ended before the frames it was expected to hold: the frames
        // that arrived are the input, and the schedule goes on as if that had
        // been known from the start.
        if (got < wanted) {
            if (lengthKnown && !reportedShort) reportShort(framesRead + got);
            reportedShort = true;
            frameCount = framesRead + got;
            schedule = scheduleRun(plan, frameCount);
        }
        framesRead += got;
        const ScheduledBlock& step = schedule.blocks[b];
        if (showProgress) {
            printProgress(lengthKnown, static_cast<double>(b) * plan.blockInput / static_cast<double>(schedule.totalFrames),
                          framesRead / plan.inputRate);
            printf("r");
            std::fflush(stdout);
        }

        int filtered = ahead.status.load();
        // What the read left to decimate: the silence after an input that ended.
        // The read decimated input frames only, never more than the block uses.
        const int32_t decimatedOutputs = step.iterations * plan.down, done = ahead.decimated[0];
        if (filtered == 0 && plan.decimation > 1 && done < decimatedOutputs) {
            const size_t from = static_cast<size_t>(done) * plan.decimation;
            const double* const rest[2] = {run.input[0] + from, channels > 1 ? run.input[1] + from : nullptr};
            double* const restOut[2] = {run.decimated[0] + done, channels > 1 ? run.decimated[1] + done : nullptr};
            filtered = decimateChannels(rest, restOut, decimatedOutputs - done, run.decimators, channels, threadCount);
        }
        if (filtered == 0)
            filtered = firMrFilterChannels(filterSource, run.output, step.iterations, run.states, channels, threadCount);
        // The output buffers still hold the block before: never write them again.
        if (filtered != 0) return failStage(filtered);
        if (showProgress) {
            printf("o");
            std::fflush(stdout);
        }
        if (schedule.lessThanOneByte) printf("Output less than 1 byte!\n");

        // The block is written while the next one is read: the filter has
        // finished with the input, and the two use different buffers.
        const bool more = b + 1 < schedule.blocks.size();
        wanted = more ? schedule.blocks[b + 1].read : 0;
        int writeStatus = 0;
        int writeError = 0;
        const double* blockChannels[2] = {run.output[0] + step.from, channels > 1 ? run.output[1] + step.from : nullptr};
        auto writeBlock = [&] {
            if (step.count == 0) return;
            errno = 0;
            writeStatus = soundWriteBlock(&output, blockChannels, run.outputBlock, step.count, job.ditherType);
            writeError = errno;
            if (writeStatus == 0 && job.blockWritten) job.blockWritten(job.context);
        };
        auto meter = [&](int c) {
            if (step.count > 0) meterSamples(&levels[c], blockChannels[c], step.count, meterKernels);
        };
        const bool helped = more && plan.decimation > 1 && channels == 2 && parts == 2;
        if (more) startRead(helped);
        // The writer, which also makes the block durable, has the most to do: the
        // reader meters the second channel and the loudness, unless it decimates
        // as it reads.
        const int meterOfSecond = helped ? 0 : parts - 1;
        auto writeAndRead = [&](int part) {
            if (part == 0) {
                writeBlock();
                meter(0);
            }
            if (part == 0 && helped) followReader(run, ahead);
            if (part == parts - 1 && more) readBlock();
            if (part == meterOfSecond) {
                if (channels > 1) meter(1);
                meterLoudness(&loudness, blockChannels, step.count);
            }
        };
        runOnCrew(parts, writeAndRead);
        if (writeStatus != 0) {
            reportWriteFailure(outputPath, writeError);
            return QUILLON_WRITE_FAILED;
        }
        written += static_cast<uint32_t>(step.count);
        if (showProgress) {
            printf("\r                                 \r");
            // A console shows the progress line only when it is flushed: it has no line feed.
            std::fflush(stdout);
        }
    }
    // The line ends where the input did.
    if (showProgress) printProgress(lengthKnown, 1.0, framesRead / plan.inputRate, "ro");

    // A stream longer than any output can hold is refused, not cut.
    if (!reportedShort && !lengthKnown && soundHasMore(&input)) {
        fprintf(stderr, "The output would exceed %s.\n", soundLimitText(output));
        return QUILLON_INPUT_FORMAT;
    }
    // The metadata that follows the samples, with its sample counts at the
    // output rate, and the header again with the length the input kept to.
    if (soundFinish(&output, written) != 0) {
        reportWriteFailure(outputPath, errno);
        return QUILLON_WRITE_FAILED;
    }
    reportRepairs(inputPath, input.decoding, format.sampleRate);
    if (RunResults* results = job.results) {
        *results = RunResults{};
        results->channels = channels;
        results->inputRate = format.sampleRate;
        results->inputFrames = static_cast<uint64_t>(framesRead);
        results->outputFrames = written;
        for (int c = 0; c < channels; ++c) {
            finishPeakMeter(&levels[c], meterKernels);
            results->samplePeak[c] = levels[c].samplePeak;
            results->truePeak[c] = levels[c].truePeak;
        }
        finishLoudness(loudness, &results->loudness, &results->loudnessRange);
        const ClipReport clips = clipReport();
        results->clipped = clips.clippedSamples;
        results->clipPeak = clips.peak;
        results->floatOutput = job.floatOutput;
        results->nonFinite = input.decoding.nonFinite;
        results->clamped = input.decoding.clamped;
    }
    printf("\nDone.\n");
    return 0;
}
