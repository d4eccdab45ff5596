/*
 * Measures the frequency response of a symmetric filter of odd length as a real, signed amplitude,
 * its constant delay left out, and puts the figures into text. A scan folds the taps into cosine
 * coefficients and keeps them beside a dense grid of amplitudes. The searches for worst levels and
 * fall points choose an interval on that grid, then evaluate the coefficients directly at
 * frequencies inside it. A scan must therefore have succeeded before anything is measured from it.
 */
#include "filters/response.h"
#include "filters/responseForTests.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>

#include "dsp/dft.h"
#include "dsp/primitives.h"

namespace {
// A DCT length with only small prime factors near the wanted one, so that the
// dense scan of the longest filter stays a matter of a second.
int smoothLengthAtLeast(int wanted) {
    // wanted must be at least 1, as zero could be divided by 2 for ever. Dividing out 2, 3, 5 and
    // 7 leaves 1 only when n has no other prime factor: from 11, which stays 11, the search moves
    // on to 12.
    for (int n = wanted;; ++n) {
        int m = n;
        for (int p : {2, 3, 5, 7})
            while (m % p == 0) m /= p;
        if (m == 1) return n;
    }
}

// |A(f) - offset|: the distance from the ideal, 1 in the passband and 0 in the stopband.
double deviationAt(const AmplitudeScan& scan, double frequency, double offset) {
    return std::fabs(scanAmplitudeAt(scan, frequency) - offset);
}

// c[0] + sum_{n=1}^{m} c[n] cos(2 pi n cycles). The cosines come from a rotation
// restarted exactly every 64 terms: the rounding of 64 rotations stays near
// 1e-14 of each term, far below the levels measured, at a fraction of the cost
// of a cosine per term.
double cosineSum(const double* c, int m, double cycles) {
    double stepCos = std::cos(2.0 * std::numbers::pi * cycles), stepSin = std::sin(2.0 * std::numbers::pi * cycles);
    double sum = 0.0;
    for (int start = 1; start <= m; start += 64) {
        // Only the fraction of the phase matters to the cosine, and a small argument keeps it
        // accurate: 0.3 cycles at start 65 is 19.5, reduced to 0.5.
        double phase = cycles * start;
        phase -= std::floor(phase);
        double cs = std::cos(2.0 * std::numbers::pi * phase), sn = std::sin(2.0 * std::numbers::pi * phase);
        int end = std::min(m, start + 63);
        for (int n = start; n <= end; ++n) {
            sum += c[n] * cs;
            // The new cosine waits in next because the sine still needs the old one.
            double next = cs * stepCos - sn * stepSin;
            sn = sn * stepCos + cs * stepSin;
            cs = next;
        }
    }
    return sum + c[0];
}

// Golden-section search for the maximum of a function unimodal on [a, b].
PeakLevel refinePeak(const AmplitudeScan& scan, double a, double b, double offset) {
    const double ratio = (std::sqrt(5.0) - 1.0) / 2.0;
    double c = b - ratio * (b - a), d = a + ratio * (b - a);
    double fc = deviationAt(scan, c, offset), fd = deviationAt(scan, d, offset);
    // To a hundredth of a hertz, far finer than any lobe of these filters.
    for (int i = 0; i < 60 && b - a > 1e-2; ++i) {
        // The maximum lies on the side of the higher inner point. The golden ratio lets the other
        // inner point serve again, so each step costs one evaluation: on [0, 1] with 0.382 and
        // 0.618, keeping [0, 0.618] makes 0.382 the new d, and only c = 0.236 is computed.
        if (fc > fd) {
            b = d;
            d = c;
            fd = fc;
            c = b - ratio * (b - a);
            fc = deviationAt(scan, c, offset);
        } else {
            a = c;
            c = d;
            fc = fd;
            d = a + ratio * (b - a);
            fd = deviationAt(scan, d, offset);
        }
    }
    return fc > fd ? PeakLevel{fc, c} : PeakLevel{fd, d};
}

PeakLevel worstDeviation(const AmplitudeScan& scan, double from, double to, double offset) {
    int count = static_cast<int>(scan.amplitude.size());
    // Only grid points inside the range count: with a spacing of 10 Hz, 25 to 58 Hz takes samples
    // 3 to 5. A range between two samples leaves the loop empty, and its ends alone decide.
    int first = std::max(0, static_cast<int>(std::ceil(from / scan.spacing)));
    int last = std::min(count - 1, static_cast<int>(std::floor(to / scan.spacing)));
    // The ends of the range are evaluated exactly; inside, the largest local
    // maxima of the scan are refined, since sampling may misrank close lobes.
    PeakLevel worst = {deviationAt(scan, from, offset), from};
    PeakLevel end = {deviationAt(scan, to, offset), to};
    if (end.amplitude > worst.amplitude) worst = end;
    std::vector<std::pair<double, int>> peaks;
    for (int i = first; i <= last; ++i) {
        double v = std::fabs(scan.amplitude[i] - offset);
        // A missing neighbour counts as 0, so the first and last samples of the grid can be peaks
        // too. Comparing with >= keeps the samples of a flat top, which a strict test would lose.
        double left = i > 0 ? std::fabs(scan.amplitude[i - 1] - offset) : 0.0;
        double right = i + 1 < count ? std::fabs(scan.amplitude[i + 1] - offset) : 0.0;
        if (v >= left && v >= right) peaks.push_back({v, i});
    }
    size_t keep = std::min<size_t>(peaks.size(), 4);
    std::partial_sort(peaks.begin(), peaks.begin() + keep, peaks.end(),
                      [](const auto& x, const auto& y) { return x.first > y.first; });
    for (size_t p = 0; p < keep; ++p) {
        int i = peaks[p].second;
        // The true maximum lies within one spacing on either side of the sample; clamping keeps
        // the search from reporting a level outside the asked range.
        double a = std::max(from, (i - 1) * scan.spacing), b = std::min(to, (i + 1) * scan.spacing);
        PeakLevel refined = refinePeak(scan, a, b, offset);
        // The search may end slightly below the sample it started from, so the larger of the two
        // is kept.
        if (peaks[p].first > refined.amplitude) refined = {peaks[p].first, i * scan.spacing};
        if (refined.amplitude > worst.amplitude) worst = refined;
    }
    return worst;
}
}  // namespace

