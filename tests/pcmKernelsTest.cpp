// Every vector variant of the decoding and quantizing loops against the
// portable reference, which is built of the primitives: the same doubles,
// integers, dither sequence, generator state and clip report, bit for bit.
#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "dsp/isaForTests.h"
#include "dsp/primitives.h"
#include "dsp/vectors.h"
#include "engine/quantize/quantizeKernels.h"
#include "tests/wavSupport.h"
#include "wav/pcmKernels.h"
#include "wav/wav.h"
#include "wav/wavForTests.h"

namespace {

// The stream of dithers and clip counts the tests of this file encode with.
QuantizerState encoder;

using Bytes = std::vector<uint8_t>;

constexpr int maxFrames = 96000;
// Lengths around the vector widths (4, 8 and 16 frames), the encoders' dither
// chunk of 2048 frames, and whole blocks.
const int lengths[] = {1, 2, 3, 7, 8, 9, 15, 16, 17, 31, 33, 2047, 2048, 2049, 4111, 44100, maxFrames};

struct Variant {
    KernelVariant variant;
    const PcmKernels* kernels;
    const QuantizeKernels* quantize;
};

// The vector variants this build holds and the processor runs; none beyond x86,
// where the portable table is all there is.
std::vector<Variant> vectorVariants() {
    std::vector<Variant> found;
    for (KernelVariant v : {KernelVariant::avx2, KernelVariant::avx512})
        if (kernelVariantSupported(v)) found.push_back({v, pcmKernelsOf(v), quantizeKernelsOf(v)});
    return found;
}

// The portable reference first, then every vector variant the processor runs.
std::vector<KernelVariant> allVariants() {
    std::vector<KernelVariant> found = {KernelVariant::portable};
    for (const Variant& v : vectorVariants()) found.push_back(v.variant);
    return found;
}

struct KernelGuard {
    ~KernelGuard() { useKernelVariant(KernelVariant::automatic); }
};

struct RawBlock {
    void* bytes = allocAligned(2 * maxFrames, ElementKind::word32);
    ~RawBlock() { freeAligned(bytes); }
};

bool sameBits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

double fromBits(uint64_t bits) {
    double value;
    std::memcpy(&value, &bits, 8);
    return value;
}

// ---- The uniform generator ----

struct Draw {
    int status;
    std::vector<int16_t> values;
    uint32_t seed;
};

Draw drawWith(quillon_status (*draw)(int16_t*, int, int16_t, int16_t, uint32_t*), int len, int16_t low, int16_t high,
              uint32_t seed) {
    Draw result{0, std::vector<int16_t>(static_cast<size_t>(len > 0 ? len : 1), 99), seed};
    result.status = draw(result.values.data(), len, low, high, &result.seed);
    return result;
}

void expectSameDraws(int len, int16_t low, int16_t high, uint32_t seed) {
    Draw expected = drawWith(ippsRandUniform_Direct_16s, len, low, high, seed);
    for (const Variant& v : vectorVariants()) {
        Draw got = drawWith(v.quantize->drawUniform16, len, low, high, seed);
        EXPECT_EQ(got.status, expected.status) << v.kernels->name;
        EXPECT_EQ(got.seed, expected.seed) << v.kernels->name;
        EXPECT_EQ(got.values, expected.values) << v.kernels->name;
    }
}

TEST(PcmKernels, UniformDrawsMatchTheReference) {
    struct Case {
        int16_t low, high;
        int len;
        uint32_t seed;
    };
    const Case cases[] = {
        {-16383, 16383, 44100, 42},  // the dither
        {-16383, 16383, 1, 7},
        {-16383, 16383, 17, 0xFFFFFFFFu},
        {-32768, 32767, 1001, 3},  // every value: nothing is ever redrawn
        {7, 7, 40, 5},             // one value
        {0, 2, 333, 11},
        // 2^32 mod 65175 = 65146: one draw in 66000 is redrawn.
        {-32768, 32406, 200003, 12345},
        {5, 4, 16, 1},  // low > high
        {-1, 1, 0, 1},  // empty
        {-1, 1, -3, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.low) + " ... " + std::to_string(c.high) + " x " + std::to_string(c.len));
        expectSameDraws(c.len, c.low, c.high, c.seed);
    }
    for (const Variant& v : vectorVariants()) {
        uint32_t seed = 1;
        EXPECT_EQ(v.quantize->drawUniform16(nullptr, 4, 0, 1, &seed), QUILLON_BAD_ARGUMENT);
        int16_t value = 0;
        EXPECT_EQ(v.quantize->drawUniform16(&value, 1, 0, 1, nullptr), QUILLON_BAD_ARGUMENT);
        EXPECT_EQ(seed, 1u);
    }
}

