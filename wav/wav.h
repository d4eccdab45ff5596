// The RIFF/WAVE container, PCM decoding (WAVReader) and the packing of
// samples into a file's bytes (WavWriter). Streams are opened and closed by the caller.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "dsp/sampleLimits.h"
#include "quillon/status.h"

// The exact byte image of the first 16 bytes of a "fmt " chunk body.
struct WavFormat {
    uint16_t formatTag;
    uint16_t channelCount;
    uint32_t sampleRate;
    uint32_t byteRate;
    uint16_t blockAlign;
    uint16_t bitsPerSample;
};
static_assert(sizeof(WavFormat) == 16);

// bitsPerSample + 100 * blockAlign + 1000 * formatTag: the key of a sample layout
// (beyond two channels, a mono file's key).
int32_t typeCode(const WavFormat& format);

// What the header walk learned about the samples that follow it.
struct WavData {
    uint64_t frameCount;       // whole frames the data chunk (or an RF64 file's ds64 chunk) declares
    bool lengthUnknown;        // a streaming writer's placeholder size: the samples run to the end
    bool riff;                 // a plain RIFF file, not RF64 or BW64
    uint32_t channelMask = 0;  // an extensible format's speaker positions; 0 when the file names none
};

// The most channels a conversion takes: a 7.1 stem.
inline constexpr int wavMaxChannels = 8;

// The chunks an output carries over from its input: a broadcast WAVE "bext"
// chunk, a "CSET" chunk (the code page of the texts), every "LIST" chunk (INFO
// tags, adtl labels) in order and a "cue " chunk, bodies as read. Other chunks
// are dropped.
struct WavMetadata {
    std::vector<unsigned char> bext, charset, cue;
    std::vector<std::vector<unsigned char>> lists;
};
// The Windows code page its CSET chunk names for the texts; 0 for none.
uint16_t wavCodePage(const WavMetadata& metadata);

// Walks to the first "data" chunk, leaving the stream at its first sample. The
// walk only reads forward, so pipes are read like files. QUILLON_OK;
// QUILLON_INPUT_FORMAT when the file is not RIFF/WAVE (or RF64/BW64), ends
// inside its header or a format chunk or before "data" (or meets a zero chunk
// identifier), holds two format chunks that disagree, or reaches "data" without
// a format of non-zero block align; QUILLON_BAD_ARGUMENT for a null pointer.
// An extensible format chunk with a PCM or float sub-format is reported with
// format tag 1 or 3, so that it decodes like the plain layout; only a format
// extension the reader does not understand is reported, unless quiet.
// Metadata chunks met on the way are kept in metadata when it is given.
quillon_status wavReadHeader(FILE* in, WavFormat* format, WavData* data, bool quiet, WavMetadata* metadata = nullptr);
// The same walk once the caller has read the file's first 12 bytes, header.
quillon_status wavReadHeaderAfter(const unsigned char* header, FILE* in, WavFormat* format, WavData* data, bool quiet,
                                  WavMetadata* metadata = nullptr);
// Whether a file's first four bytes name a container this reader walks:
// RIFF, RF64 or BW64.
bool wavIsOwnContainer(const unsigned char* magic);
// The metadata chunks after the samples of a seekable file whose length is
// known; the stream is left where it was. A chunk that claims more bytes than
// the file holds is dropped, with a warning unless quiet. QUILLON_OK, or
// QUILLON_INPUT_UNREADABLE when it cannot seek.
quillon_status wavReadTrailingMetadata(FILE* in, const WavData& data, uint16_t blockAlign, WavMetadata* metadata,
                                       bool quiet = false);
// Bytes the metadata chunks take in a file, headers and pad bytes included.
uint64_t wavMetadataBytes(const WavMetadata& metadata);
// The bytes wavCreate writes before the samples: 44 for integer PCM, 58 for
// float samples (an 18-byte format record and a fact chunk). Beyond two
// channels the format record is the 40-byte extensible one, which names the
// speakers, and every layout has a fact chunk: 80 bytes.
constexpr uint32_t wavHeaderBytes(uint16_t formatTag, int channelCount = 1) {
    return channelCount > 2 ? 80 : formatTag == 3 ? 58 : 44;
}
// The most frames of blockAlign bytes a RIFF file can hold beside its header
// and trailingBytes of chunks after the samples (and their pad byte).
int64_t wavLargestFrames(int blockAlign, uint64_t trailingBytes, uint16_t formatTag = 1, int channelCount = 1);

