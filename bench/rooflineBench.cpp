// The FIR stage beside the machine's two limits. For each input rate, the
// stereo stage on two threads as a conversion runs it (the Sharp filter, calls
// of the rate's block) with what each output frame costs: the bytes of stored
// spectra streamed from memory (every pass streams them once, for the blocks
// it holds) and the multiply-adds of the folds, and the rates of both it
// reaches. Beside it the machine's own: memory read bandwidth (a sum over
// 1 GiB) and multiply-add rate (independent fused multiply-adds in the widest
// registers the processor has), on one and on two threads. And the blocks'
// forward transforms of both channels, one by one against one batched plan.
//   build/rooflineBench (a build with -DQUILLON_BENCH=ON)
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <algorithm>
#include <cstdint>
#include <thread>
#include <vector>

#include "dsp/isa.h"
#include "engine/fir/decimator.h"
#include "engine/fir/firMr.h"
#include "engine/fir/ratePlan.h"
#include "engine/threads/workerPool.h"
#include "filters/filters.h"

namespace {

constexpr int secondsPerRound = 4;

// Runs work(t) on `threads` threads at once, the first on this one.
template <typename Work>
void onThreads(int threads, Work work) {
    std::vector<std::thread> others;
    for (int t = 1; t < threads; ++t) others.emplace_back(work, t);
    work(0);
    for (std::thread& other : others) other.join();
}

void memoryRead(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    static std::vector<double> data(size_t{1} << 27, 1.0);  // 1 GiB: far beyond the caches
    const size_t share = data.size() / threads;
    for (auto _ : state) {
        onThreads(threads, [&](int t) {
            // Eight sums, so that the adds never wait for each other.
            double sums[8] = {};
            const double* p = data.data() + share * t;
            for (size_t k = 0; k + 8 <= share; k += 8)
                for (int j = 0; j < 8; ++j) sums[j] += p[k + j];
            benchmark::DoNotOptimize(sums);
        });
    }
    state.counters["bytesPerSecond"] = benchmark::Counter(
        static_cast<double>(data.size() * sizeof(double)) * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate);
}

using Doubles2 = double __attribute__((vector_size(16)));
using Doubles4 = double __attribute__((vector_size(32)));
using Doubles8 = double __attribute__((vector_size(64)));

// Twelve independent chains of fused multiply-adds in registers of Vec: the
// thread's multiply-adds.
// Inlined, so that it is built with its caller's instruction set.
template <typename Vec>
[[gnu::always_inline]] inline int64_t multiplyAddChains(int64_t rounds) {
    constexpr int lanes = sizeof(Vec) / 8;
    Vec acc[12];
    for (int j = 0; j < 12; ++j) acc[j] = Vec{} + 1.0 + j * 1e-3;
    const Vec a = Vec{} + 0.999999, b = Vec{} + 1e-7;
    for (int64_t r = 0; r < rounds; ++r)
        for (Vec& x : acc) x = x * a + b;
    double sum = 0.0;
    for (const Vec& x : acc)
        for (int l = 0; l < lanes; ++l) sum += x[l];
    benchmark::DoNotOptimize(sum);
    return rounds * 12 * lanes;
}

#if defined(__x86_64__)
__attribute__((target("avx512f,fma"))) int64_t multiplyAdds512(int64_t rounds) {
    return multiplyAddChains<Doubles8>(rounds);
}
__attribute__((target("avx2,fma"))) int64_t multiplyAdds256(int64_t rounds) {
    return multiplyAddChains<Doubles4>(rounds);
}
#endif
int64_t multiplyAdds128(int64_t rounds) { return multiplyAddChains<Doubles2>(rounds); }

int64_t multiplyAdds(int64_t rounds) {
#if defined(__x86_64__)
    if (kernelVariantSupported(KernelVariant::avx512)) return multiplyAdds512(rounds);
    if (kernelVariantSupported(KernelVariant::avx2)) return multiplyAdds256(rounds);
#endif
    return multiplyAdds128(rounds);
}

void multiplyAddRate(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    int64_t done = 0;
    for (auto _ : state) {
        std::vector<int64_t> counts(threads);
        onThreads(threads, [&](int t) { counts[t] = multiplyAdds(int64_t{1} << 24); });
        for (int64_t c : counts) done += c;
    }
    state.counters["multiplyAddsPerSecond"] = benchmark::Counter(static_cast<double>(done),
                                                                 benchmark::Counter::kIsRate);
}

// The stereo stage of one input rate, built as a conversion builds it.
struct RateStage {
    RatePlan plan{};
    std::vector<FirMrState*> states;
    std::vector<std::vector<double>> in, out;
    FirMrInfo info{};
    int status = 0;