uint32_t inverseOf(uint32_t odd) {
    uint32_t inverse = odd;  // Newton's iteration modulo 2^32
    for (int i = 0; i < 5; ++i) inverse *= 2u - odd * inverse;
    return inverse;
}

// The generator's state whose draw gives the output word out: its output
// permutation undone step by step.
uint32_t stateDrawing(uint32_t out) {
    uint32_t word = out ^ (out >> 22);
    uint32_t mixed = word * inverseOf(277803737u);  // mixed = (old >> shift) ^ old
    uint32_t shift = (mixed >> 28) + 4;             // old's top four bits are mixed's
    uint32_t old = mixed;
    for (int i = 0; i < 8; ++i) old = mixed ^ (old >> shift);
    return old;
}

// One congruential step back.
uint32_t stepBack(uint32_t state) { return (state - 2891336453u) * inverseOf(747796405u); }

// A redrawn value shifts every later lane by one state. The dither's span of
// 32767 redraws products whose low word is below 4: put the draws on each side
// of that limit in each lane of the first vector groups, and at a tail.
TEST(PcmKernels, RedrawAtTheLimitInAnyLaneMatchesTheReference) {
    const uint32_t span = 32767;
    ASSERT_EQ((0u - span) % span, 4u);
    for (uint32_t lowWord : {0u, 3u, 4u}) {
        // The output word whose product with the span has this low word.
        uint32_t state = stateDrawing(lowWord * inverseOf(span));
        uint32_t once = state;
        int16_t value;
        ippsRandUniform_Direct_16s(&value, 1, -16383, 16383, &once);
        EXPECT_EQ(once == state * 747796405u + 2891336453u, lowWord >= 4) << "the constructed state is wrong";
        for (int lane = 0; lane < 40; ++lane) {
            SCOPED_TRACE("low word " + std::to_string(lowWord) + " at draw " + std::to_string(lane));
            for (int len : {48, lane + 1, lane + 3}) expectSameDraws(len, -16383, 16383, state);
            state = stepBack(state);
        }
    }
}

// ---- Decoding ----

struct DecodeLayout {
    const char* name;
    int sampleBytes;
    void (*call)(const PcmKernels*, void*, int, int32_t, double* const[2]);
    std::vector<uint32_t> edges;  // sample patterns placed among random ones
};

std::vector<DecodeLayout> decodeLayouts() {
    return {
        {"16-bit",
         2,
         [](const PcmKernels* k, void* raw, int ch, int32_t n, double* const out[2]) { k->decode16(raw, ch, n, out); },
         {0x8000, 0x7FFF, 0xFFFF, 0x0000, 0x0001}},
        {"packed 24-bit",
         3,
         [](const PcmKernels* k, void* raw, int ch, int32_t n, double* const out[2]) {
             k->decodePacked24(raw, ch, n, out);
         },
         {0x800000, 0x7FFFFF, 0xFFFFFF, 0x000000, 0x000001, 0x800001}},
        {"words as 24-bit",
         4,
         [](const PcmKernels* k, void* raw, int ch, int32_t n, double* const out[2]) {
             k->decodeWords(raw, ch, n, 23, out);
         },
         {0x80000000u, 0x7FFFFFFFu, 0xFFFFFFFFu, 0x00800000u, 0xFF800000u, 0}},
        {"words as 32-bit",
         4,
         [](const PcmKernels* k, void* raw, int ch, int32_t n, double* const out[2]) {
             k->decodeWords(raw, ch, n, 31, out);
         },
         {0x80000000u, 0x7FFFFFFFu, 0xFFFFFFFFu, 0x00000001u, 0}},
        // Infinities, quiet and signalling NaNs of both signs, denormals, -0, the largest float.
        {"floats",
         4,
         [](const PcmKernels* k, void* raw, int ch, int32_t n, double* const out[2]) {
             k->decodeFloats(raw, ch, n, out);
         },
         {0x7F800000u, 0xFF800000u, 0x7FC00000u, 0xFFC00001u, 0x7F800001u, 0xFFFFFFFFu, 0x00000001u, 0x807FFFFFu,
          0x80000000u, 0x7F7FFFFFu, 0x3F800000u}},
    };
}

