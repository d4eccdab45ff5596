// Seeks within inputs beyond 2 GB need a 64-bit file offset.
#define _FILE_OFFSET_BITS 64

#include "wav/soundInput.h"

#include <sndfile.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "wav/soundReaders.h"
#include "wav/soundTags.h"
#include "wav/wavModules.h"

namespace {

// What a container that must seek gets from a pipe.
constexpr const char* needsSeeking = "this container cannot be read from a pipe: name the file instead";
constexpr const char* notReadHere = "not a container Quillon reads (WAV, RF64, BW64, AIFF, AIFC, FLAC, CAF or Wave64)";
constexpr const char* twoFormats = "the file holds two format (fmt) chunks that disagree";

// Frames a file holds that cannot be known (a pipe's).
constexpr int64_t notKnown = -1;
// What libsndfile's virtual I/O takes from a call that failed.
constexpr sf_count_t ioFailed = -1;

constexpr unsigned char wave64Magic[16] = {'r',  'i',  'f',  'f',  0x2E, 0x91, 0xCF, 0x11,
                                           0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00};
constexpr unsigned char wave64Format[16] = {'f',  'm',  't',  ' ',  0xF3, 0xAC, 0xD3, 0x11,
                                            0x8C, 0xD1, 0x00, 0xC0, 0x4F, 0x8E, 0xDB, 0x8A};

// Whole frames a regular file holds from the current position on; notKnown
// for a pipe.
int64_t framesPresent(FILE* in, uint16_t blockAlign) {
    struct stat info;
    if (fstat(fileno(in), &info) != 0 || !S_ISREG(info.st_mode) || blockAlign == 0) return notKnown;
    off_t position = ftello(in);
    if (position < 0) return notKnown;
    return std::max<int64_t>(0, (info.st_size - position) / blockAlign);
}

sf_count_t streamLength(void* user) {
    auto* stream = static_cast<SoundStream*>(user);
    const off_t here = ftello(stream->in);
    if (here < 0 || fseeko(stream->in, 0, SEEK_END) != 0) return ioFailed;
    const off_t end = ftello(stream->in);
    if (fseeko(stream->in, here, SEEK_SET) != 0) return ioFailed;
    return end - stream->base;
}

sf_count_t readStream(void* data, sf_count_t bytes, void* user) {
    auto* stream = static_cast<SoundStream*>(user);
    if (stream->end >= 0) bytes = std::min<sf_count_t>(bytes, std::max<int64_t>(0, stream->end - stream->position));
    if (bytes <= 0) return 0;
    errno = 0;
    const size_t got = std::fread(data, 1, static_cast<size_t>(bytes), stream->in);
    if (got < static_cast<size_t>(bytes) && std::ferror(stream->in)) stream->readError = errno ? errno : EIO;
    for (int k = 0; k < 8; ++k) {
        const int64_t at = stream->sizeAt + k - stream->position;
        if (stream->sizeAt >= 0 && at >= 0 && at < static_cast<int64_t>(got))
            static_cast<unsigned char*>(data)[at] = static_cast<unsigned char>(stream->sizeHeld >> (8 * (7 - k)));
    }
    stream->position += static_cast<int64_t>(got);
    return static_cast<sf_count_t>(got);
}

sf_count_t seekStream(sf_count_t offset, int whence, void* user) {
    auto* stream = static_cast<SoundStream*>(user);
    sf_count_t target = ioFailed;
    if (whence == SEEK_SET) target = offset;
    if (whence == SEEK_CUR) target = stream->position + offset;
    if (whence == SEEK_END) target = streamLength(user) + offset;
    if (target < 0 || fseeko(stream->in, static_cast<off_t>(stream->base + target), SEEK_SET) != 0) return ioFailed;
    stream->position = target;
    return target;
}

sf_count_t tellStream(void* user) { return static_cast<SoundStream*>(user)->position; }

// The sample layout of libsndfile's encoding as the WAV format chunk of the
// same samples would give it: {format tag, bytes a sample, bits}; {0, 0, 0}
// for an encoding that is not PCM or floats.
struct Layout {
    uint16_t formatTag, bytes, bits;
};
Layout layoutOf(int encoding) {
    switch (encoding) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8: return {1, 1, 8};
    case SF_FORMAT_PCM_16:
    case SF_FORMAT_ALAC_16: return {1, 2, 16};
    // 20-bit samples fill the top of a 24-bit container exactly.
    case SF_FORMAT_PCM_24:
    case SF_FORMAT_ALAC_20:
    case SF_FORMAT_ALAC_24: return {1, 3, 24};
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_ALAC_32: return {1, 4, 32};
    case SF_FORMAT_FLOAT: return {3, 4, 32};
    case SF_FORMAT_DOUBLE: return {3, 8, 64};
    default: return {0, 0, 0};
    }
}

