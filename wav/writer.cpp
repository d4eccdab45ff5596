#include <cstdio>
#include <mutex>

#include "wav/pcmKernels.h"
#include "wav/wav.h"
#include "wav/wavModules.h"

namespace {

constexpr int32_t maxBlockFrames = 96000;

// The process-wide dither and clip report are one stream each: a block takes
// its whole run of them under this lock.
std::mutex streamLock;
ClipReport report{0, 0.0};

}  // namespace

void resetClipReport() {
    std::lock_guard<std::mutex> hold(streamLock);
    report = ClipReport{0, 0.0};
}

ClipReport clipReport() {
    std::lock_guard<std::mutex> hold(streamLock);
    return report;
}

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

    {
        std::lock_guard<std::mutex> hold(streamLock);
        if (bytesPerSample == 2)
            pcmKernels()->encode16(channels, channelCount, count, ditherType == 1 ? &ditherState : nullptr, rawBlock,
                                   &report);
        else
            pcmKernels()->encode32(channels, channelCount, count, rawBlock, &report);
    }

    size_t bytes = static_cast<size_t>(count) * format.blockAlign;
    if (std::fwrite(rawBlock, bytes, 1, out) != 1) return -7;
    return 0;
}