    explicit RateStage(uint32_t rate) {
        int built = 0;
        const FilterState* filter = sharedFilter(0, &built);
        double decimatorTaps[maxDecimatorTaps];
        const int decimation = decimationFor(rate);
        const int decimatorCount = decimation > 1 ? designDecimator(decimation, decimatorTaps) : 0;
        if (!filter || makeRatePlan(filter->header, rate, decimatorCount, &plan) != 0) {
            status = -1;
            return;
        }
        const FirTaps taps = planTaps(plan, filter->taps);
        const size_t inputs = static_cast<size_t>(plan.iterations) * plan.down * secondsPerRound;
        uint32_t noise = 1;
        for (int c = 0; c < 2; ++c) {
            FirMrState* s = nullptr;
            status = status != 0 ? status : firMrInitStrided(&s, taps, plan.up, 0, plan.down, plan.downPhase, nullptr);
            states.push_back(s);
            in.emplace_back(inputs);
            for (double& v : in.back()) {
                noise = noise * 1664525u + 1013904223u;
                v = (static_cast<double>(noise) / 4294967296.0 - 0.5) * 0.5;
            }
            out.emplace_back(static_cast<size_t>(plan.iterations) * plan.up * secondsPerRound);
        }
        if (status == 0) firMrDescribe(states[0], &info);
    }
    ~RateStage() {
        for (FirMrState* s : states) firMrFree(s);
    }
    OwnedCrew crew;
    void round(int threads) {
        for (int b = 0; b < secondsPerRound; ++b) {
            const size_t at = static_cast<size_t>(b) * plan.iterations;
            const double* src[2] = {in[0].data() + at * plan.down, in[1].data() + at * plan.down};
            double* dst[2] = {out[0].data() + at * plan.up, out[1].data() + at * plan.up};
            firMrFilterChannels(src, dst, plan.iterations, states.data(), 2, threads, crew.crew);
        }
    }
};

void firRoofline(benchmark::State& state) {
    const auto rate = static_cast<uint32_t>(state.range(0));
    RateStage stage(rate);
    if (stage.status != 0 || !stage.info.spectral) {
        state.SkipWithError("no frequency-domain stage at this rate");
        return;
    }
    stage.round(2);
    for (auto _ : state) stage.round(2);
    const RatePlan& p = stage.plan;
    // A call's blocks, in passes of up to four a channel (a thread for each channel).
    const int64_t blocks = (p.iterations + stage.info.rowsPerBlock - 1) / stage.info.rowsPerBlock;
    const int64_t passes = (blocks + 3) / 4;
    const double outputs = static_cast<double>(p.iterations) * p.up;  // per channel and call
    const double bytes = 2.0 * static_cast<double>(passes * stage.info.storedBytes);
    const double multiplyAdds = 2.0 * static_cast<double>(blocks * stage.info.multiplyAdds);
    const double calls = static_cast<double>(secondsPerRound) * static_cast<double>(state.iterations());
    state.counters["bytesPerFrame"] = bytes / outputs;
    state.counters["multiplyAddsPerFrame"] = multiplyAdds / outputs;
    state.counters["bytesPerSecond"] = benchmark::Counter(bytes * calls, benchmark::Counter::kIsRate);
    state.counters["multiplyAddsPerSecond"] = benchmark::Counter(multiplyAdds * calls, benchmark::Counter::kIsRate);
    state.counters["xRealTime"] = benchmark::Counter(calls * p.iterations * p.down * p.decimation / p.inputRate,
                                                     benchmark::Counter::kIsRate);
}

// The forward transforms of a stereo call's blocks at the rate's block length:
// two channels as two plain transforms each (as the stage runs them, one per
// channel's thread), or as one batched plan over both (arg 1), which FFTW may
// vectorise across the channels. Measured plans either way.
void blockTransforms(benchmark::State& state) {
    const auto rate = static_cast<uint32_t>(state.range(0));
    const bool batched = state.range(1) != 0;
    RateStage stage(rate);
    if (stage.status != 0 || !stage.info.spectral) {
        state.SkipWithError("no frequency-domain stage at this rate");
        return;
    }
    int n = stage.info.blockLength;
    const size_t bins = static_cast<size_t>(n) / 2 + 1;
    double* in = fftw_alloc_real(2 * static_cast<size_t>(n));
    fftw_complex* out = fftw_alloc_complex(2 * bins);
    for (int k = 0; k < 2 * n; ++k) in[k] = stage.in[0][static_cast<size_t>(k)];
    fftw_plan plan = batched ? fftw_plan_many_dft_r2c(1, &n, 2, in, nullptr, 1, n, out, nullptr, 1,
                                                      static_cast<int>(bins), FFTW_MEASURE | FFTW_PRESERVE_INPUT)
                             : fftw_plan_dft_r2c_1d(n, in, out, FFTW_MEASURE | FFTW_PRESERVE_INPUT);
    for (int k = 0; k < 2 * n; ++k) in[k] = stage.in[0][static_cast<size_t>(k)];
    for (auto _ : state) {
        if (batched) {
            fftw_execute(plan);
        } else {
            fftw_execute_dft_r2c(plan, in, out);
            fftw_execute_dft_r2c(plan, in + n, out + bins);
        }
        benchmark::DoNotOptimize(out);
    }
    fftw_destroy_plan(plan);
    fftw_free(in);
    fftw_free(out);
    state.counters["blockLength"] = n;
}

}  // namespace

BENCHMARK(memoryRead)->ArgName("threads")->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(multiplyAddRate)->ArgName("threads")->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(firRoofline)
    ->ArgName("rate")
    ->Arg(48000)
    ->Arg(88200)
    ->Arg(96000)
    ->Arg(176400)
    ->Arg(192000)
    ->Arg(352800)
    ->Arg(384000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(blockTransforms)
    ->ArgNames({"rate", "batched"})
    ->ArgsProduct({{48000, 88200, 96000, 176400, 352800}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