// Random samples with the edge patterns at every fifth place, so that each
// pattern meets every lane of every width.
Bytes sampleBytesFor(const DecodeLayout& layout, size_t samples, std::mt19937& rng) {
    Bytes bytes(samples * layout.sampleBytes);
    for (size_t s = 0; s < samples; ++s) {
        uint32_t pattern = s % 5 == 0 ? layout.edges[(s / 5) % layout.edges.size()] : static_cast<uint32_t>(rng());
        for (int b = 0; b < layout.sampleBytes; ++b)
            bytes[s * layout.sampleBytes + b] = static_cast<uint8_t>(pattern >> (8 * b));
    }
    return bytes;
}

struct Decoded {
    std::vector<double> channels[2];
};

// Decodes into buffers one frame longer than count, filled beforehand with a
// value no decoding gives, so that writing past the block shows.
Decoded decodeWith(const PcmKernels* kernels, const DecodeLayout& layout, const Bytes& bytes, int channelCount,
                   int32_t count) {
    RawBlock raw;
    std::memcpy(raw.bytes, bytes.data(), bytes.size());
    Decoded result;
    for (auto& channel : result.channels) channel.assign(static_cast<size_t>(count) + 1, -12345.0);
    double* const outputs[2] = {result.channels[0].data(), channelCount == 2 ? result.channels[1].data() : nullptr};
    layout.call(kernels, raw.bytes, channelCount, count, outputs);
    return result;
}

TEST(PcmKernels, DecodersMatchTheReference) {
    std::mt19937 rng(2024);
    for (const DecodeLayout& layout : decodeLayouts()) {
        for (int channelCount : {1, 2}) {
            for (int32_t count : lengths) {
                SCOPED_TRACE(std::string(layout.name) + ", " + std::to_string(channelCount) + " channels, " +
                             std::to_string(count) + " frames");
                Bytes bytes = sampleBytesFor(layout, static_cast<size_t>(count) * channelCount, rng);
                Decoded expected = decodeWith(pcmKernelsOf(KernelVariant::portable), layout, bytes, channelCount,
                                              count);
                for (const Variant& v : vectorVariants()) {
                    Decoded got = decodeWith(v.kernels, layout, bytes, channelCount, count);
                    for (int c = 0; c < 2; ++c)
                        EXPECT_TRUE(sameBits(got.channels[c], expected.channels[c]))
                            << v.kernels->name << " channel " << c;
                }
            }
        }
    }
}

// ---- Quantizing ----

struct EncodeRun {
    std::vector<int32_t> out;
    ClipReport report;
    uint32_t seed;
    int32_t previous;
};

// Each call continues from the same dither state and report.
EncodeRun encodeWith(const QuantizeKernels* kernels, int bits, bool dithered, const std::vector<double> channels[2],
                     int channelCount, int32_t count, uint32_t seed, int32_t previous) {
    DitherState dither{seed, previous};
    EncodeRun run{std::vector<int32_t>(static_cast<size_t>(count) * channelCount), ClipReport{3, 0.25}, 0, 0};
    const double* const inputs[2] = {channels[0].data(), channelCount == 2 ? channels[1].data() : nullptr};
    if (bits == 16)
        kernels->quantize16(inputs, channelCount, count, dithered ? &dither : nullptr, run.out.data(), &run.report);
    else
        kernels->quantize32(inputs, channelCount, count, run.out.data(), &run.report);
    run.seed = dither.seed;
    run.previous = dither.previous;
    return run;
}

// The 16-bit loop that stores int16, widened for comparison; a guard after the
// block shows a store past its end.
EncodeRun encodeShortsWith(const QuantizeKernels* kernels, bool dithered, const std::vector<double> channels[2],
                           int channelCount, int32_t count, uint32_t seed, int32_t previous) {
    DitherState dither{seed, previous};
    const size_t samples = static_cast<size_t>(count) * channelCount;
    std::vector<int16_t> shorts(samples + 1, 0x5A5A);
    EncodeRun run{{}, ClipReport{3, 0.25}, 0, 0};
    const double* const inputs[2] = {channels[0].data(), channelCount == 2 ? channels[1].data() : nullptr};
    kernels->quantize16Shorts(inputs, channelCount, count, dithered ? &dither : nullptr, shorts.data(), &run.report);
    EXPECT_EQ(shorts[samples], 0x5A5A) << kernels->name << " wrote past the block";
    run.out.assign(shorts.begin(), shorts.begin() + static_cast<std::ptrdiff_t>(samples));
    run.seed = dither.seed;
    run.previous = dither.previous;
    return run;
}

