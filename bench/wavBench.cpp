// Speed of decoding and encoding one block as the conversion run does it: a
// second of 96 kHz stereo input read from a file in the page cache, and a
// second of 44.1 kHz stereo output encoded and written to /dev/null. Times are
// per block; a 3-minute file takes 181 of each. The last argument is the loop
// variant: 1 portable (the primitives), 2 AVX2, 3 AVX-512.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "app/outputSamples.h"
#include "dsp/isaForTests.h"
#include "dsp/vectors.h"
#include "wav/wav.h"
#include "wav/wavForTests.h"

namespace {

constexpr int inputFrames = 96000;
constexpr int outputFrames = 44100;

void appendLe(std::vector<unsigned char>& bytes, uint32_t value, int count) {
    for (int b = 0; b < count; ++b) bytes.push_back(static_cast<unsigned char>(value >> (8 * b)));
}

// A temporary WAV file of blocks blocks of noise, opened and positioned at its
// samples; removed when done. A file of one block stays in the processor's
// caches from round to round; a long one is read as the conversion run reads
// it, from the page cache into caches that hold none of it.
struct InputFile {
    std::string path;
    FILE* stream = nullptr;
    WavFormat format{};
    long dataStart = 0;

    InputFile(uint16_t formatTag, uint16_t channels, uint16_t bits, int blocks) {
        const uint16_t blockAlign = static_cast<uint16_t>(channels * bits / 8);
        std::vector<unsigned char> bytes;
        for (char c : std::string("RIFF")) bytes.push_back(static_cast<unsigned char>(c));
        const uint32_t dataBytes = static_cast<uint32_t>(blocks) * inputFrames * blockAlign;
        appendLe(bytes, 36 + dataBytes, 4);
        for (char c : std::string("WAVEfmt ")) bytes.push_back(static_cast<unsigned char>(c));
        appendLe(bytes, 16, 4);
        appendLe(bytes, formatTag, 2);
        appendLe(bytes, channels, 2);
        appendLe(bytes, 96000, 4);
        appendLe(bytes, 96000u * blockAlign, 4);
        appendLe(bytes, blockAlign, 2);
        appendLe(bytes, bits, 2);
        for (char c : std::string("data")) bytes.push_back(static_cast<unsigned char>(c));
        appendLe(bytes, dataBytes, 4);
        const size_t headerBytes = bytes.size();
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> level(-0.3f, 0.3f);
        for (int k = 0; k < inputFrames * channels; ++k) {
            float value = level(rng);
            if (formatTag == 3) {
                uint32_t word;
                std::memcpy(&word, &value, 4);
                appendLe(bytes, word, 4);
            } else {
                auto scaled = static_cast<int32_t>(value * static_cast<float>(1u << (bits - 1)));
                appendLe(bytes, static_cast<uint32_t>(scaled), bits / 8);
            }
        }
        char name[] = "/tmp/wavBenchXXXXXX";
        int descriptor = mkstemp(name);
        if (descriptor < 0) return;
        path = name;
        stream = fdopen(descriptor, "w+b");
        if (!stream) return;
        std::fwrite(bytes.data(), 1, bytes.size(), stream);
        for (int b = 1; b < blocks; ++b) std::fwrite(bytes.data() + headerBytes, 1, bytes.size() - headerBytes, stream);
        std::fflush(stream);
        std::rewind(stream);
        uint32_t frames = 0;
        if (wavOpen(stream, &format, &frames) != 0) {
            std::fclose(stream);
            stream = nullptr;
            return;
        }
        dataStart = std::ftell(stream);
    }
    ~InputFile() {
        if (stream) std::fclose(stream);
        if (!path.empty()) std::remove(path.c_str());
    }
};

bool chooseVariant(benchmark::State& state, int64_t argument) {
    const auto variant = static_cast<KernelVariant>(argument);
    if (useKernelVariant(variant) != QUILLON_OK) {
        state.SkipWithError("not supported by this processor");
        return false;
    }
    state.SetLabel(kernelVariantName(variant));
    return true;
}

// Blocks read in turn from a file of `blocks` blocks, rewound after the last,
// decoded or (the floor under the decoding) only read. Arguments: format tag,
// bits per sample, channels, blocks in the file.
void readBlocks(benchmark::State& state, bool decode) {
    const int blocks = static_cast<int>(state.range(3));
    InputFile file(static_cast<uint16_t>(state.range(0)), static_cast<uint16_t>(state.range(2)),
                   static_cast<uint16_t>(state.range(1)), blocks);
    if (!file.stream) {
        state.SkipWithError("cannot make the input file");
        return;
    }
    void* raw = allocAligned(2 * inputFrames, ElementKind::word32);
    std::vector<double> left(inputFrames), right(inputFrames);
    double* const channels[2] = {left.data(), right.data()};
    int block = 0;
    for (auto _ : state) {
        if (block++ % blocks == 0) std::fseek(file.stream, file.dataStart, SEEK_SET);
        if (decode) {
            wavReadBlock(file.stream, file.format, raw, channels, inputFrames);
            benchmark::DoNotOptimize(left.data());
            benchmark::DoNotOptimize(right.data());
        } else {
            benchmark::DoNotOptimize(std::fread(raw, file.format.blockAlign, inputFrames, file.stream));
        }
    }
    freeAligned(raw);
}

// The fifth argument chooses the variant.
void readBlock(benchmark::State& state) {
    if (!chooseVariant(state, state.range(4))) return;
    readBlocks(state, true);
    useKernelVariant(KernelVariant::automatic);
}

void readBytesOnly(benchmark::State& state) { readBlocks(state, false); }

// Arguments: bits per sample (16 or 32), dither type, channels, variant.
void writeBlock(benchmark::State& state) {
    if (!chooseVariant(state, state.range(3))) return;
    FILE* out = std::fopen("/dev/null", "wb");
    if (!out) {
        state.SkipWithError("cannot open /dev/null");
        return;
    }
    WavFormat format{};
    const auto channelCount = static_cast<uint32_t>(state.range(2));
    wavCreate(out, &format, 44100, static_cast<uint32_t>(state.range(0)), channelCount, 0);
    void* raw = allocAligned(2 * inputFrames, ElementKind::word32);
    std::vector<double> left(outputFrames), right(outputFrames);
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> level(-0.3, 0.3);
    for (int k = 0; k < outputFrames; ++k) {
        left[k] = level(rng);
        right[k] = level(rng);
    }
    const double* const channels[2] = {left.data(), right.data()};
    const auto ditherType = static_cast<int32_t>(state.range(1));
    // As the command line writes: the library's quantizer, then the packing.
    OutputSamples samples;
    startSamples(&samples, nullptr, static_cast<int>(channelCount), format.bitsPerSample, format.formatTag == 3,
                 ditherType);
    for (auto _ : state) {
        if (packSamples(&samples, format, channels, raw, outputFrames) != 0 ||
            wavWriteImage(out, format, raw, outputFrames) != 0) {
            state.SkipWithError("write failed");
            break;
        }
    }
    freeAligned(raw);
    std::fclose(out);
    useKernelVariant(KernelVariant::automatic);
}

}  // namespace

BENCHMARK(readBlock)
    ->ArgNames({"tag", "bits", "channels", "blocks", "variant"})
    ->ArgsProduct({{1}, {24}, {2}, {32, 1}, {1, 2, 3}})
    ->ArgsProduct({{1}, {24}, {1}, {32}, {1, 2, 3}})
    ->ArgsProduct({{1}, {16, 32}, {2}, {32}, {1, 2, 3}})
    ->ArgsProduct({{3}, {32}, {2}, {32}, {1, 2, 3}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->MinTime(0.5);
BENCHMARK(readBytesOnly)
    ->ArgNames({"tag", "bits", "channels", "blocks"})
    ->Args({1, 24, 2, 32})
    ->Args({1, 24, 2, 1})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->MinTime(0.5);
BENCHMARK(writeBlock)
    ->ArgNames({"bits", "dither", "channels", "variant"})
    ->ArgsProduct({{16}, {1, 0}, {2}, {1, 2, 3}})
    ->ArgsProduct({{32}, {0}, {2}, {1, 2, 3}})
    ->ArgsProduct({{16}, {1}, {1}, {1, 2, 3}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->MinTime(0.5);

BENCHMARK_MAIN();
