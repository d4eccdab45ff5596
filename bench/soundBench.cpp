// What the container costs the reading: the same 32 seconds of 96 kHz stereo
// 24-bit noise as WAV, AIFF, AIFC (32-bit floats) and FLAC files, read a
// one-second block at a time through the conversion's entry (soundReadBlock)
// from the page cache. Times are per block; a 3-minute file takes 181.
#include <benchmark/benchmark.h>
#include <sndfile.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "dsp/vectors.h"
#include "wav/soundInput.h"

namespace {

constexpr int blockFrames = 96000;
constexpr int blocks = 32;

struct Container {
    const char* name;
    int format;
};
constexpr Container containers[] = {
    {"WAV", SF_FORMAT_WAV | SF_FORMAT_PCM_24},
    {"AIFF", SF_FORMAT_AIFF | SF_FORMAT_PCM_24},
    {"AIFC fl32", SF_FORMAT_AIFF | SF_FORMAT_FLOAT},
    {"FLAC", SF_FORMAT_FLAC | SF_FORMAT_PCM_24},
};

// A temporary file of the noise in one container, removed when done.
struct NoiseFile {
    std::string path;
    explicit NoiseFile(int format) {
        char name[] = "/tmp/soundBenchXXXXXX";
        const int descriptor = mkstemp(name);
        if (descriptor < 0) return;
        SF_INFO info{0, 96000, 2, format, 0, 0};
        SNDFILE* file = sf_open_fd(descriptor, SFM_WRITE, &info, SF_TRUE);
        if (!file) return;
        path = name;
        std::mt19937 rng(7);
        std::uniform_real_distribution<double> level(-0.25, 0.25);
        std::vector<double> samples(2 * blockFrames);
        for (double& sample : samples) sample = level(rng);
        for (int b = 0; b < blocks; ++b) sf_writef_double(file, samples.data(), blockFrames);
        sf_close(file);
    }
    ~NoiseFile() {
        if (!path.empty()) std::remove(path.c_str());
    }
};

// Argument: the container's index.
void readBlock(benchmark::State& state) {
    const Container& container = containers[state.range(0)];
    state.SetLabel(container.name);
    NoiseFile noise(container.format);
    FILE* in = noise.path.empty() ? nullptr : std::fopen(noise.path.c_str(), "rb");
    if (!in) {
        state.SkipWithError("cannot make the input file");
        return;
    }
    void* raw = allocAligned(2 * blockFrames, ElementKind::word32);
    std::vector<double> left(blockFrames), right(blockFrames);
    double* const channels[2] = {left.data(), right.data()};
    auto* input = new SoundInput;
    int block = 0;
    for (auto _ : state) {
        if (block++ % blocks == 0) {
            state.PauseTiming();
            delete input;
            input = new SoundInput;
            std::rewind(in);
            if (soundOpen(in, input, nullptr) != 0) {
                state.SkipWithError("cannot open the input file");
                break;
            }
            state.ResumeTiming();
        }
        soundReadBlock(input, raw, channels, blockFrames);
        benchmark::DoNotOptimize(left.data());
        benchmark::DoNotOptimize(right.data());
    }
    delete input;
    freeAligned(raw);
    std::fclose(in);
}

}  // namespace

BENCHMARK(readBlock)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(0.5);

BENCHMARK_MAIN();