// Doubles where the roundings and saturations turn: ties to even in the 2^30
// and 2^31 domains and at the 16-bit step, the edges of both output ranges,
// the int32 limits, non-finite values, signed zeros and denormals.
std::vector<double> encoderEdges() {
    const double u30 = std::ldexp(1.0, -30), u31 = std::ldexp(1.0, -31);
    const double inf = std::numeric_limits<double>::infinity();
    return {0.0,
            -0.0,
            std::numeric_limits<double>::quiet_NaN(),
            -std::numeric_limits<double>::quiet_NaN(),
            fromBits(0x7FF0000000000001ull),
            inf,
            -inf,
            1e300,
            -1e300,
            std::numeric_limits<double>::denorm_min(),
            -std::numeric_limits<double>::denorm_min(),
            1.0,
            -1.0,
            2.0,
            -2.0,
            -2.0 - u31,
            -2.0 - 2 * u30,
            2.5 * u30,
            3.5 * u30,
            -2.5 * u30,
            -3.5 * u30,
            0.5 * u30,
            -0.5 * u30,
            16384 * u30,
            49152 * u30,
            -16384 * u30,
            -49152 * u30,
            16384.5 * u30,
            32767.5 / 32768,
            -32768.5 / 32768,
            32767.5 / 32768 - u30,
            -32768.5 / 32768 - u30,
            -32768.5 / 32768 + u30,
            1.0 - u31 / 2,
            -1.0 - u31 / 2,
            -1.0 - u31,
            1.5 * u31,
            2.5 * u31,
            -2.5 * u31,
            2147483646.5 * u31,
            1.9999999995343387,
            -1.9999999995343387};
}

// Channel c of a block: edges at two of every five places, a tie after the
// dither at one (the dither that frame gets is known from the same draw), and
// random levels, up to slightly beyond full scale, at the others. Five is prime
// to every vector width, so each kind meets every lane.
std::vector<double> encoderInput(int c, int32_t count, const std::vector<int32_t>& dither, std::mt19937& rng) {
    const std::vector<double> edges = encoderEdges();
    std::uniform_real_distribution<double> level(-1.05, 1.05);
    std::uniform_int_distribution<int32_t> step(-32768, 32767);
    std::vector<double> samples(static_cast<size_t>(count) + 1);
    size_t edge = static_cast<size_t>(c) * 7;
    for (int32_t k = 0; k < count; ++k) {
        if (k % 5 == 0 || k % 5 == 2) {
            samples[k] = edges[edge++ % edges.size()];
        } else if (k % 5 == 1) {
            int32_t d = c == 0 ? dither[k] : -dither[k];
            samples[k] = std::ldexp(static_cast<double>(step(rng)) * 32768 + 16384 - d, -30);
        } else {
            samples[k] = level(rng);
        }
    }
    return samples;
}

std::vector<int32_t> ditherFrom(uint32_t seed, int32_t previous, int32_t count) {
    std::vector<int16_t> uniform(static_cast<size_t>(count));
    ippsRandUniform_Direct_16s(uniform.data(), count, -16383, 16383, &seed);
    std::vector<int32_t> dither;
    for (int16_t u : uniform) {
        dither.push_back(u - previous);
        previous = u;
    }
    return dither;
}

