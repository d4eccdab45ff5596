#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "wav/failure.h"
#include "wav/pcmKernels.h"
#include "wav/wav.h"
#include "wav/wavModules.h"

namespace {

// Bytes of one sample in the file, or 0 for a layout that is not decoded.
int containerBytes(int32_t code) {
    switch (code) {
    case 1216:
    case 1416: return 2;
    case 1324:
    case 1624: return 3;
    case 1424:
    case 1824:
    case 1432:
    case 1832:
    case 3432:
    case 3832: return 4;
    case 3864:
    case 4664: return 8;
    default: return 0;
    }
}

// 24-bit samples sign-extended in 4-byte words are integers, except in a file
// whose first word is the float 1.0, which no 24-bit sample can be: such a file
// is float data under a 24-bit label. NaN patterns do not count as floats here,
// since every negative 24-bit sample but the lowest is one.
bool wordsAreFloats(const void* rawBlock) {
    uint32_t first;
    std::memcpy(&first, rawBlock, 4);
    return first == 0x3F800000u;
}

// A decoded float sample as audio: NaN and infinities 0, the rest within the
// headroom. Counts what it changes at frame `frame` of the file.
double repairSample(double value, uint64_t frame, WavDecodeState* state) {
    if (!std::isfinite(value)) {
        if (state->nonFinite++ == 0) state->firstNonFinite = static_cast<int64_t>(frame);
        return 0.0;
    }
    if (std::fabs(value) <= wavHeadroom) return value;
    if (state->clamped++ == 0) state->firstClamped = static_cast<int64_t>(frame);
    return std::copysign(wavHeadroom, value);
}

// Whether any of count 4-byte floats lies beyond the headroom or is not finite:
// a magnitude's bits above those of 16.0f.
bool floatsNeedRepair(const void* rawBlock, size_t count) {
    const auto* bytes = static_cast<const unsigned char*>(rawBlock);
    uint32_t worst = 0;
    for (size_t k = 0; k < count; ++k) {
        uint32_t word;
        std::memcpy(&word, bytes + 4 * k, 4);
        worst = std::max(worst, word & 0x7FFFFFFFu);
    }
    return worst > 0x41800000u;
}

// The float layouts one sample at a time, repairing what is not audio: the
// rare block that needs it. got frames were read; the rest of count is silence.
void decodeFloatsRepairing(const void* rawBlock, int channelCount, int32_t count, int32_t got,
                           double* const channels[2], WavDecodeState* state) {
    const auto* bytes = static_cast<const unsigned char*>(rawBlock);
    for (int32_t k = 0; k < count; ++k) {
        for (int c = 0; c < channelCount; ++c) {
            float value;
            std::memcpy(&value, bytes + 4 * (static_cast<size_t>(k) * channelCount + c), 4);
            channels[c][k] = k < got ? repairSample(value, state->framesDecoded + k, state) : 0.0;
        }
    }
}

// 8-byte floats are read half a block at a time: the raw block holds 4 bytes
// per sample. Returns the whole frames read.
int32_t readDoubles(FILE* in, void* rawBlock, int channelCount, int32_t count, double* const channels[2],
                    WavDecodeState* state) {
    const size_t frameBytes = 8 * static_cast<size_t>(channelCount);
    const int32_t piece = std::max<int32_t>(1, count / 2);
    int32_t done = 0;
    while (done < count) {
        const int32_t wanted = std::min(piece, count - done);
        const auto got = static_cast<int32_t>(std::fread(rawBlock, frameBytes, static_cast<size_t>(wanted), in));
        decodeDoubles(rawBlock, channelCount, got, channels, done, state);
        done += got;
        if (got < wanted) break;
    }
    for (int c = 0; c < channelCount; ++c) std::fill(channels[c] + done, channels[c] + count, 0.0);
    return done;
}

}  // namespace

void decodeDoubles(const void* rawBlock, int channelCount, int32_t count, double* const channels[2], int32_t at,
                   WavDecodeState* state) {
    const auto* bytes = static_cast<const unsigned char*>(rawBlock);
    const size_t frameBytes = 8 * static_cast<size_t>(channelCount);
    for (int32_t k = 0; k < count; ++k) {
        for (int c = 0; c < channelCount; ++c) {
            double value;
            std::memcpy(&value, bytes + k * frameBytes + 8 * c, 8);
            channels[c][at + k] = repairSample(value, state->framesDecoded + at + k, state);
        }
    }
}

namespace {

// Frames beyond two channels go through the kernels a stretch at a time as one
// channel of interleaved samples, copied out of the raw block first (a kernel
// may widen its samples in place), and are then dealt out to the channels.
constexpr int32_t stretchSamples = 4096;

template <typename Decode>
void decodeInterleaved(const void* rawBlock, int channelCount, int32_t count, int sampleBytes,
                       double* const channels[2], Decode decode) {
    alignas(64) unsigned char bytes[4 * stretchSamples];
    alignas(64) double samples[stretchSamples];
    double* const mono[1] = {samples};
    const int32_t frames = stretchSamples / channelCount;
    for (int32_t first = 0; first < count; first += frames) {
        const int32_t n = std::min(frames, count - first);
        const size_t taken = static_cast<size_t>(n) * channelCount;
        std::memcpy(bytes, static_cast<const unsigned char*>(rawBlock) + first * channelCount * size_t(sampleBytes),
                    taken * sampleBytes);
        decode(bytes, static_cast<int32_t>(taken), mono);
        for (int32_t k = 0; k < n; ++k)
            for (int c = 0; c < channelCount; ++c) channels[c][first + k] = samples[size_t(k) * channelCount + c];
    }
}

}  // namespace

