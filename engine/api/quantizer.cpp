// The library's quantizer: the quantizing room's stream of dithers and clip
// counts (engine/quantize) behind the public object, fed a piece at a time.
#include <algorithm>
#include <iterator>
#include <new>

#include "engine/quantize/quantize.h"
#include "quillon/quillon.h"

// Holds a quantizer's format and running state between calls, so that dither and noise shaping
// carry on from one call to the next. A new object is checked and built in the continue function,
// which can also take over an earlier object's state. Both quantize calls then share one template
// that walks the planar input in blocks and writes interleaved integers. Clip count and peak are
// read from the report inside the same state.
struct quillon_quantizer {
    QuantizeFormat format{};
    QuantizerState state;
};

namespace {

// Frames quantized at a time.
constexpr int32_t piece = 8192;
// The piece size must stay within what one call of the quantizing kernel accepts.
static_assert(piece <= quantizeMaxFrames);

// Checks a quantize call and quantizes its frames a piece at a time into
// output's integers of the quantizer's bits.
template <typename Sample>
long quantizeInPieces(quillon_quantizer* q, const double* const* input, size_t frames, Sample* output,
                      void (*quantize)(const QuantizeFormat&, QuantizerState*, const double* const[], int32_t,
                                       Sample*)) {
    if (!q || (frames > 0 && (!input || !output))) return QUILLON_BAD_ARGUMENT;
    const int channels = q->format.channels;
    // Checked before the first block, so a refused call does not advance the dither.
    for (int c = 0; c < channels && frames > 0; ++c)
        if (!input[c]) return QUILLON_BAD_ARGUMENT;
    const double* block[quantizeMaxChannels] = {};
    for (size_t at = 0; at < frames;) {
        const auto count = static_cast<int32_t>(std::min<size_t>(piece, frames - at));
        for (int c = 0; c < channels; ++c) block[c] = input[c] + at;
        // The output is interleaved, so its offset counts samples, not frames. For 20000 stereo
        // frames the pieces are 8192, 8192 and 3616, written from samples 0, 16384 and 32768.
        quantize(q->format, &q->state, block, count, output + at * channels);
        at += static_cast<size_t>(count);
    }
    return static_cast<long>(frames);
}

}  // namespace

extern "C" {

quillon_quantizer* quillon_quantizer_continue(const quillon_quantizer* previous, int channels, int bits, int dither,
                                              int* status) {
    auto fail = [status](int code) -> quillon_quantizer* {
        if (status) *status = code;
        return nullptr;
    };
    const QuantizeFormat format{channels, bits, dither};
    // Tested ahead of the general format check so that a wrong channel count gets its own status.
    if (channels < 1 || channels > quantizeMaxChannels) return fail(QUILLON_CHANNELS);
    if (!quantizeFormatValid(format)) return fail(QUILLON_BAD_ARGUMENT);
    auto* q = new (std::nothrow) quillon_quantizer;
    if (!q) return fail(QUILLON_OUT_OF_MEMORY);
    q->format = format;
    // Only the dithers and the shaper are taken over. The report is not, so clips and peak cover
    // this object's own frames, and the previous object stays unchanged.
    if (previous) {
        q->state.dither = previous->state.dither;
        std::copy(std::begin(previous->state.channelDither), std::end(previous->state.channelDither),
                  std::begin(q->state.channelDither));
        q->state.shaper = previous->state.shaper;
    }
    if (status) *status = 0;
    return q;
}

quillon_quantizer* quillon_quantizer_create(int channels, int bits, int dither, int* status) {
    return quillon_quantizer_continue(nullptr, channels, bits, dither, status);
}

long quillon_quantize(quillon_quantizer* q, const double* const* input, size_t frames, int32_t* output) {
    return quantizeInPieces(q, input, frames, output, quantizeBlock);
}

long quillon_quantize16(quillon_quantizer* q, const double* const* input, size_t frames, int16_t* output) {
    // The 16-bit form serves only a quantizer made for 16 bits. A null object passes this test and
    // is refused in the shared template.
    if (q && q->format.bits != 16) return QUILLON_BAD_ARGUMENT;
    return quantizeInPieces(q, input, frames, output, quantizeBlock16);
}

unsigned long long quillon_quantizer_clipped(const quillon_quantizer* q) {
    return q ? static_cast<unsigned long long>(q->state.report.clippedSamples) : 0;
}

double quillon_quantizer_peak(const quillon_quantizer* q) { return q ? q->state.report.peak : 0.0; }

void quillon_quantizer_destroy(quillon_quantizer* q) { delete q; }

}  // extern "C"
