#include "app/conversion.h"

#include <sched.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "dsp/threads.h"
#include "quillon/quillon.h"
#include "wav/failure.h"
#include "wav/soundInput.h"
#include "wav/wav.h"

namespace {

// A channel's samples, aligned for the vector loops.
struct Samples {
    struct Free {
        void operator()(double* p) const { ::operator delete[](p, std::align_val_t{64}); }
    };
    std::unique_ptr<double[], Free> data;
    bool make(size_t count) {
        data.reset(static_cast<double*>(::operator new[](count * sizeof(double), std::align_val_t{64}, std::nothrow)));
        return data != nullptr;
    }
};

struct Resampler {
    quillon_resampler* r = nullptr;
    ~Resampler() { quillon_destroy(r); }
};
struct Meter {
    quillon_meter* m = nullptr;
    ~Meter() { quillon_meter_destroy(m); }
};

// The buffers of a run: a block of input, the output of one call, and the
// file images of a read and of a write.
struct RunBuffers {
    Samples input[wavMaxChannels], output[wavMaxChannels];
    std::unique_ptr<unsigned char[]> rawBlock, outputBlock;
};

bool rateAccepted(uint32_t rate) {
    for (const int* r = quillon_rates(); *r != 0; ++r)
        if (static_cast<uint32_t>(*r) == rate) return true;
    return false;
}

void reportRate(const char* inputPath, uint32_t rate) {
    std::string accepted;
    const int* rates = quillon_rates();
    for (int k = 0; rates[k] != 0; ++k)
        accepted += (k == 0 ? " " : rates[k + 1] == 0 ? " and " : ", ") + std::to_string(rates[k]);
    printFailure("%s: a file at %u Hz. Only%s Hz input is supported.\n", inputPath, rate, accepted.c_str());
}

// Output frames for a whole input of the pair, which the front end and the
// rate check have made one that is offered.
int64_t outputFramesFor(uint32_t rate, uint32_t outputRate, int64_t frames) {
    unsigned long long length = 0;
    quillon_output_length(static_cast<int>(rate), static_cast<int>(outputRate), static_cast<unsigned long long>(frames),
                          &length);
    return static_cast<int64_t>(length);
}

// The most input frames whose output holds at most `outputs` frames.
int64_t largestInput(uint32_t rate, uint32_t outputRate, int64_t outputs) {
    int64_t frames = (outputs + 1) * rate / outputRate + 2;
    while (frames > 0 && outputFramesFor(rate, outputRate, frames) > outputs) --frames;
    return frames;
}

// Whether a helper thread can read one block while the last one is written:
// not on one thread, nor with one core to run on.
bool readWhileWriting(int threads) {
    if (threads == 1) return false;
    cpu_set_t set;
    return sched_getaffinity(0, sizeof set, &set) != 0 || CPU_COUNT(&set) > 1;
}

// The run's helper: a thread that takes one task at a time, handed over and
// awaited through two counters, so that a block costs no thread of its own.
struct Helper {
    std::thread thread;
    std::atomic<uint32_t> posted{0}, done{0};
    void (*task)(void*) = nullptr;
    void* context = nullptr;
    bool stopping = false;
    ~Helper() {
        if (!thread.joinable()) return;
        stopping = true;
        posted.fetch_add(1, std::memory_order_release);
        posted.notify_one();
        thread.join();
    }
};

void serve(Helper* helper) {
    for (uint32_t seen = 0;;) {
        helper->posted.wait(seen, std::memory_order_acquire);
        seen = helper->posted.load(std::memory_order_acquire);
        if (helper->stopping) return;
        helper->task(helper->context);
        helper->done.store(seen, std::memory_order_release);
        helper->done.notify_one();
    }
}

// Runs work on the helper while the caller runs its own part, and waits for both.
template <typename Work, typename Own>
void runBeside(Helper& helper, Work& work, Own& own) {
    helper.task = [](void* context) { (*static_cast<Work*>(context))(); };
    helper.context = &work;
    const uint32_t ticket = helper.posted.fetch_add(1, std::memory_order_release) + 1;
    helper.posted.notify_one();
    own();
    for (uint32_t seen = helper.done.load(std::memory_order_acquire); seen != ticket;
         seen = helper.done.load(std::memory_order_acquire))
        helper.done.wait(seen, std::memory_order_acquire);
}

// Reads wanted frames into the block's input, as many reads as the raw block
// needs. The frames really read; a read error ends the reading and is kept in
// the input (readFailed).
int32_t readFrames(SoundInput& input, RunBuffers& run, int32_t wanted, bool* readFailed) {
    int32_t got = 0;
    for (int32_t at = 0; at < wanted;) {
        const int32_t count = std::min(wavMaxBlockFrames, wanted - at);
        double* channels[wavMaxChannels] = {};
        for (int c = 0; c < wavMaxChannels && run.input[c].data; ++c) channels[c] = run.input[c].data.get() + at;
        int32_t read = 0;
        if (soundReadBlock(&input, run.rawBlock.get(), channels, count, &read) == -2) *readFailed = true;
        got += read;
        at += count;
        if (read < count) break;
    }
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

// The resampler runs short only of memory; any other refusal is a fault of the
// run's own making, never of the input.
int failStage(int code) {
    if (code == QUILLON_OUT_OF_MEMORY) {
        printFailure("Out of memory!\n");
        return QUILLON_OUT_OF_MEMORY;
    }
    // The record of a pair met first by quillon_create, which builds it.
    if (code == QUILLON_FILTER_HEADER || code == QUILLON_FILTER_PAYLOAD) {
        printFailure("The filter could not be built: %s.\n", quillon_status_text(code));
        return code;
    }
    printFailure("Internal error: the resampler refused its arguments (%s).\n", quillon_status_text(code));
    return QUILLON_INTERNAL;
}

// The gain asked for, on the doubles the resampler made, before anything
// meters or quantizes them: the conversion stays linear, only scaled.
void applyGain(double gain, double* const out[], int channels, long count) {
    if (gain == 1.0) return;
    for (int c = 0; c < channels; ++c)
        for (long k = 0; k < count; ++k) out[c][k] *= gain;
}

void reportWriteFailure(const char* outputName, int error) {
    printFailure("Failed to write output file %s!\n", outputName);
    if (error) printFailure("%s: %s\n", outputName, std::strerror(error));
}

// Names the record a filter uses for a pair, once per pair in the process.
void announcePairFilter(int32_t filterIndex, uint32_t inputRate, uint32_t outputRate) {
    static std::vector<std::array<uint32_t, 3>> announced;
    const std::array<uint32_t, 3> pair{static_cast<uint32_t>(filterIndex), inputRate, outputRate};
    const char* name = quillon_pair_filter_name(filterIndex, static_cast<int>(inputRate), static_cast<int>(outputRate));
    if (!name || std::find(announced.begin(), announced.end(), pair) != announced.end()) return;
    printf("Using '%s' for %g to %g kHz... transforming...\n", name, inputRate / 1000.0, outputRate / 1000.0);
    announced.push_back(pair);
}

}  // namespace

int prepareFilter(int32_t filterIndex, int threads, uint32_t inputRate, uint32_t outputRate) {
    // Another output rate's record depends on the input's rate too: quillon_create builds it.
    if (outputRate != 44100) {
        announcePairFilter(filterIndex, inputRate, outputRate);
        return 0;
    }
    static bool announced[8] = {};
    const char* name = quillon_filter_name(filterIndex);
    if (name && !announced[filterIndex]) {
        printf("Using '%s'... transforming...\n", name);
        announced[filterIndex] = true;
    }
    const int built = quillon_prepare_filter(filterIndex, threads);
    if (built == QUILLON_OUT_OF_MEMORY)
        printFailure("Out of memory!\n");
    else if (built != 0)
        printFailure("The filter could not be built: %s.\n", quillon_status_text(built));
    return built;
}

int convertStream(const ConversionJob& job) {
    const char* const inputPath = job.inputName;
    const char* const outputPath = job.outputName;
    const int32_t outputBits = job.outputBits;
    const bool copyMetadata = job.copyMetadata;
    const bool showProgress = job.showProgress;

    SoundInput input;
    WavMetadata metadata;
    if (soundOpen(job.in, &input, copyMetadata ? &metadata : nullptr) != 0) {
        printFailure("Failed to understand wave file %s.\n", inputPath);
        const char* reason = soundFailureReason(input);
        if (reason[0] != '\0') printFailure("%s: %s\n", inputPath, reason);
        return QUILLON_INPUT_FORMAT;
    }
    const WavFormat& format = input.format;
    const WavData& data = input.data;
    const int64_t present = input.present;
    // The dither is named only where it is applied.
    const bool dithered = outputBits < 32 && job.ditherType > 0 && job.ditherType < int{std::size(wavDitherNames)};
    const char* dither = wavDitherNames[dithered ? job.ditherType : 0];
    // A refusal names the file and what it found; the work is announced only
    // once it is known to start.
    const int channels = format.channelCount;
    if (channels == 0) {
        printFailure("%s: the file declares no channels.\n", inputPath);
        return QUILLON_CHANNELS;
    }
    if (channels > wavMaxChannels) {
        printFailure("%s: a file of %d channels. Only up to eight channels are supported.\n", inputPath, channels);
        return QUILLON_CHANNELS;
    }
    const uint32_t rate = format.sampleRate;
    if (!rateAccepted(rate)) {
        reportRate(inputPath, rate);
        return QUILLON_RATE;
    }
    if (wavCheckLayout(format) != 0) {
        printFailure("Failed to understand wave file %s.\n", inputPath);
        return QUILLON_INPUT_FORMAT;
    }
    // The Light filter's images of 48 kHz input lie where it is only partly
    // down, and fold into the top of a 44.1 kHz output's band.
    constexpr int lightFilter = 1;
    const uint32_t outputRate = job.outputRate;
    if (rate == 48000 && outputRate == 44100 && job.filterIndex == lightFilter)
        fprintf(stderr, "Warning: %s: the Light filter (/f1) lets 48 kHz input alias into 8 to 20 kHz of the output; "
                        "/f0 (Sharp) or /f2 (Medium) rejects it.\n", inputPath);
    const int built = prepareFilter(job.filterIndex, job.threads, rate, outputRate);
    if (built != 0) return built;
    if (job.writing)
        printf("\nOpened %s, writing %s", inputPath, job.writing);
    else
        printf("\nOpened %s, writing %i-bit%s file with '%s' to %s", inputPath, outputBits, job.floatOutput ? " float" : "",
               dither, outputPath);
    if (data.lengthUnknown)
        printf("\nFound a %i-bit, %ich file of %uHz sampling rate, of unknown length.\n", format.bitsPerSample,
               format.channelCount, format.sampleRate);
    else
        printf("\nFound a %i-bit, %ich file of %uHz sampling rate, %llu samples long.\n", format.bitsPerSample,
               format.channelCount, format.sampleRate, static_cast<unsigned long long>(data.frameCount));

    // Every output names its maker, and carries what its container has a place for.
    if (copyMetadata) soundReadTrailingMetadata(&input, &metadata);
    WavEncoderState ownEncoder;  // a stream of dithers for a job that brings none
    SoundOutput output;
    soundPrepare(&output, job.container, job.out, outputPath, job.outputSeekable, outputBits, job.floatOutput,
                 format.channelCount, rate, !data.lengthUnknown, std::move(metadata));
    if (job.wideOutput) soundMakeWide(&output);
    output.channelMask = data.channelMask;
    const int64_t largest = largestInput(rate, outputRate, soundLargestFrames(output));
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
    } else if (frameCount > largest && !input.readToEnd) {
        printFailure("The output would exceed %s.\n", soundLimitText(output));
        return QUILLON_INPUT_FORMAT;
    }
    // A FLAC header's total is its word only: the frames are decoded to their
    // end and counted against it.
    const int64_t declaredFrames = frameCount;
    const bool readToEnd = lengthKnown && input.readToEnd;
    if (readToEnd) frameCount = largest;

