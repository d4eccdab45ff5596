// Speed of the multi-rate FIR stage as the conversion run drives it: calls of 300
// iterations (one second of 96 kHz input) for every channel at once. The counter
// xRealTime is seconds of audio filtered per second of wall time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <random>
#include <vector>

#include "dsp/isaForTests.h"
#include "engine/fir/firMrForTests.h"
#include "engine/threads/workerPool.h"
#include "tests/kaiserTaps.h"

namespace {

constexpr int L = 147;
constexpr int M = 320;
constexpr int blockIterations = 300;
constexpr int secondsPerRound = 4;

// CPU seconds of all threads of the process: on a shared machine the wall clock
// also counts time other programs held the cores.
double processSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// The run's alignment: down-phase M - 320 * floor(halfLength / 320), M = halfLength - 1.
int downPhaseFor(int n) {
    int half = n / 2 + 1;
    return half - 1 - 320 * (half / 320);
}

const std::vector<double>& tapsFor(int n) {
    static std::vector<double> taps;
    static int built = 0;
    if (built != n) {
        taps = kaiserTaps(n);
        built = n;
    }
    return taps;
}

struct Channels {
    std::vector<std::vector<double>> in, out;
    std::vector<FirMrState*> states;
    Channels(int n, int channelCount, FirMrPath path) {
        const std::vector<double>& h = tapsFor(n);
        firMrChoosePath(path);
        std::mt19937_64 rng(1);
        std::uniform_real_distribution<double> u(-0.5, 0.5);
        for (int c = 0; c < channelCount; ++c) {
            in.emplace_back(static_cast<size_t>(secondsPerRound) * blockIterations * M);
            for (double& v : in.back()) v = u(rng);
            out.emplace_back(static_cast<size_t>(secondsPerRound) * blockIterations * L);
            FirMrState* s = nullptr;
            firMrInit(&s, h.data(), n, L, 0, M, downPhaseFor(n), nullptr);
            states.push_back(s);
        }
        firMrChoosePath(FirMrPath::automatic);
    }
    ~Channels() {
        for (FirMrState* s : states) firMrFree(s);
    }
    OwnedCrew crew;
    void round(int threads) {
        for (int b = 0; b < secondsPerRound; ++b) {
            std::vector<const double*> src;
            std::vector<double*> dst;
            for (size_t c = 0; c < in.size(); ++c) {
                src.push_back(in[c].data() + static_cast<size_t>(b) * blockIterations * M);
                dst.push_back(out[c].data() + static_cast<size_t>(b) * blockIterations * L);
            }
            firMrFilterChannels(src.data(), dst.data(), blockIterations, states.data(), static_cast<int>(in.size()),
                                threads, crew.crew);
        }
    }
};

// Arguments: taps, channels, threads, path (0 automatic, 1 direct, 2 spectral).
void firStage(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0)), channels = static_cast<int>(state.range(1));
    const int threads = static_cast<int>(state.range(2));
    Channels run(n, channels, static_cast<FirMrPath>(state.range(3)));
    // KiB of L1 data cache to size the loops by instead of the reported size.
    if (state.range(4) > 0) assumeLevelOneDataCache(static_cast<size_t>(state.range(4)) << 10);
    run.round(threads);
    double cpu0 = processSeconds();
    for (auto _ : state) run.round(threads);
    const double audio = static_cast<double>(secondsPerRound) * state.iterations();
    state.counters["xRealTime"] = benchmark::Counter(audio, benchmark::Counter::kIsRate);
    // Audio seconds per CPU second of all threads: the wall-clock figure a
    // quiet machine gives with one thread, and the per-core share with several.
    state.counters["xRealTimePerCore"] = audio / (processSeconds() - cpu0);
    assumeLevelOneDataCache(0);
}

