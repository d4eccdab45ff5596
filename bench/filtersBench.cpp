// The one-off cost of building each filter's taps, which the first conversion
// of a process pays before its first block.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "dsp/vectors.h"
#include "filters/filters.h"

static void loadFilterBench(benchmark::State& state) {
    int index = static_cast<int>(state.range(0));
    FilterState filterState{};
    for (auto _ : state) {
        // The build prints its progress lines; keep them out of the timings' table.
        std::FILE* saved = stdout;
        std::FILE* sink = std::fopen("/dev/null", "w");
        stdout = sink;
        int result = loadFilter(index, &filterState);
        stdout = saved;
        std::fclose(sink);
        if (result != 0) state.SkipWithError("the filter did not build");
        benchmark::DoNotOptimize(filterState.taps);
    }
    state.counters["taps"] = filterState.header.tapCount;
    freeAligned(filterState.taps);
}
BENCHMARK(loadFilterBench)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
