// The pre-decimators as their polyphase parts: against a long-double
// evaluation of the plain decimating sum, over calls of any size, with every
// kernel variant, on one thread or two.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "dsp/isaForTests.h"
#include "engine/fir/decimator.h"
#include "engine/threads/workerPool.h"
#include "filters/filters.h"

namespace {

// y[n] = sum_j h[j] x[D n - j], silence before the first sample.
std::vector<long double> directSum(const std::vector<double>& h, const std::vector<double>& x, int factor) {
    // Whole outputs only: the division drops input samples left over after the last full group of
    // factor.
    std::vector<long double> y(x.size() / factor);
    for (size_t n = 0; n < y.size(); ++n) {
        long double sum = 0.0L;
        for (size_t j = 0; j < h.size(); ++j) {
            // Signed arithmetic, because the index goes negative near the start: with factor 2, n
            // = 1 and j = 3 it is 2 - 3 = -1, which unsigned types would wrap to a huge index. The
            // test below skips such terms, and that is the silence before the first sample.
            const long long at = static_cast<long long>(n) * factor - static_cast<long long>(j);
            if (at >= 0) sum += static_cast<long double>(h[j]) * x[at];
        }
        y[n] = sum;
    }
    return y;
}

// A fixed seed makes a run repeatable, and different seeds give the channels different samples, so
// channels mixed up would show.
std::vector<double> noise(size_t count, uint32_t seed) {
    std::mt19937 generator(seed);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    std::vector<double> values(count);
    for (double& v : values) v = uniform(generator);
    return values;
}

// Both channels through calls of the given output counts (cycled).
std::vector<std::vector<double>> decimated(const std::vector<double>& h, const std::vector<std::vector<double>>& x,
                                           int factor, const std::vector<int>& calls, int threads) {
    const int channels = static_cast<int>(x.size());
    // One state per channel lives through all the calls below. Each call is handed only new input,
    // so the earlier samples that the filter still needs must come from the state.
    std::vector<DecimatorState*> states(channels);
    for (DecimatorState*& state : states)
        EXPECT_EQ(decimatorInit(&state, h.data(), static_cast<int>(h.size()), factor), 0);
    const size_t outputs = x[0].size() / factor;
    std::vector<std::vector<double>> y(channels, std::vector<double>(outputs));
    OwnedCrew crew;
    size_t done = 0;
    for (size_t k = 0; done < outputs; ++k) {
        // The last call is cut to what remains. With 8000 outputs and calls of 1, 7, 1023, 1025
        // and 3000, the first cycle makes 5056 and the next four calls reach 7112, so the final
        // 3000 becomes 888.
        const int count = static_cast<int>(std::min<size_t>(calls[k % calls.size()], outputs - done));
        // Input advances by factor samples for each output made, so after done outputs the next
        // call starts at done * factor. The arrays have two slots, which limits x to two channels.
        const double* src[2] = {x[0].data() + done * factor, channels > 1 ? x[1].data() + done * factor : nullptr};
        double* dst[2] = {y[0].data() + done, channels > 1 ? y[1].data() + done : nullptr};
        EXPECT_EQ(decimateChannels(src, dst, count, states.data(), channels, threads, crew.crew), 0);
        done += count;
    }
    for (DecimatorState* state : states) decimatorFree(state);
    return y;
}

TEST(Decimator, FollowsTheDirectSumOverAnyCallsAndThreads) {
    for (const DecimatorDesign& design : decimatorDesigns()) {
        SCOPED_TRACE(design.inputRate);
        const int factor = design.factor;
        std::vector<double> h(maxDecimatorTaps);
        // The buffer is first made large enough for the longest design, then cut to the tap count
        // that the design call returns.
        h.resize(designDecimator(design, h.data()));
        // The design's zeros are exact: the polyphase form skips them.
        const int centre = static_cast<int>(h.size()) / 2;
        for (int j = 0; j < static_cast<int>(h.size()); ++j) {
            // Taps a multiple of factor away from the centre must be zero, on both sides: with 11
            // taps and factor 2 the centre is 5, and taps 1, 3, 7 and 9 are checked.
            if (j != centre && (j - centre) % factor == 0) {
                EXPECT_EQ(h[j], 0.0) << j;
            }
        }
        const std::vector<std::vector<double>> x = {noise(8000 * factor, 1), noise(8000 * factor, 2)};
        for (KernelVariant variant :
             {KernelVariant::portable, KernelVariant::avx2, KernelVariant::avx512, KernelVariant::neon}) {
            if (!kernelVariantSupported(variant)) continue;
            SCOPED_TRACE(kernelVariantName(variant));
            ASSERT_EQ(useKernelVariant(variant), QUILLON_OK);
            // One call for all 8000 outputs is checked against the exact sum, then serves as the
            // reference for the split runs.
            const std::vector<std::vector<double>> whole = decimated(h, x, factor, {8000}, 1);
            for (int c = 0; c < 2; ++c) {
                const std::vector<long double> exact = directSum(h, x[c], factor);
                for (size_t n = 0; n < exact.size(); ++n)
                    ASSERT_NEAR(whole[c][n], static_cast<double>(exact[n]), 1e-15)
                        << "channel " << c << " output " << n;
            }
            // The same bits whatever the calls.
            for (const std::vector<int>& calls : std::vector<std::vector<int>>{{1, 7, 1023, 1025, 3000}, {2048}}) {
                const std::vector<std::vector<double>> split = decimated(h, x, factor, calls, 1);
                for (int c = 0; c < 2; ++c)
                    EXPECT_EQ(std::memcmp(split[c].data(), whole[c].data(), whole[c].size() * sizeof(double)), 0);
            }
        }
        // The chosen variant stays in force after the loop, so the automatic choice is restored
        // for the code that follows.
        useKernelVariant(KernelVariant::automatic);
    }
}

// A channel per thread: the bytes of one thread.
TEST(Decimator, TwoThreadsGiveTheBitsOfOne) {
    for (const DecimatorDesign& design : decimatorDesigns()) {
        const int factor = design.factor;
        std::vector<double> h(maxDecimatorTaps);
        h.resize(designDecimator(design, h.data()));
        const std::vector<std::vector<double>> x = {noise(6000 * factor, 3), noise(6000 * factor, 4)};
        // Both runs start from fresh states and use the same calls, three cycles of 2000 outputs,
        // so only the thread count differs.
        const std::vector<std::vector<double>> one = decimated(h, x, factor, {1000, 999, 1}, 1);
        const std::vector<std::vector<double>> two = decimated(h, x, factor, {1000, 999, 1}, 2);
        for (int c = 0; c < 2; ++c)
            EXPECT_EQ(std::memcmp(one[c].data(), two[c].data(), one[c].size() * sizeof(double)), 0) << design.inputRate;
    }
}

}  // namespace