// Every output names its maker: the "ISFT" tag of a LIST/INFO chunk. The tag
// is set in the first INFO list carried from the input (replacing the input's
// own), or a list of its own is added. An existing file is taken for an earlier
// output only when it carries the mark.
void wavMarkOutput(WavMetadata* metadata, const char* software);
bool wavCarriesMark(const WavMetadata& metadata, const char* softwarePrefix);
// Appends the tag id (four characters, e.g. "INAM") with value and its
// terminator to the first INFO list, or to a list of its own.
void wavAddInfoTag(WavMetadata* metadata, const char* id, const char* value);
// The tags of the metadata's INFO lists in order: the four-character id and the
// value up to its terminator.
struct WavInfoTag {
    char id[5];
    std::string value;
};
std::vector<WavInfoTag> wavInfoTags(const WavMetadata& metadata);
// The cue points of the "cue " chunk with their adtl labels (empty when none),
// their sample offsets moved from inputRate to outputRate samples.
struct WavCuePoint {
    uint32_t id;
    uint32_t offset;
    std::string label;
};
std::vector<WavCuePoint> wavCuePoints(const WavMetadata& metadata, uint32_t inputRate, uint32_t outputRate);
// Appends a cue point at offset, the frame it marks at the file's own rate (as a
// "cue " chunk read from a file counts it), to the "cue " chunk, and its label,
// when it has one, as a labl chunk of the first adtl list (or of a list of its
// own).
void wavAddCuePoint(WavMetadata* metadata, uint32_t id, uint32_t offset, const char* label);
// Appends the metadata chunks after dataBytes of samples (and their pad byte),
// with the bext time reference and the cue points moved from inputRate to
// outputRate samples (floor(v * outputRate / inputRate)). QUILLON_OK or
// QUILLON_WRITE_FAILED.
quillon_status wavWriteMetadata(FILE* out, const WavMetadata& metadata, uint32_t dataBytes, uint32_t inputRate,
                                uint32_t outputRate);
// The same walk, quiet, over the file at path, opened here without waiting (a
// FIFO is not read) and closed: QUILLON_INPUT_UNREADABLE (errno set) when it
// cannot be opened or is not a regular file, else the walk's status. With
// metadata, the chunks after the samples are read too.
quillon_status wavPeekHeader(const char* path, WavFormat* format, WavData* data, WavMetadata* metadata = nullptr);

// The dithers, by their /dX index: none, shaped TPDF, noise-shaped TPDF.
inline constexpr const char* wavDitherNames[] = {"No dither", "Shaped TPDF", "Noise-shaped TPDF"};

// A frame count for wavCreate: the length is not known yet, and both size
// words hold the placeholder 0xFFFFFFFF that readers of streams expect.
inline constexpr uint32_t wavUnknownLength = 0xFFFFFFFFu;
// Writes the header of wavHeaderBytes; the RIFF size also counts trailingBytes of
// chunks after the samples (and the samples' pad byte then). formatTag 1 is
// integer PCM, 3 IEEE float (32 or 64 bits). Beyond two channels the format is
// the extensible one with channelMask's speakers (0: none named), and format
// still receives the plain tag. QUILLON_OK, QUILLON_BAD_ARGUMENT for a null
// stream, QUILLON_WRITE_FAILED when a write fails.
quillon_status wavCreate(FILE* out, WavFormat* format, uint32_t sampleRate, uint32_t bitsPerSample,
                         uint32_t channelCount, uint32_t frameCount, uint32_t trailingBytes = 0, uint16_t formatTag = 1,
                         uint32_t channelMask = 0);
// Writes a whole file of no samples, the metadata chunks (their counts moved
// from inputRate to the format's rate) before its empty data chunk: readers
// take the bytes after an empty data chunk for samples of unknown length.
// QUILLON_OK, QUILLON_BAD_ARGUMENT for a null stream, QUILLON_WRITE_FAILED when
// a write fails.
quillon_status wavCreateEmpty(FILE* out, const WavFormat& format, const WavMetadata& metadata, uint32_t inputRate,
                              uint32_t channelMask = 0);
