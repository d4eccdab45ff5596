#include <cmath>
#include <numbers>

#include "filters/filters.h"

namespace {

// Kaiser-windowed sinc low-passes with the cut-off at 48 kHz, half-way between
// the top of the output band and the first frequency that folds into it. Their
// lengths keep the delay, (taps - 1) / 2, a whole number of 96 kHz samples.
// beta 27 gives 5.0e-13 / 3.4e-13 of passband deviation up to 21.95 kHz and
// -247 / -250 dB from 73.95 kHz up (measured by quillon-filters).
constexpr double decimatedRate = 96000.0;

constexpr DecimatorDesign designs[] = {
    {2, 65, 48000.0, 27.0},
    {4, 129, 48000.0, 27.0},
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

const DecimatorDesign* decimatorDesign(int factor) {
    for (const DecimatorDesign& design : designs)
        if (design.factor == factor) return &design;
    return nullptr;
}

int designDecimator(int factor, double* taps) {
    const DecimatorDesign* design = decimatorDesign(factor);
    if (!design) return -1;
    const int n = design->tapCount, centre = (n - 1) / 2;
    const double rate = decimatedRate * factor;
    const double cutoff = design->cutoff / rate;
    double sum = 0.0;
    for (int k = 0; k < n; ++k) {
        const double t = k - centre;
        const double x = t / centre;
        const double window = besselI0(design->beta * std::sqrt(1.0 - x * x)) / besselI0(design->beta);
        // At whole cycles of the cut-off (every factor-th tap from the centre, as the
        // cut-off is half the decimated rate) the sinc is zero: exactly, so that
        // the decimation can skip those taps.
        const double cycles = 2.0 * cutoff * t;
        const double sinc = t == 0                          ? 2.0 * cutoff
                            : cycles == std::round(cycles) ? 0.0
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
