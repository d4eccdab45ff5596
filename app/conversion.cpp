#include "app/conversion.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "app/inputStage.h"
#include "app/outputStage.h"
#include "app/resampleStage.h"
#include "dsp/threads.h"
#include "quillon/quillon.h"
#include "quillon/status.h"
#include "wav/failure.h"

namespace {

// How a run shares its work out: the resampler's threads filter a block, the
// caller and a helper read, write and meter. With a core to spare beyond the
// resampler's threads, block n is filtered beside the writing of n-1 and the
// reading of n+1; with none, the two wait for the filtering and then run side by
// side, since threads that take turns on a core hold up every barrier of the
// filtering. Left every core of four or more, the resampler takes one less, so
// that the reading and writing have one of their own.
struct Schedule {
    bool helper = false;  // a second thread
    bool beside = false;  // the filtering beside the reading and writing
    int threads = 0;      // the resampler's
};

Schedule planSchedule(int threads) {
    Schedule schedule;
    schedule.threads = threads;
    cpu_set_t set;
    const int cores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set)
                                                                  : static_cast<int>(std::thread::hardware_concurrency());
    if (threads == 1 || cores == 1) return schedule;
    schedule.helper = true;
    if (threads > 0 && threads < cores) {
        schedule.beside = true;
    } else if (threads == 0 && cores >= 4) {
        schedule.beside = true;
        schedule.threads = cores - 1;
    }
    return schedule;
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

// Runs work on the helper while the caller runs its own part, and waits for
// both; without a helper, one after the other.
template <typename Work, typename Own>
void runBeside(Helper& helper, Work& work, Own& own) {
    if (!helper.thread.joinable()) {
        work();
        own();
        return;
    }
    helper.task = [](void* context) { (*static_cast<Work*>(context))(); };
    helper.context = &work;
    const uint32_t ticket = helper.posted.fetch_add(1, std::memory_order_release) + 1;
    helper.posted.notify_one();
    own();
    for (uint32_t seen = helper.done.load(std::memory_order_acquire); seen != ticket;
         seen = helper.done.load(std::memory_order_acquire))
        helper.done.wait(seen, std::memory_order_acquire);
}

// The progress line of a block: the share of the run done, or the seconds read
// from a stream of unknown length, then the steps of the block (load, resample,
// output) as they are judged.
void printProgress(const InputStage& input, double share, const char* steps) {
    if (input.lengthKnown)
        printf("%2.2f%% complete... l%s", share * 100.0, steps);
    else
        printf("%lld seconds read... l%s", static_cast<long long>(input.framesRead / input.rate), steps);
}

// The share done before a block of justRead frames.
double shareBefore(const InputStage& input, int32_t justRead) {
    return input.declaredFrames > 0
               ? std::min(1.0, static_cast<double>(input.framesRead - justRead) / input.declaredFrames)
               : 0.0;
}

void printStep(const char* step) {
    printf("%s", step);
    // A console shows the progress line only when it is flushed: it has no line feed.
    std::fflush(stdout);
}

// The line of the block before, wiped once that block is written.
void wipeProgress() { printStep("\r                                 \r"); }

// What a turn of the loop makes: a block of input filtered; going up, the
// output that block made beyond one write, taken before the next block goes in
// (else it would pile up in the resampler until it refused the call); after the
// input's last block, what the filter's flush did not fit in it.
enum class Step { block, rest, flush };

void announceRun(const ConversionJob& job, const InputStage& input) {
    const RunSettings& settings = *job.settings;
    // The dither is named only where it is applied.
    const bool dithered = !settings.floatOutput && settings.outputBits < 32 && settings.ditherType > 0 &&
                          settings.ditherType < int{std::size(wavDitherNames)};
    if (job.writing)
        printf("\nOpened %s, writing %s", input.name, job.writing);
    else
        printf("\nOpened %s, writing %i-bit%s file with '%s' to %s", input.name, settings.outputBits,
               settings.floatOutput ? " float" : "", wavDitherNames[dithered ? settings.ditherType : 0], job.outputName);
    announceInput(input);
}

void fillResults(const InputStage& input, const ResampleStage& resampler, const OutputStage& output, bool floatOutput,
                 RunResults* results) {
    *results = RunResults{};
    results->channels = input.channels;
    results->inputRate = input.rate;
    results->inputFrames = static_cast<uint64_t>(input.framesRead);
    results->outputFrames = output.written;
    collectLevels(resampler, results);
    results->clipped = outputClipped(output);
    results->clipPeak = outputClipPeak(output);
    results->floatOutput = floatOutput;
    results->nonFinite = input.sound.decoding.nonFinite;
    results->clamped = input.sound.decoding.clamped;
}

}  // namespace

