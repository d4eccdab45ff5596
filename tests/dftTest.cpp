// The real-part inverse transform against a long-double direct sum, for
// arbitrary (not symmetric) real spectra: whole prime lengths, and lengths split
// into coprime factors with odd and even counts of packed sequences, on one and
// two threads.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <random>
#include <vector>

#include "dsp/dft.h"

namespace {

std::vector<double> directRealPart(const std::vector<double>& x) {
    const size_t n = x.size();
    std::vector<double> y(n);
    for (size_t j = 0; j < n; ++j) {
        long double sum = 0.0L;
        for (size_t k = 0; k < n; ++k)
            sum += x[k] * std::cos(2.0L * std::numbers::pi_v<long double> * static_cast<long double>((j * k) % n) / n);
        y[j] = static_cast<double>(sum / n);
    }
    return y;
}

std::vector<double> transform(const std::vector<double>& x, int threads) {
    DftSpec spec;
    EXPECT_EQ(dftInit(&spec, static_cast<int>(x.size()), DftNorm::inverseByLength, threads), 0);
    std::vector<double> y(x.size());
    EXPECT_EQ(dftInverseRealPart(x.data(), y.data(), spec), 0);
    dftFree(&spec);
    return y;
}

TEST(DftInverseRealPart, MatchesTheDirectSumForAnyRealSpectrum) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    // 1, 2 and 97: not split; 12 = 3 x 4, 45 = 5 x 9, 60 = 15 x 4, 99 = 9 x 11,
    // 1155 = 165 x 7 and 2310 = 330 x 7 (even lengths too).
    for (int n : {1, 2, 97, 12, 45, 60, 99, 1155, 2310}) {
        std::vector<double> x(n);
        for (double& v : x) v = u(rng);
        const std::vector<double> expected = directRealPart(x);
        const std::vector<double> y = transform(x, 1);
        for (int j = 0; j < n; ++j) ASSERT_NEAR(y[j], expected[j], 1e-15) << "N " << n << " j " << j;
    }
}

// The long filter's length, 9 x 166027, runs its pairs of sequences on two
// threads; the split of the work must not change a bit, and a few outputs are
// checked against direct sums (in place, as the filter build runs it).
TEST(DftInverseRealPart, TwoThreadsGiveTheSameBitsAsOne) {
    const int n = 1494243;
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> x(n);
    for (double& v : x) v = u(rng);
    const std::vector<double> one = transform(x, 1);
    std::vector<double> two = x;
    DftSpec spec;
    ASSERT_EQ(dftInit(&spec, n, DftNorm::inverseByLength, 2), 0);
    ASSERT_EQ(dftInverseRealPart(two.data(), two.data(), spec), 0);
    dftFree(&spec);
    ASSERT_EQ(std::memcmp(one.data(), two.data(), sizeof(double) * n), 0);
    for (int j : {0, 1, 166027, 747121, n - 1}) {
        long double sum = 0.0L;
        for (int k = 0; k < n; ++k)
            sum += x[k] * std::cos(2.0L * std::numbers::pi_v<long double> *
                                   static_cast<long double>((static_cast<long long>(j) * k) % n) / n);
        EXPECT_NEAR(one[j], static_cast<double>(sum / n), 1e-15) << "j " << j;
    }
}

}  // namespace
