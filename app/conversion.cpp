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
    const int cores = sched_getaffinity(0, sizeof set, &set) == 0
                          ? CPU_COUNT(&set)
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
               settings.floatOutput ? " float" : "", wavDitherNames[dithered ? settings.ditherType : 0],
               job.outputName);
    announceInput(input);
}

// A run's stages and the order between them: the block made last waits in
// pending until it is written.
struct Run {
    InputStage& input;
    ResampleStage& resampler;
    OutputStage& output;
    Helper helper;
    bool beside = false;
    bool showProgress = false;
    long pending = -1;    // frames made and not yet written; -1: no write owed
    int pendingSlot = 0;  // where they are
};

// One turn of the loop: a block filtered, or what the filter still holds.
struct Turn {
    Step step = Step::block;
    int slot = 0;       // of the resampler's output
    int inputSlot = 0;  // of the block read
    int32_t got = 0;    // its frames
    bool inputEnded = false;
    int64_t endedEarly = -1;  // the frames of a file that ended before its length, to be reported
    long made = 0;
};

void filterTurn(Run* run, Turn* turn) {
    const double* const* block = turn->step == Step::flush ? nullptr : inputBlock(run->input, turn->inputSlot);
    turn->made = resampleBlock(&run->resampler, turn->slot, block, turn->got,
                               turn->step == Step::block && turn->inputEnded);
}

void readNext(Run* run, const Turn& turn) {
    if (turn.step == Step::block && !turn.inputEnded)
        readInputBlock(&run->input, turn.inputSlot ^ (run->beside ? 1 : 0));
}

void writePending(Run* run) {
    if (run->pending > 0)
        writeOutputBlock(&run->output, resampledBlock(run->resampler, run->pendingSlot),
                         static_cast<int32_t>(run->pending));
}

void meterPending(Run* run, std::atomic<int>* next) {
    if (run->pending > 0) meterBlock(&run->resampler, run->pendingSlot, run->pending, next);
}

// The pending block's write judged: 0, or its failure printed. Its progress
// line is wiped once it is in the output.
int judgeWrite(Run* run) {
    if (writeFailed(run->output)) return failWrite(run->output);
    if (run->pending >= 0 && run->showProgress) wipeProgress();
    run->pending = -1;
    return 0;
}

// A turn's own events judged, in the order they happened to the data: its
// read, then its filtering. 0 and the next turn's step in *next; 1 when the
// filter has given everything; or the failure printed.
int judgeTurn(Run* run, const Turn& turn, Step* next) {
    const InputStage& input = run->input;
    const bool reading = turn.step == Step::block;
    if (turn.endedEarly >= 0) reportEndedEarly(input, turn.endedEarly);
    if (reading && run->showProgress) {
        printProgress(input, shareBefore(input, turn.got), "");
        printStep("r");
    }
    if (turn.made < 0) return failStage(static_cast<int>(turn.made));
    run->pending = turn.made;
    run->pendingSlot = turn.slot;
    *next = turn.step;
    if (reading) {
        if (run->showProgress) printStep("o");
        if (turn.inputEnded && input.framesRead == 0) printf("Output less than 1 byte!\n");
        *next = turn.inputEnded ? Step::flush : turn.made == ResampleStage::capacity ? Step::rest : Step::block;
    } else if (turn.step == Step::rest) {
        if (turn.made == 0) run->pending = -1;
        if (turn.made < ResampleStage::capacity) *next = Step::block;
    } else {
        if (turn.made == 0) return 1;
        if (run->showProgress) {
            printProgress(input, shareBefore(input, 0), "");
            printStep("ro");
        }
    }
    return 0;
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
    // A second buffer of each only where the filtering runs beside the reading and writing.
    const int slots = schedule.beside ? 2 : 1;
    if (!makeInputBlocks(&input, resamplerBlockFrames(resampler), slots) || !makeResampleBlocks(&resampler, slots) ||
        !makeOutputBlock(&output, input.channels, ResampleStage::capacity)) {
        printFailure("Out of memory!\n");
        return QUILLON_OUT_OF_MEMORY;
    }
    // A total beyond what the output holds is the header's word too: the
    // frames decide, and the header starts with the most it can say.
    const auto declared = static_cast<uint32_t>(
        outputFramesFor(input.rate, outputRate, std::min(input.declaredFrames, largest)));
    status = createOutput(&output, outputRate, input.lengthKnown ? declared : wavUnknownLength);
    if (status != 0) return status;

    // With the filtering beside the reading and writing, block n is filtered
    // while the caller writes block n-1 and reads block n+1, each into the other
    // of two buffers; the meters of block n-1 go to whichever thread is free
    // first. Without, the helper reads block n+1 while the caller writes block n
    // just filtered. Either way the events are judged in the order of a run that
    // did one thing at a time (block n's read, its filtering, its write, block
    // n+1's read), so that the first failure is the one reported and nothing is
    // written after it.
    Run run{input, resampler, output, {}, schedule.beside, settings.showProgress};
    if (schedule.helper) startThread(&run.helper.thread, [&run] { serve(&run.helper); });
    const int flip = schedule.beside ? 1 : 0;
    Turn turn;
    readInputBlock(&input, turn.inputSlot);
    for (;;) {
        const bool reading = turn.step == Step::block;
        if (reading && input.ahead.failed) {
            writePending(&run);
            status = judgeWrite(&run);
            return status != 0 ? status : failRead(input);
        }
        turn.endedEarly = -1;
        turn.got = reading ? input.ahead.got : 0;
        if (reading) turn.inputEnded = acceptInputBlock(&input, &turn.endedEarly);
        std::atomic<int> nextMeter{0};
        if (run.beside) {
            auto filterAndMeter = [&] {
                filterTurn(&run, &turn);
                meterPending(&run, &nextMeter);
            };
            auto writeReadAndMeter = [&] {
                writePending(&run);
                if (!writeFailed(output)) readNext(&run, turn);
                meterPending(&run, &nextMeter);
            };
            runBeside(run.helper, filterAndMeter, writeReadAndMeter);
            if ((status = judgeWrite(&run)) != 0) return status;
        } else {
            filterTurn(&run, &turn);
        }
        Step next = turn.step;
        status = judgeTurn(&run, turn, &next);
        if (status == 1) break;
        if (status != 0) return status;
        if (!run.beside) {
            auto readAndMeter = [&] {
                readNext(&run, turn);
                meterPending(&run, &nextMeter);
            };
            auto writeAndMeter = [&] {
                writePending(&run);
                meterPending(&run, &nextMeter);
            };
            runBeside(run.helper, readAndMeter, writeAndMeter);
            if ((status = judgeWrite(&run)) != 0) return status;
        }
        if (reading) turn.inputSlot ^= flip;
        turn.slot ^= flip;
        turn.step = next;
    }
    // The line ends where the input did.
    if (run.showProgress) printProgress(input, 1.0, "ro");
    status = finishInputStage(&input, soundLimitText(output.sound));
    if (status == 0) status = finishOutputStage(&output);
    if (status != 0) return status;
    reportRepairs(input);
    if (job.results) fillResults(input, resampler, output, settings.floatOutput, job.results);
    printf("\nDone.\n");
    return 0;
}
