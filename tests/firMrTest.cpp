#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

#include "dsp/isaForTests.h"
#include "engine/fir/firArrangementForTests.h"
#include "engine/fir/firMrForTests.h"
#include "engine/threads/workerPool.h"
#include "tests/kaiserTaps.h"

namespace {

constexpr int L = 147;
constexpr int M = 320;
// The program's long filter and the down-phase the conversion run aligns it with.
constexpr int longTaps = 1494243;
constexpr int longPhase = 241;

std::vector<double> noise(size_t n, unsigned seed, double amplitude = 0.5) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-amplitude, amplitude);
    std::vector<double> x(n);
    for (double& v : x) v = u(rng);
    return x;
}

std::vector<double> sine(size_t n, double hz = 997.0) {
    std::vector<double> x(n);
    for (size_t i = 0; i < n; ++i) x[i] = std::sin(2 * M_PI * hz * static_cast<double>(i) / 96000.0);
    return x;
}

// The up- and down-factors of a stage; most tests use the 96 kHz conversion's.
struct Factors {
    int up = L, down = M;
};

// The sum itself, in long double, from the whole input stream (x before the start
// is `before`, newest last).
long double referenceOf(Factors f, const std::vector<double>& h, const std::vector<double>& x, long long n, int upPhase,
                        int downPhase, const std::vector<double>& before = {}) {
    const int L = f.up, M = f.down;
    long long t = n * M + downPhase - upPhase;
    long long p = ((t % L) + L) % L, b = (t - p) / L;
    long double sum = 0;
    for (long long j = 0; p + L * j < static_cast<long long>(h.size()); ++j) {
        long long k = b - j;
        double v = 0;
        if (k >= 0 && k < static_cast<long long>(x.size())) v = x[k];
        if (k < 0 && -k <= static_cast<long long>(before.size())) v = before[before.size() + k];
        sum += static_cast<long double>(h[p + L * j]) * v;
    }
    return sum;
}

long double reference(const std::vector<double>& h, const std::vector<double>& x, long long n, int upPhase,
                      int downPhase, const std::vector<double>& before = {}) {
    return referenceOf(Factors{}, h, x, n, upPhase, downPhase, before);
}

struct StateOwner {
    FirMrState* state = nullptr;
    ~StateOwner() { firMrFree(state); }
};

// Runs x through a fresh state in calls of the given sizes (repeated until x is used up).
std::vector<double> runCallsOf(Factors f, const std::vector<double>& h, const std::vector<double>& x,
                               std::vector<int> calls, int upPhase = 0, int downPhase = 0,
                               const double* delay = nullptr) {
    const int L = f.up, M = f.down;
    StateOwner s;
    EXPECT_EQ(firMrInit(&s.state, h.data(), static_cast<int>(h.size()), L, upPhase, M, downPhase, delay), 0);
    const size_t iterations = x.size() / M;
    std::vector<double> y(iterations * L);
    size_t done = 0;
    for (size_t c = 0; done < iterations; ++c) {
        int n = static_cast<int>(std::min<size_t>(calls[c % calls.size()], iterations - done));
        EXPECT_EQ(firMrFilter(x.data() + done * M, y.data() + done * L, n, s.state), 0);
        done += n;
    }
    return y;
}

std::vector<double> runCalls(const std::vector<double>& h, const std::vector<double>& x, std::vector<int> calls,
                             int upPhase = 0, int downPhase = 0, const double* delay = nullptr) {
    return runCallsOf(Factors{}, h, x, calls, upPhase, downPhase, delay);
}

struct PathGuard {
    explicit PathGuard(FirMrPath p) { firMrChoosePath(p); }
    ~PathGuard() { firMrChoosePath(FirMrPath::automatic); }
};

struct KernelGuard {
    ~KernelGuard() { useKernelVariant(KernelVariant::automatic); }
};

std::vector<KernelVariant> supportedVariants() {
    std::vector<KernelVariant> v;
    for (KernelVariant k : {KernelVariant::portable, KernelVariant::avx2, KernelVariant::avx512, KernelVariant::neon})
        if (kernelVariantSupported(k)) v.push_back(k);
    return v;
}

bool sameBits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

}  // namespace

