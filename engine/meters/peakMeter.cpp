/*
 * Reset starts a channel's meter, each later call passes its history and running peaks to the
 * kernel, and finish flushes the end.
 */
#include "engine/meters/peakMeter.h"

int truePeakPairs(double rate) { return rate < 80000.0 ? 2 : rate < 160000.0 ? 1 : 0; }

void resetPeakMeter(PeakMeter* meter, float limit, double rate) {
    *meter = PeakMeter{};
    meter->limit = limit;
    meter->pairs = truePeakPairs(rate);
}

void meterSamples(PeakMeter* meter, const double* samples, int32_t count, const PeakMeterKernels* kernels) {
    kernels->meterPeaks(meter->history, samples, count, meter->limit, meter->pairs, &meter->samplePeak,
                        &meter->truePeak);
}

void finishPeakMeter(PeakMeter* meter, const PeakMeterKernels* kernels) {
    // With 11 zeros after it, the last real sample reaches the oldest of the 12 taps.
    const double silence[truePeakTaps - 1] = {};
    meterSamples(meter, silence, truePeakTaps - 1, kernels);
}
