// The input of a conversion, whatever its container. The file's first bytes
// tell the container, never its name: WAV, RF64 and BW64 go through this
// room's own header walk and block decoders; every other container (AIFF,
// AIFC, FLAC, CAF, Wave64, ...) through libsndfile, over the same stream. Either
// way the blocks arrive as the same doubles, with the same repairs of float
// samples, so that the conversion does not care which container it reads.
#pragma once
#include <cstdint>
#include <cstdio>
#include <vector>

#include "wav/wav.h"

typedef struct sf_private_tag SNDFILE;

enum class SoundKind {
    wav,      // RIFF, RF64, BW64: wavReadHeader and wavReadBlock
    library,  // anything else: libsndfile
};

// libsndfile's view of the caller's stream. A regular file is read in place,
// its seeks measured from where it stood when it was handed over. A pipe
// cannot seek: its first bytes are kept (the magic the container was told by
// and what follows, up to replayBytes), so that a parser may go back over
// them; any other seek fails, and reads then deliver nothing until a seek
// lands where the stream can go on.
struct SoundStream {
    FILE* in = nullptr;
    int64_t base = -1;      // the file's offset of byte 0; -1 for a pipe
    int64_t position = 0;   // of the next byte libsndfile reads
    int64_t taken = 0;      // bytes a pipe has delivered
    std::vector<unsigned char> replay;  // a pipe's first bytes
    bool lost = false;        // the last seek failed
    bool seekFailed = false;  // any seek failed
    int readError = 0;      // errno of a read that failed
};

struct SoundInput {
    SoundKind kind = SoundKind::wav;
    FILE* in = nullptr;       // the caller's, never closed here
    WavFormat format{};       // the samples, as a WAV format chunk would describe them
    WavData data{};           // the frames the file declares, or an unknown length
    int64_t present = -1;     // whole frames a regular WAV file holds past its header; -1 when not known
    WavDecodeState decoding;  // the file's decisions and the float samples repaired
    int readError = 0;        // errno of the read that failed
    const char* failure = nullptr;  // libsndfile's reason, when it failed without a system error
    SNDFILE* file = nullptr;
    bool raw = false;         // the samples are read as they lie in the file, in format's layout
    bool reversed = false;    // and their bytes are in the other order
    SoundStream stream;       // its address is libsndfile's: the input does not move once open

    SoundInput() = default;
    SoundInput(const SoundInput&) = delete;
    SoundInput& operator=(const SoundInput&) = delete;
    ~SoundInput();
};

// Reads the header of the stream in (at its start; need not be seekable),
// with the metadata carried to the output when metadata is given: a WAV file's
// chunks before its samples, or the title, artist, comment, date and the like
// that libsndfile reads, as INFO tags, and an AIFF file's markers, as cue
// points with their names as labels. 0; -2 when the container is not
// understood (with libsndfile's reason in failure, or a message printed for
// samples encoded other than as PCM or floats); -3 when a WAV file ends
// before its samples.
int soundOpen(FILE* in, SoundInput* input, WavMetadata* metadata);

// The chunks after a regular WAV file's samples (wavReadTrailingMetadata);
// nothing for other containers, whose tags soundOpen has read.
void soundReadTrailingMetadata(SoundInput* input, WavMetadata* metadata);

// Reads count frames (0 ... 96000) into channels as wavReadBlock does, the
// raw block holding 4 bytes per sample; framesRead (may be null) receives the
// whole frames read. 0; -1 for a count or a channel count the block cannot
// hold; -2 when the read failed (readError or failure holds the reason): the
// frames before it are decoded, and the input must not be taken as ending
// there. A FLAC decoder that loses its way once the whole file has been read
// has met the file's end, not damage: that is no failure.
int soundReadBlock(SoundInput* input, void* rawBlock, double* const channels[2], int32_t count,
                   int32_t* framesRead = nullptr);

// Whether a stream read as far as an output can take holds more frames.
bool soundHasMore(SoundInput* input);

// Why the last read or open failed: the system's reason or libsndfile's.
const char* soundFailureReason(const SoundInput& input);

// Lets go of libsndfile's handle (the caller's stream stays open).
void soundClose(SoundInput* input);