TEST(FirMrInit, RejectsBadArguments) {
    std::vector<double> h = kaiserTaps(3485);
    const int n = static_cast<int>(h.size());
    struct Case {
        const double* taps;
        int count, up, upPhase, down, downPhase;
    } cases[] = {{nullptr, n, L, 0, M, 0},  {h.data(), 0, L, 0, M, 0}, {h.data(), n, 0, 0, M, 0},
                 {h.data(), n, L, 0, 0, 0}, {h.data(), n, L, L, M, 0}, {h.data(), n, L, -1, M, 0},
                 {h.data(), n, L, 0, M, M}, {h.data(), n, L, 0, M, -1}};
    for (const Case& c : cases) {
        FirMrState* s = reinterpret_cast<FirMrState*>(&h);
        EXPECT_EQ(firMrInit(&s, c.taps, c.count, c.up, c.upPhase, c.down, c.downPhase, nullptr), QUILLON_INTERNAL);
        EXPECT_EQ(s, nullptr);
    }
    EXPECT_EQ(firMrInit(nullptr, h.data(), n, L, 0, M, 0, nullptr), QUILLON_INTERNAL);
}

TEST(FirMrFilter, RejectsBadCallsAndWritesNothing) {
    std::vector<double> h = kaiserTaps(3485), x(M, 1.0), y(L, 7.0);
    StateOwner s;
    ASSERT_EQ(firMrInit(&s.state, h.data(), static_cast<int>(h.size()), L, 0, M, 0, nullptr), 0);
    EXPECT_EQ(firMrFilter(x.data(), y.data(), 0, s.state), QUILLON_INTERNAL);
    EXPECT_EQ(firMrFilter(x.data(), y.data(), -1, s.state), QUILLON_INTERNAL);
    EXPECT_EQ(firMrFilter(nullptr, y.data(), 1, s.state), QUILLON_INTERNAL);
    EXPECT_EQ(firMrFilter(x.data(), nullptr, 1, s.state), QUILLON_INTERNAL);
    EXPECT_EQ(firMrFilter(x.data(), y.data(), 1, nullptr), QUILLON_INTERNAL);
    EXPECT_EQ(firMrFilter(x.data(), y.data(), 1, reinterpret_cast<FirMrState*>(x.data())), QUILLON_INTERNAL);
    const double* src[] = {x.data()};
    double* dst[] = {y.data()};
    FirMrState* states[] = {s.state};
    EXPECT_EQ(firMrFilterChannels(src, dst, 0, states, 1, 2, nullptr), QUILLON_INTERNAL);
    EXPECT_EQ(firMrFilterChannels(src, dst, 1, states, 0, 2, nullptr), QUILLON_INTERNAL);
    EXPECT_EQ(firMrFilterChannels(nullptr, dst, 1, states, 1, 2, nullptr), QUILLON_INTERNAL);
    for (double v : y) EXPECT_EQ(v, 7.0);
    // The failed calls consumed nothing: the first real call still starts the stream.
    ASSERT_EQ(firMrFilter(x.data(), y.data(), 1, s.state), 0);
    EXPECT_DOUBLE_EQ(y[0], h[0]);
}

// The impulse response read at every M-th instant of the high rate, shifted by the phases.
TEST(FirMrFilter, ImpulseGivesEveryMthTapOnBothPaths) {
    std::vector<double> h = noise(147 * 1100 + 37, 1);
    std::vector<double> x(M * 600, 0.0);
    x[0] = 1.0;
    struct Case {
        FirMrPath path;
        int upPhase, downPhase;
    } cases[] = {{FirMrPath::direct, 0, 0},   {FirMrPath::direct, 5, 241},   {FirMrPath::direct, 100, 3},
                 {FirMrPath::spectral, 0, 0}, {FirMrPath::spectral, 0, 241}, {FirMrPath::spectral, 146, 1}};
    for (const Case& c : cases) {
        PathGuard guard(c.path);
        std::vector<double> y = runCalls(h, x, {300}, c.upPhase, c.downPhase);
        for (size_t n = 0; n < y.size(); ++n) {
            long long k = static_cast<long long>(n) * M + c.downPhase - c.upPhase;
            double expected = k >= 0 && k < static_cast<long long>(h.size()) ? h[k] : 0.0;
            ASSERT_NEAR(y[n], expected, 1e-14) << "output " << n << " phases " << c.upPhase << "/" << c.downPhase;
        }
    }
}

