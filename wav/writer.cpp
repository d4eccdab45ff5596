// The samples of a block in a file's bytes: integers as 16, 24 or 32-bit
// little-endian words, doubles as IEEE floats. What the integers are (dither,
// rounding, saturation) is the quantizer's business (engine/quantize).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "wav/pcmKernels.h"
#include "wav/wav.h"
#include "wav/wavModules.h"

namespace {

// The bytes of one sample of a layout wavCreate makes, of 16, 24 or 32-bit
// integers (floats false) or 32 or 64-bit floats; 0 for any other layout,
// which prints its message. A channel count that disagrees with the block
// align would leave part of every frame unwritten.
int sampleBytes(const WavFormat& format, bool floats) {
    const int32_t code = typeCode(format);
    const int bytes = floats ? (code == 3432 || code == 3832   ? 4
                                : code == 3864 || code == 4664 ? 8
                                                               : 0)
                             : (code == 1216 || code == 1416   ? 2
                                : code == 1324 || code == 1624 ? 3
                                : code == 1432 || code == 1832 ? 4
                                                               : 0);
    const int channelCount = format.channelCount;
    if (bytes == 0 || channelCount < 1 || channelCount > wavMaxChannels || format.blockAlign != channelCount * bytes) {
        std::fprintf(stderr, "%sUnrecognised format!  Format:%i, Byte:%i, Bit:%i\n", writerPrefix, format.formatTag,
                     format.blockAlign, format.bitsPerSample);
        return 0;
    }
    return bytes;
}

}  // namespace

quillon_status wavPackIntegers(const WavFormat& format, const int32_t* samples, int32_t count, void* rawBlock) {
    const int bytes = sampleBytes(format, false);
    if (bytes == 0) return QUILLON_BAD_ARGUMENT;
    if (!samples || !rawBlock || count < 0) return QUILLON_BAD_ARGUMENT;
    const size_t total = static_cast<size_t>(count) * format.channelCount;
    auto* out = static_cast<unsigned char*>(rawBlock);
    if (bytes == 4) {
        std::memcpy(out, samples, 4 * total);
    } else if (bytes == 2) {
        pcmKernels()->pack16(samples, total, out);
    } else {
        for (size_t k = 0; k < total; ++k) {
            const auto word = static_cast<uint32_t>(samples[k]);
            out[3 * k] = static_cast<unsigned char>(word);
            out[3 * k + 1] = static_cast<unsigned char>(word >> 8);
            out[3 * k + 2] = static_cast<unsigned char>(word >> 16);
        }
    }
    return QUILLON_OK;
}

quillon_status wavPackFloats(const WavFormat& format, const double* const channels[], int32_t count, void* rawBlock,
                             WavOvers* overs) {
    const int bytes = sampleBytes(format, true);
    if (bytes == 0) return QUILLON_BAD_ARGUMENT;
    const int channelCount = format.channelCount;
    if (!channels || !rawBlock || !overs || count < 0) return QUILLON_BAD_ARGUMENT;
    for (int c = 0; c < channelCount; ++c)
        if (!channels[c]) return QUILLON_BAD_ARGUMENT;
    auto* out = static_cast<unsigned char*>(rawBlock);
    for (int32_t k = 0; k < count; ++k) {
        for (int c = 0; c < channelCount; ++c) {
            const double sample = channels[c][k];
            overs->peak = std::max(overs->peak, std::fabs(sample));
            if (std::fabs(sample) > 1.0) ++overs->samples;
            unsigned char* at = out + bytes * (static_cast<size_t>(k) * channelCount + c);
            if (bytes == 4) {
                const auto narrow = static_cast<float>(sample);
                std::memcpy(at, &narrow, 4);
            } else {
                std::memcpy(at, &sample, 8);
            }
        }
    }
    return QUILLON_OK;
}

quillon_status wavWriteImage(FILE* out, const WavFormat& format, const void* rawBlock, int32_t count) {
    if (!out || !rawBlock || count <= 0) return QUILLON_BAD_ARGUMENT;
    const size_t bytes = static_cast<size_t>(count) * format.blockAlign;
    if (std::fwrite(rawBlock, bytes, 1, out) != 1) return QUILLON_WRITE_FAILED;
    return QUILLON_OK;
}
