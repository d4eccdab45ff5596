// Each built-in filter, built as a conversion builds it, meets the response it
// is designed for, measured between the DFT bins by the filter report's code.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <iterator>
#include <numbers>
#include <string>
#include <vector>

#include "dsp/vectors.h"
#include "filters/filters.h"
#include "filters/response.h"
#include "filters/responseForTests.h"

namespace {

struct Target {
    std::string what;
    std::function<double(const FilterFigures&)> measured;
    double low, high;  // inclusive bounds
};

double db(double amplitude) { return decibels(amplitude); }

std::vector<Target> targetsOf(int index) {
    switch (index) {
    case 0:  // Sharp: nothing aliases into the output band
        return {
            {"passband deviation up to 21.92 kHz", [](const FilterFigures& f) { return f.passband.amplitude; }, 0.0,
             3e-10},
            {"-0.1 dB point (Hz)", [](const FilterFigures& f) { return f.point01dB; }, 21950.0, 22050.0},
            {"worst level from 22.05 kHz (dB)", [](const FilterFigures& f) { return db(f.stopband.amplitude); }, -400.0,
             -190.0},
        };
    case 1:  // Light: short, least ringing
        return {
            {"-3 dB point (Hz)", [](const FilterFigures& f) { return f.point3dB; }, 19500.0, 22050.0},
            {"22.05 kHz (dB)", [](const FilterFigures& f) { return db(f.at22k05); }, -400.0, -6.0},
            {"worst level from 36 kHz (dB)", [](const FilterFigures& f) { return db(f.stopband.amplitude); }, -400.0,
             -100.0},
        };
    default:  // Medium
        return {
            {"passband deviation up to 19.5 kHz", [](const FilterFigures& f) { return f.passband.amplitude; }, 0.0,
             3e-8},
            {"20 kHz (dB)", [](const FilterFigures& f) { return db(f.at20k); }, -0.0015, -0.0005},
            {"21 kHz (dB)", [](const FilterFigures& f) { return db(f.at21k); }, -0.45, -0.35},
            {"22.05 kHz (dB)", [](const FilterFigures& f) { return db(f.at22k05); }, -6.3, -6.1},
            {"23 kHz (dB)", [](const FilterFigures& f) { return db(f.at23k); }, -26.0, -24.0},
            {"24 kHz (dB)", [](const FilterFigures& f) { return db(f.at24k); }, -76.0, -72.0},
            {"worst level from 24.7 kHz (dB)", [](const FilterFigures& f) { return db(f.stopband.amplitude); }, -400.0,
             -145.0},
            {"30 kHz (dB)", [](const FilterFigures& f) { return db(f.at30k); }, -400.0, -175.0},
            {"worst level above 100 kHz (dB)", [](const FilterFigures& f) { return db(f.above100k.amplitude); }, -400.0,
             -185.0},
        };
    }
}
}  // namespace

class FilterTargets : public testing::TestWithParam<int> {};

TEST_P(FilterTargets, AreMetByTheBuiltTaps) {
    int index = GetParam();
    testing::internal::CaptureStdout();
    FilterState filter{};
    int result = loadFilter(index, &filter);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(result, 0);
    FilterFigures figures;
    // Every record's figures as at a lower rate of 44.1 kHz: the 147-tap records
    // meet the targets of their character with every frequency scaled to it.
    const double rate = static_cast<double>(filter.header.commonRate) / filter.header.outputRate * 44100.0;
    ASSERT_EQ(
        measureFilter(filter.taps, static_cast<int>(filter.header.tapCount), rate, bandsOf(index % 3), 4, &figures), 0);
    EXPECT_NEAR(figures.dcGain, 1.0, 1e-12);
    for (const Target& t : targetsOf(index % 3)) {
        double value = t.measured(figures);
        EXPECT_GE(value, t.low) << t.what;
        EXPECT_LE(value, t.high) << t.what;
    }
    freeAligned(filter.taps);
}

std::string recordName(const testing::TestParamInfo<int>& info) {
    const char* names[] = {"Sharp", "Light", "Medium", "Sharp147", "Light147", "Medium147"};
    return names[info.param];
}