TEST(FirMrFilter, ZerosGiveExactZeros) {
    std::vector<double> h = kaiserTaps(147 * 1500 + 1), x(M * 300, 0.0);
    for (FirMrPath path : {FirMrPath::direct, FirMrPath::spectral}) {
        PathGuard guard(path);
        for (double v : runCalls(h, x, {150})) ASSERT_EQ(std::memcmp(&v, "\0\0\0\0\0\0\0\0", 8), 0);
    }
}

// Calls continue one another: the same outputs whatever the split. The direct sum
// is bit-exact for any split; the transform blocks are bit-exact for splits on
// their boundaries (the run's 300 and 150) and within rounding otherwise. The
// direct sum is checked with every kernel variant, as splits leave rows outside
// whole groups of the kernel, on the program's two short filters (the longer one
// with windows aligned to 8 inputs and a masked last group, the shorter without).
TEST(FirMrFilter, SplitsIntoCallsGiveTheSameOutputs) {
    KernelGuard restore;
    std::vector<double> x = noise(M * 900, 2);
    for (int n : {30389, 3485}) {
        std::vector<double> h = kaiserTaps(n);
        for (KernelVariant v : supportedVariants()) {
            ASSERT_EQ(useKernelVariant(v), QUILLON_OK);
            std::vector<double> whole = runCalls(h, x, {300});
            EXPECT_TRUE(sameBits(whole, runCalls(h, x, {150})))
                << kernelVariantName(KernelVariant::automatic) << " taps " << n;
            EXPECT_TRUE(sameBits(whole, runCalls(h, x, {3})))
                << kernelVariantName(KernelVariant::automatic) << " taps " << n;
            EXPECT_TRUE(sameBits(whole, runCalls(h, x, {1, 299, 7, 293})))
                << kernelVariantName(KernelVariant::automatic) << " taps " << n;
        }
    }
    useKernelVariant(KernelVariant::automatic);

    std::vector<double> hl = kaiserTaps(147 * 3000 + 1);
    PathGuard guard(FirMrPath::spectral);
    for (int phase : {0, 241}) {
        std::vector<double> longWhole = runCalls(hl, x, {300}, 0, phase);
        EXPECT_TRUE(sameBits(longWhole, runCalls(hl, x, {150}, 0, phase)));
        EXPECT_TRUE(sameBits(longWhole, runCalls(hl, x, {300, 150, 150, 300}, 0, phase)));
        std::vector<double> odd = runCalls(hl, x, {3, 100, 1, 196}, 0, phase);
        for (size_t n = 0; n < odd.size(); ++n) ASSERT_NEAR(odd[n], longWhole[n], 1e-14) << n;
    }
}

// After the history fills, a constant input gives the phase sums of the taps.
TEST(FirMrFilter, ConstantInputRepeatsEvery147Outputs) {
    for (int n : {3485, 147 * 1500 + 1}) {
        std::vector<double> h = kaiserTaps(n), x(M * 300, 0.25);
        PathGuard guard(n > 10000 ? FirMrPath::spectral : FirMrPath::direct);
        std::vector<double> y = runCalls(h, x, {150});
        const size_t settled = ((n + L - 1) / L + M) / M * L;
        for (size_t i = settled; i < y.size(); ++i) {
            int p = static_cast<int>((i * M) % L);
            long double sum = 0;
            for (int q = p; q < n; q += L) sum += h[q];
            ASSERT_NEAR(y[i], 0.25 * static_cast<double>(sum), 1e-13) << i;
            if (i >= settled + L) {
                ASSERT_NEAR(y[i], y[i - L], 1e-13);
            }
        }
    }
}

TEST(FirMrFilter, InitialDelayLineIsTheInputBeforeTheFirst) {
    std::vector<double> h = kaiserTaps(147 * 1200 + 1);
    std::vector<double> before = noise((h.size() + L - 1) / L, 3), x = noise(M * 150, 4);
    for (FirMrPath path : {FirMrPath::direct, FirMrPath::spectral}) {
        PathGuard guard(path);
        std::vector<double> y = runCalls(h, x, {150}, 0, 0, before.data());
        for (size_t n = 0; n < 400; ++n)
            ASSERT_NEAR(y[n], static_cast<double>(reference(h, x, n, 0, 0, before)), 1e-13) << n;
    }
}

