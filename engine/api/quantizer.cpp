// The library's quantizer: the WAV layer's 16 and 24-bit encoders and their
// dithers, with a state of its own, widened from the file's bytes to integers.
#include <algorithm>
#include <new>
#include <vector>

#include "quillon/quillon.h"
#include "wav/wav.h"

struct quillon_quantizer {
    WavFormat format{};
    int dither = 0;
    WavEncoderState state;
    std::vector<unsigned char> bytes;  // one piece of encoded frames
};

namespace {

// Frames encoded at a time: the encoder's largest block would be 576 KB of bytes.
constexpr int32_t piece = 8192;

// A little-endian sample of `width` bytes, sign-extended.
int32_t widen(const unsigned char* at, int width) {
    const uint32_t word = width == 2 ? uint32_t{at[0]} << 16 | uint32_t{at[1]} << 24
                                     : uint32_t{at[0]} << 8 | uint32_t{at[1]} << 16 | uint32_t{at[2]} << 24;
    return static_cast<int32_t>(word) >> (32 - 8 * width);
}

}  // namespace

extern "C" {

quillon_quantizer* quillon_quantizer_create(int channels, int bits, int dither, int* status) {
    auto fail = [status](int code) -> quillon_quantizer* {
        if (status) *status = code;
        return nullptr;
    };
    if (channels < 1 || channels > 2) return fail(QUILLON_CHANNELS);
    if ((bits != 16 && bits != 24) || dither < 0 || dither > 2) return fail(QUILLON_BAD_ARGUMENT);
    auto* q = new (std::nothrow) quillon_quantizer;
    if (!q) return fail(QUILLON_OUT_OF_MEMORY);
    const auto width = static_cast<uint16_t>(bits / 8);
    q->format = WavFormat{1, static_cast<uint16_t>(channels), 44100, 44100u * width * channels,
                          static_cast<uint16_t>(width * channels), static_cast<uint16_t>(bits)};
    q->dither = dither;
    if (status) *status = 0;
    return q;
}

long quillon_quantize(quillon_quantizer* q, const double* const* input, size_t frames, int32_t* output) {
    if (!q || (frames > 0 && (!input || !output))) return QUILLON_BAD_ARGUMENT;
    const int channels = q->format.channelCount;
    for (int c = 0; c < channels && frames > 0; ++c)
        if (!input[c]) return QUILLON_BAD_ARGUMENT;
    const int width = q->format.bitsPerSample / 8;
    try {
        q->bytes.resize(static_cast<size_t>(piece) * q->format.blockAlign);
    } catch (const std::bad_alloc&) {
        return QUILLON_OUT_OF_MEMORY;
    }
    for (size_t at = 0; at < frames;) {
        const auto count = static_cast<int32_t>(std::min<size_t>(piece, frames - at));
        const double* block[2] = {input[0] + at, channels > 1 ? input[1] + at : nullptr};
        if (wavEncodeBlock(&q->state, q->format, block, q->bytes.data(), count, q->dither) != 0) return QUILLON_INTERNAL;
        int32_t* out = output + at * channels;
        for (size_t k = 0; k < static_cast<size_t>(count) * channels; ++k) out[k] = widen(&q->bytes[k * width], width);
        at += static_cast<size_t>(count);
    }
    return static_cast<long>(frames);
}

unsigned long long quillon_quantizer_clipped(const quillon_quantizer* q) {
    return q ? static_cast<unsigned long long>(q->state.report.clippedSamples) : 0;
}

void quillon_quantizer_destroy(quillon_quantizer* q) { delete q; }

}  // extern "C"
