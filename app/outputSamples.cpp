/*
 * Turns blocks of doubles into file samples. startSamples decides the path: integer outputs get a
 * quantizer, floats get none, and packSamples and the two counters branch on whether that pointer
 * is null. writeSamples packs a block and then writes it. At the end keepDithers moves the
 * quantizer into the stream, from where a later startSamples can continue it.
 */
#include "app/outputSamples.h"

#include <algorithm>
#include <bit>
#include <utility>

namespace {

// The integers quantized at a time: 16 KB, which stay in the first-level cache
// between the quantizer and the packing.
constexpr int32_t pieceWords = 4096;

}  // namespace

Quantizer& Quantizer::operator=(Quantizer&& other) noexcept {
    // The swap hands the old quantizer to other, whose destructor frees it, so each quantizer
    // keeps one owner.
    std::swap(q, other.q);
    return *this;
}

int startSamples(OutputSamples* samples, const quillon_quantizer* from, int channels, int bits, bool floats,
                 int ditherType) {
    samples->overs = WavOvers{};
    // Leaves the quantizer untouched: samples must come without one, or packSamples would take the
    // integer path.
    if (floats) return 0;
    int status = 0;
    Quantizer made;
    made.q = quillon_quantizer_continue(from, channels, bits, bits < 32 ? ditherType : QUILLON_DITHER_NONE, &status);
    samples->quantizer = std::move(made);
    return status;
}

quillon_status packSamples(OutputSamples* samples, const WavFormat& format, const double* const channels[],
                           void* rawBlock, int32_t count) {
    quillon_quantizer* q = samples->quantizer.q;
    if (!q) return wavPackFloats(format, channels, count, rawBlock, &samples->overs);
    const int channelCount = format.channelCount;
    const int bits = format.bitsPerSample;
    // 16 and 32-bit integers in words of their own width are their own file
    // image (little-endian words), so they are quantized into place.
    const bool inPlace = std::endian::native == std::endian::little && (bits == 16 || bits == 32) &&
                         format.blockAlign == bits / 8 * channelCount;
    // Whole frames only, so words is never overrun: 6 channels give 4096 / 6 = 682 frames, which
    // fill 4092 words.
    const int32_t piece = pieceWords / channelCount;
    alignas(64) int32_t words[pieceWords];
    const double* at[wavMaxChannels] = {};
    auto* image = static_cast<unsigned char*>(rawBlock);
    for (int32_t first = 0; first < count; first += piece) {
        const int32_t frames = std::min(piece, count - first);
        for (int c = 0; c < channelCount; ++c) at[c] = channels[c] + first;
        unsigned char* to = image + static_cast<size_t>(first) * format.blockAlign;
        const auto n = static_cast<size_t>(frames);
        // 16-bit stereo has blockAlign 4 = 16 / 8 * 2 and goes straight to the image; 24-bit
        // samples go through words and are packed below.
        const long done = inPlace && bits == 16
                              ? quillon_quantize16(q, at, n, reinterpret_cast<int16_t*>(to))
                              : quillon_quantize(q, at, n, inPlace ? reinterpret_cast<int32_t*>(to) : words);
        if (done != frames) return QUILLON_INTERNAL;
        if (inPlace) continue;
        const quillon_status packed = wavPackIntegers(format, words, frames, to);
        if (packed != QUILLON_OK) return packed;
    }
    return QUILLON_OK;
}

quillon_status writeSamples(OutputSamples* samples, SoundOutput* output, const double* const channels[], void* rawBlock,
                            int32_t count) {
    const quillon_status packed = packSamples(samples, output->format, channels, rawBlock, count);
    // A block that fails to pack is not written at all.
    return packed != QUILLON_OK ? packed : soundWriteBlock(output, rawBlock, count);
}

uint64_t samplesClipped(const OutputSamples& samples) {
    return samples.quantizer.q ? quillon_quantizer_clipped(samples.quantizer.q) : samples.overs.samples;
}

double samplesPeak(const OutputSamples& samples) {
    return samples.quantizer.q ? quillon_quantizer_peak(samples.quantizer.q) : samples.overs.peak;
}

void keepDithers(DitherStream* stream, OutputSamples* samples) {
    // The swap leaves the stream's former quantizer, or null, in samples, so read samplesClipped
    // and samplesPeak before this call. Without a quantizer the stream stays as it was.
    if (samples->quantizer.q) stream->last = std::move(samples->quantizer);
}
