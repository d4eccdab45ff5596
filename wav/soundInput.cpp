// Seeks within inputs beyond 2 GB need a 64-bit file offset.
#define _FILE_OFFSET_BITS 64

#include "wav/soundInput.h"

#include <sndfile.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "wav/soundTags.h"
#include "wav/wavModules.h"

namespace {


// The parsers go back to the start of a file after they have recognised it;
// none needs more than a few kilobytes of a stream again.
constexpr size_t replayBytes = 64 * 1024;

// What a container that must seek gets from a pipe.
constexpr const char* needsSeeking = "this container cannot be read from a pipe: name the file instead";

// What a damaged AIFF file with two sample chunks gets.
constexpr const char* twoSampleChunks = "the file holds more than one sample (SSND) chunk";
constexpr const char* notReadHere =
    "not a container Quillon reads (WAV, RF64, BW64, AIFF, AIFC, FLAC, CAF or Wave64)";

// The containers read from a pipe: their headers come before their samples,
// and libsndfile makes do without what lies after them (it tries to seek past
// an AIFF file's samples, fails, and goes back to them). Others seek to their
// end for what decoding needs (a CAF file's packet table) and, when that
// fails, decode the wrong bytes.
bool readableFromPipe(int container) { return container == SF_FORMAT_FLAC || container == SF_FORMAT_AIFF; }

// Whole frames a regular file holds from the current position on; -1 when that
// cannot be known (a pipe).
int64_t framesPresent(FILE* in, uint16_t blockAlign) {
    struct stat info;
    if (fstat(fileno(in), &info) != 0 || !S_ISREG(info.st_mode) || blockAlign == 0) return -1;
    off_t position = ftello(in);
    if (position < 0) return -1;
    return std::max<int64_t>(0, (info.st_size - position) / blockAlign);
}

sf_count_t streamLength(void* user) {
    auto* stream = static_cast<SoundStream*>(user);
    // A pipe's length is not known: as long as it may be.
    if (stream->base < 0) return SF_COUNT_MAX;
    const off_t here = ftello(stream->in);
    if (here < 0 || fseeko(stream->in, 0, SEEK_END) != 0) return -1;
    const off_t end = ftello(stream->in);
    if (fseeko(stream->in, here, SEEK_SET) != 0) return -1;
    return end - stream->base;
}

sf_count_t readStream(void* data, sf_count_t bytes, void* user) {
    auto* stream = static_cast<SoundStream*>(user);
    if (stream->lost || bytes <= 0) return 0;
    auto* out = static_cast<unsigned char*>(data);
    sf_count_t done = 0;
    if (stream->base < 0 && stream->position < static_cast<int64_t>(stream->replay.size())) {
        done = std::min<sf_count_t>(bytes, static_cast<sf_count_t>(stream->replay.size()) - stream->position);
        std::memcpy(out, stream->replay.data() + stream->position, static_cast<size_t>(done));
        stream->position += done;
    }
    if (done == bytes) return done;
    errno = 0;
    const size_t got = std::fread(out + done, 1, static_cast<size_t>(bytes - done), stream->in);
    if (got < static_cast<size_t>(bytes - done) && std::ferror(stream->in)) stream->readError = errno ? errno : EIO;
    if (stream->base < 0) {
        const size_t kept = std::min(got, replayBytes - std::min(replayBytes, stream->replay.size()));
        if (stream->taken == static_cast<int64_t>(stream->replay.size()))
            stream->replay.insert(stream->replay.end(), out + done, out + done + kept);
        stream->taken += static_cast<int64_t>(got);
    }
    stream->position += static_cast<int64_t>(got);
    return done + static_cast<sf_count_t>(got);
}

sf_count_t seekStream(sf_count_t offset, int whence, void* user) {
    auto* stream = static_cast<SoundStream*>(user);
    sf_count_t target = -1;
    if (whence == SEEK_SET) target = offset;
    if (whence == SEEK_CUR) target = stream->position + offset;
    if (whence == SEEK_END && stream->base >= 0) target = streamLength(user) + offset;
    bool reached = false;
    if (stream->base >= 0) {
        reached = target >= 0 && fseeko(stream->in, static_cast<off_t>(stream->base + target), SEEK_SET) == 0;
    } else {
        // A pipe goes on from where it stands, or from any byte it has kept
        // while it has delivered no more than those.
        const auto kept = static_cast<int64_t>(stream->replay.size());
        reached = target == stream->taken || (target >= 0 && target <= kept && stream->taken == kept);
    }
    stream->lost = !reached;
    if (!reached) {
        stream->seekFailed = true;
        return -1;
    }
    stream->position = target;
    return target;
}

sf_count_t tellStream(void* user) { return static_cast<SoundStream*>(user)->position; }

// A tag longer than this is no title or comment: it is left behind.
constexpr size_t largestTag = 64 * 1024;

// The sample layout of libsndfile's encoding as the WAV format chunk of the
// same samples would give it: {format tag, bytes a sample, bits}; {0, 0, 0}
// for an encoding that is not PCM or floats.
struct Layout {
    uint16_t formatTag, bytes, bits;
};
Layout layoutOf(int encoding) {
    switch (encoding) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8:
            return {1, 1, 8};
        case SF_FORMAT_PCM_16:
        case SF_FORMAT_ALAC_16:
            return {1, 2, 16};
        // 20-bit samples fill the top of a 24-bit container exactly.
        case SF_FORMAT_PCM_24:
        case SF_FORMAT_ALAC_20:
        case SF_FORMAT_ALAC_24:
            return {1, 3, 24};
        case SF_FORMAT_PCM_32:
        case SF_FORMAT_ALAC_32:
            return {1, 4, 32};
        case SF_FORMAT_FLOAT:
            return {3, 4, 32};
        case SF_FORMAT_DOUBLE:
            return {3, 8, 64};
        default:
            return {0, 0, 0};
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

// The sample chunks libsndfile met in an AIFF file's header, from its own
// account of the walk. A file has it read its last, a pipe its first.
int sampleChunksMet(SNDFILE* file) {
    std::vector<char> log(16 * 1024);
    sf_command(file, SFC_GET_LOG_INFO, log.data(), static_cast<int>(log.size()) - 1);
    int met = 0;
    for (const char* at = log.data(); (at = std::strstr(at, "SSND :")) != nullptr; at += 6) ++met;
    return met;
}

// An AIFF file's markers, which libsndfile reads from its MARK chunk with their
// names: each becomes a cue point of the output with its label, at the frame
// it marks (the output moves it to its own rate, as it moves a WAV file's cue
// points). libsndfile reads no FLAC cue sheet into this table: a FLAC file's
// cue sheet is not carried.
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

// The containers libsndfile reads for Quillon, told by their first bytes: AIFF
// and AIFC, FLAC (also behind an ID3 tag, as some taggers leave it), CAF and
// Wave64. libsndfile reads many more (RIFX, AU, VOC, ...), none of them a
// master's, and their parsers are not handed outside files: a 17-byte RIFX
// file made one reserve 275 MB.
bool isLibraryContainer(const unsigned char* magic) {
    static constexpr unsigned char wave64[12] = {'r', 'i', 'f', 'f', 0x2E, 0x91, 0xCF, 0x11, 0xA5, 0xD6, 0x28, 0xDB};
    const bool aiff = std::memcmp(magic, "FORM", 4) == 0 &&
                      (std::memcmp(magic + 8, "AIFF", 4) == 0 || std::memcmp(magic + 8, "AIFC", 4) == 0);
    return aiff || std::memcmp(magic, "fLaC", 4) == 0 || std::memcmp(magic, "ID3", 3) == 0 ||
           std::memcmp(magic, "caff", 4) == 0 || std::memcmp(magic, wave64, sizeof wave64) == 0;
}

bool isLibraryFormat(int container) {
    return container == SF_FORMAT_AIFF || container == SF_FORMAT_FLAC || container == SF_FORMAT_CAF ||
           container == SF_FORMAT_W64;
}

int openLibrary(const unsigned char* magic, size_t magicBytes, SoundInput* input, WavMetadata* metadata) {
    if (!isLibraryContainer(magic)) {
        input->failure = notReadHere;
        return -2;
    }
    SoundStream& stream = input->stream;
    stream.in = input->in;
    const off_t after = ftello(input->in);
    const auto start = static_cast<off_t>(after - static_cast<off_t>(magicBytes));
    if (after >= 0 && fseeko(input->in, start, SEEK_SET) == 0) {
        stream.base = start;
    } else {
        stream.replay.assign(magic, magic + magicBytes);
        stream.taken = static_cast<int64_t>(magicBytes);
    }
    static SF_VIRTUAL_IO io = {streamLength, seekStream, readStream, nullptr, tellStream};
    SF_INFO info{};
    input->file = sf_open_virtual(&io, SFM_READ, &info, &stream);
    if (!input->file || stream.lost || (stream.base < 0 && !readableFromPipe(info.format & SF_FORMAT_TYPEMASK))) {
        input->readError = stream.readError;
        input->failure = stream.base < 0 && (input->file || stream.seekFailed) ? needsSeeking : sf_strerror(nullptr);
        soundClose(input);
        return -2;
    }
    // What an ID3 tag stood in front of.
    if (!isLibraryFormat(info.format & SF_FORMAT_TYPEMASK)) {
        input->failure = notReadHere;
        soundClose(input);
        return -2;
    }
    // Which of two sample chunks holds the samples is anybody's guess.
    if ((info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_AIFF && sampleChunksMet(input->file) > 1) {
        input->failure = twoSampleChunks;
        soundClose(input);
        return -2;
    }
    const int encoding = info.format & SF_FORMAT_SUBMASK;
    const Layout layout = layoutOf(encoding);
    if (layout.bytes == 0) {
        SF_FORMAT_INFO described{encoding, nullptr, nullptr};
        const char* name = sf_command(nullptr, SFC_GET_FORMAT_INFO, &described, sizeof described) == 0 && described.name
                               ? described.name
                               : "an unknown encoding";
        std::fprintf(stderr, "%sThe samples are %s: only PCM and float samples are supported.\n", readerPrefix, name);
        soundClose(input);
        return -2;
    }
    // libsndfile allows 1024 channels at most, so none of these overflow.
    const auto channels = static_cast<uint16_t>(info.channels);
    const auto rate = static_cast<uint32_t>(info.samplerate);
    const auto blockAlign = static_cast<uint16_t>(layout.bytes * channels);
    input->format = WavFormat{layout.formatTag, channels, rate, rate * blockAlign, blockAlign, layout.bits};
    // A FLAC stream written to a pipe declares no length: libsndfile gives the largest count.
    const bool lengthUnknown = info.frames < 0 || info.frames == SF_COUNT_MAX;
    input->data = WavData{lengthUnknown ? 0 : static_cast<uint64_t>(info.frames), lengthUnknown, false};
    // Plain samples skip libsndfile's conversions: an AIFF file then reads as
    // fast as a WAV file, through the same decoders.
    input->raw = holdsPlainSamples(info.format & SF_FORMAT_TYPEMASK, encoding);
    input->reversed = input->raw && sf_command(input->file, SFC_RAW_DATA_NEEDS_ENDSWAP, nullptr, 0) == SF_TRUE;
    if (metadata) {
        for (const InfoTag& tag : infoTags) {
            const char* value = sf_get_string(input->file, tag.type);
            if (value && value[0] != '\0' && std::strlen(value) <= largestTag) wavAddInfoTag(metadata, tag.id, value);
        }
        addMarkers(input->file, metadata);
    }
    return 0;
}

// After a short read or a decoder's complaint: 0 when the input simply ended,
// -2 (the reason kept) when it failed.
int checkLibraryRead(SoundInput* input) {
    const SoundStream& stream = input->stream;
    if (stream.readError != 0) {
        input->readError = stream.readError;
        return -2;
    }
    if (stream.lost) {
        input->failure = needsSeeking;
        return -2;
    }
    const int code = sf_error(input->file);
    if (code != SF_ERR_NO_ERROR && !std::feof(stream.in)) {
        input->failure = sf_error_number(code);
        return -2;
    }
    return 0;
}

// Reads up to frames frames into the raw block: plain samples as they lie in
// the file, in the decoders' byte order; else what libsndfile decodes, as
// 8-byte floats for 64-bit samples and 32-bit words for the others: floats as
// they are, integers of any width at the top of the word. The frames read.
int32_t readFrames(SoundInput* input, void* rawBlock, int32_t frames) {
    const WavFormat& format = input->format;
    if (input->raw) {
        const sf_count_t bytes = sf_read_raw(input->file, rawBlock, sf_count_t{frames} * format.blockAlign);
        const auto read = static_cast<int32_t>(bytes / format.blockAlign);
        if (input->reversed)
            reverseSamples(rawBlock, static_cast<size_t>(read) * format.channelCount, format.blockAlign / format.channelCount);
        return read;
    }
    if (format.bitsPerSample == 64) return static_cast<int32_t>(sf_readf_double(input->file, static_cast<double*>(rawBlock), frames));
    if (format.formatTag == 3) return static_cast<int32_t>(sf_readf_float(input->file, static_cast<float*>(rawBlock), frames));
    return static_cast<int32_t>(sf_readf_int(input->file, static_cast<int*>(rawBlock), frames));
}

int readLibraryBlock(SoundInput* input, void* rawBlock, double* const channels[2], int32_t count, int32_t* framesRead) {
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
    return checkLibraryRead(input);
}

}  // namespace

SoundInput::~SoundInput() { soundClose(this); }

int soundOpen(FILE* in, SoundInput* input, WavMetadata* metadata) {
    if (!in || !input) return -2;
    input->in = in;
    unsigned char magic[12];
    if (std::fread(magic, sizeof magic, 1, in) != 1) return -2;
    if (!wavIsOwnContainer(magic)) {
        input->kind = SoundKind::library;
        return openLibrary(magic, sizeof magic, input, metadata);
    }
    input->kind = SoundKind::wav;
    const int status = wavReadHeaderAfter(magic, in, &input->format, &input->data, false, metadata);
    if (status != 0) return status;
    // A file of unknown length holds what it holds; a stream is read to its end.
    input->present = framesPresent(in, input->format.blockAlign);
    if (input->data.lengthUnknown && input->present >= 0)
        input->data = WavData{static_cast<uint64_t>(input->present), false, input->data.riff};
    return 0;
}

void soundReadTrailingMetadata(SoundInput* input, WavMetadata* metadata) {
    // Chunks after the samples are reached only in a file.
    if (input->kind == SoundKind::wav && input->present >= 0)
        wavReadTrailingMetadata(input->in, input->data, input->format.blockAlign, metadata);
}

int soundReadBlock(SoundInput* input, void* rawBlock, double* const channels[2], int32_t count, int32_t* framesRead) {
    if (framesRead) *framesRead = 0;
    if (input->kind == SoundKind::wav) {
        const int status = wavReadBlock(input->in, input->format, rawBlock, channels, count, framesRead, &input->decoding);
        if (status == -2) input->readError = errno;
        return status;
    }
    const int channelCount = input->format.channelCount;
    if (!input->file || !rawBlock || !channels || count < 0 || count > wavMaxBlockFrames) return -1;
    if (channelCount < 1 || channelCount > 2) return -1;
    for (int c = 0; c < channelCount; ++c)
        if (!channels[c]) return -1;
    if (count == 0) return 0;
    return readLibraryBlock(input, rawBlock, channels, count, framesRead);
}

bool soundHasMore(SoundInput* input) {
    if (input->kind == SoundKind::wav) return std::fgetc(input->in) != EOF;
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
}