// The long filter with each kernel variant the processor offers (1 portable,
// 2 AVX2, 3 AVX-512), stereo on one thread: the fallbacks' share of the speed.
void firLongKernels(benchmark::State& state) {
    const auto variant = static_cast<KernelVariant>(state.range(0));
    if (!kernelVariantSupported(variant)) {
        state.SkipWithError("not supported by this processor");
        return;
    }
    useKernelVariant(variant);
    Channels run(1494243, 2, FirMrPath::automatic);
    run.round(1);
    double cpu0 = processSeconds();
    for (auto _ : state) run.round(1);
    useKernelVariant(KernelVariant::automatic);
    const double audio = static_cast<double>(secondsPerRound) * state.iterations();
    state.counters["xRealTime"] = benchmark::Counter(audio, benchmark::Counter::kIsRate);
    state.counters["xRealTimePerCore"] = audio / (processSeconds() - cpu0);
}

// The long filter on both paths in the same run, with the ratio of their speeds.
void firLongVsDirect(benchmark::State& state) {
    const int channels = static_cast<int>(state.range(0)), threads = static_cast<int>(state.range(1));
    Channels spectral(1494243, channels, FirMrPath::spectral);
    Channels direct(1494243, channels, FirMrPath::direct);
    double spectralSeconds = 0, directSeconds = 0, spectralCpu = 0, directCpu = 0;
    using Clock = std::chrono::steady_clock;
    for (auto _ : state) {
        double c0 = processSeconds();
        auto t0 = Clock::now();
        spectral.round(threads);
        auto t1 = Clock::now();
        double c1 = processSeconds();
        direct.round(threads);
        auto t2 = Clock::now();
        directCpu += processSeconds() - c1;
        spectralCpu += c1 - c0;
        spectralSeconds += std::chrono::duration<double>(t1 - t0).count();
        directSeconds += std::chrono::duration<double>(t2 - t1).count();
    }
    const double audio = static_cast<double>(secondsPerRound) * state.iterations();
    state.counters["spectralXRealTime"] = audio / spectralSeconds;
    state.counters["directXRealTime"] = audio / directSeconds;
    state.counters["ratio"] = directSeconds / spectralSeconds;
    state.counters["cpuRatio"] = directCpu / spectralCpu;
    state.counters["spectralXRealTimePerCore"] = audio / spectralCpu;
    state.counters["directXRealTimePerCore"] = audio / directCpu;
}

// Building the long filter's arrangement (taps by phase, spectra, plans): paid once
// per process. Two different tap sets alternate so that every creation builds.
void firLongSetup(benchmark::State& state) {
    std::vector<double> a = tapsFor(1494243), b = a;
    b[0] *= 0.5;
    b[b.size() - 1] = b[0];
    bool flip = false;
    for (auto _ : state) {
        FirMrState* s = nullptr;
        firMrInit(&s, (flip ? b : a).data(), 1494243, L, 0, M, 241, nullptr);
        firMrFree(s);
        flip = !flip;
    }
}

}  // namespace

BENCHMARK(firStage)
    ->ArgNames({"taps", "channels", "threads", "path", "l1KiB"})
    ->Args({1494243, 2, 2, 0, 0})
    ->Args({1494243, 1, 1, 0, 0})
    ->Args({1494243, 1, 2, 0, 0})
    ->Args({1494243, 2, 1, 0, 0})
    ->Args({1494243, 2, 4, 0, 0})
    ->Args({1494243, 2, 8, 0, 0})
    ->Args({1494243, 2, 2, 0, 32})
    ->Args({1494243, 2, 2, 1, 0})
    ->Args({1494243, 1, 1, 1, 0})
    ->Args({3485, 2, 2, 0, 0})
    ->Args({3485, 1, 1, 0, 0})
    ->Args({30389, 2, 2, 0, 0})
    ->Args({30389, 1, 1, 0, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);
// Where the frequency-domain path starts to pay: sub-filters of 400 ... 2000 taps, mono.
BENCHMARK(firStage)
    ->Name("firCrossover")
    ->ArgNames({"taps", "channels", "threads", "path", "l1KiB"})
    ->ArgsProduct({{147 * 400 + 1, 147 * 700 + 1, 147 * 1000 + 1, 147 * 2000 + 1}, {1}, {1}, {1, 2}, {0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0);
BENCHMARK(firLongVsDirect)
    ->ArgNames({"channels", "threads"})
    ->Args({2, 2})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3.0);
BENCHMARK(firLongKernels)
    ->ArgName("variant")
    ->DenseRange(1, 3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);
BENCHMARK(firLongSetup)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
