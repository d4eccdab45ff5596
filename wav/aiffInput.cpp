// AIFF and AIFC, walked here rather than by libsndfile: the walk reads only
// forward, so a pipe gives what the same bytes give from a file; a chunk
// beside the samples (a damaged marker table, a 1 MB name, thousands of
// annotations, an odd chunk without its pad byte) never moves them; and a file
// whose header says more than it holds, or two descriptions that disagree, is
// told as the WAV reader tells it.
#define _FILE_OFFSET_BITS 64

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "wav/failure.h"
#include "wav/soundReaders.h"
#include "wav/wavModules.h"

namespace {

// A length or a position the file does not tell: a pipe's, or a size that
// cannot be true.
constexpr int64_t notKnown = -1;

uint32_t loadBe32(const unsigned char* b) {
    return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
}
uint16_t loadBe16(const unsigned char* b) { return static_cast<uint16_t>(b[0] << 8 | b[1]); }

bool isPrintable(const unsigned char* id) {
    return std::all_of(id, id + 4, [](unsigned char c) { return c >= 0x20 && c <= 0x7E; });
}

// Moves distance bytes on, reading what a pipe cannot seek over. False when
// the stream ends first (a file's seek past its end shows at the next read).
bool skip(FILE* in, uint64_t distance) {
    if (distance == 0) return true;
    if (distance <= INT64_MAX && fseeko(in, static_cast<off_t>(distance), SEEK_CUR) == 0) return true;
    unsigned char dropped[4096];
    while (distance > 0) {
        const size_t step = static_cast<size_t>(std::min<uint64_t>(distance, sizeof dropped));
        if (std::fread(dropped, 1, step, in) != step) return false;
        distance -= step;
    }
    return true;
}

// A chunk's pad byte. Some writers leave it out after an odd chunk: a byte
// that is not 0 but could begin a chunk identifier is given back to the walk.
void skipPad(FILE* in, uint32_t size) {
    if ((size & 1) == 0) return;
    const int pad = std::fgetc(in);
    if (pad > 0x20 && pad <= 0x7E) std::ungetc(pad, in);
}

// The rate of a COMM chunk, an 80-bit extended float: sign, 15-bit exponent
// and a 64-bit mantissa with its integer bit. 0 for anything that is not a
// rate (negative, below 1 Hz, beyond 32 bits).
uint32_t extendedRate(const unsigned char* b) {
    const int exponent = (b[0] & 0x7F) << 8 | b[1];
    uint64_t mantissa = 0;
    for (int k = 0; k < 8; ++k) mantissa = mantissa << 8 | b[2 + k];
    if ((b[0] & 0x80) != 0 || exponent < 16383 || exponent > 16383 + 31) return 0;
    return static_cast<uint32_t>(std::llround(std::ldexp(static_cast<double>(mantissa), exponent - 16383 - 63)));
}

// What the COMM chunk says of the samples.
struct Description {
    WavFormat format{};
    uint32_t frames = 0;
    bool littleEndian = false;
};

constexpr const char* twoDescriptions = "the file holds two COMM chunks that disagree";
constexpr const char* twoSampleChunks = "the file holds more than one sample (SSND) chunk";
constexpr const char* offsetBeyondData = "the SSND chunk's offset lies beyond its samples";
constexpr const char* samplesBeforeDescription =
    "the samples (SSND) come before their description (COMM), which a pipe cannot go back for: name the file instead";
constexpr const char* endsBeforeSamples = "the file ends before its samples (SSND)";
constexpr const char* noDescription = "the file has no COMM chunk, or one too short";

// The layout of a COMM body of size bytes (an AIFC file's names its
// compression); QUILLON_INPUT_FORMAT with the reason kept, or with the message printed for
// samples that are neither PCM nor floats.
quillon_status describe(const unsigned char* body, uint32_t size, bool aifc, Description* out, SoundInput* input) {
    if (size < 18 || (aifc && size < 22)) {
        input->failure = noDescription;
        return QUILLON_INPUT_FORMAT;
    }
    const auto channels = static_cast<int16_t>(loadBe16(body));
    const int bits = static_cast<int16_t>(loadBe16(body + 6));
    int bytes = (bits + 7) / 8;
    uint16_t tag = 1;
    bool little = false;
    if (aifc) {
        const unsigned char* type = body + 18;
        auto is = [type](const char* name) { return std::memcmp(type, name, 4) == 0; };
        if (is("sowt")) {
            little = true;
        } else if (is("fl32") || is("FL32")) {
            tag = 3, bytes = 4;
        } else if (is("fl64") || is("FL64")) {
            tag = 3, bytes = 8;
        } else if (is("in24")) {
            bytes = 3;
        } else if (is("in32")) {
            bytes = 4;
        } else if (!is("NONE") && !is("none") && !is("twos") && !is("raw ")) {
            printFailure("%sThe samples are compressed as '%.4s': only PCM and float samples are supported.\n",
                         readerPrefix, type);
            return QUILLON_INPUT_FORMAT;
        }
    }
    // An AIFF file allows no more than 32 bits; libsndfile's limit of 1024 channels keeps the frame size in 16 bits.
    if (bytes < 1 || bytes > 8 || channels < 0 || channels > 1024) {
        input->detail = "the COMM chunk declares " + std::to_string(channels) + " channels of " + std::to_string(bits) +
                        " bits";
        input->failure = input->detail.c_str();
        return QUILLON_INPUT_FORMAT;
    }
    const uint32_t rate = extendedRate(body + 8);
    const auto blockAlign = static_cast<uint16_t>(bytes * channels);
    out->format = WavFormat{tag,        static_cast<uint16_t>(channels), rate, rate * blockAlign,
                            blockAlign, static_cast<uint16_t>(8 * bytes)};
    out->frames = loadBe32(body + 2);
    out->littleEndian = little && bytes > 1;
    return QUILLON_OK;
}

// The text chunks libsndfile took for tags, as the INFO tags they become.
const char* tagOf(const unsigned char* id) {
    if (std::memcmp(id, "NAME", 4) == 0) return "INAM";
    if (std::memcmp(id, "AUTH", 4) == 0) return "IART";
    if (std::memcmp(id, "(c) ", 4) == 0) return "ICOP";
    if (std::memcmp(id, "ANNO", 4) == 0) return "ICMT";
    return nullptr;
}

// The order of the tags in the output, whatever their order in the file.
constexpr const char* tagOrder[] = {"INAM", "IART", "ICOP", "ICMT"};

struct Marker {
    uint16_t id;
    uint32_t position;
    std::string name;
};

// A MARK chunk's markers: a count, then per marker its id, its frame and a
// name of a length byte and that many characters, padded to even. A table
// that runs past its chunk is no table: false, and none of it is kept.
bool readMarkers(const std::vector<unsigned char>& body, std::vector<Marker>* markers) {
    if (body.size() < 2) return false;
    const unsigned count = loadBe16(body.data());
    size_t at = 2;
    std::vector<Marker> found;
    for (unsigned k = 0; k < count; ++k) {
        if (at + 7 > body.size()) return false;
        const size_t length = body[at + 6];
        const size_t end = at + 7 + length;
        if (end > body.size()) return false;
        std::string name(reinterpret_cast<const char*>(&body[at + 7]), length);
        name = name.substr(0, name.find('\0'));
        found.push_back(Marker{loadBe16(&body[at]), loadBe32(&body[at + 2]), std::move(name)});
        at = end + ((1 + length) & 1);
    }
    markers->insert(markers->end(), found.begin(), found.end());
    return true;
}

// What the walk gathered beside the samples.
struct Gathered {
    std::vector<std::pair<const char*, std::string>> tags;
    // Tags too long to keep: their INFO name and length.
    std::vector<std::pair<const char*, uint32_t>> leftBehind;
    std::vector<Marker> markers;
    bool damagedMarkers = false;
    std::string software;
    uint32_t channelMask = 0;  // from a channel layout chunk, in a WAV file's bits
};

// A channel layout chunk's speakers (CHAN: a layout tag, a channel bitmap, a
// count of channel descriptions of 20 bytes, each a label first) as a WAV
// file's mask, whose bits are those of the bitmap and the labels 1 to 18 less
// one; 0 for a layout a mask cannot say (channels not in the mask's order,
// labels beyond its speakers, a tag not known here).
uint32_t maskOfLayout(const std::vector<unsigned char>& body) {
    constexpr uint32_t useDescriptions = 0, useBitmap = 1u << 16;
    // The named layouts whose order is the mask's: quadraphonic, 3.0, 4.0, 5.0, 5.1, 6.1.
    constexpr std::pair<uint32_t, uint32_t> named[] = {{108u << 16 | 4, 0x33},  {113u << 16 | 3, 0x7},
                                                       {115u << 16 | 4, 0x107}, {117u << 16 | 5, 0x37},
                                                       {121u << 16 | 6, 0x3F},  {125u << 16 | 7, 0x13F}};
    if (body.size() < 12) return 0;
    const uint32_t tag = loadBe32(body.data());
    if (tag == useBitmap) return loadBe32(body.data() + 4);
    for (const auto& [layout, mask] : named)
        if (tag == layout) return mask;
    if (tag != useDescriptions) return 0;
    const uint32_t count = loadBe32(body.data() + 8);
    if (count == 0 || body.size() < 12 + size_t{20} * count) return 0;
    uint32_t mask = 0;
    for (uint32_t k = 0; k < count; ++k) {
        const uint32_t label = loadBe32(body.data() + 12 + size_t{20} * k);
        if (label < 1 || label > 18 || (1u << (label - 1)) <= mask) return 0;
        mask |= 1u << (label - 1);
    }
    return mask;
}

// Reads a chunk of size bytes that may be kept (tags, markers, the software
// that wrote the file), or skips it; false when the stream ends inside it.
bool readSideChunk(FILE* in, const unsigned char* id, uint32_t size, Gathered* gathered) {
    const char* tag = tagOf(id);
    const bool mark = std::memcmp(id, "MARK", 4) == 0;
    const bool application = std::memcmp(id, "APPL", 4) == 0;
    const bool layout = std::memcmp(id, "CHAN", 4) == 0;
    // A marker table holds at most 65535 markers of at most 262 bytes each.
    const bool wanted = (tag && size <= largestTag) || (mark && size <= 2 + 65535u * 262) ||
                        (application && size <= 4 + largestTag) || (layout && size <= 12 + 20 * 64);
    if (tag && !wanted) gathered->leftBehind.emplace_back(tag, size);
    if (!wanted) return skip(in, size);
    std::vector<unsigned char> body(size);
    if (size > 0 && std::fread(body.data(), size, 1, in) != 1) return false;
    if (tag) {
        std::string value(body.begin(), body.end());
        value = value.substr(0, value.find('\0'));
        const bool seen = std::any_of(gathered->tags.begin(), gathered->tags.end(),
                                      [tag](const auto& kept) { return std::strcmp(kept.first, tag) == 0; });
        if (!value.empty() && !seen) gathered->tags.emplace_back(tag, std::move(value));
    } else if (mark) {
        if (!readMarkers(body, &gathered->markers)) gathered->damagedMarkers = true;
    } else if (layout) {
        gathered->channelMask = maskOfLayout(body);
    } else if (size > 4 && std::memcmp(body.data(), "m3ga", 4) == 0) {
        // libsndfile's writer names the software in an application chunk of its own signature.
        gathered->software.assign(body.begin() + 4, body.end());
        gathered->software = gathered->software.substr(0, gathered->software.find('\0'));
    }
    return true;
}

// Whole frames of blockAlign bytes a regular file holds from its position on;
// notKnown for a pipe.
int64_t framesInFile(FILE* in, uint16_t blockAlign) {
    struct stat info;
    const off_t here = ftello(in);
    if (blockAlign == 0 || here < 0 || fstat(fileno(in), &info) != 0 || !S_ISREG(info.st_mode)) return notKnown;
    return std::max<int64_t>(0, (info.st_size - here) / blockAlign);
}

// sox writes a stream's sizes as if 0x7F000000 bytes of samples followed.
bool isPlaceholder(const Description& description, uint32_t soundSize) {
    const uint16_t blockAlign = description.format.blockAlign;
    return soundSize < 8 || soundSize == 0xFFFFFFFFu ||
           (blockAlign > 0 && description.frames == 0x7F000000u / blockAlign);
}

// Where a file's FORM ends, when its size fits in the file; notKnown otherwise.
off_t trustedFormEnd(FILE* in, uint32_t formSize) {
    struct stat info;
    if (formSize < 4 || fstat(fileno(in), &info) != 0) return notKnown;
    const off_t end = off_t{8} + formSize;
    return end <= info.st_size ? end : notKnown;
}

}  // namespace

