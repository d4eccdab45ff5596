// Seeks of chunk sizes up to 2^32 - 1 bytes need a 64-bit file offset.
#define _FILE_OFFSET_BITS 64

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "wav/wav.h"
#include "wav/wavForTests.h"
#include "wav/wavModules.h"

namespace {

// The last 14 bytes of the KSDATAFORMAT_SUBTYPE GUIDs of the extensible format;
// the first two hold the plain format tag (1 integer PCM, 3 IEEE float).
constexpr unsigned char subFormatTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                             0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
constexpr uint16_t extensibleTag = 0xFFFE;
constexpr uint32_t extensionBytes = 24;  // cbSize, valid bits, channel mask, sub-format
constexpr uint32_t placeholderSize = 0xFFFFFFFFu;

bool readWord(FILE* in, uint32_t* value) {
    unsigned char bytes[4];
    if (std::fread(bytes, 4, 1, in) != 1) return false;
    *value = loadLe32(bytes);
    return true;
}

uint64_t loadLe64(const unsigned char* bytes) { return loadLe32(bytes) | uint64_t{loadLe32(bytes + 4)} << 32; }

// Moves distance bytes on. A pipe cannot seek: what lies between is read and
// dropped, so a stream is walked exactly as a file is. A seek past the end of a
// file succeeds; the next read then fails and ends the walk.
bool skipBytes(FILE* in, uint64_t distance) {
    if (distance == 0) return true;
    if (distance <= INT64_MAX && fseeko(in, static_cast<off_t>(distance), SEEK_CUR) == 0) return true;
    if (errno != ESPIPE) return false;
    unsigned char dropped[4096];
    while (distance > 0) {
        size_t step = static_cast<size_t>(std::min<uint64_t>(distance, sizeof dropped));
        if (std::fread(dropped, 1, step, in) != step) return false;
        distance -= step;
    }
    return true;
}

// The format chunk's body, read to its end. Sound writers describe 24-bit and
// float samples with the extensible format, whose PCM and float sub-formats
// hold exactly the plain layouts; an 18-byte chunk with an empty extension is
// the plain format too. Anything else is reported once and its extra bytes
// skipped.
quillon_status readFormatChunk(FILE* in, WavFormat* format, uint32_t* channelMask, bool quiet) {
    uint32_t size = 0;
    if (!readWord(in, &size)) return QUILLON_INPUT_FORMAT;
    unsigned char body[16 + extensionBytes] = {};
    const uint32_t kept = std::min<uint32_t>(size, sizeof body);
    if (std::fread(body, kept, 1, in) != 1) return QUILLON_INPUT_FORMAT;
    std::memcpy(format, body, 16);
    bool understood = size == 16;
    if (size == 18 && body[16] == 0 && body[17] == 0 && format->formatTag != extensibleTag) understood = true;
    if (format->formatTag == extensibleTag && size >= 16 + extensionBytes) {
        const unsigned char* subFormat = body + 24;
        uint16_t subTag = static_cast<uint16_t>(subFormat[0] | subFormat[1] << 8);
        if ((subTag == 1 || subTag == 3) && std::memcmp(subFormat + 2, subFormatTail, sizeof subFormatTail) == 0) {
            format->formatTag = subTag;
            *channelMask = loadLe32(body + 20);
            understood = size == 16 + extensionBytes;
        }
    }
    // Other encodings carry an extension of their own, and are refused for
    // what they are (wavCheckLayout), not for its bytes.
    const bool ours = format->formatTag == 1 || format->formatTag == 3 || format->formatTag == extensibleTag;
    if (!understood && ours && !quiet)
        std::fprintf(stderr, "Abnormal fmt block, with %lld extra bytes... skipping\n",
                     static_cast<long long>(size) - 16);
    return skipBytes(in, uint64_t{size} - kept + (size & 1)) ? QUILLON_OK : QUILLON_INPUT_FORMAT;
}

bool isZeroId(const unsigned char* id) { return id[0] == 0 && id[1] == 0 && id[2] == 0 && id[3] == 0; }

bool isPrintableId(const unsigned char* id) {
    return std::all_of(id, id + 4, [](unsigned char c) { return c >= 0x20 && c <= 0x7E; });
}

// A chunk body kept is at most a megabyte, and all of them together at most
// 16 MB: a file of half a million tags does not make a 4 GB output.
constexpr uint32_t largestKeptChunk = 1u << 20;
constexpr uint64_t largestKeptMetadata = uint64_t{16} << 20;

// Keeps a metadata chunk's body (a larger one is skipped). A body the file does
// not hold whole is not kept: false.
bool keepChunk(FILE* in, const unsigned char* id, uint32_t size, WavMetadata* metadata) {
    const bool list = std::memcmp(id, "LIST", 4) == 0;
    std::vector<unsigned char>* single = !metadata                         ? nullptr
                                         : std::memcmp(id, "bext", 4) == 0 ? &metadata->bext
                                         : std::memcmp(id, "CSET", 4) == 0 ? &metadata->charset
                                         : std::memcmp(id, "cue ", 4) == 0 ? &metadata->cue
                                                                           : nullptr;
    const bool kept = (single || (metadata && list)) && size <= largestKeptChunk &&
                      wavMetadataBytes(*metadata) + size + 9 <= largestKeptMetadata;
    if (!kept) return skipBytes(in, uint64_t{size} + (size & 1));
    std::vector<unsigned char> body(size);
    if (size > 0 && std::fread(body.data(), size, 1, in) != 1) return false;
    if (single)
        *single = std::move(body);
    else
        metadata->lists.push_back(std::move(body));
    return skipBytes(in, size & 1);
}

// Whether the bytes from here on are whole chunks to the end of a regular file
// (the last one's pad byte may be missing); the stream is left where it was.
// It tells an empty data chunk followed by metadata from a streaming writer's
// zero size with samples after it.
bool chunksRunToEnd(FILE* in) {
    struct stat info;
    const off_t start = ftello(in);
    if (start < 0 || fstat(fileno(in), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= start) return false;
    uint64_t at = static_cast<uint64_t>(start);
    const uint64_t end = static_cast<uint64_t>(info.st_size);
    bool whole = false;
    unsigned char header[8];
    while (at + 8 <= end && fseeko(in, static_cast<off_t>(at), SEEK_SET) == 0 && std::fread(header, 8, 1, in) == 1 &&
           isPrintableId(header)) {
        const uint32_t size = loadLe32(header + 4);
        at += 8 + uint64_t{size};
        if (at > end) break;
        at += size & 1;
        whole = at >= end;
        if (whole) break;
    }
    fseeko(in, start, SEEK_SET);
    return whole;
}

}  // namespace

int32_t typeCode(const WavFormat& format) {
    // Beyond two channels a layout is known by one channel's share of the frame.
    const int32_t frameBytes = format.channelCount > 2 && format.blockAlign % format.channelCount == 0
                                   ? format.blockAlign / format.channelCount
                                   : format.blockAlign;
    return int32_t{format.bitsPerSample} + 100 * frameBytes + 1000 * int32_t{format.formatTag};
}

bool wavIsOwnContainer(const unsigned char* magic) {
    return std::memcmp(magic, "RIFF", 4) == 0 || std::memcmp(magic, "RF64", 4) == 0 ||
           std::memcmp(magic, "BW64", 4) == 0;
}

quillon_status wavReadHeader(FILE* in, WavFormat* format, WavData* data, bool quiet, WavMetadata* metadata) {
    if (!in || !format || !data) return QUILLON_BAD_ARGUMENT;
    unsigned char header[12];
    if (std::fread(header, 12, 1, in) != 1) {
        *data = WavData{};
        return QUILLON_INPUT_FORMAT;
    }
    return wavReadHeaderAfter(header, in, format, data, quiet, metadata);
}

quillon_status wavReadHeaderAfter(const unsigned char* header, FILE* in, WavFormat* format, WavData* data, bool quiet,
                                  WavMetadata* metadata) {
    if (!in || !format || !data) return QUILLON_BAD_ARGUMENT;
    *data = WavData{};
    // RF64 and BW64 keep the sizes beyond 4 GB in a "ds64" chunk; their 32-bit
    // size words hold the placeholder.
    const bool riff = std::memcmp(header, "RIFF", 4) == 0;
    const bool wide = std::memcmp(header, "RF64", 4) == 0 || std::memcmp(header, "BW64", 4) == 0;
    if ((!riff && !wide) || std::memcmp(header + 8, "WAVE", 4) != 0) return QUILLON_INPUT_FORMAT;
    data->riff = riff;

    bool haveFormat = false;
    uint64_t wideDataSize = 0;
    bool haveWideSize = false;
    for (;;) {
        unsigned char id[4];
        if (std::fread(id, 4, 1, in) != 1 || isZeroId(id)) return QUILLON_INPUT_FORMAT;
        if (std::memcmp(id, "fmt ", 4) == 0) {
            WavFormat found;
            uint32_t mask = 0;
            quillon_status status = readFormatChunk(in, &found, &mask, quiet);
            if (status != 0) return status;
            // Two descriptions of the same samples that disagree leave no way to
            // tell which one holds.
            if (haveFormat && std::memcmp(&found, format, sizeof found) != 0) return QUILLON_INPUT_FORMAT;
            *format = found;
            data->channelMask = mask;
            haveFormat = true;
        } else if (wide && std::memcmp(id, "ds64", 4) == 0) {
            uint32_t size = 0;
            unsigned char sizes[16];
            if (!readWord(in, &size) || size < 16 || std::fread(sizes, 16, 1, in) != 1) return QUILLON_INPUT_FORMAT;
            wideDataSize = loadLe64(sizes + 8);
            haveWideSize = true;
            if (!skipBytes(in, uint64_t{size} - 16 + (size & 1))) return QUILLON_INPUT_FORMAT;
        } else if (std::memcmp(id, "data", 4) == 0) {
            uint32_t size = 0;
            if (!readWord(in, &size)) return QUILLON_INPUT_FORMAT;
            // Without a usable format there is no frame size to count with.
            // (A format of no channels is read, frames of no bytes included: the
            // conversion refuses its channel count, for what it is.)
            if (!haveFormat || (format->blockAlign == 0 && format->channelCount != 0)) return QUILLON_INPUT_FORMAT;
            uint64_t bytes = size;
            if (wide && size == placeholderSize && haveWideSize) bytes = wideDataSize;
            // A writer that could not seek back (a pipe) leaves the size unknown:
            // 0xFFFFFFFF, or 0 with samples following. A zero size followed by
            // whole chunks to the end of a file is an empty data chunk.
            data->lengthUnknown = bytes == placeholderSize || bytes == UINT64_MAX ||
                                  (bytes == 0 && !chunksRunToEnd(in));
            data->frameCount = format->blockAlign == 0 ? 0 : bytes / format->blockAlign;
            return QUILLON_OK;
        } else {
            uint32_t size = 0;
            if (!readWord(in, &size)) return QUILLON_INPUT_FORMAT;
            if (!keepChunk(in, id, size, metadata)) return QUILLON_INPUT_FORMAT;
        }
    }
}

quillon_status wavReadTrailingMetadata(FILE* in, const WavData& data, uint16_t blockAlign, WavMetadata* metadata,
                                       bool quiet) {
    const off_t start = ftello(in);
    const uint64_t bytes = data.frameCount * blockAlign;
    if (start < 0 || data.lengthUnknown) return QUILLON_INPUT_UNREADABLE;
    // A failed seek may leave the stream's buffer out of step with its position:
    // it is put back explicitly.
    if (fseeko(in, static_cast<off_t>(start + bytes + (bytes & 1)), SEEK_SET) != 0) {
        fseeko(in, start, SEEK_SET);
        return QUILLON_INPUT_UNREADABLE;
    }
    unsigned char header[8];
    while (std::fread(header, 8, 1, in) == 1 && !isZeroId(header)) {
        const uint32_t size = loadLe32(header + 4);
        if (keepChunk(in, header, size, metadata)) continue;
        // A cut copy: what is missing would be invented, so the chunk goes.
        if (!quiet)
            std::fprintf(stderr,
                         "%sThe '%.4s' chunk after the samples claims %u bytes, more than the file holds: dropped.\n",
                         readerPrefix, reinterpret_cast<const char*>(header), size);
        break;
    }
    return fseeko(in, start, SEEK_SET) == 0 ? QUILLON_OK : QUILLON_INPUT_UNREADABLE;
}

uint64_t wavMetadataBytes(const WavMetadata& metadata) {
    auto chunk = [](const std::vector<unsigned char>& body) {
        return body.empty() ? 0 : 8 + uint64_t{body.size()} + (body.size() & 1);
    };
    uint64_t bytes = chunk(metadata.bext) + chunk(metadata.charset) + chunk(metadata.cue);
    for (const std::vector<unsigned char>& list : metadata.lists)
        bytes += 8 + uint64_t{list.size()} + (list.size() & 1);
    return bytes;
}

int64_t wavLargestFrames(int blockAlign, uint64_t trailingBytes, uint16_t formatTag, int channelCount) {
    const uint64_t room = uint64_t{UINT32_MAX} - (wavHeaderBytes(formatTag, channelCount) - 8);
    const uint64_t taken = trailingBytes > 0 ? trailingBytes + 1 : 0;  // the samples' pad byte, at most one
    if (blockAlign <= 0 || taken >= room) return 0;
    return static_cast<int64_t>((room - taken) / static_cast<uint64_t>(blockAlign));
}

namespace {

constexpr unsigned char infoType[4] = {'I', 'N', 'F', 'O'};

bool isInfoList(const std::vector<unsigned char>& body) {
    return body.size() >= 4 && std::memcmp(body.data(), infoType, 4) == 0;
}

constexpr unsigned char adtlType[4] = {'a', 'd', 't', 'l'};

bool isAdtlList(const std::vector<unsigned char>& body) {
    return body.size() >= 4 && std::memcmp(body.data(), adtlType, 4) == 0;
}

// The tags of an INFO list body as (id, value) spans; false when one overruns.
template <typename Visit>
bool walkInfo(const std::vector<unsigned char>& body, Visit visit) {
    size_t at = 4;
    while (at + 8 <= body.size()) {
        const uint32_t size = loadLe32(&body[at + 4]);
        if (size > body.size() - at - 8) return false;
        visit(&body[at], &body[at + 8], size);
        at += 8 + size + (size & 1);
    }
    return at >= body.size();
}

void appendTag(std::vector<unsigned char>* body, const unsigned char* id, const unsigned char* value, uint32_t size) {
    unsigned char sizeWord[4];
    storeLe32(sizeWord, size);
    body->insert(body->end(), id, id + 4);
    body->insert(body->end(), sizeWord, sizeWord + 4);
    body->insert(body->end(), value, value + size);
    if (size & 1) body->push_back(0);
}

// A count of samples at inputRate moved to outputRate: floor(v * outputRate / inputRate).
uint64_t rescaleCount(uint64_t value, uint32_t inputRate, uint32_t outputRate) {
    return static_cast<uint64_t>(static_cast<unsigned __int128>(value) * outputRate / inputRate);
}

}  // namespace

void wavMarkOutput(WavMetadata* metadata, const char* software) {
    const auto* value = reinterpret_cast<const unsigned char*>(software);
    const auto valueBytes = static_cast<uint32_t>(std::strlen(software) + 1);  // with its terminator
    constexpr unsigned char isft[4] = {'I', 'S', 'F', 'T'};
    for (std::vector<unsigned char>& list : metadata->lists) {
        if (!isInfoList(list)) continue;
        std::vector<unsigned char> marked(infoType, infoType + 4);
        const bool whole = walkInfo(list, [&](const unsigned char* id, const unsigned char* tag, uint32_t size) {
            if (std::memcmp(id, isft, 4) != 0) appendTag(&marked, id, tag, size);
        });
        // A list whose tags overrun it is carried as it is, beside a list of our own.
        if (!whole) break;
        appendTag(&marked, isft, value, valueBytes);
        list = std::move(marked);
        return;
    }
    std::vector<unsigned char> own(infoType, infoType + 4);
    appendTag(&own, isft, value, valueBytes);
    metadata->lists.push_back(std::move(own));
}

void wavAddInfoTag(WavMetadata* metadata, const char* id, const char* value) {
    const auto* tag = reinterpret_cast<const unsigned char*>(value);
    const auto tagBytes = static_cast<uint32_t>(std::strlen(value) + 1);
    const auto* tagId = reinterpret_cast<const unsigned char*>(id);
    for (std::vector<unsigned char>& list : metadata->lists) {
        if (!isInfoList(list)) continue;
        appendTag(&list, tagId, tag, tagBytes);
        return;
    }
    std::vector<unsigned char> own(infoType, infoType + 4);
    appendTag(&own, tagId, tag, tagBytes);
    metadata->lists.push_back(std::move(own));
}

void wavAddCuePoint(WavMetadata* metadata, uint32_t id, uint32_t offset, const char* label) {
    // A point goes after those the count word covers; bytes past them are no points.
    std::vector<unsigned char>& cue = metadata->cue;
    const uint32_t points = cue.size() < 4 ? 0
                                           : std::min<uint32_t>(loadLe32(cue.data()),
                                                                static_cast<uint32_t>((cue.size() - 4) / 24));
    cue.resize(4 + 24 * size_t{points});
    storeLe32(cue.data(), points + 1);
    // The frame is both its position and its sample offset into the data chunk.
    unsigned char point[24];
    const uint32_t words[6] = {id, offset, 0x61746164u /* "data" */, 0, 0, offset};
    for (int k = 0; k < 6; ++k) storeLe32(point + 4 * k, words[k]);
    cue.insert(cue.end(), point, point + sizeof point);
    if (!label || label[0] == '\0') return;
    std::vector<unsigned char> labl(4);
    storeLe32(labl.data(), id);
    labl.insert(labl.end(), label, label + std::strlen(label) + 1);
    constexpr unsigned char lablId[4] = {'l', 'a', 'b', 'l'};
    for (std::vector<unsigned char>& list : metadata->lists) {
        if (!isAdtlList(list)) continue;
        appendTag(&list, lablId, labl.data(), static_cast<uint32_t>(labl.size()));
        return;
    }
    std::vector<unsigned char> own(adtlType, adtlType + 4);
    appendTag(&own, lablId, labl.data(), static_cast<uint32_t>(labl.size()));
    metadata->lists.push_back(std::move(own));
}

bool wavCarriesMark(const WavMetadata& metadata, const char* softwarePrefix) {
    const size_t prefix = std::strlen(softwarePrefix);
    bool marked = false;
    for (const std::vector<unsigned char>& list : metadata.lists) {
        if (!isInfoList(list)) continue;
        walkInfo(list, [&](const unsigned char* id, const unsigned char* tag, uint32_t size) {
            marked = marked || (std::memcmp(id, "ISFT", 4) == 0 && size >= prefix &&
                                std::memcmp(tag, softwarePrefix, prefix) == 0);
        });
    }
    return marked;
}

uint16_t wavCodePage(const WavMetadata& metadata) {
    const std::vector<unsigned char>& charset = metadata.charset;
    return charset.size() >= 2 ? static_cast<uint16_t>(charset[0] | charset[1] << 8) : 0;
}

std::vector<WavInfoTag> wavInfoTags(const WavMetadata& metadata) {
    std::vector<WavInfoTag> tags;
    for (const std::vector<unsigned char>& list : metadata.lists) {
        if (!isInfoList(list)) continue;
        walkInfo(list, [&](const unsigned char* id, const unsigned char* value, uint32_t size) {
            WavInfoTag tag{{char(id[0]), char(id[1]), char(id[2]), char(id[3]), '\0'}, {}};
            tag.value.assign(reinterpret_cast<const char*>(value), size);
            tag.value.resize(std::strlen(tag.value.c_str()));
            tags.push_back(std::move(tag));
        });
    }
    return tags;
}

std::vector<WavCuePoint> wavCuePoints(const WavMetadata& metadata, uint32_t inputRate, uint32_t outputRate) {
    std::vector<WavCuePoint> points;
    const std::vector<unsigned char>& cue = metadata.cue;
    if (cue.size() < 4 || inputRate == 0) return points;
    const uint32_t count = std::min<uint32_t>(loadLe32(cue.data()), static_cast<uint32_t>((cue.size() - 4) / 24));
    for (uint32_t k = 0; k < count; ++k) {
        const unsigned char* point = &cue[4 + 24 * static_cast<size_t>(k)];
        points.push_back(
            {loadLe32(point), static_cast<uint32_t>(rescaleCount(loadLe32(point + 20), inputRate, outputRate)), {}});
    }
    // An adtl list names cue points with its labl chunks: the point's id, then the text.
    for (const std::vector<unsigned char>& list : metadata.lists) {
        if (!isAdtlList(list)) continue;
        for (size_t at = 4; at + 12 <= list.size();) {
            const uint32_t size = loadLe32(&list[at + 4]);
            if (size > list.size() - at - 8) break;
            if (std::memcmp(&list[at], "labl", 4) == 0 && size >= 4) {
                const uint32_t id = loadLe32(&list[at + 8]);
                std::string label(reinterpret_cast<const char*>(&list[at + 12]), size - 4);
                label.resize(std::strlen(label.c_str()));
                for (WavCuePoint& point : points)
                    if (point.id == id) point.label = label;
            }
            at += 8 + size + (size & 1);
        }
    }
    return points;
}

quillon_status wavWriteMetadata(FILE* out, const WavMetadata& metadata, uint32_t dataBytes, uint32_t inputRate,
                                uint32_t outputRate) {
    auto rescale = [&](uint64_t value) { return rescaleCount(value, inputRate, outputRate); };
    const unsigned char pad = 0;
    if (wavMetadataBytes(metadata) > 0 && (dataBytes & 1) && std::fwrite(&pad, 1, 1, out) != 1)
        return QUILLON_WRITE_FAILED;
    struct Chunk {
        const char* id;
        std::vector<unsigned char> body;
    };
    std::vector<Chunk> chunks = {{"bext", metadata.bext}, {"CSET", metadata.charset}};
    for (const std::vector<unsigned char>& list : metadata.lists) chunks.push_back({"LIST", list});
    chunks.push_back({"cue ", metadata.cue});
    // The time reference counts samples since midnight at the file's rate.
    constexpr size_t timeReference = 338;
    std::vector<unsigned char>& bext = chunks[0].body;
    if (bext.size() >= timeReference + 8) {
        const uint64_t moved = rescale(loadLe32(&bext[timeReference]) | uint64_t{loadLe32(&bext[timeReference + 4])}
                                                                            << 32);
        storeLe32(&bext[timeReference], static_cast<uint32_t>(moved));
        storeLe32(&bext[timeReference + 4], static_cast<uint32_t>(moved >> 32));
    }
    // Each cue point's position and sample offset count samples too.
    std::vector<unsigned char>& cue = chunks.back().body;
    if (cue.size() >= 4) {
        const uint32_t points = std::min<uint32_t>(loadLe32(cue.data()), static_cast<uint32_t>((cue.size() - 4) / 24));
        for (uint32_t k = 0; k < points; ++k) {
            unsigned char* point = &cue[4 + 24 * static_cast<size_t>(k)];
            storeLe32(point + 4, static_cast<uint32_t>(rescale(loadLe32(point + 4))));
            storeLe32(point + 20, static_cast<uint32_t>(rescale(loadLe32(point + 20))));
        }
    }
    for (const Chunk& chunk : chunks) {
        if (chunk.body.empty()) continue;
        unsigned char size[4];
        storeLe32(size, static_cast<uint32_t>(chunk.body.size()));
        if (std::fwrite(chunk.id, 4, 1, out) != 1 || std::fwrite(size, 4, 1, out) != 1 ||
            std::fwrite(chunk.body.data(), chunk.body.size(), 1, out) != 1)
            return QUILLON_WRITE_FAILED;
        if ((chunk.body.size() & 1) && std::fwrite(&pad, 1, 1, out) != 1) return QUILLON_WRITE_FAILED;
    }
    return QUILLON_OK;
}

quillon_status wavPeekHeader(const char* path, WavFormat* format, WavData* data, WavMetadata* metadata) {
    const int descriptor = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) return QUILLON_INPUT_UNREADABLE;
    struct stat info;
    int error = fstat(descriptor, &info) != 0 ? errno : S_ISREG(info.st_mode) ? 0 : EINVAL;
    FILE* file = error ? nullptr : fdopen(descriptor, "rb");
    if (!file) {
        if (!error) error = errno;
        close(descriptor);
        errno = error;
        return QUILLON_INPUT_UNREADABLE;
    }
    quillon_status status = wavReadHeader(file, format, data, true, metadata);
    if (status == 0 && metadata) wavReadTrailingMetadata(file, *data, format->blockAlign, metadata, true);
    std::fclose(file);
    return status;
}