TEST(PcmKernels, EncodersMatchTheReference) {
    struct Case {
        int bits;
        bool dithered;
    };
    std::mt19937 rng(77);
    uint32_t seed = 42;
    for (const Case& e : {Case{16, true}, Case{16, false}, Case{32, false}}) {
        for (int channelCount : {1, 2}) {
            for (int32_t count : lengths) {
                SCOPED_TRACE(std::to_string(e.bits) + " bits" + (e.dithered ? " dithered, " : ", ") +
                             std::to_string(channelCount) + " channels, " + std::to_string(count) + " frames");
                // A previous value from outside the uniform range gives dither beyond one step.
                const int32_t previous = count % 2 ? 69 : -40000;
                seed = seed * 2654435761u + 1;
                std::vector<int32_t> dither = ditherFrom(seed, previous, count);
                const std::vector<double> channels[2] = {encoderInput(0, count, dither, rng),
                                                         encoderInput(1, count, dither, rng)};
                EncodeRun expected = encodeWith(quantizeKernelsOf(KernelVariant::portable), e.bits, e.dithered,
                                                channels, channelCount, count, seed, previous);
                std::vector<std::pair<std::string, EncodeRun>> runs;
                std::vector<const QuantizeKernels*> shortTables{quantizeKernelsOf(KernelVariant::portable)};
                for (const Variant& v : vectorVariants()) {
                    runs.emplace_back(v.quantize->name, encodeWith(v.quantize, e.bits, e.dithered, channels,
                                                                   channelCount, count, seed, previous));
                    shortTables.push_back(v.quantize);
                }
                // Every table's int16 stores, the reference's too.
                for (const QuantizeKernels* table : shortTables)
                    if (e.bits == 16)
                        runs.emplace_back(
                            std::string(table->name) + " int16",
                            encodeShortsWith(table, e.dithered, channels, channelCount, count, seed, previous));
                for (const auto& [name, got] : runs) {
                    EXPECT_EQ(got.out, expected.out) << name;
                    EXPECT_EQ(got.report.clippedSamples, expected.report.clippedSamples) << name;
                    EXPECT_EQ(got.report.peak, expected.report.peak) << name;
                    EXPECT_EQ(got.seed, expected.seed) << name;
                    EXPECT_EQ(got.previous, expected.previous) << name;
                }
            }
        }
    }
}

// The roundings name their mode in the instruction; a conversion that took
// the processor's current rounding direction would pass at the default one.
TEST(PcmKernels, EncodingDoesNotFollowTheRoundingDirection) {
    struct Case {
        int bits;
        bool dithered;
    };
    std::mt19937 rng(3);
    const int32_t count = 1001;
    std::vector<int32_t> dither = ditherFrom(42, 69, count);
    const std::vector<double> channels[2] = {encoderInput(0, count, dither, rng), encoderInput(1, count, dither, rng)};
    for (const Case& e : {Case{16, true}, Case{16, false}, Case{32, false}}) {
        EncodeRun expected = encodeWith(quantizeKernelsOf(KernelVariant::portable), e.bits, e.dithered, channels, 2,
                                        count, 42, 69);
        for (int direction : {FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO}) {
            for (const Variant& v : vectorVariants()) {
                std::fesetround(direction);
                EncodeRun got = encodeWith(v.quantize, e.bits, e.dithered, channels, 2, count, 42, 69);
                std::fesetround(FE_TONEAREST);
                EXPECT_EQ(got.out, expected.out)
                    << v.kernels->name << ", " << e.bits << " bits, direction " << direction;
                EXPECT_EQ(got.report.clippedSamples, expected.report.clippedSamples) << v.kernels->name;
            }
        }
    }
}

// ---- Whole blocks through the reader and the writer ----

TEST(PcmKernels, ReadBlocksMatchAcrossVariants) {
    KernelGuard restore;
    struct Layout {
        WavFormat format;
        bool floats;  // samples are float patterns with non-finite ones among them
    };
    const Layout layouts[] = {
        {makeFormat(1, 2, 96000, 16), false},   {makeFormat(1, 1, 96000, 16), false},
        {makeFormat(1, 2, 96000, 24), false},   {makeFormat(1, 1, 48000, 24), false},
        {rawFormat(1, 2, 96000, 8, 24), false}, {rawFormat(1, 2, 96000, 8, 24), true},
        {makeFormat(1, 2, 96000, 32), false},   {makeFormat(1, 1, 96000, 32), false},
        {makeFormat(3, 2, 96000, 32), true},    {makeFormat(3, 1, 48000, 32), true},
    };
    std::mt19937 rng(5);
    // A whole block, an odd one, and one that runs past the end of the file.
    const int32_t blocks[] = {maxFrames, 4099, 100};
    const int32_t fileFrames = maxFrames + 4099 + 37;
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(std::to_string(typeCode(layout.format)) + (layout.floats ? " floats" : ""));
        const int sampleBytes = layout.format.blockAlign / layout.format.channelCount;
        std::vector<int32_t> values(static_cast<size_t>(fileFrames) * layout.format.channelCount);
        std::uniform_real_distribution<float> level(-1.5f, 1.5f);
        for (size_t s = 0; s < values.size(); ++s) {
            float f = s % 97 == 1 ? std::numeric_limits<float>::quiet_NaN() : s % 89 == 2 ? -HUGE_VALF : level(rng);
            if (layout.floats)
                std::memcpy(&values[s], &f, 4);
            else
                values[s] = static_cast<int32_t>(rng());
        }
        // A first word of 1.0f is what marks float data under a 24-bit label.
        if (layout.floats) values[0] = 0x3F800000;
        Bytes file = buildWavBytes(layout.format, {}, intSampleBytes(values, sampleBytes));
        std::vector<std::vector<double>> reference;
        for (KernelVariant variant : allVariants()) {
            ASSERT_EQ(useKernelVariant(variant), QUILLON_OK);
            FileHandle in = streamOf(file);
            WavFormat format{};
            uint32_t frames = 0;
            ASSERT_EQ(wavOpen(in.get(), &format, &frames), 0);
            RawBlock raw;
            std::vector<std::vector<double>> decoded;
            for (int32_t count : blocks) {
                std::vector<double> left(maxFrames, -1.0), right(maxFrames, -1.0);
                double* const outputs[2] = {left.data(), right.data()};
                int32_t got = -1;
                ASSERT_EQ(wavReadBlock(in.get(), format, raw.bytes, outputs, count, &got), 0);
                decoded.push_back({static_cast<double>(got)});
                decoded.push_back(left);
                decoded.push_back(right);
            }
            if (reference.empty()) {
                reference = decoded;
                continue;
            }
            for (size_t i = 0; i < decoded.size(); ++i)
                EXPECT_TRUE(sameBits(decoded[i], reference[i]))
                    << kernelVariantName(KernelVariant::automatic) << " part " << i;
        }
    }
}

