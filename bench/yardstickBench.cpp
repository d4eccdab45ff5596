// The machine's multiply-add rate, measured by OpenBLAS's matrix product: the
// yardstick against which the FIR stage's multiply-adds per second are read.
// A direct FIR output costs one multiply-add per tap product, so this rate over
// 2 x 44100 x taps-per-output gives the direct path's ceiling in real-time factors.
#include <benchmark/benchmark.h>
#include <cblas.h>

#include <vector>

namespace {

void dgemmRate(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    openblas_set_num_threads(static_cast<int>(state.range(1)));
    std::vector<double> a(static_cast<size_t>(n) * n, 0.5), b(a), c(a.size(), 0.0);
    for (auto _ : state) {
        cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, n, n, n, 1.0, a.data(), n, b.data(), n, 0.0, c.data(),
                    n);
        benchmark::DoNotOptimize(c.data());
    }
    double multiplyAdds = static_cast<double>(n) * n * n;
    state.counters["multiplyAddsPerSecond"] = benchmark::Counter(multiplyAdds,
                                                                 benchmark::Counter::kIsIterationInvariantRate);
    // The direct sum of the 1494243-tap filter needs 10165 multiply-adds per output.
    state.counters["directCeilingStereoRealTime"] = benchmark::Counter(multiplyAdds / (2.0 * 44100.0 * 10165.0),
                                                                       benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(dgemmRate)->Args({1024, 1})->Args({1024, 2})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
