// FLAC through libFLAC's stream decoder, which says what libsndfile keeps to
// itself: every frame whose checksum fails, wherever it lies, and the MD5
// signature of the whole stream at its end. Frames are decoded until the
// stream ends, whatever total its header (STREAMINFO) gives, and a frame that
// describes its samples otherwise than the header is no frame of this file.
#include <FLAC/stream_decoder.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "wav/soundReaders.h"
#include "wav/wavModules.h"

struct FlacDecoding {
    FLAC__StreamDecoder* decoder = nullptr;
    SoundInput* input = nullptr;
    std::vector<unsigned char> head;  // bytes read ahead of the decoder, handed to it first
    size_t headAt = 0;
    FLAC__StreamMetadata_StreamInfo info{};
    bool haveInfo = false;
    std::vector<int32_t> pending;  // decoded frames not yet taken, interleaved, at the top of 32-bit words
    size_t pendingAt = 0;
    uint64_t decoded = 0;           // frames
    const char* trouble = nullptr;  // the decoder lost its way, and has found no frame since
    bool ended = false;
    WavMetadata* metadata = nullptr;  // during the open only
    std::string software;
    uint32_t channelMask = 0;  // a WAVEFORMATEXTENSIBLE_CHANNEL_MASK comment's, when one names the speakers
};

