#include "engine/quantize/quantize.h"

#include <algorithm>
#include <cmath>

#include "engine/quantize/quantizeKernels.h"

namespace {

constexpr double step24 = 8388608.0;  // 2^23: one 24-bit step per unit of full scale
// The noise is drawn this many frames at a time.
constexpr int32_t ditherStretch = 256;

// 24-bit samples: each sample times 2^23 rounded to nearest (ties to even),
// saturated, NaN to 0. Dithered, it carries the 16-bit path's shaped TPDF
// noise at the 24-bit step: that noise counts in 2^-15 of a step, so the same
// sequence times 2^-15, exact in double, +d in channel 0 and -d in channel 1.
// The noise is drawn a stretch at a time on the stack, so it needs no scratch
// beside the output. Beyond two channels each channel draws from its own
// generator (channelDither): surround channels share no noise.
void quantize24(const double* const channels[], int channelCount, int32_t count, DitherState* dither,
                DitherState* channelDither, int32_t* out, ClipReport* report) {
    const bool dithered = dither != nullptr;
    const bool ownNoise = channelCount > 2;
    int32_t noise[quantizeMaxChannels][ditherStretch];
    for (int32_t first = 0; first < count; first += ditherStretch) {
        const int32_t n = std::min(ditherStretch, count - first);
        if (dithered)
            for (int c = 0; c < (ownNoise ? channelCount : 1); ++c)
                makeShapedDither(noise[c], n, ownNoise ? &channelDither[c] : dither);
        for (int32_t k = 0; k < n; ++k) {
            const double d = dithered ? noise[0][k] / 32768.0 : 0.0;
            for (int c = 0; c < channelCount; ++c) {
                const double sample = channels[c][first + k];
                report->peak = std::max(report->peak, std::fabs(sample));
                const double offset = !dithered ? 0.0 : ownNoise ? noise[c][k] / 32768.0 : c == 0 ? d : -d;
                double value = std::nearbyint(sample * step24 + offset);
                if (std::isnan(value)) value = 0.0;
                if (value > step24 - 1.0 || value < -step24) {
                    ++report->clippedSamples;
                    value = std::clamp(value, -step24, step24 - 1.0);
                }
                out[static_cast<size_t>(first + k) * channelCount + c] = static_cast<int32_t>(value);
            }
        }
    }
}

// More than two channels of 16 or 32 bits: each channel through the kernel on
// its own, a stretch at a time, each with its own generator (null: no
// dither), then interleaved.
void quantizeChannels(const double* const channels[], int channelCount, int32_t count, int bits,
                      DitherState* channelDither, int32_t* out, ClipReport* report) {
    const QuantizeKernels* kernels = quantizeKernels();
    alignas(64) int32_t scratch[ditherStretch];
    for (int32_t first = 0; first < count; first += ditherStretch) {
        const int32_t n = std::min(ditherStretch, count - first);
        for (int c = 0; c < channelCount; ++c) {
            const double* const one[2] = {channels[c] + first, nullptr};
            if (bits == 16)
                kernels->quantize16(one, 1, n, channelDither ? &channelDither[c] : nullptr, scratch, report);
            else
                kernels->quantize32(one, 1, n, scratch, report);
            int32_t* to = out + static_cast<size_t>(first) * channelCount + c;
            for (int32_t k = 0; k < n; ++k) to[static_cast<size_t>(k) * channelCount] = scratch[k];
        }
    }
}

}  // namespace

bool quantizeFormatValid(const QuantizeFormat& format) {
    if (format.channels < 1 || format.channels > quantizeMaxChannels) return false;
    if (format.bits == 32) return format.dither == ditherNone;
    return (format.bits == 16 || format.bits == 24) && format.dither >= ditherNone &&
           format.dither <= ditherNoiseShaped;
}

void quantizeBlock(const QuantizeFormat& format, QuantizerState* state, const double* const channels[], int32_t count,
                   int32_t* out) {
    const int channelCount = format.channels;
    DitherState* dither = format.dither == ditherShaped ? &state->dither : nullptr;
    ClipReport* report = &state->report;
    if (format.dither == ditherNoiseShaped)
        quantizeNoiseShaped(channels, channelCount, count, format.bits, &state->shaper, out, report);
    else if (format.bits == 24)
        quantize24(channels, channelCount, count, dither, state->channelDither, out, report);
    else if (channelCount > 2)
        quantizeChannels(channels, channelCount, count, format.bits, dither ? state->channelDither : nullptr, out,
                         report);
    else if (format.bits == 16)
        quantizeKernels()->quantize16(channels, channelCount, count, dither, out, report);
    else
        quantizeKernels()->quantize32(channels, channelCount, count, out, report);
}

void quantizeBlock16(const QuantizeFormat& format, QuantizerState* state, const double* const channels[], int32_t count,
                     int16_t* out) {
    const int channelCount = format.channels;
    if (channelCount <= 2 && format.dither != ditherNoiseShaped) {
        DitherState* dither = format.dither == ditherShaped ? &state->dither : nullptr;
        quantizeKernels()->quantize16Shorts(channels, channelCount, count, dither, out, &state->report);
        return;
    }
    // The loops that have no 16-bit store write words a stretch at a time,
    // narrowed here.
    alignas(64) int32_t words[ditherStretch * quantizeMaxChannels];
    const double* at[quantizeMaxChannels] = {};
    for (int32_t first = 0; first < count; first += ditherStretch) {
        const int32_t n = std::min(ditherStretch, count - first);
        for (int c = 0; c < channelCount; ++c) at[c] = channels[c] + first;
        quantizeBlock(format, state, at, n, words);
        int16_t* to = out + static_cast<size_t>(first) * channelCount;
        for (int32_t k = 0; k < n * channelCount; ++k) to[k] = static_cast<int16_t>(words[k]);
    }
}