quillon_status aiffOpen(const unsigned char* magic, SoundInput* input, WavMetadata* metadata) {
    FILE* in = input->in;
    const bool aifc = std::memcmp(magic + 8, "AIFC", 4) == 0;
    const bool seekable = ftello(in) >= 0;
    Description description;
    bool described = false;
    Gathered gathered;
    // Where the SSND chunk's body starts in a file, and its size.
    off_t soundAt = -1;
    uint32_t soundSize = 0;
    int soundChunks = 0;
    // The walk goes on to the samples, and in a file beyond them to the FORM's
    // end: what follows the FORM is not the file's. A FORM's size that cannot
    // be true (a streaming writer's 0, more than the file holds) is not
    // trusted, and the walk goes on to the file's end.
    const off_t formEnd = seekable ? trustedFormEnd(in, loadBe32(magic + 4)) : notKnown;
    for (;;) {
        unsigned char header[8];
        if (formEnd >= 0 && ftello(in) + 8 > formEnd) break;
        if (std::fread(header, 8, 1, in) != 1 || !isPrintable(header)) break;
        const uint32_t size = loadBe32(header + 4);
        if (std::memcmp(header, "COMM", 4) == 0) {
            std::vector<unsigned char> body(std::min<uint32_t>(size, 22));
            if (std::fread(body.data(), body.size(), 1, in) != 1 || !skip(in, size - body.size())) break;
            Description found;
            if (describe(body.data(), size, aifc, &found, input) != 0) return QUILLON_INPUT_FORMAT;
            // Two descriptions of the same samples leave no way to tell which holds.
            if (described && std::memcmp(&found, &description, sizeof found) != 0) {
                input->failure = twoDescriptions;
                return QUILLON_INPUT_FORMAT;
            }
            description = found;
            described = true;
        } else if (std::memcmp(header, "SSND", 4) == 0) {
            if (++soundChunks > 1) {
                input->failure = twoSampleChunks;
                return QUILLON_INPUT_FORMAT;
            }
            soundSize = size;
            soundAt = ftello(in);
            if (!seekable) {
                if (!described) {
                    input->failure = samplesBeforeDescription;
                    return QUILLON_INPUT_FORMAT;
                }
                break;
            }
            // A size left unknown runs to the end of the file: nothing follows.
            if (size < 8 || size == 0xFFFFFFFFu || !skip(in, size)) break;
        } else if (!readSideChunk(in, header, size, &gathered)) {
            break;
        }
        skipPad(in, size);
    }
    if (soundChunks == 0 || !described) {
        input->readError = std::ferror(in) ? (errno ? errno : EIO) : 0;
        input->failure = described ? endsBeforeSamples : noDescription;
        return QUILLON_INPUT_FORMAT;
    }
    if (seekable && fseeko(in, soundAt, SEEK_SET) != 0) {
        input->readError = errno;
        return QUILLON_INPUT_FORMAT;
    }
    // The sample chunk's offset and block size come before its samples.
    unsigned char layout[8];
    if (std::fread(layout, 8, 1, in) != 1) {
        input->failure = endsBeforeSamples;
        return QUILLON_INPUT_FORMAT;
    }
    const uint32_t offset = loadBe32(layout);
    const bool unknown = isPlaceholder(description, soundSize);
    if (!unknown && uint64_t{offset} + 8 > soundSize) {
        input->failure = offsetBeyondData;
        return QUILLON_INPUT_FORMAT;
    }
    if (!skip(in, offset)) {
        input->failure = endsBeforeSamples;
        return QUILLON_INPUT_FORMAT;
    }

    const WavFormat& format = description.format;
    input->format = format;
    input->raw = true;
    input->reversed = !description.littleEndian && format.bitsPerSample > 8;
    const int64_t inFile = framesInFile(in, format.blockAlign);
    if (unknown) {
        // A stream of unknown length holds what it holds; a file, up to its end.
        input->data = WavData{inFile >= 0 ? static_cast<uint64_t>(inFile) : 0, inFile < 0, false};
    } else {
        // The frames COMM declares, of which the sample chunk may hold fewer
        // (a damaged header) and a file fewer still (a copy cut short).
        input->data = WavData{description.frames, false, false};
        int64_t held = format.blockAlign == 0 ? 0 : (int64_t{soundSize} - 8 - offset) / format.blockAlign;
        if (inFile >= 0) held = std::min(held, inFile);
        if (held < int64_t{description.frames}) input->present = held;
    }
    input->software = gathered.software;
    input->data.channelMask = gathered.channelMask;
    if (!metadata) return QUILLON_OK;
    for (const char* id : tagOrder)
        for (const auto& [tag, value] : gathered.tags)
            if (std::strcmp(tag, id) == 0) wavAddInfoTag(metadata, id, value.c_str());
    for (const Marker& marker : gathered.markers)
        wavAddCuePoint(metadata, marker.id, marker.position, marker.name.c_str());
    for (const auto& [tag, size] : gathered.leftBehind) noteTagLeftBehind(tag, size);
    if (gathered.damagedMarkers)
        std::fprintf(stderr, "%sThe markers (MARK chunk) run past their chunk: dropped.\n", readerPrefix);
    return QUILLON_OK;
}

int32_t aiffReadFrames(SoundInput* input, void* rawBlock, int32_t frames) {
    const uint16_t blockAlign = input->format.blockAlign;
    errno = 0;
    const size_t got = std::fread(rawBlock, blockAlign, static_cast<size_t>(frames), input->in);
    if (got < static_cast<size_t>(frames) && std::ferror(input->in)) input->readError = errno ? errno : EIO;
    return static_cast<int32_t>(got);
}
