// The library on a 3-minute 96 kHz stereo stream: in one call, and in calls of
// 4096 frames as a player or a DAW hands them over. The object buffers whole
// seconds before it filters, so the small calls should cost next to nothing;
// and a minute of it with smaller blocks, for a lower latency.
//   build/libraryBench --benchmark_repetitions=5 (a build with -DQUILLON_BENCH=ON)
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "quillon/quillon.h"

namespace {

constexpr int rate = 96000;
constexpr size_t frames = size_t{rate} * 180;

const std::vector<std::vector<double>>& input() {
    static const std::vector<std::vector<double>> channels = [] {
        std::vector<std::vector<double>> made(2, std::vector<double>(frames));
        uint32_t noise = 1;
        for (size_t k = 0; k < frames; ++k)
            for (auto& channel : made) {
                noise = noise * 1664525u + 1013904223u;
                channel[k] = (static_cast<double>(noise) / 4294967296.0 - 0.5) * 0.5;
            }
        return made;
    }();
    return channels;
}

void libraryStream(benchmark::State& state) {
    const size_t call = static_cast<size_t>(state.range(0));
    const auto& in = input();
    std::vector<double> left(frames), right(frames);
    for (auto _ : state) {
        const quillon_config config{rate, 2, 0, 0, 0};
        int status = 0;
        quillon_resampler* r = quillon_create(&config, &status);
        size_t out = 0;
        for (size_t at = 0; at < frames; at += call) {
            const double* from[2] = {in[0].data() + at, in[1].data() + at};
            double* to[2] = {left.data() + out, right.data() + out};
            out += static_cast<size_t>(quillon_process(r, from, std::min(call, frames - at), to, frames - out));
        }
        for (long got = 1; got > 0; out += static_cast<size_t>(got)) {
            double* to[2] = {left.data() + out, right.data() + out};
            got = quillon_finish(r, to, frames - out);
        }
        quillon_destroy(r);
        benchmark::DoNotOptimize(left.data());
    }
    state.counters["realtime"] = benchmark::Counter(
        static_cast<double>(frames) / rate * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// A smaller block for a lower latency (quillon_set_block_frames): a minute of
// the stream in one call, on a filter, a block (0: the default) and threads.
void libraryBlock(benchmark::State& state) {
    const int filter = static_cast<int>(state.range(0));
    const long block = static_cast<long>(state.range(1));
    const int threads = static_cast<int>(state.range(2));
    const size_t minute = size_t{rate} * 60, room = size_t{44100} * 62;
    const auto& in = input();
    std::vector<double> left(room), right(room);
    quillon_prepare_filter(filter, 0);
    for (auto _ : state) {
        const quillon_config config{rate, 2, filter, threads, 0};
        int status = 0;
        quillon_resampler* r = quillon_create(&config, &status);
        quillon_measure_levels(r, 0);
        quillon_set_block_frames(r, block);
        const double* from[2] = {in[0].data(), in[1].data()};
        double* to[2] = {left.data(), right.data()};
        for (long got = quillon_process(r, from, minute, to, room); got > 0;) got = quillon_finish(r, to, room);
        quillon_destroy(r);
        benchmark::DoNotOptimize(left.data());
    }
}

}  // namespace

// build/libraryBench --benchmark_filter='libraryBlock/filter:0/block:24000/threads:1/' and so on, pinned
// and interleaved with the default block (0).
BENCHMARK(libraryBlock)
    ->ArgNames({"filter", "block", "threads"})
    ->ArgsProduct({{0}, {0, 24000, 48000}, {1, 2}})
    ->ArgsProduct({{1}, {0, 320, 3200}, {1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(libraryStream)->ArgName("frames")->Arg(frames)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
