// The input of a conversion, whatever its container. The file's first bytes
// tell the container, never its name, and nothing else is parsed: WAV, RF64,
// BW64, AIFF and AIFC go through this room's own header walks and block
// decoders, FLAC through libFLAC, CAF and Wave64 (files only: their readers
// seek) through libsndfile. Either way the blocks arrive as the same doubles,
// with the same repairs of float samples, so that the conversion does not care
// which container it reads.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "wav/wav.h"

typedef struct sf_private_tag SNDFILE;
struct FlacDecoding;

enum class SoundKind {
    wav,      // RIFF, RF64, BW64: wavReadHeader and wavReadBlock
    aiff,     // AIFF and AIFC: their own walk, then plain words
    flac,     // libFLAC
    library,  // CAF and Wave64 files: libsndfile
};

// libsndfile's view of a regular file, read in place, its seeks measured
// from where it stood when it was handed over.
struct SoundStream {
    FILE* in = nullptr;
    int64_t base = 0;      // the file's offset of byte 0
    int64_t position = 0;  // of the next byte libsndfile reads
    int readError = 0;     // errno of a read that failed
    int64_t end = -1;      // where the samples end, when libsndfile would read on past them
    // A CAF file cut short: its data chunk's size, at sizeAt, reads as the
    // sizeHeld bytes the file holds, which libsndfile opens (a size beyond the
    // file it refuses as malformed); the "ends early" count keeps the true one.
    int64_t sizeAt = -1;
    uint64_t sizeHeld = 0;
};

struct SoundInput {
    SoundKind kind = SoundKind::wav;
    FILE* in = nullptr;  // the caller's, never closed here
    WavFormat format{};  // the samples, as a WAV format chunk would describe them
    WavData data{};      // the frames the file declares, or an unknown length
    int64_t present =
        -1;  // whole frames a file holds past its header (AIFF: when fewer than data declares); -1 when not known
    bool readToEnd = false;   // data's frame count is the header's word: the frames are decoded to the stream's end
    WavDecodeState decoding;  // the file's decisions and the float samples repaired
    int readError = 0;        // errno of the read that failed
    const char* failure = nullptr;  // the reason, when it failed without a system error
    std::string detail;             // a reason made for this input, which failure may point at
    std::string software;           // that wrote the file, as its tags name it
    SNDFILE* file = nullptr;
    FlacDecoding* flac = nullptr;
    bool raw = false;       // the samples are read as they lie in the file, in format's layout
    bool reversed = false;  // and their bytes are in the other order
    SoundStream stream;     // its address is libsndfile's: the input does not move once open

    SoundInput() = default;
    SoundInput(const SoundInput&) = delete;
    SoundInput& operator=(const SoundInput&) = delete;
    ~SoundInput();
};

// Reads the header of the stream in (at its start; need not be seekable),
// with the metadata carried to the output when metadata is given: a WAV file's
// chunks before its samples, or the title, artist, comment, date and the like
// that libsndfile reads, as INFO tags, and an AIFF file's markers, as cue
// points with their names as labels. QUILLON_OK; QUILLON_INPUT_FORMAT when the
// container is not understood, its header is not to be trusted (the reason in
// failure or readError) or a WAV file ends before its samples.
quillon_status soundOpen(FILE* in, SoundInput* input, WavMetadata* metadata);

// The chunks after a regular WAV file's samples (wavReadTrailingMetadata);
// nothing for other containers, whose tags soundOpen has read.
void soundReadTrailingMetadata(SoundInput* input, WavMetadata* metadata);

// Reads count frames (0 ... 96000) into channels as wavReadBlock does, the
// raw block holding 4 bytes per sample; framesRead (may be null) receives the
// whole frames read. QUILLON_OK; QUILLON_BAD_ARGUMENT for a count or a channel
// count the block cannot hold; QUILLON_INPUT_UNREADABLE when the read failed
// (readError or failure holds the reason): the
// frames before it are decoded, and the input must not be taken as ending
// there. A damaged FLAC frame anywhere, or a signature that does not match at
// the end, is such a failure; a FLAC stream that simply stops is not.
quillon_status soundReadBlock(SoundInput* input, void* rawBlock, double* const channels[2], int32_t count,
                              int32_t* framesRead = nullptr);

// Whether a stream read as far as an output can take holds more frames.
bool soundHasMore(SoundInput* input);

// Why the last read or open failed: the system's reason or libsndfile's.
const char* soundFailureReason(const SoundInput& input);

// Lets go of libsndfile's handle (the caller's stream stays open).
void soundClose(SoundInput* input);
