// The library's loop beside libsoxr's on the same planar buffers, in one
// process: 60 s of stereo noise at 48, 96 and 192 kHz to 44.1 kHz, each side
// fed one-second calls and flushed at the end, the object made and destroyed
// inside every round. libsoxr as ffmpeg's precision=33 asks for it: 33 bits,
// a steep filter without roll-off, double precision, planar doubles, its
// OpenMP threads (every core). Quillon: the Sharp filter, every core.
// Counters: xRealTime (seconds of audio per second of wall time) and
// xRealTimePerCore (per second of processor time of all threads).
//   build/peerLoopBench --benchmark_repetitions=3 (a build with -DQUILLON_BENCH=ON)
// Interleave the two with --benchmark_enable_random_interleaving=true on a
// shared machine.
#include <benchmark/benchmark.h>
#include <soxr.h>

#include <ctime>
#include <vector>

#include "quillon/quillon.h"

namespace {

constexpr int outputRate = 44100;
constexpr int seconds = 60;

double processSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

struct Stream {
    std::vector<std::vector<double>> in, out;
    size_t frames;
    explicit Stream(int rate) : frames(static_cast<size_t>(rate) * seconds) {
        uint32_t noise = 1;
        in.assign(2, std::vector<double>(frames));
        for (size_t k = 0; k < frames; ++k)
            for (auto& channel : in) {
                noise = noise * 1664525u + 1013904223u;
                channel[k] = (static_cast<double>(noise) / 4294967296.0 - 0.5) * 0.5;
            }
        out.assign(2, std::vector<double>(static_cast<size_t>(outputRate) * (seconds + 2)));
    }
};

// One round through Quillon; the frames it wrote.
size_t runQuillon(Stream& s, int rate) {
    const quillon_config config{rate, 2, 0, 0, outputRate};
    quillon_resampler* r = quillon_create(&config, nullptr);
    if (!r) return 0;
    const size_t capacity = s.out[0].size();
    size_t done = 0;
    for (size_t at = 0; at < s.frames; at += static_cast<size_t>(rate)) {
        const double* from[2] = {s.in[0].data() + at, s.in[1].data() + at};
        double* to[2] = {s.out[0].data() + done, s.out[1].data() + done};
        const long got = quillon_process(r, from, std::min<size_t>(rate, s.frames - at), to, capacity - done);
        if (got < 0) break;
        done += static_cast<size_t>(got);
    }
    for (long got = 1; got > 0; done += static_cast<size_t>(got)) {
        double* to[2] = {s.out[0].data() + done, s.out[1].data() + done};
        got = quillon_finish(r, to, capacity - done);
    }
    quillon_destroy(r);
    return done;
}

size_t runSoxr(Stream& s, int rate) {
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT64_S, SOXR_FLOAT64_S);
    soxr_quality_spec_t quality = soxr_quality_spec(SOXR_32_BITQ, SOXR_ROLLOFF_NONE | SOXR_DOUBLE_PRECISION);
    quality.flags |= SOXR_STEEP_FILTER;
    quality.precision = 33;
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(0);
    soxr_error_t error = nullptr;
    soxr_t r = soxr_create(rate, outputRate, 2, &error, &io, &quality, &runtime);
    if (!r || error) return 0;
    const size_t capacity = s.out[0].size();
    size_t done = 0;
    for (size_t at = 0;; at += static_cast<size_t>(rate)) {
        const bool last = at >= s.frames;
        const double* from[2] = {s.in[0].data() + (last ? 0 : at), s.in[1].data() + (last ? 0 : at)};
        double* to[2] = {s.out[0].data() + done, s.out[1].data() + done};
        size_t used = 0, made = 0;
        // A null input flushes what the filter holds.
        error = soxr_process(r, last ? nullptr : from, last ? 0 : std::min<size_t>(rate, s.frames - at), &used, to,
                             capacity - done, &made);
        done += made;
        if (error || (last && made == 0)) break;
    }
    soxr_delete(r);
    return done;
}

// Arguments: input rate, side (0 Quillon, 1 libsoxr).
void peerLoop(benchmark::State& state) {
    const int rate = static_cast<int>(state.range(0));
    const bool soxr = state.range(1) == 1;
    Stream s(rate);
    auto run = [&] { return soxr ? runSoxr(s, rate) : runQuillon(s, rate); };
    if (run() == 0) {
        state.SkipWithError("no output");
        return;
    }
    const double cpu0 = processSeconds();
    for (auto _ : state) benchmark::DoNotOptimize(run());
    const double audio = static_cast<double>(seconds) * static_cast<double>(state.iterations());
    state.counters["xRealTime"] = benchmark::Counter(audio, benchmark::Counter::kIsRate);
    state.counters["xRealTimePerCore"] = audio / (processSeconds() - cpu0);
}

}  // namespace

BENCHMARK(peerLoop)
    ->ArgNames({"rate", "soxr"})
    ->ArgsProduct({{48000, 96000, 192000}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

BENCHMARK_MAIN();
