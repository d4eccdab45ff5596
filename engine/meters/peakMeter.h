// The level report of an output: per channel, its sample peak and its true
// peak, the peak of the signal between the samples, found by oversampling with
// the interpolator of ITU-R BS.1770-4, Annex 2. The Recommendation oversamples
// 4 times at 48 kHz and asks for less above it, an oversampled rate of at least
// 192 kHz being enough: 4 times at 44.1 and 48 kHz, the Annex's two middle
// phases (3/8 and 5/8 of the way, no gap wider than its 2 times) at 88.2 and
// 96 kHz, the samples alone at 176.4 and 192 kHz.
#pragma once
#include <cstdint>

#include "engine/fir/firKernels.h"

// The Annex's 48-tap interpolating filter as its four phases of 12 taps, each
// phase's taps in the order of its inputs, oldest first. Between the 6th and
// the 7th of 12 inputs the phases give the signal at 1/8, 3/8, 5/8 and 7/8 of
// the way: between the samples, never on them. The values are the
// Recommendation's, exact in binary.
inline constexpr float truePeakPhases[4][12] = {
    {0.0017089843750f, 0.0109863281250f, -0.0196533203125f, 0.0332031250000f, -0.0594482421875f, 0.1373291015625f,
     0.9721679687500f, -0.1022949218750f, 0.0476074218750f, -0.0266113281250f, 0.0148925781250f, -0.0083007812500f},
    {-0.0291748046875f, 0.0292968750000f, -0.0517578125000f, 0.0891113281250f, -0.1665039062500f, 0.4650878906250f,
     0.7797851562500f, -0.2003173828125f, 0.1015625000000f, -0.0582275390625f, 0.0330810546875f, -0.0189208984375f},
    {-0.0189208984375f, 0.0330810546875f, -0.0582275390625f, 0.1015625000000f, -0.2003173828125f, 0.7797851562500f,
     0.4650878906250f, -0.1665039062500f, 0.0891113281250f, -0.0517578125000f, 0.0292968750000f, -0.0291748046875f},
    {-0.0083007812500f, 0.0148925781250f, -0.0266113281250f, 0.0476074218750f, -0.1022949218750f, 0.9721679687500f,
     0.1373291015625f, -0.0594482421875f, 0.0332031250000f, -0.0196533203125f, 0.0109863281250f, 0.0017089843750f},
};
// Inputs of an interpolated value: the history a meter keeps is one fewer.
inline constexpr int truePeakTaps = 12;

// The meter of one channel of one output.
struct PeakMeter {
    float history[truePeakTaps - 1];  // the last samples met, oldest first; silence before the first
    float samplePeak;                 // largest magnitude, linear
    float truePeak;                   // largest magnitude of the samples and the values between them
    float limit;                      // the samples are clipped to +-limit, as the output holds them
    int pairs;                        // of the Annex's phases met: 2 (all four), 1 (the middle two) or 0
};

// The phase pairs for an output rate in Hz.
int truePeakPairs(double rate);

// limit: 1 for integer output (full scale), infinity for float output, which
// keeps its overs; rate, the output's, chooses the oversampling.
void resetPeakMeter(PeakMeter* meter, float limit = 1.0f, double rate = 48000.0);
// Meters the next count samples of the channel, each clipped to the limit as
// the encoder clips it (NaN as 0), in single precision: the report is read
// to a hundredth of a dB.
void meterSamples(PeakMeter* meter, const double* samples, int32_t count, const PeakMeterKernels* kernels);
// The values between the last samples and the silence after them.
void finishPeakMeter(PeakMeter* meter, const PeakMeterKernels* kernels);