quillon_status wavOpen(FILE* in, WavFormat* format, uint32_t* frameCount) {
    if (!frameCount) return QUILLON_BAD_ARGUMENT;
    WavData data;
    quillon_status status = wavReadHeader(in, format, &data, false);
    if (status == 0) *frameCount = static_cast<uint32_t>(std::min<uint64_t>(data.frameCount, UINT32_MAX));
    return status;
}

namespace {

// The header, with the metadata chunks of an empty file (leading, its counts
// moved from inputRate) between the format and the data chunk.
quillon_status writeHeader(FILE* out, WavFormat* format, uint32_t sampleRate, uint32_t bitsPerSample,
                           uint32_t channelCount, uint32_t frameCount, uint32_t trailingBytes, uint16_t formatTag,
                           const WavMetadata* leading, uint32_t inputRate, uint32_t channelMask) {
    if (!out) {
        std::fprintf(stderr, "wavCreate - NULL handle!\n");
        return QUILLON_BAD_ARGUMENT;
    }
    const uint32_t bytesPerSample = bitsPerSample == 8 || bitsPerSample == 16 || bitsPerSample == 24 ||
                                            bitsPerSample == 32 || bitsPerSample == 64
                                        ? bitsPerSample / 8
                                        : 0;
    // Float samples are not PCM: their format record says it has no extension
    // (cbSize 0), and a fact chunk gives the frame count, as the WAVE format
    // asks of every other format than PCM and as readers check.
    // Beyond two channels the readers of surround files look for the extensible
    // format, whose mask says which speaker each channel feeds.
    const bool floats = formatTag == 3;
    const bool extensible = channelCount > 2;
    const bool withFact = floats || extensible;
    uint32_t dataBytes = bytesPerSample * channelCount * frameCount;
    uint32_t riffBytes = dataBytes + (wavHeaderBytes(formatTag, static_cast<int>(channelCount)) - 8) +
                         (trailingBytes > 0 ? trailingBytes + (dataBytes & 1) : 0);
    if (frameCount == wavUnknownLength) dataBytes = riffBytes = placeholderSize;
    uint16_t blockAlign = static_cast<uint16_t>(bytesPerSample * channelCount);
    uint32_t byteRate = uint32_t{blockAlign} * sampleRate;

    unsigned char riff[12];
    std::memcpy(riff, "RIFF", 4);
    storeLe32(riff + 4, riffBytes);
    std::memcpy(riff + 8, "WAVE", 4);
    const uint32_t recordBytes = extensible ? 16 + extensionBytes : floats ? 18 : 16;
    unsigned char formatSize[4];
    storeLe32(formatSize, recordBytes);
    unsigned char record[16 + extensionBytes] = {};
    storeLe16(record, extensible ? extensibleTag : formatTag);
    storeLe16(record + 2, channelCount);
    storeLe32(record + 4, sampleRate);
    storeLe32(record + 8, byteRate);
    storeLe16(record + 12, blockAlign);
    storeLe16(record + 14, bitsPerSample);
    if (extensible) {
        storeLe16(record + 16, extensionBytes - 2);
        storeLe16(record + 18, bitsPerSample);
        storeLe32(record + 20, channelMask);
        storeLe16(record + 24, formatTag);
        std::memcpy(record + 26, subFormatTail, sizeof subFormatTail);
    }
    unsigned char fact[12];
    std::memcpy(fact, "fact", 4);
    storeLe32(fact + 4, 4);
    storeLe32(fact + 8, frameCount);
    unsigned char dataSize[4];
    storeLe32(dataSize, dataBytes);

    struct Item {
        const void* bytes;
        size_t size;
    };
    const Item items[] = {
        {riff, 12},  {"fmt ", 4},  {formatSize, 4}, {record, recordBytes}, {fact, withFact ? 12u : 0u},
        {"data", 4}, {dataSize, 4}};
    constexpr size_t dataChunk = 5;
    for (size_t k = 0; k < std::size(items); ++k) {
        if (k == dataChunk && leading && wavWriteMetadata(out, *leading, 0, inputRate, sampleRate) != 0)
            return QUILLON_WRITE_FAILED;
        if (items[k].size > 0 && std::fwrite(items[k].bytes, items[k].size, 1, out) != 1) return QUILLON_WRITE_FAILED;
    }
    if (format) {
        std::memcpy(format, record, 16);
        format->formatTag = formatTag;
    }
    return QUILLON_OK;
}

}  // namespace