INSTANTIATE_TEST_SUITE_P(AllSix, FilterTargets, testing::Values(0, 1, 2, 3, 4, 5), recordName);

// The scan and the exact sum agree, and the refinement finds a lobe's top
// between the scan's samples: a single tap pair gives a known cosine.
TEST(ResponseMeasurement, FindsPeaksBetweenSamplesExactly) {
    std::vector<double> taps(21, 0.0);
    taps[10] = 0.5;
    taps[0] = taps[20] = 0.25;  // A(f) = 0.5 + 0.5 cos(2 pi f 10 / rate)
    const double rate = 1000.0;
    AmplitudeScan scan;
    ASSERT_EQ(scanAmplitude(taps.data(), 21, rate, 3, &scan), 0);
    for (size_t k = 0; k < scan.amplitude.size(); k += 7) {
        double f = k * scan.spacing;
        EXPECT_NEAR(scan.amplitude[k], 0.5 + 0.5 * std::cos(2.0 * std::numbers::pi * f * 10.0 / rate), 1e-14);
        EXPECT_NEAR(amplitudeAt(taps.data(), 21, f, rate), scan.amplitude[k], 1e-14);
    }
    // |A - 1| peaks at 50 Hz (A = 0) and again at 150 Hz.
    PeakLevel worst = passbandDeviation(scan, 120.0);
    EXPECT_NEAR(worst.amplitude, 1.0, 1e-7);
    EXPECT_NEAR(worst.frequency, 50.0, 1e-2);
    // A falls to 0.5 at 25 Hz.
    EXPECT_NEAR(fallPoint(scan, 0.5), 25.0, 1e-3);
}

namespace {

// The pre-decimators of 192, 352.8 and 384 kHz input for 44.1 kHz, and of 384
// kHz for 88.2 kHz: flat within 1e-11 up to 99.55 % of the output's Nyquist
// frequency, at least 200 dB down wherever a frequency folds into the output's
// band at the decimated rate, unit gain, symmetric bit for bit, and a delay of
// whole decimated samples.
TEST(Decimators, MeetTheirTargets) {
    const uint32_t decimatedRates[][3] = {
        {192000, 96000, 44100}, {352800, 88200, 44100}, {384000, 96000, 44100}, {384000, 192000, 88200}};
    ASSERT_EQ(decimatorDesigns().size(), std::size(decimatedRates));
    for (const auto& [inputRate, decimatedRate, outputRate] : decimatedRates) {
        SCOPED_TRACE(testing::Message() << inputRate << " for " << outputRate);
        const DecimatorDesign* design = decimatorDesign(inputRate, outputRate);
        ASSERT_NE(design, nullptr);
        const int factor = design->factor;
        EXPECT_EQ(inputRate, decimatedRate * factor);
        std::vector<double> taps(maxDecimatorTaps);
        ASSERT_EQ(designDecimator(inputRate, taps.data(), outputRate), design->tapCount);
        const int n = design->tapCount;
        EXPECT_EQ((n - 1) / 2 % factor, 0);
        double sum = 0.0;
        for (int k = 0; k < n; ++k) {
            sum += taps[k];
            EXPECT_EQ(taps[k], taps[n - 1 - k]) << k;
        }
        EXPECT_NEAR(sum, 1.0, 1e-15);
        AmplitudeScan scan;
        ASSERT_EQ(scanAmplitude(taps.data(), n, inputRate, 64, &scan), 0);
        const double nyquist = outputRate / 2.0;
        EXPECT_LT(passbandDeviation(scan, nyquist * 0.9955).amplitude, 1e-11);
        EXPECT_LT(decibels(worstBetween(scan, decimatedRate - nyquist, inputRate / 2.0).amplitude), -200.0);
    }
    // The other rates go to the record's filter as they are.
    double taps[maxDecimatorTaps];
    for (uint32_t rate : {48000u, 88200u, 96000u, 176400u, 44100u}) {
        EXPECT_EQ(decimatorDesign(rate), nullptr) << rate;
        EXPECT_EQ(designDecimator(rate, taps), 0) << rate;
    }
}

}  // namespace
