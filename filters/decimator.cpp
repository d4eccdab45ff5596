#include <cmath>
#include <numbers>
#include <span>

#include "filters/filters.h"

namespace {

// Kaiser-windowed sinc low-passes with the cut-off at half the decimated rate,
// half-way between the top of the output band and the first frequency that
// folds into it. Their lengths keep the delay, (taps - 1) / 2, a whole number
// of decimated samples. At 88.2 kHz the band that folds into the output starts
// 7.8 kHz lower than at 96 kHz (66.15 against 73.95 kHz), hence 145 taps for
// 352.8 kHz against 129 for 384 kHz. beta 27 gives 5.0e-13 / 5.1e-13 / 3.4e-13
// of passband deviation up to 21.95 kHz and -247 / -250 / -250 dB wherever a
// frequency would fold into the output band (measured by quillon-filters).
// 176.4 kHz has none: by 2 to 88.2 kHz (73 taps) it gains nothing over the
// long filter at the full rate. 384 kHz to 192 kHz for an 88.2 kHz output is the
// 192 kHz design at twice the rate (the same taps): the 88.2 kHz record's
// common rate, 28.224 MHz, holds 192 kHz but not 384 kHz.
constexpr DecimatorDesign designs[] = {
    {192000, 2, 65, 48000.0, 27.0, 44100},
    {352800, 4, 145, 44100.0, 27.0, 44100},
    {384000, 4, 129, 48000.0, 27.0, 44100},
    {384000, 2, 65, 96000.0, 27.0, 88200},
};

// The zeroth-order modified Bessel function of the first kind, by its series.
double besselI0(double x) {
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 500 && term > 1e-21 * sum; ++k) {
        term *= (x / (2.0 * k)) * (x / (2.0 * k));
        sum += term;
    }
    return sum;
}

}  // namespace

std::span<const DecimatorDesign> decimatorDesigns() { return designs; }

const DecimatorDesign* decimatorDesign(uint32_t inputRate, uint32_t outputRate) {
    for (const DecimatorDesign& design : designs)
        if (design.inputRate == inputRate && design.outputRate == outputRate) return &design;
    return nullptr;
}

const DecimatorDesign* interpolatorDesign(uint32_t inputRate, uint32_t outputRate) {
    return inputRate == 44100 && outputRate == 192000 ? decimatorDesign(192000) : nullptr;
}

int designDecimator(uint32_t inputRate, double* taps, uint32_t outputRate) {
    const DecimatorDesign* design = decimatorDesign(inputRate, outputRate);
    return design ? designDecimator(*design, taps) : 0;
}

int designDecimator(const DecimatorDesign& design, double* taps) {
    const int n = design.tapCount, centre = (n - 1) / 2;
    const double cutoff = design.cutoff / design.inputRate;
    double sum = 0.0;
    for (int k = 0; k < n; ++k) {
        const double t = k - centre;
        const double x = t / centre;
        const double window = besselI0(design.beta * std::sqrt(1.0 - x * x)) / besselI0(design.beta);
        // At whole cycles of the cut-off (every factor-th tap from the centre, as the
        // cut-off is half the decimated rate) the sinc is zero: exactly, so that
        // the decimation can skip those taps.
        const double cycles = 2.0 * cutoff * t;
        const double sinc = t == 0 ? 2.0 * cutoff
                            : cycles == std::round(cycles)
                                ? 0.0
                                : std::sin(std::numbers::pi * cycles) / (std::numbers::pi * t);
        taps[k] = sinc * window;
        sum += taps[k];
    }
    // Unit gain at 0 Hz; the taps stay symmetric bit for bit, as the FIR stage's
    // pairing of classes needs.
    for (int k = 0; k < n; ++k) taps[k] /= sum;
    for (int k = 0; k < centre; ++k) taps[n - 1 - k] = taps[k];
    return n;
}