quillon_status wavCreate(FILE* out, WavFormat* format, uint32_t sampleRate, uint32_t bitsPerSample,
                         uint32_t channelCount, uint32_t frameCount, uint32_t trailingBytes, uint16_t formatTag,
                         uint32_t channelMask) {
    return writeHeader(out, format, sampleRate, bitsPerSample, channelCount, frameCount, trailingBytes, formatTag,
                       nullptr, 0, channelMask);
}

quillon_status wavCreateEmpty(FILE* out, const WavFormat& format, const WavMetadata& metadata, uint32_t inputRate,
                              uint32_t channelMask) {
    return writeHeader(out, nullptr, format.sampleRate, format.bitsPerSample, format.channelCount, 0,
                       static_cast<uint32_t>(wavMetadataBytes(metadata)), format.formatTag, &metadata, inputRate,
                       channelMask);
}

quillon_status wavCreateWide(FILE* out, const WavFormat& format, uint64_t frameCount) {
    const uint64_t dataBytes = frameCount * format.blockAlign;
    unsigned char header[80];
    std::memcpy(header, "RF64\xff\xff\xff\xffWAVEds64", 16);
    storeLe32(header + 16, 28);
    storeLe32(header + 20, static_cast<uint32_t>(dataBytes + 72));
    storeLe32(header + 24, static_cast<uint32_t>((dataBytes + 72) >> 32));
    storeLe32(header + 28, static_cast<uint32_t>(dataBytes));
    storeLe32(header + 32, static_cast<uint32_t>(dataBytes >> 32));
    storeLe32(header + 36, static_cast<uint32_t>(frameCount));
    storeLe32(header + 40, static_cast<uint32_t>(frameCount >> 32));
    storeLe32(header + 44, 0);  // no table of other chunks' sizes
    std::memcpy(header + 48, "fmt ", 4);
    storeLe32(header + 52, 16);
    storeLe16(header + 56, format.formatTag);
    storeLe16(header + 58, format.channelCount);
    storeLe32(header + 60, format.sampleRate);
    storeLe32(header + 64, format.byteRate);
    storeLe16(header + 68, format.blockAlign);
    storeLe16(header + 70, format.bitsPerSample);
    std::memcpy(header + 72, "data\xff\xff\xff\xff", 8);
    return out && std::fwrite(header, sizeof header, 1, out) == 1 ? QUILLON_OK : QUILLON_WRITE_FAILED;
}

quillon_status wavRewriteHeader(FILE* out, const WavFormat& format, uint32_t frameCount, uint32_t trailingBytes,
                                uint32_t channelMask) {
    const off_t end = ftello(out);
    if (end < 0 || fseeko(out, 0, SEEK_SET) != 0) return QUILLON_WRITE_FAILED;
    quillon_status status = wavCreate(out, nullptr, format.sampleRate, format.bitsPerSample, format.channelCount,
                                      frameCount, trailingBytes, format.formatTag, channelMask);
    if (fseeko(out, end, SEEK_SET) != 0) return QUILLON_WRITE_FAILED;
    return status;
}