    int status = 0;
    const quillon_config config{static_cast<int>(rate), channels, job.filterIndex, job.threads, static_cast<int>(outputRate)};
    Resampler resampler;
    resampler.r = quillon_create(&config, &status);
    if (!resampler.r) return failStage(status);
    quillon_resampler* const r = resampler.r;
    // The levels are metered here, beside the writing and the reading.
    quillon_measure_levels(r, 0);
    const int peakMeasures = QUILLON_METER_PEAKS | (job.floatOutput ? QUILLON_METER_UNCLIPPED : 0);
    Meter peaks[wavMaxChannels], loudness;
    for (int c = 0; c < channels && status == 0; ++c) peaks[c].m = quillon_meter_create(1, static_cast<int>(outputRate), peakMeasures, &status);
    if (status == 0) loudness.m = quillon_meter_create(channels, static_cast<int>(outputRate), QUILLON_METER_LOUDNESS, &status);
    // A surround stem's loudness weighs its channels by the speakers they feed.
    if (status == 0) status = quillon_meter_set_speakers(loudness.m, data.channelMask);
    if (status != 0) return failStage(status);

    // Each call gives the resampler one block of its own size, which it filters
    // straight from the input arrays; one block's output fits one write.
    const int32_t blockFrames = static_cast<int32_t>(quillon_block_frames(r));
    const int32_t capacity = wavMaxBlockFrames;
    RunBuffers run;
    bool allocated = true;
    for (int c = 0; c < channels; ++c) allocated = allocated && run.input[c].make(blockFrames) && run.output[c].make(capacity);
    // The raw block holds a read's frames of up to 4 bytes a sample (8-byte samples are read in halves).
    run.rawBlock.reset(new (std::nothrow) unsigned char[size_t{4} * channels * wavMaxBlockFrames]);
    run.outputBlock.reset(new (std::nothrow) unsigned char[size_t{8} * channels * capacity]);
    if (!allocated || !run.rawBlock || !run.outputBlock) {
        printFailure("Out of memory!\n");
        return QUILLON_OUT_OF_MEMORY;
    }

