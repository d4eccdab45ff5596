#include <cmath>
#include <cstdio>
#include <cstring>

#include "dsp/primitives.h"
#include "wav/channelBuffers.h"
#include "wav/wav.h"
#include "wav/wavModules.h"

namespace {

constexpr int32_t maxBlockFrames = 96000;
// Channel c of a 16-bit block is widened through floats at this element of
// rawBlock; channel 0 is finished before channel 1's scratch can overlap it.
constexpr size_t floatScratchStride = 44100;

// Bytes of one sample in the file, or 0 for a layout that is not decoded.
int containerBytes(int32_t code) {
    switch (code) {
        case 1216:
        case 1416:
            return 2;
        case 1324:
        case 1624:
            return 3;
        case 1424:
        case 1824:
        case 1432:
        case 1832:
        case 3432:
        case 3832:
            return 4;
        default:
            return 0;
    }
}

// A NaN or an infinity in a float file would poison every filter output it
// reaches; it is heard as silence instead.
void silenceNonFinite(double* samples, int32_t count) {
    for (int32_t k = 0; k < count; ++k)
        if (!std::isfinite(samples[k])) samples[k] = 0.0;
}

void decodeSixteen(void* rawBlock, int channelCount, double* const channels[2], int32_t count) {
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
void decodePacked24(const void* rawBlock, int channelCount, double* const channels[2], int32_t count) {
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

void moveWords(const void* rawBlock, int channelCount, int32_t count, bool copyMono) {
    void* const targets[2] = {chanF32[0], chanF32[1]};
    if (channelCount == 1 && copyMono)
        ippsCopy_32f(rawBlock, targets[0], count);
    else
        ippsDeinterleave_32f(rawBlock, channelCount, count, targets);
}

void readWordsAsFloats(int channelCount, double* const channels[2], int32_t count) {
    for (int c = 0; c < channelCount; ++c) {
        ippsConvert_32f64f(chanF32[c], channels[c], count);
        silenceNonFinite(channels[c], count);
    }
}

void readWordsAsIntegers(int channelCount, double* const channels[2], int32_t count, int sf) {
    for (int c = 0; c < channelCount; ++c) ippsConvert_32s64f_Sfs(chanS32[c], channels[c], count, sf);
}

// 24-bit samples sign-extended in 4-byte words are integers, except in a block
// whose first word is the float 1.0, which no 24-bit sample can be: such a block
// is float data under a 24-bit label. NaN patterns do not count as floats here,
// since every negative 24-bit sample but the lowest is one.
bool wordsAreFloats(const void* rawBlock) {
    uint32_t first;
    std::memcpy(&first, rawBlock, 4);
    return first == 0x3F800000u;
}

}  // namespace

int wavCheckLayout(const WavFormat& format) {
    int32_t code = typeCode(format);
    if (containerBytes(code) != 0) return 0;
    std::printf("%sUnrecognised format!  Format:%i, Byte:%i, Bit:%i (type:%i)\n", readerPrefix, format.formatTag,
                format.blockAlign, format.bitsPerSample, code);
    return -1;
}

int wavReadBlock(FILE* in, const WavFormat& format, void* rawBlock, double* const channels[2], int32_t count,
                 int32_t* framesRead) {
    if (framesRead) *framesRead = 0;
    int channelCount = format.channelCount;
    if (wavCheckLayout(format) != 0) {
        // Never-written buffers would otherwise reach the filter.
        for (int c = 0; c < channelCount && c < 2 && count > 0 && count <= maxBlockFrames; ++c)
            if (channels && channels[c]) std::memset(channels[c], 0, sizeof(double) * count);
        return 0;
    }
    if (!in || !rawBlock || !channels || count < 0 || count > maxBlockFrames) return -1;
    if (channelCount < 1 || channelCount > 2) return -1;
    for (int c = 0; c < channelCount; ++c)
        if (!channels[c]) return -1;
    if (count == 0) return 0;

    int32_t code = typeCode(format);
    size_t frameBytes = static_cast<size_t>(channelCount) * containerBytes(code);
    size_t got = std::fread(rawBlock, frameBytes, static_cast<size_t>(count), in);
    // A damaged file may end before its data chunk does: the frames it could not
    // deliver are silence, never what the buffer held from an earlier block.
    std::memset(static_cast<unsigned char*>(rawBlock) + got * frameBytes, 0, (count - got) * frameBytes);
    if (framesRead) *framesRead = static_cast<int32_t>(got);

    switch (code) {
        case 1216:
        case 1416:
            decodeSixteen(rawBlock, channelCount, channels, count);
            break;
        case 1324:
        case 1624:
            decodePacked24(rawBlock, channelCount, channels, count);
            break;
        case 1424:
        case 1824:
            moveWords(rawBlock, channelCount, count, false);
            if (wordsAreFloats(rawBlock))
                readWordsAsFloats(channelCount, channels, count);
            else
                readWordsAsIntegers(channelCount, channels, count, 23);
            break;
        case 1432:
        case 1832:
            moveWords(rawBlock, channelCount, count, true);
            readWordsAsIntegers(channelCount, channels, count, 31);
            break;
        default:  // 3432, 3832
            moveWords(rawBlock, channelCount, count, true);
            readWordsAsFloats(channelCount, channels, count);
            break;
    }
    return 0;
}