// Every kernel the processor offers, on both paths, against the long-double sum,
// at the start of the stream, around every block edge and at random outputs.
TEST(FirMrFilter, EveryKernelFollowsTheLongDoubleSum) {
    KernelGuard restore;
    struct Case {
        int taps, downPhase;
        FirMrPath path;
    } cases[] = {{3485, 142, FirMrPath::automatic},
                 {30389, 154, FirMrPath::automatic},
                 {147 * 2000 + 1, 0, FirMrPath::spectral},
                 {147 * 2000 + 1, 241, FirMrPath::direct}};
    std::vector<double> inputs[] = {noise(M * 450, 5), sine(M * 450)};
    for (const Case& c : cases) {
        std::vector<double> h = kaiserTaps(c.taps);
        PathGuard guard(c.path);
        for (KernelVariant v : supportedVariants()) {
            ASSERT_EQ(useKernelVariant(v), QUILLON_OK);
            for (const std::vector<double>& x : inputs) {
                std::vector<double> y = runCalls(h, x, {300, 150}, 0, c.downPhase);
                std::vector<size_t> checks;
                for (size_t n = 0; n < 300; ++n) checks.push_back(n);
                for (size_t edge = 75 * L; edge < y.size(); edge += 75 * L)
                    for (size_t n = edge - 2 * L; n < edge + 2 * L && n < y.size(); ++n) checks.push_back(n);
                std::mt19937 rng(7);
                for (int i = 0; i < 200; ++i) checks.push_back(rng() % y.size());
                for (size_t n : checks)
                    ASSERT_NEAR(y[n], static_cast<double>(reference(h, x, n, 0, c.downPhase)), 1e-13)
                        << kernelVariantName(KernelVariant::automatic) << " taps " << c.taps << " output " << n;
            }
        }
    }
}

// The program's long filter: paired spectra, every output near the long-double sum
// (the first of the file, around each block edge, a random sample), and as 32-bit
// samples the same as the direct sum's nearly everywhere.
// Phase 33 is where a 192 or 384 kHz input's pre-decimator puts it: its blocks
// pair only by running on past their last row's newest input.
TEST(FirMrFilter, LongFilterFollowsTheSumAndTheDirectPath) {
    std::vector<double> h = kaiserTaps(longTaps);
    std::vector<double> inputs[] = {noise(M * 300, 8), sine(M * 300)};
    for (int phase : {241, 33}) {
        const int longPhase = phase;
        SCOPED_TRACE(longPhase);
        {
            StateOwner s;
            ASSERT_EQ(firMrInit(&s.state, h.data(), longTaps, L, 0, M, longPhase, nullptr), 0);
            FirMrInfo info{};
            ASSERT_EQ(firMrDescribe(s.state, &info), 0);
            EXPECT_TRUE(info.spectral);
            EXPECT_TRUE(info.paired);
            EXPECT_EQ(300 % info.rowsPerBlock, 0);
            EXPECT_EQ(150 % info.rowsPerBlock, 0);
            // The stop band's folds, above 22.2 kHz, are summed in single precision.
            EXPECT_EQ(info.foldCount, 160);
            EXPECT_EQ(info.quietFolds, 86);
        }
        for (const std::vector<double>& x : inputs) {
            std::vector<double> y = runCalls(h, x, {150, 150}, 0, longPhase);
            std::vector<size_t> checks;
            for (size_t n = 0; n < 300; ++n) checks.push_back(n);
            for (size_t edge = 75 * L; edge < y.size(); edge += 75 * L)
                for (size_t n = edge - 3; n < edge + 3; ++n) checks.push_back(n);
            std::mt19937 rng(9);
            for (int i = 0; i < 60; ++i) checks.push_back(rng() % y.size());
            for (size_t n : checks)
                ASSERT_NEAR(y[n], static_cast<double>(reference(h, x, n, 0, longPhase)), 1e-13) << "output " << n;

            std::vector<double> direct;
            {
                PathGuard guard(FirMrPath::direct);
                direct = runCalls(h, x, {300}, 0, longPhase);
            }
            size_t differing = 0;
            for (size_t n = 0; n < y.size(); ++n) {
                double a = std::nearbyint(std::clamp(y[n] * 2147483648.0, -2147483648.0, 2147483647.0));
                double b = std::nearbyint(std::clamp(direct[n] * 2147483648.0, -2147483648.0, 2147483647.0));
                ASSERT_LE(std::fabs(a - b), 1.0) << n;
                differing += a != b;
            }
            EXPECT_LE(differing, y.size() / 10000);
        }
    }
}

