// Seeks of chunk sizes up to 2^32 - 1 bytes need a 64-bit file offset.
#define _FILE_OFFSET_BITS 64

#include <sys/types.h>

#include <cstdio>
#include <cstring>

#include "wav/wav.h"
#include "wav/wavModules.h"

namespace {

// The last 14 bytes of the KSDATAFORMAT_SUBTYPE GUIDs of the extensible format;
// the first two hold the plain format tag (1 integer PCM, 3 IEEE float).
constexpr unsigned char subFormatTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                             0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
constexpr uint16_t extensibleTag = 0xFFFE;
constexpr uint32_t extensionBytes = 24;

bool readWord(FILE* in, uint32_t* value) {
    unsigned char bytes[4];
    if (std::fread(bytes, 4, 1, in) != 1) return false;
    *value = loadLe32(bytes);
    return true;
}

// distance may be negative only after a format chunk shorter than the 16 bytes
// always read; it then lands on that chunk's end, still past its header, so the
// walk always moves on and can never revisit a chunk.
bool moveBy(FILE* in, int64_t distance) {
    if (distance == 0) return true;
    return fseeko(in, static_cast<off_t>(distance), SEEK_CUR) == 0;
}

// Sound writers describe 24-bit and float samples with the extensible format;
// its PCM and float sub-formats hold exactly the plain layouts.
int readExtension(FILE* in, WavFormat* format) {
    unsigned char extension[extensionBytes];
    if (std::fread(extension, extensionBytes, 1, in) != 1) return -2;
    const unsigned char* subFormat = extension + 8;
    uint16_t subTag = static_cast<uint16_t>(subFormat[0] | subFormat[1] << 8);
    if ((subTag == 1 || subTag == 3) && std::memcmp(subFormat + 2, subFormatTail, sizeof subFormatTail) == 0)
        format->formatTag = subTag;
    return 0;
}

int readFormatChunk(FILE* in, WavFormat* format) {
    uint32_t size = 0;
    if (!readWord(in, &size)) return -2;
    unsigned char body[16];
    if (std::fread(body, 16, 1, in) != 1) return -2;
    std::memcpy(format, body, 16);
    int64_t extra = int64_t{size} - 16;
    int64_t distance = extra + (size & 1);
    if (extra != 0) std::printf("Abnormal fmt block, with %lld extra bytes... skipping\n", static_cast<long long>(extra));
    if (format->formatTag == extensibleTag && size >= 16 + extensionBytes) {
        int status = readExtension(in, format);
        if (status != 0) return status;
        distance -= extensionBytes;
    }
    return moveBy(in, distance) ? 0 : -3;
}

bool isZeroId(const unsigned char* id) { return id[0] == 0 && id[1] == 0 && id[2] == 0 && id[3] == 0; }

}  // namespace

int32_t typeCode(const WavFormat& format) {
    return int32_t{format.bitsPerSample} + 100 * int32_t{format.blockAlign} + 1000 * int32_t{format.formatTag};
}

int wavOpen(FILE* in, WavFormat* format, uint32_t* frameCount) {
    if (!in || !format || !frameCount) return -2;
    unsigned char header[12];
    if (std::fread(header, 12, 1, in) != 1) return -2;
    if (std::memcmp(header, "RIFF", 4) != 0 || std::memcmp(header + 8, "WAVE", 4) != 0) return -2;

    bool haveFormat = false;
    for (;;) {
        unsigned char id[4];
        if (std::fread(id, 4, 1, in) != 1 || isZeroId(id)) return -3;
        if (std::memcmp(id, "fmt ", 4) == 0) {
            int status = readFormatChunk(in, format);
            if (status != 0) return status;
            haveFormat = true;
        } else if (std::memcmp(id, "data", 4) == 0) {
            uint32_t size = 0;
            if (!readWord(in, &size)) return -3;
            *frameCount = size;
            // Without a usable format there is no frame size to count with.
            if (!haveFormat || format->blockAlign == 0 || format->channelCount == 0) return -2;
            *frameCount = size / format->blockAlign;
            return 0;
        } else {
            uint32_t size = 0;
            if (!readWord(in, &size)) return -3;
            if (!moveBy(in, int64_t{size} + (size & 1))) return -3;
        }
    }
}

int wavCreate(FILE* out, WavFormat* format, uint32_t sampleRate, uint32_t bitsPerSample, uint32_t channelCount,
              uint32_t frameCount) {
    if (!out) {
        std::printf("wavCreate - NULL handle!");
        return -3;
    }
    uint32_t bytesPerSample = bitsPerSample == 8 ? 1 : bitsPerSample == 16 ? 2 : bitsPerSample == 24 ? 3 : bitsPerSample == 32 ? 4 : 0;
    uint32_t dataBytes = bytesPerSample * channelCount * frameCount;
    uint16_t blockAlign = static_cast<uint16_t>(bytesPerSample * channelCount);
    uint32_t byteRate = uint32_t{blockAlign} * sampleRate;

    unsigned char riff[12];
    std::memcpy(riff, "RIFF", 4);
    storeLe32(riff + 4, dataBytes + 36);
    std::memcpy(riff + 8, "WAVE", 4);
    unsigned char formatSize[4];
    storeLe32(formatSize, 16);
    unsigned char record[16];
    storeLe16(record, 1);
    storeLe16(record + 2, channelCount);
    storeLe32(record + 4, sampleRate);
    storeLe32(record + 8, byteRate);
    storeLe16(record + 12, blockAlign);
    storeLe16(record + 14, bitsPerSample);
    unsigned char dataSize[4];
    storeLe32(dataSize, dataBytes);

    struct Item {
        const void* bytes;
        size_t size;
    };
    const Item items[] = {{riff, 12}, {"fmt ", 4}, {formatSize, 4}, {record, 16}, {"data", 4}, {dataSize, 4}};
    for (const Item& item : items)
        if (std::fwrite(item.bytes, item.size, 1, out) != 1) return -5;
    if (format) std::memcpy(format, record, 16);
    return 0;
}
