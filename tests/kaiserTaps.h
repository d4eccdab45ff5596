// Stand-in taps for the FIR stage's tests and benchmarks: a Kaiser-windowed
// sinc low-pass at the 14.112 MHz rate, exactly symmetric, times 147 (the gain
// the conversion run gives the real filters).
#pragma once
#include <algorithm>
#include <cmath>
#include <vector>

inline double besselI0(double x) {
    double sum = 1.0, term = 1.0, q = x * x / 4.0;
    for (int k = 1; k < 200 && term > 1e-18 * sum; ++k) {
        term *= q / (static_cast<double>(k) * k);
        sum += term;
    }
    return sum;
}

inline std::vector<double> kaiserTaps(int n, double cutoff = 21985.0, double beta = 20.0) {
    std::vector<double> h(n);
    const double fc = cutoff / 14112000.0, centre = (n - 1) / 2.0, i0beta = besselI0(beta);
    for (int q = 0; q <= (n - 1) / 2; ++q) {
        double t = q - centre, r = t / centre;
        double sinc = t == 0 ? 2 * fc : std::sin(2 * M_PI * fc * t) / (M_PI * t);
        h[q] = h[n - 1 - q] = 147.0 * sinc * besselI0(beta * std::sqrt(std::max(0.0, 1 - r * r))) / i0beta;
    }
    return h;
}
