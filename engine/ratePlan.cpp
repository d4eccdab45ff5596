#include "engine/ratePlan.h"

#include <algorithm>
#include <numeric>

#include "filters/filters.h"
#include "wav/wav.h"

namespace {

// The output rate times this is the record's common rate.
constexpr int commonToOutput = 320;

bool accepted(uint32_t rate) { return std::find(std::begin(acceptedRates), std::end(acceptedRates), rate) != std::end(acceptedRates); }

}  // namespace

int decimationFor(uint32_t inputRate) {
    if (!accepted(inputRate)) return 0;
    const DecimatorDesign* design = decimatorDesign(inputRate);
    return design ? design->factor : 1;
}

int makeRatePlan(const FilterRecordHeader& header, uint32_t inputRate, int decimatorTaps, RatePlan* plan) {
    const int decimation = decimationFor(inputRate);
    if (decimation == 0) return -8;
    RatePlan p{};
    p.inputRate = inputRate;
    p.outputRate = header.outputRate;
    p.decimation = decimation;
    p.filterRate = inputRate / decimation;
    if (header.commonRate % p.filterRate != 0 || header.commonRate != header.outputRate * commonToOutput) return -8;
    const int spread = static_cast<int>(header.commonRate / p.filterRate);  // L_R
    const int g = std::gcd(spread, commonToOutput);
    p.up = spread / g;
    p.down = commonToOutput / g;
    p.gain = spread;

    // The decimator's own delay, (taps - 1) / 2 input samples, is a whole number
    // of filter-rate samples; the filter's centre moves by as many of its steps.
    const int64_t centre = (int64_t{header.tapCount} - 1) / 2;
    const int64_t decimatorDelay = decimation > 1 ? (decimatorTaps - 1) / 2 / decimation : 0;
    const int64_t aligned = centre + int64_t{spread} * decimatorDelay;
    p.tapStart = static_cast<int>(centre % g);
    p.tapStep = g;
    p.tapCount = static_cast<int>((header.tapCount - p.tapStart + g - 1) / g);
    const int64_t subCentre = (aligned - p.tapStart) / g;
    p.outputSkip = static_cast<int>(subCentre / p.down);
    p.downPhase = static_cast<int>(subCentre - int64_t{p.down} * p.outputSkip);
    // Enough zeros that the outputs computed over the input and its pad reach past
    // the last output the input has, for whatever rounding of the rate ratio.
    p.inputPad = (subCentre + 1) / p.up * decimation;
    while (p.inputPad * header.outputRate < int64_t{p.outputSkip} * inputRate) ++p.inputPad;
    // Blocks of whole seconds, two at 48 kHz: the FIR stage folds the stored
    // spectra once for all the transform blocks of a call, and a second of 48 kHz
    // gives each channel only two of them (measured: two seconds ran 48 kHz
    // conversions a fifth faster). A block of more than one second holds no
    // more input frames than the WAV layer's calls take.
    const int seconds = std::max<int>(1, wavMaxBlockFrames / static_cast<int>(inputRate));
    p.blockInput = static_cast<int32_t>(inputRate) * seconds;
    p.blockOutput = static_cast<int32_t>(header.outputRate) * seconds;
    p.iterations = static_cast<int>(p.filterRate / p.down) * seconds;
    p.pairedLengthRule = p.up == 147 && p.down == 160;
    *plan = p;
    return 0;
}

FirTaps planTaps(const RatePlan& plan, const double* recordTaps) {
    return FirTaps{recordTaps, plan.tapCount, plan.tapStart, plan.tapStep, plan.gain};
}

int64_t predictOutputFrames(const RatePlan& plan, int64_t inputFrames) {
    if (plan.pairedLengthRule) return 2 * (inputFrames * plan.up / (2 * plan.down));
    return inputFrames * plan.outputRate / plan.inputRate;
}

Schedule scheduleRun(const RatePlan& plan, int64_t inputFrames) {
    Schedule schedule{};
    const int64_t pad = plan.inputPad;
    const int32_t block = plan.blockInput;
    schedule.totalFrames = inputFrames + pad;
    schedule.declared = static_cast<uint32_t>(predictOutputFrames(plan, inputFrames));
    uint32_t written = 0;
    for (int64_t left = schedule.totalFrames; left > 0;) {
        ScheduledBlock step{};
        step.read = static_cast<int32_t>(left >= pad + block ? block : std::max<int64_t>(0, left - pad));
        const bool half = left < block / 2;
        step.iterations = half ? plan.iterations / 2 : plan.iterations;
        const int32_t computed = half ? plan.blockOutput / 2 : plan.blockOutput;
        int32_t yield = computed;
        if (schedule.blocks.empty() && predictOutputFrames(plan, left) <= plan.outputSkip) {
            schedule.lessThanOneByte = true;
            yield = 0;
        } else if (schedule.blocks.empty()) {
            yield = computed - plan.outputSkip;
            step.from = plan.outputSkip;
        }
        left = schedule.lessThanOneByte ? 0 : left - block;
        step.count = static_cast<int32_t>(std::min<uint32_t>(static_cast<uint32_t>(yield), schedule.declared - written));
        written += static_cast<uint32_t>(step.count);
        schedule.blocks.push_back(step);
    }
    return schedule;
}

int64_t largestInput(const RatePlan& plan, int64_t outputs) {
    int64_t frames = (outputs + 1) * plan.inputRate / plan.outputRate + 2;
    while (predictOutputFrames(plan, frames) > outputs) --frames;
    return std::min<int64_t>(frames, INT32_MAX - plan.inputPad);
}
