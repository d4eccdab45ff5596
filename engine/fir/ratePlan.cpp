#include "engine/fir/ratePlan.h"

#include <algorithm>
#include <numeric>

#include "dsp/sampleLimits.h"
#include "filters/filters.h"

namespace {

template <size_t n>
bool listed(const uint32_t (&rates)[n], uint32_t rate) {
    return std::find(std::begin(rates), std::end(rates), rate) != std::end(rates);
}

bool offered(uint32_t inputRate, uint32_t outputRate) {
    return listed(acceptedRates, inputRate) && listed(outputRates, outputRate);
}

int interpolationFor(uint32_t inputRate, uint32_t outputRate) {
    const DecimatorDesign* design = interpolatorDesign(inputRate, outputRate);
    return design ? design->factor : 1;
}

// Whether both rates of the pair, after its decimation or before its
// interpolation, divide the common rate of a record of this spacing.
bool spacingHolds(int64_t spacing, uint32_t inputRate, uint32_t outputRate) {
    const int64_t common = spacing * std::min(inputRate, outputRate);
    const int64_t filterRate = inputRate / decimationFor(inputRate, outputRate);
    return common % filterRate == 0 && common % (outputRate / interpolationFor(inputRate, outputRate)) == 0;
}

}  // namespace

int recordSpacingFor(uint32_t inputRate, uint32_t outputRate) {
    if (!offered(inputRate, outputRate)) return 0;
    if (inputRate == outputRate) return 1;
    for (int spacing : {320, 147})
        if (spacingHolds(spacing, inputRate, outputRate)) return spacing;
    return 0;
}

int decimationFor(uint32_t inputRate, uint32_t outputRate) {
    if (!offered(inputRate, outputRate)) return 0;
    const DecimatorDesign* design = decimatorDesign(inputRate, outputRate);
    return design ? design->factor : 1;
}

quillon_status makeRatePlan(const FilterRecordHeader& header, uint32_t inputRate, uint32_t outputRate,
                            int decimatorTaps, RatePlan* plan) {
    const int decimation = decimationFor(inputRate, outputRate);
    if (decimation == 0) return QUILLON_RATE;
    RatePlan p{};
    p.inputRate = inputRate;
    p.outputRate = outputRate;
    p.decimation = decimation;
    p.filterRate = inputRate / decimation;
    p.interpolation = interpolationFor(inputRate, outputRate);
    const DecimatorDesign* interpolator = interpolatorDesign(inputRate, outputRate);
    p.interpolatorTaps = interpolator ? interpolator->tapCount : 0;
    const uint32_t stageRate = outputRate / p.interpolation;  // what the FIR stage makes
    // Blocks of whole seconds, two at 48 kHz: the FIR stage folds the stored
    // spectra once for all the transform blocks of a call, and a second of 48 kHz
    // gives each channel only two of them. A block of more than one second holds no
    // more input frames than a block call takes.
    const int seconds = std::max<int>(1, largestBlockFrames / static_cast<int>(inputRate));
    if (inputRate == outputRate) {
        p.passThrough = true;
        p.up = p.down = p.interpolation = 1;
        p.iterations = static_cast<int>(inputRate) * seconds;
        *plan = p;
        return QUILLON_OK;
    }
    if (header.outputRate == 0 || header.commonRate % header.outputRate != 0) return QUILLON_RATE;
    const int64_t spacing = header.commonRate / header.outputRate;  // K
    const int64_t commonRate = spacing * std::min(inputRate, outputRate);
    if (commonRate % p.filterRate != 0 || commonRate % stageRate != 0) return QUILLON_RATE;
    const int spread = static_cast<int>(commonRate / p.filterRate);  // L_R
    const int outputSpread = static_cast<int>(commonRate / stageRate);
    const int g = std::gcd(spread, outputSpread);
    p.up = spread / g;
    p.down = outputSpread / g;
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
    while (p.inputPad * stageRate < int64_t{p.outputSkip} * inputRate) ++p.inputPad;
    // The interpolator's centre lies (taps - 1) / 2 of its outputs late.
    p.outputSkip = p.outputSkip * p.interpolation + (p.interpolation > 1 ? (p.interpolatorTaps - 1) / 2 : 0);
    // Going up through folds (44.1 to 48 kHz is 160/147), calls twice as long:
    // the stage is called half as often, and each channel's pass has the 8
    // blocks that the largest stored spectra want.
    const bool foldingUp = outputRate > inputRate && p.down > 1;
    p.iterations = static_cast<int>(p.filterRate / p.down) * seconds * (foldingUp ? 2 : 1);
    p.pairedLengthRule = inputRate == 48000 && outputRate == 44100;
    *plan = p;
    return QUILLON_OK;
}

FirTaps planTaps(const RatePlan& plan, const double* recordTaps) {
    return FirTaps{recordTaps, plan.tapCount, plan.tapStart, plan.tapStep, plan.gain};
}

int64_t predictOutputFrames(const RatePlan& plan, int64_t inputFrames) {
    if (plan.passThrough) return inputFrames;
    if (plan.pairedLengthRule) return 2 * (inputFrames * plan.up / (2 * plan.down));
    return inputFrames * plan.outputRate / plan.inputRate;
}