// Single precision takes only the folds where the stored spectra lie below
// 2^-30 of their largest value: a deep stop band gives quiet folds, a shallow
// one (about -90 dB) none, nor does a deep one whose sub-filter of phase 5 alone
// (not the first spectrum's) has noise in its stop band; all follow the
// long-double sum on every kernel.
TEST(FirMrFilter, OnlyADeepStopBandIsSummedInSinglePrecision) {
    KernelGuard restore;
    PathGuard guard(FirMrPath::spectral);
    struct Case {
        double beta;
        bool noisyPhase;
        bool quiet;
    } cases[] = {{20.0, false, true}, {8.0, false, false}, {20.0, true, false}};
    const std::vector<double> x = noise(M * 300, 11);
    for (const Case& c : cases) {
        std::vector<double> h = kaiserTaps(147 * 2000 + 1, 21985.0, c.beta);
        if (c.noisyPhase) {
            const std::vector<double> hiss = noise(h.size() / L, 17, 1e-6);
            for (size_t j = 0; 5 + L * j < h.size(); ++j) h[5 + L * j] += hiss[j];
        }
        {
            StateOwner s;
            ASSERT_EQ(firMrInit(&s.state, h.data(), static_cast<int>(h.size()), L, 0, M, 0, nullptr), 0);
            FirMrInfo info{};
            ASSERT_EQ(firMrDescribe(s.state, &info), 0);
            EXPECT_EQ(info.quietFolds > 0, c.quiet) << c.beta << " " << c.noisyPhase;
            EXPECT_LT(info.quietFolds, info.foldCount);
        }
        for (KernelVariant v : supportedVariants()) {
            ASSERT_EQ(useKernelVariant(v), QUILLON_OK);
            std::vector<double> y = runCalls(h, x, {300});
            std::mt19937 rng(3);
            for (int i = 0; i < 300; ++i) {
                size_t n = rng() % y.size();
                ASSERT_NEAR(y[n], static_cast<double>(reference(h, x, n, 0, 0)), 1e-13)
                    << kernelVariantName(KernelVariant::automatic) << " beta " << c.beta << " noisy " << c.noisyPhase
                    << " output " << n;
            }
        }
    }
}

// The fold loops' ranges follow the L1 data cache the processor reports; a
// processor with another one (assumed here: 1 byte gives ranges of one fold)
// makes other ranges, and the sums, taken in the same order, keep their bits,
// in the double-precision folds and the quiet ones.
TEST(FirMrFilter, FoldRangesOfAnyCacheSizeGiveTheSameBits) {
    KernelGuard restore;
    PathGuard guard(FirMrPath::spectral);
    const std::vector<double> h = kaiserTaps(147 * 2000 + 1), x = noise(M * 600, 5);
    {
        StateOwner s;
        ASSERT_EQ(firMrInit(&s.state, h.data(), static_cast<int>(h.size()), L, 0, M, 0, nullptr), 0);
        FirMrInfo info{};
        ASSERT_EQ(firMrDescribe(s.state, &info), 0);
        ASSERT_GT(info.quietFolds, 0);
    }
    for (KernelVariant v : supportedVariants()) {
        ASSERT_EQ(useKernelVariant(v), QUILLON_OK);
        const std::vector<double> reported = runCalls(h, x, {300});
        for (size_t bytes : {size_t{1}, size_t{32} << 10, size_t{512} << 10}) {
            assumeLevelOneDataCache(bytes);
            EXPECT_TRUE(sameBits(reported, runCalls(h, x, {300, 150})))
                << kernelVariantName(KernelVariant::automatic) << ", " << bytes << " bytes of L1";
        }
        assumeLevelOneDataCache(0);
    }
}