namespace {

constexpr const char* disagreeingFrames = "a frame describes its samples otherwise than the file's header (STREAMINFO)";
constexpr const char* badSignature = "the decoded samples do not match the file's MD5 signature";
constexpr const char* lastFrameLost = "damaged FLAC data: the last frame does not decode";
constexpr const char* noStreamInfo = "the FLAC stream has no valid header (STREAMINFO)";
constexpr const char* notReadHere = "not a container Quillon reads (WAV, RF64, BW64, AIFF, AIFC, FLAC, CAF or Wave64)";

const char* errorText(FLAC__StreamDecoderErrorStatus status) {
    switch (status) {
    case FLAC__STREAM_DECODER_ERROR_STATUS_LOST_SYNC: return "damaged FLAC data: the decoder lost the frames' sync";
    case FLAC__STREAM_DECODER_ERROR_STATUS_BAD_HEADER: return "damaged FLAC data: a frame's header is corrupt";
    case FLAC__STREAM_DECODER_ERROR_STATUS_FRAME_CRC_MISMATCH:
        return "damaged FLAC data: a frame's checksum does not match";
    case FLAC__STREAM_DECODER_ERROR_STATUS_BAD_METADATA: return "damaged FLAC data: a metadata block is corrupt";
    default: return "damaged FLAC data: the stream cannot be parsed";
    }
}

FLAC__StreamDecoderReadStatus readBytes(const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes, void* user) {
    auto* flac = static_cast<FlacDecoding*>(user);
    size_t done = std::min(*bytes, flac->head.size() - flac->headAt);
    std::memcpy(buffer, flac->head.data() + flac->headAt, done);
    flac->headAt += done;
    FILE* in = flac->input->in;
    errno = 0;
    if (done < *bytes) done += std::fread(buffer + done, 1, *bytes - done, in);
    *bytes = done;
    if (std::ferror(in)) {
        flac->input->readError = errno ? errno : EIO;
        return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
    }
    return done == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
}

FLAC__bool atEnd(const FLAC__StreamDecoder*, void* user) {
    auto* flac = static_cast<FlacDecoding*>(user);
    return flac->headAt == flac->head.size() && std::feof(flac->input->in);
}

FLAC__StreamDecoderWriteStatus takeFrame(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                         const FLAC__int32* const buffer[], void* user) {
    auto* flac = static_cast<FlacDecoding*>(user);
    // A frame after lost bytes: they were damage in the middle of the stream.
    if (flac->trouble) {
        flac->input->failure = flac->trouble;
        return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
    const FLAC__FrameHeader& header = frame->header;
    const FLAC__StreamMetadata_StreamInfo& info = flac->info;
    if (!flac->haveInfo || header.sample_rate != info.sample_rate || header.channels != info.channels ||
        header.bits_per_sample != info.bits_per_sample) {
        flac->input->failure = disagreeingFrames;
        return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
    flac->decoded += header.blocksize;
    const unsigned shift = 32 - header.bits_per_sample;
    std::vector<int32_t>& pending = flac->pending;
    if (flac->pendingAt == pending.size()) {
        pending.clear();
        flac->pendingAt = 0;
    }
    const size_t at = pending.size();
    pending.resize(at + size_t{header.blocksize} * header.channels);
    for (unsigned c = 0; c < header.channels; ++c)
        for (unsigned k = 0; k < header.blocksize; ++k)
            pending[at + size_t{k} * header.channels + c] = static_cast<int32_t>(static_cast<uint32_t>(buffer[c][k])
                                                                                 << shift);
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

// The Vorbis comments libsndfile took for tags, as the INFO tags they become.
struct CommentTag {
    const char* key;
    const char* id;
};
constexpr CommentTag commentTags[] = {{"TITLE", "INAM"},       {"ARTIST", "IART"}, {"ALBUM", "IPRD"},
                                      {"TRACKNUMBER", "ITRK"}, {"DATE", "ICRD"},   {"GENRE", "IGNR"},
                                      {"COPYRIGHT", "ICOP"},   {"COMMENT", "ICMT"}};

void takeMetadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* block, void* user) {
    auto* flac = static_cast<FlacDecoding*>(user);
    if (block->type == FLAC__METADATA_TYPE_STREAMINFO) {
        flac->info = block->data.stream_info;
        flac->haveInfo = true;
        return;
    }
    if (block->type != FLAC__METADATA_TYPE_VORBIS_COMMENT) return;
    const FLAC__StreamMetadata_VorbisComment& comments = block->data.vorbis_comment;
    std::string values[std::size(commentTags)];
    for (FLAC__uint32 k = 0; k < comments.num_comments; ++k) {
        const FLAC__StreamMetadata_VorbisComment_Entry& entry = comments.comments[k];
        const std::string text(reinterpret_cast<const char*>(entry.entry), entry.length);
        const size_t equals = text.find('=');
        if (equals == std::string::npos) continue;
        std::string key = text.substr(0, equals);
        for (char& c : key) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
        std::string value = text.substr(equals + 1);
        value = value.substr(0, value.find('\0'));
        if (value.empty()) continue;
        for (size_t t = 0; t < std::size(commentTags); ++t) {
            if (key != commentTags[t].key || !values[t].empty()) continue;
            if (value.size() > largestTag && flac->metadata) noteTagLeftBehind(commentTags[t].id, value.size());
            if (value.size() <= largestTag) values[t] = value;
        }
        if (value.size() > largestTag) continue;
        if (key == "SOFTWARE" && flac->software.empty()) flac->software = value;
        // The speakers, as hexadecimal digits after "0x"; anything else names none.
        if (key == "WAVEFORMATEXTENSIBLE_CHANNEL_MASK" && value.size() > 2 && value.size() <= 10 &&
            (value.rfind("0x", 0) == 0 || value.rfind("0X", 0) == 0) &&
            value.find_first_not_of("0123456789abcdefABCDEF", 2) == std::string::npos)
            flac->channelMask = static_cast<uint32_t>(std::stoul(value.substr(2), nullptr, 16));
    }
    if (!flac->metadata) return;
    for (size_t t = 0; t < std::size(commentTags); ++t)
        if (!values[t].empty()) wavAddInfoTag(flac->metadata, commentTags[t].id, values[t].c_str());
}

// A checksum that fails, a corrupt header or a frame that cannot be parsed is
// damage wherever it lies. Lost sync is damage when a frame follows it; at the
// end of a stream it is where a copy was cut (the frame count tells, and the
// signature when every frame is there).
void noteError(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status, void* user) {
    auto* flac = static_cast<FlacDecoding*>(user);
    const bool lost = status == FLAC__STREAM_DECODER_ERROR_STATUS_LOST_SYNC;
    if (lost && !flac->trouble) flac->trouble = errorText(status);
    if (!lost && !flac->input->failure) flac->input->failure = errorText(status);
}

// Decodes one more frame into pending; false at the stream's end or a failure
// (kept in the input). The end is where the signature is checked, unless the
// stream ended more than a frame before the total its header declares: a copy
// cut short holds no more, and is no damaged file (the conversion says it
// ends early).
bool decodeFrame(SoundInput* input) {
    FlacDecoding* flac = input->flac;
    if (flac->ended || input->failure || input->readError) return false;
    const size_t before = flac->pending.size() - flac->pendingAt;
    while (flac->pending.size() - flac->pendingAt == before) {
        const bool decoded = FLAC__stream_decoder_process_single(flac->decoder);
        if (input->failure || input->readError) return false;
        const FLAC__StreamDecoderState state = FLAC__stream_decoder_get_state(flac->decoder);
        if (state == FLAC__STREAM_DECODER_END_OF_STREAM) {
            flac->ended = true;
            const uint64_t total = flac->info.total_samples;
            const bool whole = total == 0 || flac->decoded >= total;
            // The last frame alone missing: its bytes are there but do not
            // decode (a copy cut short lacks more than one frame).
            if (!whole && total - flac->decoded <= flac->info.max_blocksize)
                input->failure = flac->trouble ? flac->trouble : lastFrameLost;
            if (!FLAC__stream_decoder_finish(flac->decoder) && whole && !input->failure) input->failure = badSignature;
            return false;
        }
        if (!decoded || state > FLAC__STREAM_DECODER_END_OF_STREAM) {
            input->failure = FLAC__StreamDecoderStateString[state];
            return false;
        }
    }
    return true;
}

}  // namespace

quillon_status flacOpen(const unsigned char* magic, SoundInput* input, WavMetadata* metadata) {
    std::vector<unsigned char> head(magic, magic + 12);
    // Some taggers put an ID3v2 tag before the stream: its size is four 7-bit
    // bytes, plus a footer of 10 when the flags say so. Only a FLAC stream is
    // read behind it.
    if (std::memcmp(magic, "ID3", 3) == 0) {
        const uint64_t size = uint64_t{magic[6] & 0x7Fu} << 21 | uint64_t{magic[7] & 0x7Fu} << 14 |
                              uint64_t{magic[8] & 0x7Fu} << 7 | (magic[9] & 0x7Fu);
        uint64_t skipped = size + ((magic[5] & 0x10) ? 10 : 0);
        head.assign(magic + 10, magic + 12);
        const size_t fromHead = static_cast<size_t>(std::min<uint64_t>(skipped, head.size()));
        head.erase(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(fromHead));
        skipped -= fromHead;
        unsigned char dropped[4096];
        while (skipped > 0) {
            const size_t step = static_cast<size_t>(std::min<uint64_t>(skipped, sizeof dropped));
            if (std::fread(dropped, 1, step, input->in) != step) break;
            skipped -= step;
        }
        while (head.size() < 4) {
            const int byte = std::fgetc(input->in);
            if (byte == EOF) break;
            head.push_back(static_cast<unsigned char>(byte));
        }
        if (skipped > 0 || head.size() < 4 || std::memcmp(head.data(), "fLaC", 4) != 0) {
            input->readError = std::ferror(input->in) ? (errno ? errno : EIO) : 0;
            input->failure = notReadHere;
            return QUILLON_INPUT_FORMAT;
        }
    }
    auto* flac = new FlacDecoding;
    input->flac = flac;
    flac->input = input;
    flac->head = std::move(head);
    flac->metadata = metadata;
    flac->decoder = FLAC__stream_decoder_new();
    if (!flac->decoder) {
        input->readError = ENOMEM;
        return QUILLON_INPUT_FORMAT;
    }
    FLAC__stream_decoder_set_md5_checking(flac->decoder, true);
    FLAC__stream_decoder_set_metadata_respond(flac->decoder, FLAC__METADATA_TYPE_VORBIS_COMMENT);
    if (FLAC__stream_decoder_init_stream(flac->decoder, readBytes, nullptr, nullptr, nullptr, atEnd, takeFrame,
                                         takeMetadata, noteError, flac) != FLAC__STREAM_DECODER_INIT_STATUS_OK) {
        input->readError = ENOMEM;
        return QUILLON_INPUT_FORMAT;
    }
    const bool read = FLAC__stream_decoder_process_until_end_of_metadata(flac->decoder);
    flac->metadata = nullptr;
    if (input->readError) return QUILLON_INPUT_FORMAT;
    if (!read || !flac->haveInfo) {
        if (!input->failure) input->failure = noStreamInfo;
        return QUILLON_INPUT_FORMAT;
    }
    // The first frame is decoded now: one that disagrees with the header
    // refuses the file before anything is written.
    decodeFrame(input);
    if (input->failure || input->readError) return QUILLON_INPUT_FORMAT;
    const FLAC__StreamMetadata_StreamInfo& info = flac->info;
    // 20-bit samples fill the top of a 24-bit container exactly, as libsndfile hands them out.
    const auto bytes = static_cast<uint16_t>((info.bits_per_sample + 7) / 8);
    const auto channels = static_cast<uint16_t>(info.channels);
    const auto blockAlign = static_cast<uint16_t>(bytes * channels);
    input->format = WavFormat{
        1, channels, info.sample_rate, info.sample_rate * blockAlign, blockAlign, static_cast<uint16_t>(8 * bytes)};
    // A stream written to a pipe declares no total; a declared total is the
    // header's word, which the frames have the last say over.
    input->data = WavData{info.total_samples, info.total_samples == 0, false};
    // Without the comment, the speakers FLAC assigns to 3 to 8 channels.
    constexpr uint32_t assigned[] = {0, 0, 0, 0x7, 0x33, 0x37, 0x3F, 0x70F, 0x63F};
    input->data.channelMask = flac->channelMask != 0 || channels >= std::size(assigned) ? flac->channelMask
                                                                                        : assigned[channels];
    input->readToEnd = true;
    input->software = flac->software;
    return QUILLON_OK;
}

int32_t flacReadFrames(SoundInput* input, void* rawBlock, int32_t frames) {
    FlacDecoding* flac = input->flac;
    const size_t channels = input->format.channelCount;
    auto* words = static_cast<int32_t*>(rawBlock);
    int32_t got = 0;
    while (got < frames) {
        const size_t available = (flac->pending.size() - flac->pendingAt) / channels;
        if (available == 0) {
            if (!decodeFrame(input)) break;
            continue;
        }
        const size_t taken = std::min(available, static_cast<size_t>(frames - got));
        std::memcpy(words + size_t(got) * channels, flac->pending.data() + flac->pendingAt,
                    sizeof(int32_t) * taken * channels);
        flac->pendingAt += taken * channels;
        got += static_cast<int32_t>(taken);
    }
    return got;
}

bool flacHasMore(SoundInput* input) {
    FlacDecoding* flac = input->flac;
    return flac && (flac->pending.size() > flac->pendingAt || decodeFrame(input));
}

void flacClose(SoundInput* input) {
    if (!input->flac) return;
    if (input->flac->decoder) FLAC__stream_decoder_delete(input->flac->decoder);
    delete input->flac;
    input->flac = nullptr;
}