// Containers whose integer and float samples lie in the file as plain
// interleaved words, which libsndfile hands out unconverted (sf_read_raw).
bool holdsPlainSamples(int container, int encoding) {
    const bool plain = encoding == SF_FORMAT_PCM_16 || encoding == SF_FORMAT_PCM_24 || encoding == SF_FORMAT_PCM_32 ||
                       encoding == SF_FORMAT_FLOAT || encoding == SF_FORMAT_DOUBLE;
    return plain && (container == SF_FORMAT_AIFF || container == SF_FORMAT_CAF || container == SF_FORMAT_W64);
}

// Puts samples of width bytes in the other byte order, in place; one loop per
// width, which the compiler turns into vector shuffles.
template <typename Word>
void reverseWords(unsigned char* bytes, size_t samples) {
    for (size_t k = 0; k < samples; ++k) {
        Word word;
        std::memcpy(&word, bytes + sizeof word * k, sizeof word);
        if constexpr (sizeof word == 2) word = __builtin_bswap16(word);
        if constexpr (sizeof word == 4) word = __builtin_bswap32(word);
        if constexpr (sizeof word == 8) word = __builtin_bswap64(word);
        std::memcpy(bytes + sizeof word * k, &word, sizeof word);
    }
}

void reverseSamples(void* block, size_t samples, int width) {
    auto* bytes = static_cast<unsigned char*>(block);
    if (width == 2) reverseWords<uint16_t>(bytes, samples);
    if (width == 4) reverseWords<uint32_t>(bytes, samples);
    if (width == 8) reverseWords<uint64_t>(bytes, samples);
    if (width == 3)
        for (size_t k = 0; k < samples; ++k) std::swap(bytes[3 * k], bytes[3 * k + 2]);
}

// The markers libsndfile reads with their names: each becomes a cue point of
// the output with its label, at the frame it marks (the output moves it to its
// own rate, as it moves a WAV file's cue points).
void addMarkers(SNDFILE* file, WavMetadata* metadata) {
    uint32_t count = 0;
    if (sf_command(file, SFC_GET_CUE_COUNT, &count, sizeof count) != SF_TRUE || count == 0) return;
    // An AIFF file counts its markers in 16 bits; a larger count is a damaged
    // header's (a fuzzed 17-byte RIFX file claimed a million), and no table
    // is made for it.
    if (count > 65535) return;
    // SF_CUES declares room for 100 points; libsndfile fills as many as the table it is given holds.
    std::vector<unsigned char> table(offsetof(SF_CUES, cue_points) + size_t{count} * sizeof(SF_CUE_POINT));
    if (sf_command(file, SFC_GET_CUE, table.data(), static_cast<int>(table.size())) != SF_TRUE) return;
    uint32_t filled = 0;
    std::memcpy(&filled, table.data(), sizeof filled);
    for (uint32_t k = 0; k < std::min(filled, count); ++k) {
        SF_CUE_POINT point;
        std::memcpy(&point, &table[offsetof(SF_CUES, cue_points) + k * sizeof point], sizeof point);
        point.name[sizeof point.name - 1] = '\0';
        wavAddCuePoint(metadata, static_cast<uint32_t>(point.indx), point.sample_offset, point.name);
    }
}

// libsndfile's name for a Wave64 chunk identifier: it tells chunks apart by
// this hash of their 16 bytes alone.
int wave64Hash(const unsigned char* id) {
    int hash = 0;
    for (int k = 0; k < 16; ++k) hash ^= id[k] << k;
    return hash;
}

