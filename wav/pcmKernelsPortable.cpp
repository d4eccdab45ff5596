// The reference decoding, each layout composed of the primitives, and packing.
// Runs on any processor, and is what the vector variants are held to.
// Every step works element by element, so a block goes through in chunks of
// chunkFrames frames, in scratch that belongs to the call: blocks may be
// decoded at the same time on different threads.
#include <bit>
#include <cmath>
#include <cstring>

#include "dsp/primitives.h"
#include "wav/pcmKernels.h"

// Sample words are moved between the file image and the scratch bit for bit
// and read back as native integers, which is only the file's little-endian
// order on a little-endian machine.
static_assert(std::endian::native == std::endian::little);

namespace {

// 2048 frames: the scratch below (24 KB) stays on the stack and in the
// second-level cache, and each primitive call still has thousands of elements.
constexpr int32_t chunkFrames = 2048;

// Per channel, one chunk of 4-byte words; the 16-bit views use its first half.
struct Scratch {
    alignas(64) unsigned char area[2 * 4 * chunkFrames];
    alignas(64) unsigned char floats[4 * chunkFrames];
    unsigned char* words(int c) { return area + 4 * chunkFrames * c; }
    int16_t* shorts(int c) { return reinterpret_cast<int16_t*>(words(c)); }
    int32_t* ints(int c) { return reinterpret_cast<int32_t*>(words(c)); }
    float* singles(int c) { return reinterpret_cast<float*>(words(c)); }
};

// Calls step(first frame, frames) for each chunk of count frames.
template <typename Step>
void inChunks(int32_t count, Step step) {
    for (int32_t first = 0; first < count; first += chunkFrames)
        step(first, count - first < chunkFrames ? count - first : chunkFrames);
}

// A NaN or an infinity in a float file would poison every filter output it
// reaches; it is heard as silence instead.
void silenceNonFinite(double* samples, int32_t count) {
    for (int32_t k = 0; k < count; ++k)
        if (!std::isfinite(samples[k])) samples[k] = 0.0;
}

void decodeSixteen(void* rawBlock, int channelCount, int32_t count, double* const channels[2]) {
    Scratch scratch;
    int16_t* const shorts[2] = {scratch.shorts(0), scratch.shorts(1)};
    const auto* samples = static_cast<const int16_t*>(rawBlock);
    inChunks(count, [&](int32_t first, int32_t frames) {
        ippsDeinterleave_16s(samples + static_cast<size_t>(first) * channelCount, channelCount, frames, shorts);
        for (int c = 0; c < channelCount; ++c) {
            float* widened = reinterpret_cast<float*>(scratch.floats);
            ippsConvert_16s32f_Sfs(shorts[c], widened, frames, 15);
            ippsConvert_32f64f(widened, channels[c] + first, frames);
        }
    });
}

// Each 3-byte sample becomes the top three bytes of a 32-bit word, so that its
// sign lands in bit 31 and the word converts with the 32-bit scale.
void decodePacked24(void* rawBlock, int channelCount, int32_t count, double* const channels[2]) {
    Scratch scratch;
    const unsigned char* bytes = static_cast<const unsigned char*>(rawBlock);
    auto nextWord = [&bytes] {
        uint32_t word = uint32_t{bytes[0]} << 8 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 24;
        bytes += 3;
        return word;
    };
    inChunks(count, [&](int32_t first, int32_t frames) {
        for (int32_t k = 0; k < frames; ++k) {
            const size_t at = 4 * static_cast<size_t>(k);
            uint32_t left = nextWord();
            std::memcpy(scratch.words(0) + at, &left, 4);
            if (channelCount == 2) {
                uint32_t right = nextWord();
                std::memcpy(scratch.words(1) + at, &right, 4);
            }
        }
        for (int c = 0; c < channelCount; ++c) ippsConvert_32s64f_Sfs(scratch.ints(c), channels[c] + first, frames, 31);
    });
}

// The 4-byte words of one chunk, channel by channel.
void moveWords(const void* rawBlock, int channelCount, int32_t first, int32_t frames, Scratch* scratch) {
    const auto* from = static_cast<const unsigned char*>(rawBlock) + 4 * static_cast<size_t>(first) * channelCount;
    void* const targets[2] = {scratch->words(0), scratch->words(1)};
    if (channelCount == 1)
        ippsCopy_32f(from, targets[0], frames);
    else
        ippsDeinterleave_32f(from, channelCount, frames, targets);
}

void decodeWords(void* rawBlock, int channelCount, int32_t count, int sf, double* const channels[2]) {
    Scratch scratch;
    inChunks(count, [&](int32_t first, int32_t frames) {
        moveWords(rawBlock, channelCount, first, frames, &scratch);
        for (int c = 0; c < channelCount; ++c) ippsConvert_32s64f_Sfs(scratch.ints(c), channels[c] + first, frames, sf);
    });
}

void decodeFloats(void* rawBlock, int channelCount, int32_t count, double* const channels[2]) {
    Scratch scratch;
    inChunks(count, [&](int32_t first, int32_t frames) {
        moveWords(rawBlock, channelCount, first, frames, &scratch);
        for (int c = 0; c < channelCount; ++c) {
            ippsConvert_32f64f(scratch.singles(c), channels[c] + first, frames);
            silenceNonFinite(channels[c] + first, frames);
        }
    });
}

void packSixteen(const int32_t* samples, size_t count, void* raw) {
    auto* out = static_cast<unsigned char*>(raw);
    for (size_t k = 0; k < count; ++k) {
        const auto word = static_cast<int16_t>(samples[k]);
        std::memcpy(out + 2 * k, &word, 2);
    }
}

}  // namespace

const PcmKernels pcmKernelsPortable = {decodeSixteen, decodePacked24, decodeWords,
                                       decodeFloats,  packSixteen,    "portable"};