void decodeRawBlock(int32_t code, void* rawBlock, int channelCount, int32_t count, int32_t got,
                    double* const channels[2], WavDecodeState* state) {
    // A damaged file may end before its data chunk does: the frames it could not
    // deliver are silence, never what the buffer held from an earlier block.
    const size_t frameBytes = static_cast<size_t>(channelCount) * containerBytes(code);
    std::memset(static_cast<unsigned char*>(rawBlock) + got * frameBytes, 0, (count - got) * frameBytes);

    const PcmKernels* kernels = pcmKernels();
    bool floats = code == 3432 || code == 3832;
    if (code == 1424 || code == 1824) {
        if (state->wordsAreFloats < 0 && got > 0) state->wordsAreFloats = wordsAreFloats(rawBlock);
        floats = state->wordsAreFloats == 1;
    }
    const int sf = code == 1424 || code == 1824 ? 23 : 31;
    if (floats && floatsNeedRepair(rawBlock, static_cast<size_t>(got) * channelCount)) {
        decodeFloatsRepairing(rawBlock, channelCount, count, got, channels, state);
    } else if (channelCount > 2) {
        const int bytes = containerBytes(code);
        decodeInterleaved(rawBlock, channelCount, count, bytes, channels,
                          [&](void* raw, int32_t n, double* const* mono) {
                              if (floats)
                                  kernels->decodeFloats(raw, 1, n, mono);
                              else if (bytes == 2)
                                  kernels->decode16(raw, 1, n, mono);
                              else if (bytes == 3)
                                  kernels->decodePacked24(raw, 1, n, mono);
                              else
                                  kernels->decodeWords(raw, 1, n, sf, mono);
                          });
    } else if (floats)
        kernels->decodeFloats(rawBlock, channelCount, count, channels);
    else if (code == 1216 || code == 1416)
        kernels->decode16(rawBlock, channelCount, count, channels);
    else if (code == 1324 || code == 1624)
        kernels->decodePacked24(rawBlock, channelCount, count, channels);
    else
        kernels->decodeWords(rawBlock, channelCount, count, sf, channels);
}

quillon_status wavCheckLayout(const WavFormat& format) {
    int32_t code = typeCode(format);
    // A block align that is not the channels' samples side by side would read
    // every frame from the wrong place.
    int bytes = containerBytes(code);
    if (bytes != 0 && bytes * format.channelCount == format.blockAlign) return QUILLON_OK;
    if (format.formatTag == 1 && format.bitsPerSample == 8) {
        printFailure("%s8-bit PCM is not supported.\n", readerPrefix);
        return QUILLON_INPUT_FORMAT;
    }
    // Samples of another encoding than integer PCM or floats: named, so that
    // the message says what the file holds rather than how its header reads.
    static constexpr struct {
        uint16_t tag;
        const char* name;
    } encodings[] = {{2, "Microsoft ADPCM"}, {6, "A-law"},   {7, "mu-law"}, {0x11, "IMA ADPCM"},
                     {0x31, "GSM 6.10"},     {0x50, "MPEG"}, {0x55, "MP3"}};
    for (const auto& encoding : encodings) {
        if (encoding.tag != format.formatTag) continue;
        printFailure("%s%s samples (format tag %u) are not supported, only integer PCM and float samples.\n",
                     readerPrefix, encoding.name, unsigned{format.formatTag});
        return QUILLON_INPUT_FORMAT;
    }
    printFailure("%sUnrecognised format!  Format:%i, Byte:%i, Bit:%i (type:%i)\n", readerPrefix, format.formatTag,
                 format.blockAlign, format.bitsPerSample, code);
    return QUILLON_INPUT_FORMAT;
}

quillon_status wavReadBlock(FILE* in, const WavFormat& format, void* rawBlock, double* const channels[2], int32_t count,
                            int32_t* framesRead, WavDecodeState* state) {
    if (framesRead) *framesRead = 0;
    int channelCount = format.channelCount;
    if (wavCheckLayout(format) != 0) {
        // Never-written buffers would otherwise reach the filter.
        for (int c = 0; c < channelCount && c < 2 && count > 0 && count <= wavMaxBlockFrames; ++c)
            if (channels && channels[c]) std::memset(channels[c], 0, sizeof(double) * count);
        return QUILLON_OK;
    }
    if (!in || !rawBlock || !channels || count < 0 || count > wavMaxBlockFrames) return QUILLON_BAD_ARGUMENT;
    if (channelCount < 1 || channelCount > wavMaxChannels) return QUILLON_BAD_ARGUMENT;
    for (int c = 0; c < channelCount; ++c)
        if (!channels[c]) return QUILLON_BAD_ARGUMENT;
    if (count == 0) return QUILLON_OK;
    WavDecodeState firstBlock;
    if (!state) state = &firstBlock;

    int32_t code = typeCode(format);
    errno = 0;
    int32_t got = 0;
    if (containerBytes(code) == 8) {
        got = readDoubles(in, rawBlock, channelCount, count, channels, state);
    } else {
        size_t frameBytes = static_cast<size_t>(channelCount) * containerBytes(code);
        got = static_cast<int32_t>(std::fread(rawBlock, frameBytes, static_cast<size_t>(count), in));
        decodeRawBlock(code, rawBlock, channelCount, count, got, channels, state);
    }
    if (framesRead) *framesRead = got;
    state->framesDecoded += static_cast<uint64_t>(got);
    if (got < count && std::ferror(in)) {
        if (errno == 0) errno = EIO;
        return QUILLON_INPUT_UNREADABLE;
    }
    return QUILLON_OK;
}
