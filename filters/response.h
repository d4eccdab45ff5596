// Measuring the frequency response of built taps: the same code serves the
// filter report, the design tool and the tests, so a figure quoted anywhere is
// measured one way.
#pragma once
#include <string>
#include <vector>

#include "quillon/status.h"

// The amplitude sampled at k * spacing for k = 0 ... count - 1, from 0 Hz to
// half the rate, with about pointsPerBin samples per rate / tapCount; it keeps
// the cosine coefficients of the taps (centre tap, then each symmetric pair
// summed) for exact evaluation between its samples.
struct AmplitudeScan {
    std::vector<double> amplitude;
    double spacing;
    std::vector<double> cosines;
    double rate;
};
// QUILLON_OK, or the status of its transform (dftCosineSeries, dsp/dft.h).
quillon_status scanAmplitude(const double* taps, int tapCount, double rate, int pointsPerBin, AmplitudeScan* scan);

// The largest |amplitude| between two frequencies: the scan's worst sample,
// refined by exact evaluation around it, and where it lies.
struct PeakLevel {
    double amplitude;  // |A|
    double frequency;
};
PeakLevel worstBetween(const AmplitudeScan& scan, double from, double to);
// The largest |A - 1| up to a frequency, refined the same way.
PeakLevel passbandDeviation(const AmplitudeScan& scan, double upTo);
// The first frequency at which |A| falls to the given level (linear), to within a millihertz.
double fallPoint(const AmplitudeScan& scan, double level);
// The exact amplitude at any frequency, from the scan's coefficients.
double scanAmplitudeAt(const AmplitudeScan& scan, double frequency);

double decibels(double amplitude);

// The figures of one built filter, as the report prints them.
struct FilterBands {
    double passbandEdge;  // flatness is measured up to here
    double stopbandEdge;  // rejection is measured from here up to half the rate
};
struct FilterFigures {
    int tapCount;
    double dcGain;  // sum of the taps
    FilterBands bands;
    PeakLevel passband;  // largest |A - 1| up to the passband edge
    double point01dB, point3dB, point6dB;
    double at20k, at21k, at22k05, at23k, at24k, at30k;  // |A| there
    PeakLevel stopband;                                 // largest |A| from the stopband edge up
    PeakLevel above100k;
};
// The bands each catalogue record is designed for.
FilterBands bandsOf(int filterIndex);
// QUILLON_OK, or scanAmplitude's status.
quillon_status measureFilter(const double* taps, int tapCount, double rate, const FilterBands& bands, int pointsPerBin,
                             FilterFigures* figures);

// The figures as lines of text, the same in the report and beside the records.
std::vector<std::string> describeFigures(const FilterFigures& figures);