TEST(PcmKernels, WrittenBlocksMatchAcrossVariants) {
    KernelGuard restore;
    struct Output {
        uint32_t bits;
        uint32_t channels;
        int32_t ditherType;
    };
    const Output outputs[] = {{16, 2, 1}, {16, 2, 0}, {16, 1, 1}, {32, 2, 0}, {32, 1, 1}};
    std::mt19937 rng(9);
    std::uniform_real_distribution<double> level(-1.02, 1.02);
    std::vector<double> left(44100), right(44100);
    for (size_t k = 0; k < left.size(); ++k) {
        left[k] = k % 991 == 5 ? std::numeric_limits<double>::quiet_NaN() : level(rng);
        right[k] = k % 997 == 0 ? std::numeric_limits<double>::quiet_NaN() : level(rng);
    }
    // Each channel's peak comes first; NaNs in every lane after it must not lose it.
    left[3] = -1.5;
    right[2] = 1.75;
    const double* const channels[2] = {left.data(), right.data()};
    for (const Output& o : outputs) {
        SCOPED_TRACE(std::to_string(o.bits) + " bits, " + std::to_string(o.channels) + " channels, dither " +
                     std::to_string(o.ditherType));
        struct Result {
            Bytes file;
            uint64_t clipped;
            double peak;
            uint32_t seed;
            int32_t previous;
        };
        std::vector<Result> results;
        for (KernelVariant variant : allVariants()) {
            ASSERT_EQ(useKernelVariant(variant), QUILLON_OK);
            encoder.dither.seed = 1234567;
            encoder.dither.previous = 69;
            encoder.report = ClipReport{0, 0.0};
            FileHandle out = streamOf({});
            WavFormat format{};
            ASSERT_EQ(wavCreate(out.get(), &format, 44100, o.bits, o.channels, 3 * 44100), 0);
            RawBlock raw;
            // The dither runs on from block to block. Every block reaches a NaN
            // in the lane of each channel's peak after that peak.
            for (int32_t count : {44100, 22049, 44100, 2001})
                ASSERT_EQ(writeQuantized(&encoder, out.get(), format, channels, raw.bytes, count, o.ditherType), 0);
            results.push_back({streamBytes(out.get()), encoder.report.clippedSamples, encoder.report.peak,
                               encoder.dither.seed, encoder.dither.previous});
        }
        for (size_t i = 1; i < results.size(); ++i) {
            EXPECT_EQ(results[i].file, results[0].file) << "variant " << i;
            EXPECT_EQ(results[i].clipped, results[0].clipped) << "variant " << i;
            EXPECT_EQ(results[i].peak, results[0].peak) << "variant " << i;
            EXPECT_EQ(results[i].seed, results[0].seed) << "variant " << i;
            EXPECT_EQ(results[i].previous, results[0].previous) << "variant " << i;
        }
        EXPECT_GT(results[0].clipped, 0u);
    }
}

}  // namespace