// Taps equally far from the centre share a cosine: 5 taps give c[0] = taps[2], c[1] = taps[1] +
// taps[3] and c[2] = taps[0] + taps[4]. This is the response only for an odd tapCount and
// symmetric taps.
double amplitudeAt(const double* taps, int tapCount, double frequency, double rate) {
    int m = (tapCount - 1) / 2;
    std::vector<double> c(m + 1);
    c[0] = taps[m];
    for (int n = 1; n <= m; ++n) c[n] = taps[m - n] + taps[m + n];
    return cosineSum(c.data(), m, frequency / rate);
}

double scanAmplitudeAt(const AmplitudeScan& scan, double frequency) {
    return cosineSum(scan.cosines.data(), static_cast<int>(scan.cosines.size()) - 1, frequency / scan.rate);
}

quillon_status scanAmplitude(const double* taps, int tapCount, double rate, int pointsPerBin, AmplitudeScan* scan) {
    int m = (tapCount - 1) / 2;
    // The length exceeds m, leaving room for every coefficient: 7 taps at 4 points per bin have m
    // = 3 and ask for 13, which becomes 14.
    int length = smoothLengthAtLeast(std::max(2, pointsPerBin * m + 1));
    std::vector<double>& c = scan->cosines;
    c.assign(m + 1, 0.0);
    c[0] = taps[m];
    for (int n = 1; n <= m; ++n) c[n] = taps[m - n] + taps[m + n];
    // The series doubles every coefficient but the first.
    std::vector<double> halves(c);
    for (int n = 1; n <= m; ++n) halves[n] *= 0.5;
    scan->rate = rate;
    scan->amplitude.assign(static_cast<size_t>(length) + 1, 0.0);
    // Sample k lies at k * spacing, so the last one, k = length, is at rate / 2.
    scan->spacing = rate / (2.0 * length);
    return dftCosineSeries(halves.data(), m + 1, length, scan->amplitude.data());
}

PeakLevel worstBetween(const AmplitudeScan& scan, double from, double to) {
    return worstDeviation(scan, from, to, 0.0);
}

PeakLevel passbandDeviation(const AmplitudeScan& scan, double upTo) { return worstDeviation(scan, 0.0, upTo, 1.0); }