// What a Wave64 file's chunks say, walked as libsndfile walks them: each at a
// multiple of 8 bytes, a 16-byte identifier and a 64-bit size that counts the
// 24-byte header. libsndfile takes any bytes after the start of the samples
// for samples (a chunk after them too), and the last format chunk of several,
// so the samples' end and the one format are found here.
struct Wave64Chunks {
    int64_t dataOffset = -1;  // of the first sample, in the file
    uint64_t dataBytes = 0;   // that the data chunk declares
    uint16_t channels = 0;    // that the format chunk declares
    uint32_t rate = 0;
    const char* refusal = nullptr;
};

Wave64Chunks walkWave64(FILE* in, off_t start, int64_t fileLength, std::string* detail) {
    static const int formatHash = wave64Hash(wave64Format);
    unsigned char dataId[16];
    std::memcpy(dataId, wave64Format, 16);
    std::memcpy(dataId, "data", 4);
    static const int dataHash = wave64Hash(dataId);
    Wave64Chunks chunks;
    std::vector<unsigned char> first, body;
    unsigned char header[24];
    for (off_t at = start + 40;
         !chunks.refusal && fseeko(in, at, SEEK_SET) == 0 && std::fread(header, 24, 1, in) == 1;) {
        uint64_t size = 0;
        for (int k = 7; k >= 0; --k) size = size << 8 | header[16 + k];
        const bool format = std::memcmp(header, wave64Format, 16) == 0;
        const bool data = std::memcmp(header, dataId, 16) == 0;
        const int hash = wave64Hash(header);
        // libsndfile reads a size as signed and walks on into a chunk smaller
        // than its header.
        if (static_cast<int64_t>(size) < 24) {
            chunks.refusal = "a chunk is smaller than its header";
        } else if ((hash == formatHash && !format) || (hash == dataHash && !data)) {
            chunks.refusal = "an unknown chunk looks like the format or the samples to libsndfile";
        } else if (format) {
            // Larger than the largest format chunk any encoding needs, or too
            // small to describe the samples, is no format chunk to hand on.
            if (size < 24 + 16 || size > 24 + 1024) {
                chunks.refusal = "the format (fmt) chunk is no format chunk";
                break;
            }
            body.resize(static_cast<size_t>(size - 24));
            // libsndfile parses a format chunk cut short by the file's end as if whole.
            if (std::fread(body.data(), body.size(), 1, in) != 1) {
                chunks.refusal = "the format (fmt) chunk runs past the end of the file";
                break;
            }
            const unsigned tag = body[0] | body[1] << 8;
            if (tag != 1 && tag != 3 && tag != 0xFFFE) {
                char text[96];
                std::snprintf(text, sizeof text,
                              "the samples are of format tag 0x%04X: only PCM and float samples are supported", tag);
                *detail = text;
                chunks.refusal = detail->c_str();
            }
            if (first.empty()) {
                first = body;
                chunks.channels = static_cast<uint16_t>(body[2] | body[3] << 8);
                chunks.rate = static_cast<uint32_t>(body[4] | body[5] << 8 | body[6] << 16) | uint32_t{body[7]} << 24;
            }
            if (body != first) chunks.refusal = twoFormats;
        } else if (data) {
            if (chunks.dataOffset >= 0) chunks.refusal = "the file holds two data chunks";
            chunks.dataOffset = at + 24;
            chunks.dataBytes = size - 24;
        }
        // libsndfile stops at a chunk larger than the file.
        if (size >= static_cast<uint64_t>(fileLength)) break;
        at += static_cast<off_t>((size + 7) & ~uint64_t{7});
    }
    fseeko(in, start, SEEK_SET);
    return chunks;
}