    // A total beyond what the output holds is the header's word too: the
    // frames decide, and the header starts with the most it can say.
    const auto declared = static_cast<uint32_t>(outputFramesFor(rate, outputRate, std::min(declaredFrames, largest)));
    if (soundCreate(&output, outputRate, lengthKnown ? declared : wavUnknownLength) != 0) {
        printFailure("Failed to create wave file %s.\n", outputPath);
        return QUILLON_INPUT_FORMAT;
    }
    output.encoderState = job.encoder ? job.encoder : &ownEncoder;
    output.encoderState->report = ClipReport{0, 0.0};

    uint32_t written = 0;
    int64_t framesRead = 0;
    auto wantedNext = [&] { return static_cast<int32_t>(std::min<int64_t>(blockFrames, frameCount - framesRead)); };
    int32_t wanted = wantedNext();
    bool readFailed = false;
    int32_t got = readFrames(input, run, wanted, &readFailed);
    Helper helper;
    if (readWhileWriting(job.threads)) startThread(&helper.thread, [&helper] { serve(&helper); });
    const double* in[wavMaxChannels] = {};
    double* out[wavMaxChannels] = {};
    const double* made[wavMaxChannels] = {};
    for (int c = 0; c < channels; ++c) {
        in[c] = run.input[c].data.get();
        made[c] = out[c] = run.output[c].data.get();
    }