// Finds where the amplitude first drops below level, counting up from 0 Hz; a later rise above it
// is not looked at.
double fallPoint(const AmplitudeScan& scan, double level) {
    size_t i = 0;
    while (i < scan.amplitude.size() && std::fabs(scan.amplitude[i]) >= level) ++i;
    // With the very first sample below level there is no interval to halve, and the result is 0
    // Hz.
    if (i == 0 || i == scan.amplitude.size()) return i * scan.spacing;
    double a = (i - 1) * scan.spacing, b = i * scan.spacing;
    // Bisection keeps a at or above level and b below it. A 10 Hz interval takes 14 halvings to
    // get under a thousandth of a hertz.
    while (b - a > 1e-3 && b > a) {
        double mid = 0.5 * (a + b);
        if (std::fabs(scanAmplitudeAt(scan, mid)) >= level)
            a = mid;
        else
            b = mid;
    }
    return 0.5 * (a + b);
}

// The sign is dropped, and an amplitude of zero gives minus infinity.
double decibels(double amplitude) { return 20.0 * std::log10(std::fabs(amplitude)); }

FilterBands bandsOf(int filterIndex) {
    switch (filterIndex) {
    case 0: return {21920.0, 22050.0};
    case 1: return {10000.0, 36000.0};
    default: return {19500.0, 24700.0};
    }
}

quillon_status measureFilter(const double* taps, int tapCount, double rate, const FilterBands& bands, int pointsPerBin,
                             FilterFigures* figures) {
    AmplitudeScan scan;
    const quillon_status status = scanAmplitude(taps, tapCount, rate, pointsPerBin, &scan);
    // On failure figures is left as the caller passed it.
    if (status != QUILLON_OK) return status;
    FilterFigures& f = *figures;
    f.tapCount = tapCount;
    // Summed in long double, which is at least as precise as double, to limit the rounding
    // gathered over many taps.
    long double sum = 0.0L;
    for (int i = 0; i < tapCount; ++i) sum += taps[i];
    f.dcGain = static_cast<double>(sum);
    f.bands = bands;
    f.passband = passbandDeviation(scan, bands.passbandEdge);
    f.point01dB = fallPoint(scan, std::pow(10.0, -0.1 / 20.0));
    f.point3dB = fallPoint(scan, std::pow(10.0, -3.0 / 20.0));
    // Half the amplitude is -6.02 dB; the two levels above are about 0.98855 and 0.70795.
    f.point6dB = fallPoint(scan, 0.5);
    // These levels come from the cosine series at the exact frequency, not from the nearest grid
    // sample.
    auto level = [&](double frequency) { return std::fabs(scanAmplitudeAt(scan, frequency)); };
    f.at20k = level(20000.0);
    f.at21k = level(21000.0);
    f.at22k05 = level(22050.0);
    f.at23k = level(23000.0);
    f.at24k = level(24000.0);
    f.at30k = level(30000.0);
    f.stopband = worstBetween(scan, bands.stopbandEdge, rate / 2.0);
    f.above100k = worstBetween(scan, 100000.0, rate / 2.0);
    return QUILLON_OK;
}

std::vector<std::string> describeFigures(const FilterFigures& f) {
    std::vector<std::string> lines;
    char line[160];
    // The buffer is reused for each line, which push_back copies into a string of its own;
    // snprintf cuts text beyond 159 characters.
    auto add = [&](const char* format, auto... values) {
        std::snprintf(line, sizeof line, format, values...);
        lines.push_back(line);
    };
    add("taps %d, gain at 0 Hz %.17g", f.tapCount, f.dcGain);
    add("passband deviation %.3g up to %.0f Hz (largest at %.1f Hz)", f.passband.amplitude, f.bands.passbandEdge,
        f.passband.frequency);
    add("-0.1 dB at %.1f Hz, -3 dB at %.1f Hz, -6 dB at %.1f Hz", f.point01dB, f.point3dB, f.point6dB);
    add("20 kHz %.4f dB, 21 kHz %.3f dB, 22.05 kHz %.2f dB", decibels(f.at20k), decibels(f.at21k), decibels(f.at22k05));
    add("23 kHz %.2f dB, 24 kHz %.2f dB, 30 kHz %.1f dB", decibels(f.at23k), decibels(f.at24k), decibels(f.at30k));
    add("stopband from %.0f Hz: worst %.1f dB at %.1f Hz", f.bands.stopbandEdge, decibels(f.stopband.amplitude),
        f.stopband.frequency);
    add("above 100 kHz: worst %.1f dB at %.1f Hz", decibels(f.above100k.amplitude), f.above100k.frequency);
    return lines;
}