// Whether every ALAC configuration (magic cookie, a "kuki" chunk) of a CAF file
// is one libsndfile's decoder can take, which it is handed unchecked: the
// configuration, behind the optional "frma" and "alac" atoms, must be whole
// (24 bytes; a shorter one reads bytes the file never held), and its rice
// limit (kb) below 32, the bits of the words it shifts.
bool cafCookiesSound(FILE* in, off_t start, int64_t length) {
    bool sound = true;
    unsigned char header[12];
    for (off_t at = start + 8;
         sound && at - start + 12 <= length && fseeko(in, at, SEEK_SET) == 0 && std::fread(header, 12, 1, in) == 1;) {
        uint64_t size = 0;
        for (int k = 4; k < 12; ++k) size = size << 8 | header[k];
        if (size > static_cast<uint64_t>(length)) break;
        if (std::memcmp(header, "kuki", 4) == 0) {
            unsigned char cookie[64] = {};
            const size_t held = static_cast<size_t>(std::min<uint64_t>(size, sizeof cookie));
            sound = size >= 24 && std::fread(cookie, held, 1, in) == 1;
            size_t config = 0;
            if (sound && std::memcmp(cookie + 4, "frma", 4) == 0) config += 12;
            if (sound && std::memcmp(cookie + config + 4, "alac", 4) == 0) config += 12;
            sound = sound && size >= config + 24 && cookie[config + 8] < 32;
        }
        at += static_cast<off_t>(12 + size);
    }
    fseeko(in, start, SEEK_SET);
    return sound;
}

// Where the samples begin and end, by the file's own words: libsndfile takes
// a Wave64 file's bytes after the start of its samples for samples, a chunk
// after them included, and a CAF file cut short for 8 bytes shorter than it is,
// both without a word. The samples end where the data chunk says, or the file
// when it holds fewer (present), for libsndfile's reads too; plain samples are
// then read here. The CAF data chunk's 64-bit size counts a 4-byte edit count
// before the samples. false (the reason kept) when libsndfile read the file
// otherwise than its chunks say.
bool boundSamples(SoundInput* input, const Wave64Chunks* chunks, const SF_INFO& info, int64_t length) {
    SoundStream& stream = input->stream;
    const int64_t offset = stream.position;  // libsndfile stands at the first sample
    uint64_t bytes = 0;
    bool agree = true;
    if (chunks) {
        agree = chunks->dataOffset == stream.base + offset && chunks->channels == info.channels &&
                chunks->rate == static_cast<uint32_t>(info.samplerate);
        bytes = chunks->dataBytes;
    } else {
        unsigned char header[16];
        agree = offset >= 16 && fseeko(stream.in, stream.base + offset - 16, SEEK_SET) == 0 &&
                std::fread(header, 16, 1, stream.in) == 1 && std::memcmp(header, "data", 4) == 0;
        for (int k = 4; k < 12; ++k) bytes = bytes << 8 | header[k];
        agree = agree && bytes >= 4;
        bytes -= 4;
    }
    if (!agree || fseeko(stream.in, stream.base + offset, SEEK_SET) != 0) {
        input->failure = "libsndfile reads the file otherwise than its chunks say";
        return false;
    }
    const uint16_t blockAlign = input->format.blockAlign;
    const uint64_t declared = bytes / blockAlign;
    const uint64_t held = static_cast<uint64_t>(std::max<int64_t>(0, length - offset)) / blockAlign;
    input->data.frameCount = declared;
    if (held < declared) input->present = static_cast<int64_t>(held);
    stream.end = offset + static_cast<int64_t>(std::min(declared, held) * blockAlign);
    return true;
}

// A CAF file whose data chunk claims more than the file holds (a copy cut
// short): its size is shown to libsndfile as what the file holds.
void showCafAsHeld(SoundStream* stream, int64_t length) {
    unsigned char header[12];
    for (int64_t at = 8; at + 12 <= length && fseeko(stream->in, stream->base + at, SEEK_SET) == 0 &&
                         std::fread(header, 12, 1, stream->in) == 1;) {
        uint64_t size = 0;
        for (int k = 4; k < 12; ++k) size = size << 8 | header[k];
        const auto held = static_cast<uint64_t>(length - at - 12);
        if (std::memcmp(header, "data", 4) == 0) {
            // -1 is a size left unknown, which runs to the end of the file.
            if (size != ~uint64_t{0} && size > held) {
                stream->sizeAt = at + 4;
                stream->sizeHeld = held;
            }
            break;
        }
        if (size > held) break;
        at += 12 + static_cast<int64_t>(size);
    }
    fseeko(stream->in, stream->base, SEEK_SET);
}