int convertStream(const ConversionJob& job) {
    const RunSettings& settings = *job.settings;
    const auto outputRate = static_cast<uint32_t>(settings.outputRate);
    InputStage input;
    int status = openInputStage(&input, job.in, job.inputName, settings.copyMetadata);
    if (status == 0) status = prepareResampler(settings, input.name, input.rate);
    if (status != 0) return status;
    announceRun(job, input);
    OutputStage output;
    prepareOutputStage(&output, job, static_cast<uint16_t>(input.channels), input.rate, input.lengthKnown,
                       input.sound.data.channelMask, takeMetadata(&input));
    const int64_t largest = largestInput(input.rate, outputRate, soundLargestFrames(output.sound));
    status = planInputFrames(&input, largest, soundLimitText(output.sound));
    const Schedule schedule = planSchedule(settings.threads);
    ResampleStage resampler;
    if (status == 0)
        status = openResampleStage(&resampler, settings, schedule.threads, input.rate, input.channels,
                                   input.sound.data.channelMask);
    if (status != 0) return status;
    if (!makeInputBlocks(&input, resamplerBlockFrames(resampler)) || !makeResampleBlocks(&resampler) ||
        !makeOutputBlock(&output, input.channels, ResampleStage::capacity)) {
        printFailure("Out of memory!\n");
        return QUILLON_OUT_OF_MEMORY;
    }
    // A total beyond what the output holds is the header's word too: the
    // frames decide, and the header starts with the most it can say.
    const auto declared =
        static_cast<uint32_t>(outputFramesFor(input.rate, outputRate, std::min(input.declaredFrames, largest)));
    status = createOutput(&output, outputRate, input.lengthKnown ? declared : wavUnknownLength);
    if (status != 0) return status;

    // Block n is filtered while the caller writes block n-1 and the caller or the
    // helper reads block n+1, each into the other of two buffers; the meters of
    // block n-1 go to whichever thread is free first. Everything is then judged in
    // the order of a run that did one thing at a time: block n-1's write, then
    // n's read, then its filtering, so that the first failure is the one
    // reported and nothing is written after it.
    Helper helper;
    if (schedule.helper) startThread(&helper.thread, [&helper] { serve(&helper); });
    const bool showProgress = settings.showProgress;
    Step step = Step::block;
    int inputSlot = 0;
    readInputBlock(&input, inputSlot);
    long pending = -1;  // the frames made before, in the other output slot, to be written; -1: no write owed
    for (int slot = 0;; slot ^= 1) {
        const bool reading = step == Step::block;
        const int before = slot ^ 1;
        auto writeBefore = [&] {
            if (pending > 0) writeOutputBlock(&output, resampledBlock(resampler, before), static_cast<int32_t>(pending));
        };
        if (reading && input.ahead.failed) {
            writeBefore();
            if (writeFailed(output)) return failWrite(output);
            if (pending >= 0 && showProgress) wipeProgress();
            return failRead(input);
        }
        int64_t endedEarly = -1;
        const int32_t got = reading ? input.ahead.got : 0;
        bool inputEnded = step == Step::flush;
        if (reading) inputEnded = acceptInputBlock(&input, &endedEarly);
        const double* const* block = step == Step::flush ? nullptr : inputBlock(input, inputSlot);
        long made = 0;
        auto filter = [&] { made = resampleBlock(&resampler, slot, block, got, reading && inputEnded); };
        auto read = [&] {
            if (reading && !inputEnded) readInputBlock(&input, inputSlot ^ 1);
        };
        std::atomic<int> nextMeter{0};
        auto meter = [&] {
            if (pending > 0) meterBlock(&resampler, before, pending, &nextMeter);
        };
        if (schedule.beside) {
            auto filterAndMeter = [&] {
                filter();
                meter();
            };
            auto writeReadAndMeter = [&] {
                writeBefore();
                if (!writeFailed(output)) read();
                meter();
            };
            runBeside(helper, filterAndMeter, writeReadAndMeter);
        } else {
            filter();
            auto readAndMeter = [&] {
                read();
                meter();
            };
            auto writeAndMeter = [&] {
                writeBefore();
                meter();
            };
            runBeside(helper, readAndMeter, writeAndMeter);
        }
        if (writeFailed(output)) return failWrite(output);
        if (pending >= 0 && showProgress) wipeProgress();
        if (endedEarly >= 0) reportEndedEarly(input, endedEarly);
        if (reading && showProgress) {
            printProgress(input, shareBefore(input, got), "");
            printStep("r");
        }
        if (made < 0) return failStage(static_cast<int>(made));
        pending = made;
        if (reading) {
            if (showProgress) printStep("o");
            if (inputEnded && input.framesRead == 0) printf("Output less than 1 byte!\n");
            inputSlot ^= 1;
            step = inputEnded ? Step::flush : made == ResampleStage::capacity ? Step::rest : Step::block;
        } else if (step == Step::rest) {
            if (made == 0) pending = -1;
            if (made < ResampleStage::capacity) step = Step::block;
        } else {
            if (made == 0) break;
            if (showProgress) {
                printProgress(input, shareBefore(input, 0), "");
                printStep("ro");
            }
        }
    }
    // The line ends where the input did.
    if (showProgress) printProgress(input, 1.0, "ro");
    status = finishInputStage(&input, soundLimitText(output.sound));
    if (status == 0) status = finishOutputStage(&output);
    if (status != 0) return status;
    reportRepairs(input);
    if (job.results) fillResults(input, resampler, output, settings.floatOutput, job.results);
    printf("\nDone.\n");
    return 0;
}
