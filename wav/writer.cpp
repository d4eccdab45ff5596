#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "wav/pcmKernels.h"
#include "wav/wav.h"
#include "wav/wavModules.h"

namespace {



constexpr double step24 = 8388608.0;  // 2^23: one 24-bit step per unit of full scale
constexpr int32_t ditherChunk = 256;

// Packed 24-bit samples: each sample times 2^23 rounded to nearest (ties to
// even), saturated, NaN to 0. Dithered, it carries the 16-bit path's shaped TPDF
// noise at the 24-bit step: that noise counts in 2^-15 of a step, so the same
// sequence times 2^-15, exact in double, +d in channel 0 and -d in channel 1.
// The noise is drawn a few hundred frames at a time on the stack, so it needs
// no scratch beside the output.
// Beyond two channels each channel draws from its own generator (channelDither):
// surround channels share no noise.
void encode24(const double* const channels[2], int channelCount, int32_t count, DitherState* dither,
              DitherState* channelDither, unsigned char* out, ClipReport& report) {
    const bool dithered = dither != nullptr;
    const bool ownNoise = channelCount > 2;
    int32_t noise[wavMaxChannels][ditherChunk];
    for (int32_t first = 0; first < count; first += ditherChunk) {
        const int32_t n = std::min(ditherChunk, count - first);
        if (dithered)
            for (int c = 0; c < (ownNoise ? channelCount : 1); ++c)
                makeShapedDither(noise[c], n, ownNoise ? &channelDither[c] : dither);
        for (int32_t k = 0; k < n; ++k) {
            const double d = dithered ? noise[0][k] / 32768.0 : 0.0;
            for (int c = 0; c < channelCount; ++c) {
                const double sample = channels[c][first + k];
                report.peak = std::max(report.peak, std::fabs(sample));
                const double offset = !dithered ? 0.0 : ownNoise ? noise[c][k] / 32768.0 : c == 0 ? d : -d;
                double value = std::nearbyint(sample * step24 + offset);
                if (std::isnan(value)) value = 0.0;
                if (value > step24 - 1.0 || value < -step24) {
                    ++report.clippedSamples;
                    value = std::clamp(value, -step24, step24 - 1.0);
                }
                const auto word = static_cast<uint32_t>(static_cast<int32_t>(value));
                unsigned char* at = out + 3 * (static_cast<size_t>(first + k) * channelCount + c);
                at[0] = static_cast<unsigned char>(word);
                at[1] = static_cast<unsigned char>(word >> 8);
                at[2] = static_cast<unsigned char>(word >> 16);
            }
        }
    }
}

// IEEE float samples as they are (32-bit: rounded to the nearest float), for
// mastering's float intermediates: nothing is clipped, and what lies beyond
// full scale is counted.
void encodeFloats(const double* const channels[2], int channelCount, int32_t count, int bytesPerSample,
                  unsigned char* out, ClipReport& report) {
    for (int32_t k = 0; k < count; ++k) {
        for (int c = 0; c < channelCount; ++c) {
            const double sample = channels[c][k];
            report.peak = std::max(report.peak, std::fabs(sample));
            if (std::fabs(sample) > 1.0) ++report.clippedSamples;
            unsigned char* at = out + bytesPerSample * (static_cast<size_t>(k) * channelCount + c);
            if (bytesPerSample == 4) {
                const auto narrow = static_cast<float>(sample);
                std::memcpy(at, &narrow, 4);
            } else {
                std::memcpy(at, &sample, 8);
            }
        }
    }
}

// 16-bit samples of more than two channels: each channel through the kernel on
// its own, a stretch at a time, each with its own generator (null: no dither),
// then interleaved.
void encode16Channels(const double* const channels[2], int channelCount, int32_t count, DitherState* channelDither,
                      unsigned char* out, ClipReport* report) {
    alignas(64) int32_t scratch[ditherChunk];
    for (int32_t first = 0; first < count; first += ditherChunk) {
        const int32_t n = std::min(ditherChunk, count - first);
        for (int c = 0; c < channelCount; ++c) {
            const double* const one[1] = {channels[c] + first};
            pcmKernels()->encode16(one, 1, n, channelDither ? &channelDither[c] : nullptr, scratch, report);
            const auto* words = reinterpret_cast<const unsigned char*>(scratch);
            for (int32_t k = 0; k < n; ++k)
                std::memcpy(out + 2 * ((static_cast<size_t>(first) + k) * channelCount + c), words + 2 * k, 2);
        }
    }
}

// 32-bit samples of more than two channels: interleaved first, then encoded as
// one channel straight into place.
void encode32Channels(const double* const channels[2], int channelCount, int32_t count, unsigned char* out,
                      ClipReport* report) {
    alignas(64) double samples[wavMaxChannels * ditherChunk];
    for (int32_t first = 0; first < count; first += ditherChunk) {
        const int32_t n = std::min(ditherChunk, count - first);
        for (int32_t k = 0; k < n; ++k)
            for (int c = 0; c < channelCount; ++c) samples[size_t(k) * channelCount + c] = channels[c][first + k];
        const double* const one[1] = {samples};
        pcmKernels()->encode32(one, 1, n * channelCount, out + 4 * static_cast<size_t>(first) * channelCount, report);
    }
}

// The checks in the order of wavWriteBlock's statuses, then the encoding with
// state; haveOut false (a null stream) fails after the layout checks.
int encodeBlock(bool haveOut, const WavFormat& format, const double* const channels[2], void* rawBlock, int32_t count,
                int32_t ditherType, WavEncoderState* state) {
    int32_t code = typeCode(format);
    const bool floats = code == 3432 || code == 3832 || code == 3864 || code == 4664;
    int bytesPerSample = code == 1216 || code == 1416                  ? 2
                         : code == 1324 || code == 1624                ? 3
                         : code == 1432 || code == 1832 || code == 3432 || code == 3832 ? 4
                         : code == 3864 || code == 4664                ? 8
                                                                       : 0;
    int channelCount = format.channelCount;
    // Only what wavCreate makes for 16, 24 or 32-bit integers or 32 or 64-bit
    // floats is encoded; a channel count that
    // disagrees with the block align would leave part of every frame unwritten.
    if (bytesPerSample == 0 || channelCount < 1 || channelCount > wavMaxChannels ||
        format.blockAlign != channelCount * bytesPerSample) {
        std::fprintf(stderr, "%sUnrecognised format!  Format:%i, Byte:%i, Bit:%i\n", writerPrefix, format.formatTag,
                    format.blockAlign, format.bitsPerSample);
        return -1;
    }
    if (bytesPerSample < 4 && (ditherType < 0 || ditherType > 2)) {
        std::fprintf(stderr, "%sDither type not recognised\n", writerPrefix);
        return -1;
    }
    if (!haveOut || !rawBlock || !channels || count <= 0 || count > wavMaxBlockFrames) return -7;
    for (int c = 0; c < channelCount; ++c)
        if (!channels[c]) return -7;

    DitherState* dither = ditherType == 1 ? &state->dither : nullptr;
    auto* out = static_cast<unsigned char*>(rawBlock);
    if (floats)
        encodeFloats(channels, channelCount, count, bytesPerSample, out, state->report);
    else if (bytesPerSample < 4 && ditherType == 2)
        encodeNoiseShaped(channels, channelCount, count, bytesPerSample, &state->shaper, out, &state->report);
    else if (bytesPerSample == 2 && channelCount > 2)
        encode16Channels(channels, channelCount, count, dither ? state->channelDither : nullptr, out, &state->report);
    else if (bytesPerSample == 2)
        pcmKernels()->encode16(channels, channelCount, count, dither, rawBlock, &state->report);
    else if (bytesPerSample == 3)
        encode24(channels, channelCount, count, dither, state->channelDither, out, state->report);
    else if (channelCount > 2)
        encode32Channels(channels, channelCount, count, out, &state->report);
    else
        pcmKernels()->encode32(channels, channelCount, count, rawBlock, &state->report);
    return 0;
}

}  // namespace

int wavEncodeBlock(WavEncoderState* state, const WavFormat& format, const double* const channels[2], void* rawBlock,
                   int32_t count, int32_t ditherType) {
    if (!state) return -7;
    return encodeBlock(true, format, channels, rawBlock, count, ditherType, state);
}

int wavWriteBlock(WavEncoderState* state, FILE* out, const WavFormat& format, const double* const channels[2],
                  void* rawBlock, int32_t count, int32_t ditherType) {
    if (!state) return -7;
    const int encoded = encodeBlock(out != nullptr, format, channels, rawBlock, count, ditherType, state);
    if (encoded != 0) return encoded;
    size_t bytes = static_cast<size_t>(count) * format.blockAlign;
    if (std::fwrite(rawBlock, bytes, 1, out) != 1) return -7;
    return 0;
}