// CAF and Wave64 files through libsndfile, whose readers seek to the end and
// back: a pipe is refused before libsndfile sees a byte of it.
quillon_status openLibrary(const unsigned char* magic, SoundInput* input, WavMetadata* metadata) {
    const bool wave64 = std::memcmp(magic, wave64Magic, 12) == 0;
    const off_t start = ftello(input->in) - 12;
    if (start < 0 || fseeko(input->in, start, SEEK_SET) != 0) {
        input->failure = needsSeeking;
        return QUILLON_INPUT_FORMAT;
    }
    SoundStream& stream = input->stream;
    stream = SoundStream{input->in, start, 0, 0};
    const int64_t length = streamLength(&stream);
    Wave64Chunks chunks;
    if (wave64) {
        chunks = walkWave64(input->in, start, length, &input->detail);
        if (chunks.refusal) {
            input->failure = chunks.refusal;
            return QUILLON_INPUT_FORMAT;
        }
    } else if (!cafCookiesSound(input->in, start, length)) {
        input->failure = "the ALAC decoder's configuration (kuki chunk) is damaged";
        return QUILLON_INPUT_FORMAT;
    } else {
        showCafAsHeld(&stream, length);
    }
    static SF_VIRTUAL_IO io = {streamLength, seekStream, readStream, nullptr, tellStream};
    SF_INFO info{};
    input->file = sf_open_virtual(&io, SFM_READ, &info, &stream);
    const int container = info.format & SF_FORMAT_TYPEMASK;
    if (!input->file || container != (wave64 ? SF_FORMAT_W64 : SF_FORMAT_CAF)) {
        input->readError = stream.readError;
        input->failure = input->file ? notReadHere : sf_strerror(nullptr);
        soundClose(input);
        return QUILLON_INPUT_FORMAT;
    }
    const int encoding = info.format & SF_FORMAT_SUBMASK;
    const Layout layout = layoutOf(encoding);
    if (layout.bytes == 0) {
        SF_FORMAT_INFO described{encoding, nullptr, nullptr};
        const char* name = sf_command(nullptr, SFC_GET_FORMAT_INFO, &described, sizeof described) == 0 && described.name
                               ? described.name
                               : "an unknown encoding";
        input->detail = std::string("the samples are ") + name + ": only PCM and float samples are supported";
        input->failure = input->detail.c_str();
        soundClose(input);
        return QUILLON_INPUT_FORMAT;
    }
    // libsndfile allows 1024 channels at most, so none of these overflow.
    const auto channels = static_cast<uint16_t>(info.channels);
    const auto rate = static_cast<uint32_t>(info.samplerate);
    const auto blockAlign = static_cast<uint16_t>(layout.bytes * channels);
    input->format = WavFormat{layout.formatTag, channels, rate, rate * blockAlign, blockAlign, layout.bits};
    input->data = WavData{static_cast<uint64_t>(std::max<sf_count_t>(0, info.frames)), false, false};
    // Plain samples skip libsndfile's conversions: they read as fast as a
    // WAV file's, through the same decoders.
    input->raw = holdsPlainSamples(container, encoding);
    if ((input->raw || wave64) && !boundSamples(input, wave64 ? &chunks : nullptr, info, length)) {
        soundClose(input);
        return QUILLON_INPUT_FORMAT;
    }
    input->reversed = input->raw && sf_command(input->file, SFC_RAW_DATA_NEEDS_ENDSWAP, nullptr, 0) == SF_TRUE;
    if (const char* software = sf_get_string(input->file, SF_STR_SOFTWARE)) input->software = software;
    if (metadata) {
        for (const InfoTag& tag : infoTags) {
            const char* value = sf_get_string(input->file, tag.type);
            if (value && value[0] != '\0' && std::strlen(value) <= largestTag) wavAddInfoTag(metadata, tag.id, value);
        }
        addMarkers(input->file, metadata);
    }
    return QUILLON_OK;
}