    // Writes count frames of the output while a helper reads the next block
    // (more): the resampler has finished with the input, and the two use
    // different buffers. The block's metering is shared out between them: each,
    // its own part done, takes the next meter left, the loudness (two recursive
    // filters a sample) first, so that the two finish together whichever has
    // more to do at the input's rate (reading and decoding a block of 96 kHz
    // input outlasts encoding and writing its output, at 48 kHz it is the other
    // way round). Timed per phase over 2 minutes of 96 kHz stereo, the writer
    // took 19 and the reader 44-46 ms with the loudness always beside the
    // reading; whole runs with it beside the writing 1.01-1.10 times as fast at
    // 96 kHz and 0.91-0.95 at 48 and 88.2 kHz (interleaved pairs).
    const int meterCount = 1 + channels;
    auto writeAndRead = [&](int32_t count, bool more) -> int {
        int writeStatus = 0;
        int writeError = 0;
        std::atomic<int> nextMeter{0};
        auto meterShare = [&] {
            for (int k; (k = nextMeter.fetch_add(1, std::memory_order_relaxed)) < meterCount;) {
                if (k == 0)
                    quillon_meter_add(loudness.m, made, static_cast<size_t>(count));
                else
                    quillon_meter_add(peaks[k - 1].m, made + (k - 1), static_cast<size_t>(count));
            }
        };
        auto writeBlock = [&] {
            errno = 0;
            writeStatus = soundWriteBlock(&output, made, run.outputBlock.get(), count, job.ditherType);
            writeError = errno;
            if (writeStatus == 0 && job.blockWritten) job.blockWritten(job.context);
            meterShare();
        };
        auto readBlock = [&] {
            if (more) got = readFrames(input, run, wanted, &readFailed);
            meterShare();
        };
        if (count == 0) {
            if (more) readBlock();
        } else if (helper.thread.joinable()) {
            runBeside(helper, readBlock, writeBlock);
        } else {
            writeBlock();
            readBlock();
        }
        if (writeStatus != 0) {
            reportWriteFailure(outputPath, writeError);
            return QUILLON_WRITE_FAILED;
        }
        written += static_cast<uint32_t>(count);
        if (showProgress) {
            printf("\r                                 \r");
            // A console shows the progress line only when it is flushed: it has no line feed.
            std::fflush(stdout);
        }
        return 0;
    };
    // A block's line gives the share done before it, or the seconds read with it.
    auto showStep = [&](const char* step, int32_t justRead) {
        if (!showProgress) return;
        if (step[0] == 'r')
            printProgress(lengthKnown, declaredFrames > 0 ? std::min(1.0, static_cast<double>(framesRead - justRead) / declaredFrames) : 0.0,
                          framesRead / rate);
        printf("%s", step);
        std::fflush(stdout);
    };

