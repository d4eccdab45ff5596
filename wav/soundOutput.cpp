// Seeks within outputs beyond 2 GB need a 64-bit file offset.
#define _FILE_OFFSET_BITS 64

#include "wav/soundOutput.h"

#include <fcntl.h>
#include <sndfile.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "dsp/threads.h"
#include "quillon/version.h"
#include "wav/failure.h"
#include "wav/soundInput.h"
#include "wav/soundTags.h"
#include "wav/tagText.h"
#include "wav/wavModules.h"

namespace {

// FLAC's compression level 0 ... 8, as libsndfile takes it: a share of 8.
// Level 2 is the highest whose encoding, on its own thread, adds little to a
// Sharp conversion's time and keeps the stereo decorrelation;
// docs/performance.md has the measurement.
constexpr double flacCompression = 2.0 / 8.0;

// A broadcast WAVE chunk's fixed fields, before its coding history.
constexpr size_t bextFixedBytes = 602;

// The most cue points libsndfile's table holds (100), as an AIFF file's markers.
constexpr size_t cueTableSize = std::size(SF_CUES{}.cue_points);

// Room for an AIFF file's header, markers and names beside its samples.
constexpr uint64_t aiffHeaderRoom = 1 << 20;

struct Extension {
    const char* text;
    SoundContainer container;
};
constexpr Extension extensions[] = {{".wav", SoundContainer::wav},
                                    {".aif", SoundContainer::aiff},
                                    {".aiff", SoundContainer::aiff},
                                    {".aifc", SoundContainer::aiff},
                                    {".flac", SoundContainer::flac}};

// The extension of a name's last part, from its last dot; none for a name
// that only begins with one (".take").
const char* extensionOf(const char* name) {
    const char* slash = std::strrchr(name, '/');
    const char* base = slash ? slash + 1 : name;
    const char* dot = std::strrchr(base, '.');
    return dot && dot != base ? dot : nullptr;
}

sf_count_t sinkLength(void* user) {
    auto* sink = static_cast<SoundSink*>(user);
    struct stat info;
    if (!sink->seekable || std::fflush(sink->out) != 0 || fstat(fileno(sink->out), &info) != 0) return sink->position;
    return info.st_size;
}

sf_count_t sinkTell(void* user) {
    auto* sink = static_cast<SoundSink*>(user);
    return sink->seekable ? ftello(sink->out) : sink->position;
}

// A stream goes on from where it stands and nowhere else. libsndfile tells
// libFLAC that the seek back to the summary at the start succeeded all the
// same, so what is written until the stream is back in place is dropped: the
// summary stays the one written first, which says the length is not known.
sf_count_t sinkSeek(sf_count_t offset, int whence, void* user) {
    auto* sink = static_cast<SoundSink*>(user);
    if (sink->seekable) return fseeko(sink->out, static_cast<off_t>(offset), whence) == 0 ? ftello(sink->out) : -1;
    const sf_count_t target = whence == SEEK_SET ? offset : whence == SEEK_CUR ? sink->position + offset : -1;
    sink->lost = target != sink->position;
    return sink->lost ? -1 : target;
}

sf_count_t sinkRead(void*, sf_count_t, void*) { return 0; }

// libFLAC hands each metadata block over whole: a block header (the last
// block's flag, type 4 and a 24-bit size), the vendor string and the count of
// comments, then the comments. The block, when it is one, with the comment
// added and its count and size grown; else empty.
std::vector<unsigned char> withComment(const unsigned char* block, size_t bytes, const std::string& comment) {
    constexpr size_t headerBytes = 4;
    auto le32 = [](const unsigned char* at) { return at[0] | at[1] << 8 | at[2] << 16 | uint32_t{at[3]} << 24; };
    if (bytes < headerBytes + 8 || (block[0] & 0x7F) != 4 ||
        (size_t{block[1]} << 16 | size_t{block[2]} << 8 | block[3]) != bytes - headerBytes)
        return {};
    const size_t countAt = headerBytes + 4 + size_t{le32(block + headerBytes)};
    if (countAt + 4 > bytes) return {};
    std::vector<unsigned char> grown(block, block + bytes);
    auto putLe32 = [&grown](size_t at, uint32_t value) {
        for (int b = 0; b < 4; ++b) grown[at + static_cast<size_t>(b)] = static_cast<unsigned char>(value >> (8 * b));
    };
    putLe32(countAt, le32(block + countAt) + 1);
    grown.resize(bytes + 4);
    putLe32(bytes, static_cast<uint32_t>(comment.size()));
    grown.insert(grown.end(), comment.begin(), comment.end());
    const size_t size = grown.size() - headerBytes;
    grown[1] = static_cast<unsigned char>(size >> 16), grown[2] = static_cast<unsigned char>(size >> 8);
    grown[3] = static_cast<unsigned char>(size);
    return grown;
}

sf_count_t sinkWrite(const void* data, sf_count_t bytes, void* user) {
    auto* sink = static_cast<SoundSink*>(user);
    if (sink->lost) return bytes;
    std::vector<unsigned char> grown;
    if (!sink->comment.empty()) {
        grown = withComment(static_cast<const unsigned char*>(data), static_cast<size_t>(bytes), sink->comment);
        if (!grown.empty()) sink->comment.clear();
    }
    const size_t wanted = grown.empty() ? static_cast<size_t>(bytes) : grown.size();
    errno = 0;
    const size_t done = std::fwrite(grown.empty() ? data : grown.data(), 1, wanted, sink->out);
    if (done < wanted && sink->writeError == 0) sink->writeError = errno ? errno : EIO;
    sink->position += static_cast<sf_count_t>(done);
    return done == wanted ? bytes : static_cast<sf_count_t>(std::min<size_t>(done, static_cast<size_t>(bytes)));
}

// The list of what was left behind, joined as a sentence: "a, b and c".
std::string joined(const std::vector<std::string>& items) {
    std::string text;
    for (size_t k = 0; k < items.size(); ++k) text += (k == 0 ? "" : k + 1 == items.size() ? " and " : ", ") + items[k];
    return text;
}

const InfoTag* placeOf(const char* id) {
    for (const InfoTag& tag : infoTags)
        if (std::strcmp(tag.id, id) == 0) return &tag;
    return nullptr;
}

// libsndfile reads an AIFF file's text chunks into a buffer of 8 KB: a longer
// title or comment makes the file unreadable to it. An AIFF output holds four
// such texts at most (the first of each kind), 32 KB in all, well within the
// header libsndfile writes correctly.
constexpr size_t aiffLongestText = 8192 - 8;
// An AIFF marker's name is a Pascal string, 255 bytes at most; libsndfile
// writes 254 of a longer one but counts it whole, and no reader can then walk
// the chunk.
constexpr size_t aiffLongestName = 253;

// "the title tag", "the title and artist tags".
std::string tagsText(const char* what, const std::vector<std::string>& names) {
    return std::string(what) + joined(names) + (names.size() == 1 ? " tag" : " tags");
}

std::string countText(size_t count, const char* one, const char* many) {
    return std::to_string(count) + (count == 1 ? one : many);
}

// What libsndfile writes of the metadata: the tags the container has a place
// for, the first of each kind (a FLAC file's as UTF-8, an AIFF file's cut to
// what libsndfile reads back), then the mark; the first cue points as an AIFF
// file's markers, their names cut likewise. Everything else is named once, on
// one line.
void keepForLibrary(SoundOutput* output, const WavMetadata& metadata) {
    const bool aiff = output->container == SoundContainer::aiff;
    const uint16_t codePage = wavCodePage(metadata);
    std::vector<std::string> keptTags, droppedTags, notText, cutTags;
    WavMetadata kept;
    auto listed = [](const std::vector<std::string>& names, const std::string& name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    for (const WavInfoTag& tag : wavInfoTags(metadata)) {
        if (std::strcmp(tag.id, "ISFT") == 0 || tag.value.empty()) continue;
        const InfoTag* place = placeOf(tag.id);
        const std::string name = place ? place->name : tag.id;
        if (!place || (aiff && !place->inAiff) || listed(keptTags, name)) {
            if (!listed(droppedTags, name)) droppedTags.push_back(name);
            continue;
        }
        std::string text;
        if (aiff) {
            text = tag.value.substr(0, cutTextLength(tag.value, aiffLongestText));
            if (text.size() < tag.value.size()) cutTags.push_back(name);
        } else if (!convertToCommentText(tag.value, codePage, &text)) {
            if (!listed(notText, name)) notText.push_back(name);
            continue;
        }
        wavAddInfoTag(&kept, tag.id, text.c_str());
        keptTags.push_back(name);
    }
    const std::vector<WavCuePoint> points = wavCuePoints(metadata, 1, 1);
    const size_t markers = aiff ? std::min(points.size(), cueTableSize) : 0;
    size_t cutNames = 0;
    for (size_t k = 0; k < markers; ++k) {
        const std::string& label = points[k].label;
        const size_t length = cutTextLength(label, aiffLongestName);
        cutNames += length < label.size();
        wavAddCuePoint(&kept, points[k].id, points[k].offset, label.substr(0, length).c_str());
    }
    size_t otherLists = 0;
    for (const std::vector<unsigned char>& list : metadata.lists)
        otherLists += list.size() < 4 ||
                      (std::memcmp(list.data(), "INFO", 4) != 0 && std::memcmp(list.data(), "adtl", 4) != 0);

    std::vector<std::string> dropped;
    if (!droppedTags.empty()) dropped.push_back(tagsText("the ", droppedTags));
    if (!notText.empty())
        dropped.push_back(tagsText("the ", notText) + " (not " +
                          (codePage == 65001 ? std::string("UTF-8") : "text of code page " + std::to_string(codePage)) +
                          ")");
    if (!cutTags.empty())
        dropped.push_back(tagsText(cutTags.size() == 1 ? "the end of the " : "the ends of the ", cutTags) + " (past " +
                          std::to_string(aiffLongestText) + " bytes)");
    if (cutNames > 0)
        dropped.push_back((cutNames == 1 ? std::string("the end of a marker name")
                                         : "the ends of " + std::to_string(cutNames) + " marker names") +
                          " (past " + std::to_string(aiffLongestName) + " bytes)");
    if (points.size() > markers) dropped.push_back(countText(points.size() - markers, " cue point", " cue points"));
    if (!metadata.bext.empty()) dropped.push_back("the broadcast (bext) chunk");
    if (otherLists > 0) dropped.push_back(countText(otherLists, " other LIST chunk", " other LIST chunks"));
    if (!dropped.empty())
        std::fprintf(stderr, "%s: dropped what %s has no place for: %s.\n", output->name,
                     soundContainerName(output->container), joined(dropped).c_str());
    wavMarkOutput(&kept, QUILLON_SOFTWARE);
    output->metadata = std::move(kept);
}

quillon_status failCreate(const SoundOutput& output, const char* reason) {
    printFailure("%sCannot write %s as %s: %s\n", writerPrefix, output.name, soundContainerName(output.container),
                 reason);
    return QUILLON_WRITE_FAILED;
}

void encodeBlocks(SoundOutput* output);

// libsndfile's writer of the container, with the strings and markers that go
// before the samples.
quillon_status createLibrary(SoundOutput* output) {
    const WavFormat& format = output->format;
    const bool floats = format.formatTag == 3;
    const int encoding = floats ? (format.bitsPerSample == 64 ? SF_FORMAT_DOUBLE : SF_FORMAT_FLOAT)
                         : format.bitsPerSample == 16 ? SF_FORMAT_PCM_16
                         : format.bitsPerSample == 24 ? SF_FORMAT_PCM_24
                                                      : SF_FORMAT_PCM_32;
    SF_INFO info{};
    info.samplerate = static_cast<int>(format.sampleRate);
    info.channels = format.channelCount;
    info.format = (output->container == SoundContainer::flac ? SF_FORMAT_FLAC : SF_FORMAT_AIFF) | encoding;
    output->sink = SoundSink{};
    output->sink.out = output->out;
    output->sink.seekable = output->seekable;
    // A surround stem's speakers, which libsndfile has no call for in FLAC,
    // as the comment that FLAC's readers look for (an AIFF output's follow its samples).
    if (output->container == SoundContainer::flac && format.channelCount > 2 && output->channelMask != 0) {
        char comment[64];
        std::snprintf(comment, sizeof comment, "WAVEFORMATEXTENSIBLE_CHANNEL_MASK=0x%04X", output->channelMask);
        output->sink.comment = comment;
    }
    static SF_VIRTUAL_IO io = {sinkLength, sinkSeek, sinkRead, sinkWrite, sinkTell};
    output->file = sf_open_virtual(&io, SFM_WRITE, &info, &output->sink);
    if (!output->file) return failCreate(*output, sf_strerror(nullptr));
    // A float file's PEAK chunk would cost a pass over every sample for what the level line says.
    if (floats) sf_command(output->file, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    if (output->container == SoundContainer::flac) {
        double level = flacCompression;
        sf_command(output->file, SFC_SET_COMPRESSION_LEVEL, &level, sizeof level);
    }
    for (const WavInfoTag& tag : wavInfoTags(output->metadata)) {
        const InfoTag* place = placeOf(tag.id);
        const int type = place ? place->type : std::strcmp(tag.id, "ISFT") == 0 ? SF_STR_SOFTWARE : 0;
        if (type != 0 && sf_set_string(output->file, type, tag.value.c_str()) != 0)
            return failCreate(*output, sf_strerror(output->file));
    }
    const std::vector<WavCuePoint> points = wavCuePoints(output->metadata, output->inputRate, format.sampleRate);
    if (!points.empty()) {
        SF_CUES cues{};
        cues.cue_count = static_cast<uint32_t>(std::min(points.size(), cueTableSize));
        for (uint32_t k = 0; k < cues.cue_count; ++k) {
            SF_CUE_POINT& point = cues.cue_points[k];
            point.indx = static_cast<int32_t>(points[k].id);
            point.position = point.sample_offset = points[k].offset;
            const size_t length = std::min(points[k].label.size(), aiffLongestName);
            std::memcpy(point.name, points[k].label.data(), length);
            point.name[length] = '\0';
        }
        if (sf_command(output->file, SFC_SET_CUE, &cues, sizeof cues) != SF_TRUE)
            return failCreate(*output, "the markers were not taken");
    }
    startThread(&output->encoder.thread, [output] { encodeBlocks(output); });
    return QUILLON_OK;
}

// Packed little-endian 24-bit samples at the top of 32-bit words, as libsndfile takes them.
void widen24(const unsigned char* bytes, size_t samples, int32_t* words) {
    for (size_t k = 0; k < samples; ++k) {
        const uint32_t word = uint32_t{bytes[3 * k]} << 8 | uint32_t{bytes[3 * k + 1]} << 16 |
                              uint32_t{bytes[3 * k + 2]} << 24;
        words[k] = static_cast<int32_t>(word);
    }
}

// Writes frames of the block's file image through libsndfile: 0, or the
// errno of the write that failed (EIO when the system gave none).
int writeFrames(SoundOutput* output, const unsigned char* image, int32_t frames) {
    const WavFormat& format = output->format;
    sf_count_t done = 0;
    if (format.formatTag == 3 && format.bitsPerSample == 64) {
        done = sf_writef_double(output->file, reinterpret_cast<const double*>(image), frames);
    } else if (format.formatTag == 3) {
        done = sf_writef_float(output->file, reinterpret_cast<const float*>(image), frames);
    } else if (format.bitsPerSample == 16) {
        done = sf_writef_short(output->file, reinterpret_cast<const short*>(image), frames);
    } else if (format.bitsPerSample == 24) {
        const size_t samples = static_cast<size_t>(frames) * format.channelCount;
        if (output->words.size() < samples) output->words.resize(samples);
        widen24(image, samples, output->words.data());
        done = sf_writef_int(output->file, output->words.data(), frames);
    } else {
        done = sf_writef_int(output->file, reinterpret_cast<const int*>(image), frames);
    }
    if (done == frames && output->sink.writeError == 0) return 0;
    return output->sink.writeError ? output->sink.writeError : EIO;
}

// The encoder's thread: each block as it is handed over, until no block follows.
void encodeBlocks(SoundOutput* output) {
    SoundEncoder& encoder = output->encoder;
    std::unique_lock<std::mutex> hold(encoder.lock);
    for (;;) {
        encoder.changed.wait(hold, [&] { return encoder.frames > 0 || encoder.finishing; });
        if (encoder.frames == 0) return;
        const int32_t frames = encoder.frames;
        output->working.swap(encoder.waiting);
        encoder.frames = 0;
        encoder.changed.notify_all();
        const bool failed = encoder.failure != 0;
        hold.unlock();
        // After a failure the output is discarded: the rest need not be encoded.
        const int failure = failed ? 0 : writeFrames(output, output->working.data(), frames);
        hold.lock();
        if (failure != 0) encoder.failure = failure;
    }
}

// The encoded block to the encoder's thread, once the block before has been
// taken; written here when no thread could be had.
quillon_status handOver(SoundOutput* output, const unsigned char* image, int32_t frames) {
    SoundEncoder& encoder = output->encoder;
    int failure = 0;
    if (!encoder.thread.joinable()) {
        failure = writeFrames(output, image, frames);
    } else {
        std::unique_lock<std::mutex> hold(encoder.lock);
        encoder.changed.wait(hold, [&] { return encoder.frames == 0; });
        encoder.waiting.assign(image, image + static_cast<size_t>(frames) * output->format.blockAlign);
        encoder.frames = frames;
        failure = encoder.failure;
        encoder.changed.notify_all();
    }
    if (failure == 0) return QUILLON_OK;
    errno = failure;
    return QUILLON_WRITE_FAILED;
}

// Lets the encoder's thread write what it holds and end: 0, or the errno of a
// write that failed.
int stopEncoder(SoundOutput* output) {
    SoundEncoder& encoder = output->encoder;
    if (!encoder.thread.joinable()) return 0;
    {
        std::lock_guard<std::mutex> hold(encoder.lock);
        encoder.finishing = true;
    }
    encoder.changed.notify_all();
    encoder.thread.join();
    return encoder.failure;
}

// What libsndfile's virtual I/O takes from a call that failed.
constexpr sf_count_t ioFailed = -1;

// libsndfile's view of a finished output, read through its descriptor with
// pread: the stream's own position stays where it is.
struct Written {
    int descriptor;
    sf_count_t length;
    sf_count_t position = 0;
};

sf_count_t writtenLength(void* user) { return static_cast<Written*>(user)->length; }

sf_count_t writtenSeek(sf_count_t offset, int whence, void* user) {
    auto* written = static_cast<Written*>(user);
    const sf_count_t target = whence == SEEK_SET   ? offset
                              : whence == SEEK_CUR ? written->position + offset
                                                   : written->length + offset;
    if (target < 0) return ioFailed;
    written->position = target;
    return target;
}

sf_count_t writtenRead(void* data, sf_count_t bytes, void* user) {
    auto* written = static_cast<Written*>(user);
    sf_count_t done = 0;
    while (done < bytes) {
        const ssize_t got = pread(written->descriptor, static_cast<char*>(data) + done,
                                  static_cast<size_t>(bytes - done), static_cast<off_t>(written->position));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += got;
        written->position += got;
    }
    return done;
}

sf_count_t writtenTell(void* user) { return static_cast<Written*>(user)->position; }

// What no reader could open must not take the place of an output: the finished
// AIFF or FLAC file is opened again through libsndfile, and must give the
// container, the layout, the frames and the mark written, and its last frame.
// A descriptor opened for writing alone (standard output sent to a file) is
// not read. 0, or -5 with the reason printed.
quillon_status readBack(const SoundOutput& output, uint32_t frames) {
    Written written{fileno(output.out), 0};
    struct stat info;
    char byte;
    if (fstat(written.descriptor, &info) != 0 || (pread(written.descriptor, &byte, 1, 0) < 0 && errno == EBADF))
        return QUILLON_OK;
    written.length = info.st_size;
    static SF_VIRTUAL_IO io = {writtenLength, writtenSeek, writtenRead, nullptr, writtenTell};
    SF_INFO read{};
    SNDFILE* file = sf_open_virtual(&io, SFM_READ, &read, &written);
    const int container = output.container == SoundContainer::flac ? SF_FORMAT_FLAC : SF_FORMAT_AIFF;
    std::string problem;
    std::vector<double> frame(output.format.channelCount);
    if (!file) {
        problem = sf_strerror(nullptr);
        if (!problem.empty() && problem.back() == '.') problem.pop_back();
    } else if ((read.format & SF_FORMAT_TYPEMASK) != container || read.channels != output.format.channelCount ||
               read.samplerate != static_cast<int>(output.format.sampleRate) ||
               // A FLAC file's summary counts no samples as a length not known.
               (read.frames != frames &&
                !(frames == 0 && container == SF_FORMAT_FLAC && read.frames == SF_COUNT_MAX))) {
        problem = "it describes other samples than were written";
    } else if (frames > 0 &&
               (sf_seek(file, frames - 1, SEEK_SET) != frames - 1 || sf_readf_double(file, frame.data(), 1) != 1)) {
        problem = "its last frame cannot be read";
    } else if (const char* software = sf_get_string(file, SF_STR_SOFTWARE);
               !software ||
               std::strncmp(software, QUILLON_SOFTWARE_PREFIX, std::strlen(QUILLON_SOFTWARE_PREFIX)) != 0) {
        problem = "the name of its maker is lost";
    }
    if (file) sf_close(file);
    if (problem.empty()) return QUILLON_OK;
    printFailure("%s: the %s file written does not read back: %s.\n", output.name, soundContainerName(output.container),
                 problem.c_str());
    errno = 0;
    return QUILLON_WRITE_FAILED;
}

}  // namespace

// Reached with the file still open only when the run failed: nothing more
// reaches the output, so that a stream is not given the end of a whole file.
SoundOutput::~SoundOutput() {
    if (!file) return;
    {
        std::lock_guard<std::mutex> hold(encoder.lock);
        encoder.failure = ECANCELED;
    }
    stopEncoder(this);
    sink.lost = true;
    sf_close(file);
}

SoundContainer soundContainerOf(const char* name, SoundContainer fallback) {
    const char* extension = extensionOf(name);
    if (!extension) return fallback;
    for (const Extension& known : extensions)
        if (strcasecmp(extension, known.text) == 0) return known.container;
    return fallback;
}

const char* soundForeignExtension(const char* name) {
    // Formats Quillon reads but does not write, and those of other programs:
    // WAV bytes under such a name would be taken for what they are not.
    static constexpr const char* foreign[] = {".caf", ".w64",  ".mp3", ".mp2", ".ogg", ".oga", ".opus",
                                              ".m4a", ".mp4",  ".aac", ".wma", ".au",  ".snd", ".wv",
                                              ".ape", ".alac", ".mka", ".ac3", ".dsf", ".dff"};
    const char* extension = extensionOf(name);
    if (!extension) return nullptr;
    for (const char* text : foreign)
        if (strcasecmp(extension, text) == 0) return extension;
    return nullptr;
}

const char* soundContainerName(SoundContainer container) {
    return container == SoundContainer::aiff ? "AIFF" : container == SoundContainer::flac ? "FLAC" : "WAV";
}

const char* soundContainerExtension(SoundContainer container) {
    return container == SoundContainer::aiff ? ".aif" : container == SoundContainer::flac ? ".flac" : ".wav";
}

bool soundNameAsks(const char* name, SoundContainer container) {
    const char* extension = extensionOf(name);
    return extension && soundContainerOf(name, SoundContainer::wav) == container &&
           (container != SoundContainer::wav || strcasecmp(extension, ".wav") == 0);
}

quillon_status soundCheckDepth(SoundContainer container, int32_t outputBits, bool floatOutput) {
    if (container != SoundContainer::flac || (!floatOutput && (outputBits == 16 || outputBits == 24)))
        return QUILLON_OK;
    printFailure(
        "FLAC holds 16 or 24-bit integer samples, not %i-bit %s: choose /24 or no depth option, "
        "or a WAV or AIFF output.\n",
        outputBits, floatOutput ? "floats" : "integers");
    return QUILLON_BAD_ARGUMENT;
}

bool soundNeedsSeeking(SoundContainer container) { return container == SoundContainer::aiff; }

void soundPrepare(SoundOutput* output, SoundContainer container, FILE* out, const char* name, bool seekable,
                  int32_t outputBits, bool floatOutput, uint16_t channels, uint32_t inputRate, bool lengthKnown,
                  WavMetadata metadata) {
    output->container = container;
    output->out = out;
    output->name = name;
    output->seekable = seekable;
    output->inputRate = inputRate;
    const auto bytes = static_cast<uint16_t>(outputBits / 8);
    output->format = WavFormat{
        static_cast<uint16_t>(floatOutput ? 3 : 1), channels, 0, 0, static_cast<uint16_t>(bytes * channels),
        static_cast<uint16_t>(outputBits)};
    if (container != SoundContainer::wav) {
        keepForLibrary(output, metadata);
        return;
    }
    if (lengthKnown || seekable) {
        // Readers refuse a file whose bext chunk lacks the fixed fields.
        if (!metadata.bext.empty() && metadata.bext.size() < bextFixedBytes) {
            std::fprintf(
                stderr,
                "%s: dropped the broadcast (bext) chunk: %zu bytes, fewer than its %zu bytes of fixed fields.\n", name,
                metadata.bext.size(), bextFixedBytes);
            metadata.bext.clear();
        }
        wavMarkOutput(&metadata, QUILLON_SOFTWARE);
    } else {
        metadata = WavMetadata{};
    }
    output->metadata = std::move(metadata);
    output->trailing = wavMetadataBytes(output->metadata);
}

quillon_status soundPeekFile(const char* path, const char* markPrefix, SoundPeek* peek) {
    *peek = SoundPeek{};
    WavFormat format{};
    WavData data{};
    WavMetadata metadata;
    // Without a mark to look for, the chunks after a WAV file's samples need not be read.
    const quillon_status status = wavPeekHeader(path, &format, &data, markPrefix[0] != '\0' ? &metadata : nullptr);
    if (status == QUILLON_INPUT_UNREADABLE) return status;
    if (status == 0) {
        *peek = SoundPeek{format.sampleRate,    data.riff,
                          SoundContainer::wav,  wavCarriesMark(metadata, markPrefix),
                          format.bitsPerSample, format.formatTag == 3};
        return QUILLON_OK;
    }
    const int descriptor = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) return QUILLON_INPUT_UNREADABLE;
    struct stat info;
    if (fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(descriptor);
        errno = EINVAL;
        return QUILLON_INPUT_UNREADABLE;
    }
    // The same first-bytes rule as a conversion's input: no other parser sees the file.
    FILE* in = fdopen(descriptor, "rb");
    if (!in) {
        close(descriptor);
        return QUILLON_INPUT_UNREADABLE;
    }
    SoundInput input;
    const int opened = soundOpen(in, &input, nullptr);
    soundClose(&input);
    std::fclose(in);
    if (opened != 0) return QUILLON_INPUT_FORMAT;
    const std::string& software = input.software;
    peek->rate = input.format.sampleRate;
    peek->written = input.kind == SoundKind::aiff || input.kind == SoundKind::flac;
    peek->container = input.kind == SoundKind::flac ? SoundContainer::flac : SoundContainer::aiff;
    peek->marked = markPrefix[0] != '\0' && software.compare(0, std::strlen(markPrefix), markPrefix) == 0;
    peek->bits = input.format.bitsPerSample;
    peek->floatSamples = input.format.formatTag == 3;
    return QUILLON_OK;
}

void soundMakeWide(SoundOutput* output) {
    output->wide = true;
    output->metadata = WavMetadata{};
    output->trailing = 0;
}

int64_t soundLargestFrames(const SoundOutput& output) {
    // The frames are counted in 32 bits, the last value standing for a length not known.
    if (output.wide) return int64_t{wavUnknownLength} - 1;
    const uint64_t beside = output.container == SoundContainer::wav    ? output.trailing
                            : output.container == SoundContainer::aiff ? aiffHeaderRoom
                                                                       : 0;
    return wavLargestFrames(output.format.blockAlign, beside, output.format.formatTag, output.format.channelCount);
}

const char* soundLimitText(const SoundOutput& output) {
    if (output.wide) return "the 4 294 967 294 frames a scratch file counts";
    return output.container == SoundContainer::wav    ? "the 4 GB limit of a WAV file"
           : output.container == SoundContainer::aiff ? "the 4 GB limit of an AIFF file"
                                                      : "4 GB of samples, the most a FLAC output holds";
}

quillon_status soundCreate(SoundOutput* output, uint32_t outputRate, uint32_t headerFrames) {
    output->format.sampleRate = outputRate;
    output->format.byteRate = outputRate * output->format.blockAlign;
    output->headerFrames = headerFrames;
    if (output->container != SoundContainer::wav) return createLibrary(output);
    const WavFormat& format = output->format;
    if (output->wide) return wavCreateWide(output->out, format, headerFrames == wavUnknownLength ? 0 : headerFrames);
    // A stream cannot be rewound to put the chunks of an empty output before its samples later.
    if (!output->seekable && headerFrames == 0)
        return wavCreateEmpty(output->out, format, output->metadata, output->inputRate, output->channelMask);
    return wavCreate(output->out, &output->format, outputRate, format.bitsPerSample, format.channelCount, headerFrames,
                     static_cast<uint32_t>(output->trailing), format.formatTag, output->channelMask);
}

quillon_status soundWriteBlock(SoundOutput* output, const void* rawBlock, int32_t count) {
    if (output->container == SoundContainer::wav) return wavWriteImage(output->out, output->format, rawBlock, count);
    if (!rawBlock || count <= 0) return QUILLON_BAD_ARGUMENT;
    if (!output->file) return QUILLON_WRITE_FAILED;
    return handOver(output, static_cast<const unsigned char*>(rawBlock), count);
}

namespace {

// An AIFF output's speakers, which libsndfile writes only for the few layouts
// of its own table: a channel layout chunk (CHAN) after the samples, naming
// them by the channel bitmap, whose bits are those of a WAV file's mask, and
// the FORM's size grown to hold it. QUILLON_OK, or QUILLON_WRITE_FAILED with
// errno set.
quillon_status appendSpeakers(FILE* out, uint32_t mask) {
    constexpr uint32_t useChannelBitmap = 1u << 16;
    unsigned char chunk[20] = {'C', 'H', 'A', 'N', 0, 0, 0, 12};
    for (int b = 0; b < 4; ++b) {
        chunk[8 + b] = static_cast<unsigned char>(useChannelBitmap >> (24 - 8 * b));
        chunk[12 + b] = static_cast<unsigned char>(mask >> (24 - 8 * b));
    }
    if (fseeko(out, 0, SEEK_END) != 0 || std::fwrite(chunk, sizeof chunk, 1, out) != 1) return QUILLON_WRITE_FAILED;
    const off_t end = ftello(out);
    const auto size = static_cast<uint32_t>(end - 8);
    const unsigned char sizeBytes[4] = {static_cast<unsigned char>(size >> 24), static_cast<unsigned char>(size >> 16),
                                        static_cast<unsigned char>(size >> 8), static_cast<unsigned char>(size)};
    if (end < 8 || fseeko(out, 4, SEEK_SET) != 0 || std::fwrite(sizeBytes, 4, 1, out) != 1 ||
        fseeko(out, 0, SEEK_END) != 0)
        return QUILLON_WRITE_FAILED;
    return QUILLON_OK;
}

}  // namespace

quillon_status soundFinish(SoundOutput* output, uint32_t written) {
    const WavFormat& format = output->format;
    if (output->wide) {
        if (output->seekable && output->headerFrames != written) {
            const off_t end = ftello(output->out);
            if (end < 0 || fseeko(output->out, 0, SEEK_SET) != 0 || wavCreateWide(output->out, format, written) != 0 ||
                fseeko(output->out, end, SEEK_SET) != 0)
                return QUILLON_WRITE_FAILED;
        }
    } else if (output->container == SoundContainer::wav && written == 0) {
        // An empty output is written again whole, its chunks before the samples.
        if (output->seekable &&
            (fseeko(output->out, 0, SEEK_SET) != 0 ||
             wavCreateEmpty(output->out, format, output->metadata, output->inputRate, output->channelMask) != 0))
            return QUILLON_WRITE_FAILED;
    } else if (output->container == SoundContainer::wav) {
        // Behind a stream whose header promised more samples the metadata would read as samples.
        const uint32_t dataBytes = written * format.blockAlign;
        if (output->trailing > 0 && (output->seekable || output->headerFrames == written) &&
            wavWriteMetadata(output->out, output->metadata, dataBytes, output->inputRate, format.sampleRate) != 0)
            return QUILLON_WRITE_FAILED;
        // The header written first declared a length the input did not keep to.
        if (output->seekable && output->headerFrames != written &&
            wavRewriteHeader(output->out, format, written, static_cast<uint32_t>(output->trailing),
                             output->channelMask) != 0)
            return QUILLON_WRITE_FAILED;
    } else {
        const int failure = stopEncoder(output);
        SNDFILE* file = output->file;
        output->file = nullptr;
        // libsndfile writes the header with the first samples: without any,
        // a FLAC output would be no file at all and an AIFF output's sizes
        // would count a header it never wrote.
        if (file && failure == 0 && written == 0) sf_command(file, SFC_UPDATE_HEADER_NOW, nullptr, 0);
        const int closed = file ? sf_close(file) : SF_ERR_UNRECOGNISED_FORMAT;
        if (failure != 0 || output->sink.writeError != 0) {
            errno = failure != 0 ? failure : output->sink.writeError;
            return QUILLON_WRITE_FAILED;
        }
        if (closed != 0) {
            errno = 0;
            printFailure("%s%s: %s\n", writerPrefix, output->name, sf_error_number(closed));
            return QUILLON_WRITE_FAILED;
        }
        if (output->container == SoundContainer::aiff && format.channelCount > 2 && output->channelMask != 0 &&
            output->seekable && appendSpeakers(output->out, output->channelMask) != 0)
            return QUILLON_WRITE_FAILED;
    }
    errno = 0;
    if (std::fflush(output->out) != 0) return QUILLON_WRITE_FAILED;
    return output->container == SoundContainer::wav || !output->seekable ? QUILLON_OK : readBack(*output, written);
}