// After a short read: QUILLON_OK when the input simply ended,
// QUILLON_INPUT_UNREADABLE (the reason kept) when it failed.
quillon_status checkRead(SoundInput* input) {
    if (input->kind == SoundKind::library) {
        if (input->stream.readError != 0) input->readError = input->stream.readError;
        const int code = sf_error(input->file);
        if (code != SF_ERR_NO_ERROR && !input->failure) input->failure = sf_error_number(code);
    }
    return input->readError != 0 || input->failure ? QUILLON_INPUT_UNREADABLE : QUILLON_OK;
}

// Plain samples of a CAF or Wave64 file, up to where they end.
int32_t readPlainFrames(SoundInput* input, void* rawBlock, int32_t frames) {
    SoundStream& stream = input->stream;
    const uint16_t blockAlign = input->format.blockAlign;
    const auto wanted = static_cast<size_t>(std::min<int64_t>(frames, (stream.end - stream.position) / blockAlign));
    const auto got = static_cast<int32_t>(readStream(rawBlock, static_cast<sf_count_t>(wanted * blockAlign), &stream) /
                                          blockAlign);
    input->readError = stream.readError;
    return got;
}

// Reads up to frames frames into the raw block: plain samples as they lie in
// the file, in the decoders' byte order; else what the decoder gives, as
// 8-byte floats for 64-bit samples and 32-bit words for the others: floats as
// they are, integers of any width at the top of the word. The frames read.
int32_t readFrames(SoundInput* input, void* rawBlock, int32_t frames) {
    const WavFormat& format = input->format;
    if (input->kind == SoundKind::flac) return flacReadFrames(input, rawBlock, frames);
    if (input->raw) {
        const auto read = input->kind == SoundKind::aiff ? aiffReadFrames(input, rawBlock, frames)
                                                         : readPlainFrames(input, rawBlock, frames);
        if (input->reversed)
            reverseSamples(rawBlock, static_cast<size_t>(read) * format.channelCount,
                           format.blockAlign / format.channelCount);
        return read;
    }
    if (format.bitsPerSample == 64)
        return static_cast<int32_t>(sf_readf_double(input->file, static_cast<double*>(rawBlock), frames));
    if (format.formatTag == 3)
        return static_cast<int32_t>(sf_readf_float(input->file, static_cast<float*>(rawBlock), frames));
    return static_cast<int32_t>(sf_readf_int(input->file, static_cast<int*>(rawBlock), frames));
}

quillon_status readOtherBlock(SoundInput* input, void* rawBlock, double* const channels[2], int32_t count,
                              int32_t* framesRead) {
    const WavFormat& format = input->format;
    const int channelCount = format.channelCount;
    int32_t got = 0;
    if (format.bitsPerSample == 64) {
        // 8-byte floats half a block at a time: the raw block holds 4 bytes a sample.
        const int32_t piece = std::max<int32_t>(1, count / 2);
        while (got < count) {
            const int32_t wanted = std::min(piece, count - got);
            const int32_t read = readFrames(input, rawBlock, wanted);
            decodeDoubles(rawBlock, channelCount, read, channels, got, &input->decoding);
            got += read;
            if (read < wanted) break;
        }
        for (int c = 0; c < channelCount; ++c) std::fill(channels[c] + got, channels[c] + count, 0.0);
    } else {
        // Either way the block decodes exactly as a WAV file's samples of the same layout do.
        got = readFrames(input, rawBlock, count);
        WavFormat words = format;
        if (!input->raw) {
            words.blockAlign = static_cast<uint16_t>(4 * channelCount);
            words.bitsPerSample = 32;
        }
        decodeRawBlock(typeCode(words), rawBlock, channelCount, count, got, channels, &input->decoding);
    }
    input->decoding.framesDecoded += static_cast<uint64_t>(got);
    if (framesRead) *framesRead = got;
    return checkRead(input);
}

bool isAiff(const unsigned char* magic) {
    return std::memcmp(magic, "FORM", 4) == 0 &&
           (std::memcmp(magic + 8, "AIFF", 4) == 0 || std::memcmp(magic + 8, "AIFC", 4) == 0);
}

}  // namespace