// Writes an RF64 header of 80 bytes for frameCount frames of format (a ds64
// chunk holds the sizes, so that no 4 GB bound applies), and no chunks beside
// the samples: a scratch file's, read back only here. QUILLON_OK or
// QUILLON_WRITE_FAILED.
quillon_status wavCreateWide(FILE* out, const WavFormat& format, uint64_t frameCount);
// Writes the header of a seekable output again, now with the frames it holds,
// and returns to the end. QUILLON_OK or QUILLON_WRITE_FAILED.
quillon_status wavRewriteHeader(FILE* out, const WavFormat& format, uint32_t frameCount, uint32_t trailingBytes = 0,
                                uint32_t channelMask = 0);

// QUILLON_OK when decoding recognises the layout; otherwise prints the reader's
// "Unrecognised format!" message and returns QUILLON_INPUT_FORMAT. Reads nothing.
quillon_status wavCheckLayout(const WavFormat& format);

// Float samples beyond the headroom are clamped as they are decoded, and a NaN
// or infinity decodes as 0.
inline constexpr double wavHeadroom = sampleHeadroom;

// What decoding has learned of one file so far, carried from block to block.
struct WavDecodeState {
    // 24-bit samples in 4-byte words are floats when the file's first word is
    // the float 1.0 (-1: not decided yet): one decision for the whole file.
    int wordsAreFloats = -1;
    uint64_t framesDecoded = 0;
    uint64_t nonFinite = 0;                          // NaN and infinite samples, decoded as 0
    uint64_t clamped = 0;                            // finite samples beyond the headroom, clamped to it
    int64_t firstNonFinite = -1, firstClamped = -1;  // frame of the first of each
};

// The most frames a block call reads or writes.
inline constexpr int32_t wavMaxBlockFrames = largestBlockFrames;

// Reads count frames (0 ... wavMaxBlockFrames) and leaves channel c's samples as doubles at
// channels[c][0 ...]. Frames the stream could not deliver decode as silence;
// framesRead (may be null) receives the number of whole frames really read.
// state (may be null: the block is then decoded as a file's first) carries the
// file's decisions and counts the float samples repaired.
// QUILLON_OK, also for a layout wavCheckLayout refuses (message printed,
// nothing read, the first two outputs silenced); QUILLON_BAD_ARGUMENT, nothing
// read, for a count beyond 0 ... 96000 or a channel count beyond 1 ... 8;
// QUILLON_INPUT_UNREADABLE (errno set) when the stream reported a read error: the frames before it are decoded, and the
// file must not be taken as ending there.
quillon_status wavReadBlock(FILE* in, const WavFormat& format, void* rawBlock, double* const channels[2], int32_t count,
                            int32_t* framesRead = nullptr, WavDecodeState* state = nullptr);

// What float samples held beyond full scale: they are written as they are,
// never clipped, and counted here with the largest magnitude written.
struct WavOvers {
    uint64_t samples = 0;
    double peak = 0.0;
};

// The file image of count frames (count >= 0) of integers, interleaved, each
// within the format's bits, as 16, 24 or 32-bit little-endian words.
// QUILLON_OK; QUILLON_BAD_ARGUMENT for a null argument, or for a layout other
// than these of 1 to 8 channels (its message printed, nothing packed).
quillon_status wavPackIntegers(const WavFormat& format, const int32_t* samples, int32_t count, void* rawBlock);
// The file image of count frames of doubles, channel c's at channels[c][0 ...],
// as 32 or 64-bit floats (32-bit: rounded to the nearest float), adding what
// lies beyond full scale to overs. QUILLON_OK or QUILLON_BAD_ARGUMENT as above.
quillon_status wavPackFloats(const WavFormat& format, const double* const channels[], int32_t count, void* rawBlock,
                             WavOvers* overs);
// Writes the file image of count frames: QUILLON_OK, QUILLON_BAD_ARGUMENT for
// no frames, no bytes or no stream, or QUILLON_WRITE_FAILED when the write did
// not complete.
quillon_status wavWriteImage(FILE* out, const WavFormat& format, const void* rawBlock, int32_t count);
