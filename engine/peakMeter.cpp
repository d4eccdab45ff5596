/*
 * Carries one channel's peaks and history across calls: reset first, meter consecutive blocks,
 * then finish.
 */
#include "engine/peakMeter.h"

void resetPeakMeter(PeakMeter* meter) { *meter = PeakMeter{}; }

void meterSamples(PeakMeter* meter, const double* samples, int32_t count, const FirKernels* kernels) {
    kernels->meterPeaks(meter->history, samples, count, &meter->samplePeak, &meter->truePeak);
}

void finishPeakMeter(PeakMeter* meter, const FirKernels* kernels) {
    // Eleven zeros carry the last real sample through the remaining positions of the 12 taps.
    const double silence[truePeakTaps - 1] = {};
    meterSamples(meter, silence, truePeakTaps - 1, kernels);
}
