// The reference quantizing: each layout composed of the primitives. Runs on
// any processor, and is what the vector variants are held to. Every step works
// element by element, so a block goes through in chunks of chunkFrames frames,
// in scratch that belongs to the call.
#include <cmath>
#include <cstring>

#include "dsp/primitives.h"
#include "engine/quantize/quantizeKernels.h"

namespace {

// 2048 frames: the scratch below (32 KB) stays on the stack and in the
// second-level cache, and each primitive call still has thousands of elements.
constexpr int32_t chunkFrames = 2048;

// Per channel, one chunk of 32-bit words; the 16-bit views use their first half.
struct Scratch {
    alignas(64) int32_t words[2][chunkFrames];
    alignas(64) int16_t shorts[2][chunkFrames];
    alignas(64) int32_t dither[chunkFrames];
};

// In the 2^30 domain one 16-bit step is 32768 units; these intermediates round
// to a 16-bit value beyond the range (32767.5 steps goes to 32768 by the tie to
// even, -32768.5 steps stays at -32768).
constexpr int32_t highest16 = 1073725440;  // 32767.5 * 32768
constexpr int32_t lowest16 = -1073758208;  // -32768.5 * 32768

// Calls step(first frame, frames) for each chunk of count frames.
template <typename Step>
void inChunks(int32_t count, Step step) {
    for (int32_t first = 0; first < count; first += chunkFrames)
        step(first, count - first < chunkFrames ? count - first : chunkFrames);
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
    for (int32_t k = 0; k < count; ++k) clipped += intermediate[k] >= highest16 || intermediate[k] < lowest16;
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

// One chunk of channelCount channels' integers, interleaved.
template <typename Sample>
void interleave(const Sample (*channels)[chunkFrames], int channelCount, int32_t frames, int32_t* out) {
    for (int32_t k = 0; k < frames; ++k)
        for (int c = 0; c < channelCount; ++c) out[static_cast<size_t>(k) * channelCount + c] = channels[c][k];
}

void interleave(const int16_t (*channels)[chunkFrames], int channelCount, int32_t frames, int16_t* out) {
    const int16_t* const sources[2] = {channels[0], channels[1]};
    ippsInterleave_16s(sources, channelCount, frames, out);
}

template <typename Word>
void quantizeSixteen(const double* const channels[2], int channelCount, int32_t count, DitherState* dither, Word* out,
                     ClipReport* report) {
    Scratch scratch;
    inChunks(count, [&](int32_t first, int32_t frames) {
        for (int c = 0; c < channelCount; ++c) {
            ippsConvert_64f32s_Sfs(channels[c] + first, scratch.words[c], frames, 1, -30);
            notePeak(channels[c] + first, frames, report);
        }
        int32_t* noise = scratch.dither;
        if (dither) makeShapedDither(noise, frames, dither);
        for (int c = 0; c < channelCount; ++c) {
            // One noise sequence per block: +d in channel 0, -d in channel 1.
            if (dither) ippsAdd_32s_ISfs(noise, scratch.words[c], frames, 0);
            noteClipped16(scratch.words[c], frames, report);
            ippsConvert_32s16s_Sfs(scratch.words[c], scratch.shorts[c], frames, 15);
            if (dither) ippsMulC_32s_ISfs(-1, noise, frames, 0);
        }
        interleave(scratch.shorts, channelCount, frames, out + static_cast<size_t>(first) * channelCount);
    });
}

void quantizeThirtyTwo(const double* const channels[2], int channelCount, int32_t count, int32_t* out,
                       ClipReport* report) {
    Scratch scratch;
    inChunks(count, [&](int32_t first, int32_t frames) {
        for (int c = 0; c < channelCount; ++c) {
            ippsConvert_64f32s_Sfs(channels[c] + first, scratch.words[c], frames, 1, -31);
            notePeak(channels[c] + first, frames, report);
            noteClipped32(channels[c] + first, frames, report);
        }
        interleave(scratch.words, channelCount, frames, out + static_cast<size_t>(first) * channelCount);
    });
}

}  // namespace

const QuantizeKernels quantizeKernelsPortable = {quantizeSixteen<int32_t>, quantizeSixteen<int16_t>, quantizeThirtyTwo,
                                                 ippsRandUniform_Direct_16s, "portable"};
