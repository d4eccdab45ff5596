/*
 * One channel's history and peaks stay in the meter between calls, so its samples can arrive in
 * successive blocks after a reset.
 */
#include "engine/peakMeter.h"

void resetPeakMeter(PeakMeter* meter, float limit) {
    *meter = PeakMeter{};
    meter->limit = limit;
}

void meterSamples(PeakMeter* meter, const double* samples, int32_t count, const PeakMeterKernels* kernels) {
    kernels->meterPeaks(meter->history, samples, count, meter->limit, &meter->samplePeak, &meter->truePeak);
}

void finishPeakMeter(PeakMeter* meter, const PeakMeterKernels* kernels) {
    const double silence[truePeakTaps - 1] = {};
    // Goes through the same history, so it must follow the last real block.
    meterSamples(meter, silence, truePeakTaps - 1, kernels);
}