void noteTagLeftBehind(const char* infoId, uint64_t bytes) {
    std::fprintf(stderr, "%sThe %s tag of %llu bytes is longer than the %zu bytes a tag may hold: dropped.\n",
                 readerPrefix, infoId, static_cast<unsigned long long>(bytes), largestTag);
}

SoundInput::~SoundInput() { soundClose(this); }

quillon_status soundOpen(FILE* in, SoundInput* input, WavMetadata* metadata) {
    if (!in || !input) return QUILLON_BAD_ARGUMENT;
    input->in = in;
    unsigned char magic[12];
    if (std::fread(magic, sizeof magic, 1, in) != 1) return QUILLON_INPUT_FORMAT;
    // The first bytes name the one parser that sees the file: libsndfile's
    // others (AU, VOC, IRCAM, RIFX, ...) are never handed an outside file.
    if (isAiff(magic)) {
        input->kind = SoundKind::aiff;
        return aiffOpen(magic, input, metadata);
    }
    if (std::memcmp(magic, "fLaC", 4) == 0 || std::memcmp(magic, "ID3", 3) == 0) {
        input->kind = SoundKind::flac;
        return flacOpen(magic, input, metadata);
    }
    if (std::memcmp(magic, "caff", 4) == 0 || std::memcmp(magic, wave64Magic, 12) == 0) {
        input->kind = SoundKind::library;
        return openLibrary(magic, input, metadata);
    }
    if (!wavIsOwnContainer(magic)) {
        input->failure = notReadHere;
        return QUILLON_INPUT_FORMAT;
    }
    input->kind = SoundKind::wav;
    const quillon_status status = wavReadHeaderAfter(magic, in, &input->format, &input->data, false, metadata);
    if (status != 0) return status;
    // A file of unknown length holds what it holds; a stream is read to its end.
    input->present = framesPresent(in, input->format.blockAlign);
    if (input->data.lengthUnknown && input->present >= 0)
        input->data = WavData{static_cast<uint64_t>(input->present), false, input->data.riff};
    return QUILLON_OK;
}

void soundReadTrailingMetadata(SoundInput* input, WavMetadata* metadata) {
    // Chunks after the samples are reached only in a file.
    if (input->kind == SoundKind::wav && input->present >= 0)
        wavReadTrailingMetadata(input->in, input->data, input->format.blockAlign, metadata);
}

quillon_status soundReadBlock(SoundInput* input, void* rawBlock, double* const channels[2], int32_t count,
                              int32_t* framesRead) {
    if (framesRead) *framesRead = 0;
    if (input->kind == SoundKind::wav) {
        const quillon_status status = wavReadBlock(input->in, input->format, rawBlock, channels, count, framesRead,
                                                   &input->decoding);
        if (status == QUILLON_INPUT_UNREADABLE) input->readError = errno;
        return status;
    }
    const int channelCount = input->format.channelCount;
    const bool open = input->kind == SoundKind::aiff || input->flac || input->file;
    if (!open || !rawBlock || !channels || count < 0 || count > wavMaxBlockFrames) return QUILLON_BAD_ARGUMENT;
    if (channelCount < 1 || channelCount > wavMaxChannels) return QUILLON_BAD_ARGUMENT;
    for (int c = 0; c < channelCount; ++c)
        if (!channels[c]) return QUILLON_BAD_ARGUMENT;
    if (count == 0) return QUILLON_OK;
    return readOtherBlock(input, rawBlock, channels, count, framesRead);
}

bool soundHasMore(SoundInput* input) {
    if (input->kind == SoundKind::wav || input->kind == SoundKind::aiff) return std::fgetc(input->in) != EOF;
    if (input->kind == SoundKind::flac) return flacHasMore(input);
    if (input->raw) return input->stream.position < input->stream.end;
    std::vector<double> frame(std::max(1, static_cast<int>(input->format.channelCount)));
    return input->file && sf_readf_double(input->file, frame.data(), 1) > 0;
}

const char* soundFailureReason(const SoundInput& input) {
    if (input.readError != 0) return std::strerror(input.readError);
    return input.failure ? input.failure : "";
}

void soundClose(SoundInput* input) {
    if (input->file) sf_close(input->file);
    input->file = nullptr;
    flacClose(input);
}
