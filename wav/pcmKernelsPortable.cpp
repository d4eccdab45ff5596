// The reference decoding and encoding: each layout composed of the primitives,
// through the shared channel areas. Runs on any processor, and is what the
// vector variants are held to.
#include <cmath>
#include <cstring>

#include "dsp/primitives.h"
#include "wav/channelBuffers.h"
#include "wav/pcmKernels.h"
#include "wav/wavModules.h"

namespace {

// Channel c of a 16-bit block is widened through floats at this element of
// rawBlock; channel 0 is finished before channel 1's scratch can overlap it.
constexpr size_t floatScratchStride = 44100;

// In the 2^30 domain one 16-bit step is 32768 units; these intermediates round
// to a 16-bit value beyond the range (32767.5 steps goes to 32768 by the tie to
// even, -32768.5 steps stays at -32768).
constexpr int32_t highest16 = 1073725440;   // 32767.5 * 32768
constexpr int32_t lowest16 = -1073758208;   // -32768.5 * 32768

// A NaN or an infinity in a float file would poison every filter output it
// reaches; it is heard as silence instead.
void silenceNonFinite(double* samples, int32_t count) {
    for (int32_t k = 0; k < count; ++k)
        if (!std::isfinite(samples[k])) samples[k] = 0.0;
}

void decodeSixteen(void* rawBlock, int channelCount, int32_t count, double* const channels[2]) {
    ippsDeinterleave_16s(static_cast<const int16_t*>(rawBlock), channelCount, count, chanS16);
    for (int c = 0; c < channelCount; ++c) {
        float* scratch = static_cast<float*>(rawBlock) + floatScratchStride * c;
        ippsConvert_16s32f_Sfs(chanS16[c], scratch, count, 15);
        ippsConvert_32f64f(scratch, channels[c], count);
    }
}

// Each 3-byte sample becomes the top three bytes of a 32-bit word, so that its
// sign lands in bit 31 and the word converts with the 32-bit scale. The
// channels' runs lie back to back in the whole channel area.
void decodePacked24(void* rawBlock, int channelCount, int32_t count, double* const channels[2]) {
    const unsigned char* bytes = static_cast<const unsigned char*>(rawBlock);
    for (int32_t k = 0; k < count; ++k) {
        for (int c = 0; c < channelCount; ++c) {
            uint32_t word = uint32_t{bytes[0]} << 8 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 24;
            bytes += 3;
            std::memcpy(channelArea + 4 * (static_cast<size_t>(c) * count + k), &word, 4);
        }
    }
    for (int c = 0; c < channelCount; ++c) {
        const int32_t* run = reinterpret_cast<const int32_t*>(channelArea + 4 * static_cast<size_t>(c) * count);
        ippsConvert_32s64f_Sfs(run, channels[c], count, 31);
    }
}

void moveWords(const void* rawBlock, int channelCount, int32_t count) {
    void* const targets[2] = {chanF32[0], chanF32[1]};
    if (channelCount == 1)
        ippsCopy_32f(rawBlock, targets[0], count);
    else
        ippsDeinterleave_32f(rawBlock, channelCount, count, targets);
}

void decodeWords(void* rawBlock, int channelCount, int32_t count, int sf, double* const channels[2]) {
    moveWords(rawBlock, channelCount, count);
    for (int c = 0; c < channelCount; ++c) ippsConvert_32s64f_Sfs(chanS32[c], channels[c], count, sf);
}

void decodeFloats(void* rawBlock, int channelCount, int32_t count, double* const channels[2]) {
    moveWords(rawBlock, channelCount, count);
    for (int c = 0; c < channelCount; ++c) {
        ippsConvert_32f64f(chanF32[c], channels[c], count);
        silenceNonFinite(channels[c], count);
    }
}

void notePeak(const double* samples, int32_t count, ClipReport* report) {
    double peak = report->peak;
    for (int32_t k = 0; k < count; ++k) {
        double magnitude = std::fabs(samples[k]);
        if (magnitude > peak) peak = magnitude;
    }
    report->peak = peak;
}

void noteClipped16(const int32_t* intermediate, int32_t count, ClipReport* report) {
    uint64_t clipped = 0;
    for (int32_t k = 0; k < count; ++k) {
        int32_t value;
        std::memcpy(&value, reinterpret_cast<const unsigned char*>(intermediate) + 4 * static_cast<size_t>(k), 4);
        clipped += value >= highest16 || value < lowest16;
    }
    report->clippedSamples += clipped;
}

// The 32-bit output saturates where the sample times 2^31 rounds outside int32.
void noteClipped32(const double* samples, int32_t count, ClipReport* report) {
    uint64_t clipped = 0;
    for (int32_t k = 0; k < count; ++k) {
        double scaled = samples[k] * 2147483648.0;
        clipped += scaled >= 2147483647.5 || scaled < -2147483648.5;
    }
    report->clippedSamples += clipped;
}

void encodeSixteen(const double* const channels[2], int channelCount, int32_t count, bool dithered, void* rawBlock,
                   ClipReport* report) {
    for (int c = 0; c < channelCount; ++c) {
        ippsConvert_64f32s_Sfs(channels[c], chanS32[c], count, 1, -30);
        notePeak(channels[c], count, report);
    }
    int32_t* dither = static_cast<int32_t*>(rawBlock);
    if (dithered) makeShapedDither(rawBlock, count);
    for (int c = 0; c < channelCount; ++c) {
        // One noise sequence per block: +d in channel 0, -d in channel 1.
        if (dithered) ippsAdd_32s_ISfs(dither, chanS32[c], count, 0);
        noteClipped16(chanS32[c], count, report);
        ippsConvert_32s16s_Sfs(chanS32[c], chanS16[c], count, 15);
        if (dithered) ippsMulC_32s_ISfs(-1, dither, count, 0);
    }
    ippsInterleave_16s(chanS16Out, channelCount, count, static_cast<int16_t*>(rawBlock));
}

void encodeThirtyTwo(const double* const channels[2], int channelCount, int32_t count, void* rawBlock,
                     ClipReport* report) {
    for (int c = 0; c < channelCount; ++c) {
        ippsConvert_64f32s_Sfs(channels[c], chanS32[c], count, 1, -31);
        notePeak(channels[c], count, report);
        noteClipped32(channels[c], count, report);
    }
    const void* const sources[2] = {chanF32Out[0], chanF32Out[1]};
    ippsInterleave_32f(sources, channelCount, count, rawBlock);
}

}  // namespace

const PcmKernels pcmKernelsPortable = {decodeSixteen, decodePacked24, decodeWords,      decodeFloats,
                                       encodeSixteen, encodeThirtyTwo, ippsRandUniform_Direct_16s, "portable"};
