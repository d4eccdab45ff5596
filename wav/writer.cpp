#include <cmath>
#include <cstdio>
#include <cstring>

#include "dsp/primitives.h"
#include "wav/channelBuffers.h"
#include "wav/wav.h"
#include "wav/wavModules.h"

namespace {

constexpr int32_t maxBlockFrames = 96000;

ClipReport report{0, 0.0};

// In the 2^30 domain one 16-bit step is 32768 units; these intermediates round
// to a 16-bit value beyond the range (32767.5 steps goes to 32768 by the tie to
// even, -32768.5 steps stays at -32768).
constexpr int32_t highest16 = 1073725440;   // 32767.5 * 32768
constexpr int32_t lowest16 = -1073758208;   // -32768.5 * 32768

void notePeak(const double* samples, int32_t count) {
    double peak = report.peak;
    for (int32_t k = 0; k < count; ++k) {
        double magnitude = std::fabs(samples[k]);
        if (magnitude > peak) peak = magnitude;
    }
    report.peak = peak;
}

void noteClipped16(const int32_t* intermediate, int32_t count) {
    uint64_t clipped = 0;
    for (int32_t k = 0; k < count; ++k) {
        int32_t value;
        std::memcpy(&value, reinterpret_cast<const unsigned char*>(intermediate) + 4 * static_cast<size_t>(k), 4);
        clipped += value >= highest16 || value < lowest16;
    }
    report.clippedSamples += clipped;
}

// The 32-bit output saturates where the sample times 2^31 rounds outside int32.
void noteClipped32(const double* samples, int32_t count) {
    uint64_t clipped = 0;
    for (int32_t k = 0; k < count; ++k) {
        double scaled = samples[k] * 2147483648.0;
        clipped += scaled >= 2147483647.5 || scaled < -2147483648.5;
    }
    report.clippedSamples += clipped;
}

void encodeSixteen(const WavFormat& format, const double* const channels[2], void* rawBlock, int32_t count,
                   bool dithered) {
    int channelCount = format.channelCount;
    for (int c = 0; c < channelCount; ++c) {
        ippsConvert_64f32s_Sfs(channels[c], chanS32[c], count, 1, -30);
        notePeak(channels[c], count);
    }
    int32_t* dither = static_cast<int32_t*>(rawBlock);
    if (dithered) makeShapedDither(rawBlock, count);
    for (int c = 0; c < channelCount; ++c) {
        // One noise sequence per block: +d in channel 0, -d in channel 1.
        if (dithered) ippsAdd_32s_ISfs(dither, chanS32[c], count, 0);
        noteClipped16(chanS32[c], count);
        ippsConvert_32s16s_Sfs(chanS32[c], chanS16[c], count, 15);
        if (dithered) ippsMulC_32s_ISfs(-1, dither, count, 0);
    }
    ippsInterleave_16s(chanS16Out, channelCount, count, static_cast<int16_t*>(rawBlock));
}

void encodeThirtyTwo(const WavFormat& format, const double* const channels[2], void* rawBlock, int32_t count) {
    int channelCount = format.channelCount;
    for (int c = 0; c < channelCount; ++c) {
        ippsConvert_64f32s_Sfs(channels[c], chanS32[c], count, 1, -31);
        notePeak(channels[c], count);
        noteClipped32(channels[c], count);
    }
    const void* const sources[2] = {chanF32Out[0], chanF32Out[1]};
    ippsInterleave_32f(sources, channelCount, count, rawBlock);
}

}  // namespace

void resetClipReport() { report = ClipReport{0, 0.0}; }

ClipReport clipReport() { return report; }

int wavWriteBlock(FILE* out, const WavFormat& format, const double* const channels[2], void* rawBlock, int32_t count,
                  int32_t ditherType) {
    int32_t code = typeCode(format);
    int bytesPerSample = code == 1216 || code == 1416 ? 2 : code == 1432 || code == 1832 ? 4 : 0;
    int channelCount = format.channelCount;
    // Only what wavCreate makes for 16 or 32 bits is encoded; a channel count that
    // disagrees with the block align would leave part of every frame unwritten.
    if (bytesPerSample == 0 || channelCount < 1 || channelCount > 2 ||
        format.blockAlign != channelCount * bytesPerSample) {
        std::printf("%sUnrecognised format!  Format:%i, Byte:%i, Bit:%i\n", writerPrefix, format.formatTag,
                    format.blockAlign, format.bitsPerSample);
        return -1;
    }
    if (bytesPerSample == 2 && ditherType != 0 && ditherType != 1) {
        std::printf("%sDither type not recognised\n", writerPrefix);
        return -1;
    }
    if (!out || !rawBlock || !channels || count <= 0 || count > maxBlockFrames) return -7;
    for (int c = 0; c < channelCount; ++c)
        if (!channels[c]) return -7;

    if (bytesPerSample == 2)
        encodeSixteen(format, channels, rawBlock, count, ditherType == 1);
    else
        encodeThirtyTwo(format, channels, rawBlock, count);

    size_t bytes = static_cast<size_t>(count) * format.blockAlign;
    if (std::fwrite(rawBlock, bytes, 1, out) != 1) return -7;
    return 0;
}