    // The blocks of the input, each resampled and written while the next is read.
    for (bool inputEnded = false; !inputEnded;) {
        // A read that failed is no end of the input: the output would be cut short.
        if (readFailed) {
            printFailure("Failed to read input file %s!\n", inputPath);
            printFailure("%s: %s\n", inputPath, soundFailureReason(input));
            return QUILLON_INPUT_UNREADABLE;
        }
        // The input ended before the frames it was expected to hold: the frames
        // that arrived are the input.
        if (got < wanted) {
            if (lengthKnown && !readToEnd && !reportedShort) reportShort(framesRead + got);
            reportedShort = true;
            frameCount = framesRead + got;
        }
        framesRead += got;
        inputEnded = framesRead == frameCount;
        showStep("r", got);
        long count = quillon_process(r, in, static_cast<size_t>(got), out, capacity);
        // The last block takes the silence that flushes the filter, as far as it has room.
        if (inputEnded && count >= 0) {
            double* rest[wavMaxChannels] = {};
            for (int c = 0; c < channels; ++c) rest[c] = out[c] + count;
            const long flushed = quillon_finish(r, rest, static_cast<size_t>(capacity - count));
            count = flushed < 0 ? flushed : count + flushed;
        }
        if (count < 0) return failStage(static_cast<int>(count));
        applyGain(job.gain, out, channels, count);
        showStep("o", 0);
        if (inputEnded && framesRead == 0) printf("Output less than 1 byte!\n");
        wanted = inputEnded ? 0 : wantedNext();
        int code = writeAndRead(static_cast<int32_t>(count), !inputEnded);
        if (code != 0) return code;
        // Going up, a block makes more output than one write takes: the rest
        // waits in the resampler, and is taken before the next block is given,
        // else it would pile up there until the resampler refused the call.
        while (!inputEnded && count == capacity) {
            count = quillon_process(r, in, 0, out, capacity);
            if (count < 0) return failStage(static_cast<int>(count));
            if (count == 0) break;
            applyGain(job.gain, out, channels, count);
            code = writeAndRead(static_cast<int32_t>(count), false);
            if (code != 0) return code;
        }
    }
    // What did not fit the last block.
    for (;;) {
        const long count = quillon_finish(r, out, capacity);
        if (count < 0) return failStage(static_cast<int>(count));
        if (count == 0) break;
        applyGain(job.gain, out, channels, count);
        showStep("ro", 0);
        const int code = writeAndRead(static_cast<int32_t>(count), false);
        if (code != 0) return code;
    }
    // The line ends where the input did.
    if (showProgress) printProgress(lengthKnown, 1.0, framesRead / rate, "ro");

    // A stream longer than any output can hold is refused, not cut.
    if (!reportedShort && (!lengthKnown || readToEnd) && soundHasMore(&input)) {
        printFailure("The output would exceed %s.\n", soundLimitText(output));
        return QUILLON_INPUT_FORMAT;
    }
    if (readToEnd && framesRead < declaredFrames) {
        frameCount = declaredFrames;
        reportShort(framesRead);
    }
    if (readToEnd && framesRead > declaredFrames)
        fprintf(stderr, "Input file %s holds %lld frames, more than the %lld its header declares: all of them converted.\n",
                inputPath, static_cast<long long>(framesRead), static_cast<long long>(declaredFrames));
    // The metadata that follows the samples, with its sample counts at the
    // output rate, and the header again with the length the input kept to.
    if (soundFinish(&output, written) != 0) {
        reportWriteFailure(outputPath, errno);
        return QUILLON_WRITE_FAILED;
    }
    reportRepairs(inputPath, input.decoding, rate);
    if (RunResults* results = job.results) {
        *results = RunResults{};
        results->channels = channels;
        results->inputRate = rate;
        results->inputFrames = static_cast<uint64_t>(framesRead);
        results->outputFrames = written;
        for (int c = 0; c < channels; ++c) {
            double samplePeak = 0.0, truePeak = 0.0;
            quillon_meter_peaks(peaks[c].m, 0, &samplePeak, &truePeak);
            results->samplePeak[c] = static_cast<float>(samplePeak);
            results->truePeak[c] = static_cast<float>(truePeak);
        }
        quillon_meter_loudness(loudness.m, &results->loudness, &results->loudnessRange);
        const ClipReport clips = output.encoderState->report;
        results->clipped = clips.clippedSamples;
        results->clipPeak = clips.peak;
        results->floatOutput = job.floatOutput;
        results->nonFinite = input.decoding.nonFinite;
        results->clamped = input.decoding.clamped;
    }
    printf("\nDone.\n");
    return 0;
}