// Without bit-exact symmetry the time-reversed pairs do not exist: every class
// keeps its own spectrum.
TEST(FirMrFilter, AsymmetricTapsFallBackToOneSpectrumPerClass) {
    std::vector<double> h = kaiserTaps(longTaps);
    h[1000] = std::nextafter(h[1000], 1.0);
    std::vector<double> x = noise(M * 150, 10);
    StateOwner s;
    ASSERT_EQ(firMrInit(&s.state, h.data(), longTaps, L, 0, M, longPhase, nullptr), 0);
    FirMrInfo info{};
    ASSERT_EQ(firMrDescribe(s.state, &info), 0);
    EXPECT_TRUE(info.spectral);
    EXPECT_FALSE(info.paired);
    std::vector<double> y(150 * L);
    ASSERT_EQ(firMrFilter(x.data(), y.data(), 150, s.state), 0);
    for (size_t n : {0, 1, 146, 147, 5000, 11024, 11025, 11026, 22049})
        ASSERT_NEAR(y[n], static_cast<double>(reference(h, x, n, 0, longPhase)), 1e-13) << n;
}

// The other rate pairs' factors: an odd down-factor, whose middle fold mirrors
// onto itself (44.1 to 48 and 96 kHz, 88.2 to 48 kHz), with an odd block length
// too (m odd), and integer upsampling (M = 1: a single fold, no decimation). On
// the frequency-domain path, paired and not, every output near the long-double
// sum (the first ones, around block edges, at random), the same bits for calls
// of whole blocks and for two threads on two channels, and as 32-bit samples the
// direct sum's within one step.
TEST(FirMrFilter, EveryPairsFactorsFollowTheLongDoubleSum) {
    KernelGuard restore;
    struct Case {
        Factors f;
        int subLength;  // taps per phase
        int upPhase, downPhase;
        bool symmetric;
    } cases[] = {{{160, 147}, 1200, 0, 101, true}, {{160, 147}, 1200, 0, 0, false}, {{80, 147}, 10300, 0, 7, true},
                 {{320, 147}, 900, 0, 146, true},  {{2, 1}, 4700, 0, 0, true},      {{4, 1}, 2400, 1, 0, true},
                 {{2, 1}, 6200, 0, 0, false}};
    for (const Case& c : cases) {
        const int L = c.f.up, M = c.f.down;
        SCOPED_TRACE(testing::Message() << L << "/" << M << " taps per phase " << c.subLength
                                        << (c.symmetric ? "" : " asymmetric"));
        // A low-pass at the lower rate's Nyquist frequency with a gain of L, as
        // the conversions' are.
        std::vector<double> h = kaiserTaps(L * c.subLength + 1, 0.497 * 14112000.0 / std::max(L, M));
        const double gain = L / std::accumulate(h.begin(), h.end(), 0.0);
        for (double& v : h) v *= gain;
        if (!c.symmetric) h[1000] = std::nextafter(h[1000], 1.0);
        FirMrInfo info{};
        {
            StateOwner s;
            ASSERT_EQ(firMrInit(&s.state, h.data(), static_cast<int>(h.size()), L, c.upPhase, M, c.downPhase, nullptr),
                      0);
            ASSERT_EQ(firMrDescribe(s.state, &info), 0);
        }
        ASSERT_TRUE(info.spectral);
        EXPECT_EQ(info.paired, c.symmetric);
        EXPECT_EQ(info.foldCount, (M + 1) / 2);
        const int R = info.rowsPerBlock;
        const std::vector<double> x = noise(static_cast<size_t>(M) * 3 * R, 21), tone = sine(x.size(), 19997.0);
        for (const std::vector<double>* in : {&x, &tone}) {
            std::vector<double> y;
            for (KernelVariant v : supportedVariants()) {
                ASSERT_EQ(useKernelVariant(v), QUILLON_OK);
                y = runCallsOf(c.f, h, *in, {2 * R, R}, c.upPhase, c.downPhase);
                std::vector<size_t> checks;
                for (size_t n = 0; n < 200; ++n) checks.push_back(n);
                for (size_t edge = static_cast<size_t>(R) * L; edge < y.size(); edge += static_cast<size_t>(R) * L)
                    for (size_t n = edge - 3; n < edge + 3; ++n) checks.push_back(n);
                std::mt19937 rng(5);
                for (int i = 0; i < 100; ++i) checks.push_back(rng() % y.size());
                for (size_t n : checks)
                    ASSERT_NEAR(y[n], static_cast<double>(referenceOf(c.f, h, *in, n, c.upPhase, c.downPhase)), 1e-13)
                        << kernelVariantName(KernelVariant::automatic) << " output " << n;
            }
            useKernelVariant(KernelVariant::automatic);
            std::vector<double> direct;
            {
                PathGuard guard(FirMrPath::direct);
                direct = runCallsOf(c.f, h, *in, {R}, c.upPhase, c.downPhase);
            }
            for (size_t n = 0; n < y.size(); ++n)
                ASSERT_LE(std::fabs(std::nearbyint(y[n] * 2147483648.0) - std::nearbyint(direct[n] * 2147483648.0)),
                          1.0)
                    << n;
        }
        const std::vector<double> whole = runCallsOf(c.f, h, x, {3 * R}, c.upPhase, c.downPhase);
        EXPECT_TRUE(sameBits(whole, runCallsOf(c.f, h, x, {R}, c.upPhase, c.downPhase)));
        std::vector<double> y[2] = {std::vector<double>(whole.size()), std::vector<double>(whole.size())};
        FirMrState* states[2] = {};
        for (FirMrState*& s : states)
            ASSERT_EQ(firMrInit(&s, h.data(), static_cast<int>(h.size()), L, c.upPhase, M, c.downPhase, nullptr), 0);
        const double* src[] = {x.data(), x.data()};
        double* dst[] = {y[0].data(), y[1].data()};
        OwnedCrew crew;
        EXPECT_EQ(firMrFilterChannels(src, dst, 3 * R, states, 2, 2, crew.crew), 0);
        for (FirMrState* s : states) firMrFree(s);
        EXPECT_TRUE(sameBits(whole, y[0]) && sameBits(whole, y[1]));
    }
}

// The threads share out channels and blocks, never the sums: the bytes do not change.
TEST(FirMrFilterChannels, OutputDoesNotDependOnThreads) {
    std::vector<double> hs[] = {kaiserTaps(30389), kaiserTaps(147 * 2000 + 1)};
    const int calls[] = {300, 150, 300, 3, 147};
    for (const std::vector<double>& h : hs)
        for (int channels : {1, 2, 3}) {
            std::vector<std::vector<double>> x, first;
            for (int c = 0; c < channels; ++c) x.push_back(noise(M * 900, 11 + c));
            for (int threads : {1, 2, 3, 4, 5, 8, 0}) {
                std::vector<FirMrState*> states(channels);
                for (FirMrState*& s : states)
                    ASSERT_EQ(firMrInit(&s, h.data(), static_cast<int>(h.size()), L, 0, M, 154, nullptr), 0);
                std::vector<std::vector<double>> y(channels, std::vector<double>(900 * L));
                OwnedCrew crew;
                size_t done = 0;
                for (int n : calls) {
                    std::vector<const double*> src;
                    std::vector<double*> dst;
                    for (int c = 0; c < channels; ++c) {
                        src.push_back(x[c].data() + done * M);
                        dst.push_back(y[c].data() + done * L);
                    }
                    ASSERT_EQ(
                        firMrFilterChannels(src.data(), dst.data(), n, states.data(), channels, threads, crew.crew), 0);
                    done += n;
                }
                for (FirMrState* s : states) firMrFree(s);
                if (first.empty()) {
                    first = y;
                    for (size_t n = 0; n < 300; ++n)
                        ASSERT_NEAR(y[0][n], static_cast<double>(reference(h, x[0], n, 0, 154)), 1e-13);
                }
                for (int c = 0; c < channels; ++c) EXPECT_TRUE(sameBits(first[c], y[c])) << threads << " threads";
            }
        }
}

// A host that destroys an object and makes one of another rate, then of the
// first rate again, finds the first's arrangement still built; only the last
// two nobody uses stay, and one in use is never dropped. Each down-phase here
// stands for another rate.
TEST(FirMrInit, ReleasedArrangementsStayForTheNextObjects) {
    const std::vector<double> h = kaiserTaps(147 * 41 + 1);
    const int64_t before = arrangementsBuiltForTests();
    auto make = [&](int downPhase) {
        FirMrState* s = nullptr;
        EXPECT_EQ(firMrInit(&s, h.data(), static_cast<int>(h.size()), L, 0, M, downPhase, nullptr), 0);
        return s;
    };
    struct Step {
        int downPhase;
        int64_t builtAfter;
    };
    const Step steps[] = {{1, 1}, {2, 2}, {1, 2},  // the first rate again: kept
                          {3, 3}, {1, 3},          // kept: 2, 1, 3 drops 2, the longest unused
                          {2, 4}};                 // built again
    for (const Step& step : steps) {
        firMrFree(make(step.downPhase));
        EXPECT_EQ(arrangementsBuiltForTests() - before, step.builtAfter) << "down-phase " << step.downPhase;
    }
    FirMrState* held = make(5);
    for (int downPhase : {6, 7, 8}) firMrFree(make(downPhase));
    const int64_t built = arrangementsBuiltForTests();
    FirMrState* second = make(5);
    EXPECT_EQ(arrangementsBuiltForTests(), built);
    firMrFree(second);
    firMrFree(held);
}

// The arrangement is shared by content, not by address: new taps in the same
// array give a new filter.
TEST(FirMrInit, NewTapsAtTheSameAddressAreNotTakenForTheOld) {
    std::vector<double> h = kaiserTaps(147 * 1500 + 1), x = noise(M * 150, 12);
    for (FirMrPath path : {FirMrPath::direct, FirMrPath::spectral}) {
        PathGuard guard(path);
        std::vector<double> before = runCalls(h, x, {150});
        std::vector<double> saved = h;
        for (double& v : h) v *= 0.5;
        std::vector<double> after = runCalls(h, x, {150});
        for (size_t n = 0; n < after.size(); n += 97) ASSERT_NEAR(after[n], 0.5 * before[n], 1e-14) << n;
        h = saved;
        EXPECT_TRUE(sameBits(before, runCalls(h, x, {150})));
    }
}

// A conversion filters with a strided share of a record's taps times a gain, read
// in place: the same bits as a copy of those taps, on both paths; and a share with
// another start or gain is another filter, not the arrangement of the first.
TEST(FirMrInit, StridedTapsAreTheirCopy) {
    const std::vector<double> record = kaiserTaps(2 * (147 * 1500) + 1), x = noise(M * 150, 13);
    auto share = [&](int start, double gain) {
        std::vector<double> copy;
        for (size_t k = start; k < record.size(); k += 2) copy.push_back(record[k] * gain);
        return copy;
    };
    auto run = [&](int start, double gain) {
        const std::vector<double> h = share(start, gain);
        StateOwner s;
        const FirTaps taps{record.data(), static_cast<int>(h.size()), start, 2, gain};
        EXPECT_EQ(firMrInitStrided(&s.state, taps, L, 0, M, 0, nullptr), 0);
        std::vector<double> y(x.size() / M * L);
        EXPECT_EQ(firMrFilter(x.data(), y.data(), static_cast<int>(x.size() / M), s.state), 0);
        return y;
    };
    for (FirMrPath path : {FirMrPath::direct, FirMrPath::spectral}) {
        PathGuard guard(path);
        SCOPED_TRACE(static_cast<int>(path));
        // Each run right after another share's, whose arrangement is still kept.
        const std::vector<double> first = run(0, 294.0), otherGain = run(0, 147.0), otherStart = run(1, 147.0);
        EXPECT_TRUE(sameBits(first, runCalls(share(0, 294.0), x, {150})));
        EXPECT_TRUE(sameBits(otherGain, runCalls(share(0, 147.0), x, {150})));
        EXPECT_TRUE(sameBits(otherStart, runCalls(share(1, 147.0), x, {150})));
    }
    std::vector<double> notState(1);
    FirMrState* s = reinterpret_cast<FirMrState*>(notState.data());
    EXPECT_EQ(firMrInitStrided(&s, FirTaps{record.data(), 100, 0, 0, 1.0}, L, 0, M, 0, nullptr), QUILLON_INTERNAL);
    EXPECT_EQ(s, nullptr);
}
