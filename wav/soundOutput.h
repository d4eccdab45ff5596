// The output of a conversion, in the container its name asks for: WAV through
// this room's own encoder and chunk writer, as always; AIFF (AIFC for floats)
// and FLAC through libsndfile. The samples come as a WAV file's image of the
// block (wavPackIntegers, wavPackFloats), whatever the container, so that a
// FLAC or AIFF output decodes to the very samples of the WAV output of the
// same run.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "wav/wav.h"

typedef struct sf_private_tag SNDFILE;

enum class SoundContainer {
    wav,   // RIFF/WAVE: the default, also for names without an extension of ours
    aiff,  // AIFF; AIFC with fl32 or fl64 for float samples
    flac,  // FLAC, 16 or 24-bit
};

// The container a name's extension asks for (.wav, .aif, .aiff, .aifc, .flac,
// in any case), or fallback for any other name (none, "-", .raw, ...).
SoundContainer soundContainerOf(const char* name, SoundContainer fallback);
// The extension of name when it is another sound format's (.caf, .w64, .mp3,
// .ogg, ... in any case), which no output of Quillon may be given; else null.
const char* soundForeignExtension(const char* name);
// "WAV", "AIFF" or "FLAC", for messages.
const char* soundContainerName(SoundContainer container);
// ".wav", ".aif" or ".flac": what the names the program makes end in.
const char* soundContainerExtension(SoundContainer container);
// Whether name's extension is one that asks for container.
bool soundNameAsks(const char* name, SoundContainer container);
// Whether the container holds samples of outputBits (integers, or floats with
// floatOutput): QUILLON_OK, or QUILLON_BAD_ARGUMENT with a message saying
// what it holds.
quillon_status soundCheckDepth(SoundContainer container, int32_t outputBits, bool floatOutput);
// Whether the container's header is written again once the length is known,
// so that it cannot go to a stream (a pipe, standard output).
bool soundNeedsSeeking(SoundContainer container);

// What an existing file is, for the overwrite policy and a batch's skips.
struct SoundPeek {
    uint32_t rate = 0;
    bool written = false;  // a container Quillon writes: a plain RIFF WAV, an AIFF or AIFC, a FLAC file
    SoundContainer container = SoundContainer::wav;  // which, when written
    bool marked = false;  // its maker's name (a WAV file's ISFT tag, another's software string) begins with the prefix
    int bits = 0;         // per sample
    bool floatSamples = false;
};
// Reads the header of the file at path quietly, opened without waiting (a FIFO
// is not read): QUILLON_OK; QUILLON_INPUT_UNREADABLE (errno set) when it cannot
// be opened or is not a regular file; QUILLON_INPUT_FORMAT when it is no sound
// file that Quillon or libsndfile reads. An empty
// markPrefix looks for no mark (marked stays false), and a WAV file's chunks
// after its samples are then not read.
quillon_status soundPeekFile(const char* path, const char* markPrefix, SoundPeek* peek);

// libsndfile's view of the output stream: the caller's FILE, which it writes
// through (so that the caller may flush and sync it between blocks).
struct SoundSink {
    FILE* out = nullptr;
    bool seekable = false;
    int64_t position = 0;  // of the next byte, for a stream
    bool lost = false;     // a stream was asked to seek elsewhere: writes are dropped until it is back
    int writeError = 0;    // errno of the first write that failed
    std::string comment;   // a Vorbis comment to add to a FLAC output's comment block on its way out
};

// libsndfile's encoding runs on a thread of its own, a block behind the
// conversion: FLAC's encoding then overlaps the filtering of the next block
// instead of adding to it. One encoded block waits at a time.
struct SoundEncoder {
    std::thread thread;
    std::mutex lock;
    std::condition_variable changed;
    std::vector<unsigned char> waiting;  // the file image of the block handed over
    int32_t frames = 0;                  // in waiting; 0: room for the next block
    bool finishing = false;              // no block follows
    int failure = 0;                     // errno of a write that failed (EIO without one)
};

struct SoundOutput {
    SoundContainer container = SoundContainer::wav;
    FILE* out = nullptr;         // the caller's, never closed here
    const char* name = nullptr;  // for messages
    bool seekable = false;       // the header can be written again at the end
    WavFormat format{};          // the samples' layout in a WAV file, which every block comes in
    WavMetadata metadata;        // a WAV file's chunks after its samples
    uint64_t trailing = 0;       // their bytes
    uint32_t inputRate = 0;      // what the metadata's sample counts are counted at
    uint32_t headerFrames = 0;   // what the WAV header declares
    uint32_t channelMask = 0;    // the speakers an output of more than two channels names (the input's)
    SNDFILE* file = nullptr;
    SoundSink sink;                      // its address is libsndfile's: the output does not move once created
    std::vector<int32_t> words;          // 24-bit samples at the top of 32-bit words, for libsndfile
    SoundEncoder encoder;                // libsndfile's writes, when a thread could be had
    std::vector<unsigned char> working;  // the encoder's block
    bool wide = false;                   // a WAV scratch file with RF64's sizes: see soundMakeWide

    SoundOutput() = default;
    SoundOutput(const SoundOutput&) = delete;
    SoundOutput& operator=(const SoundOutput&) = delete;
    ~SoundOutput();
};

// Takes the input's metadata for an output to out (seekable or a stream) of
// outputBits (floats with floatOutput) and channels: the mark of its maker is
// added, and what the container has no place for is dropped with one line on
// standard error that names it. A WAV stream of unknown length (lengthKnown
// false) carries nothing, since a reader could not tell chunks after its
// samples from samples.
void soundPrepare(SoundOutput* output, SoundContainer container, FILE* out, const char* name, bool seekable,
                  int32_t outputBits, bool floatOutput, uint16_t channels, uint32_t inputRate, bool lengthKnown,
                  WavMetadata metadata);
// Makes a prepared WAV output an RF64 scratch file: its sizes are 64-bit, so
// the filtered doubles of an album hours long fit, and it carries no chunks
// beside the samples (nobody but this program reads it back).
void soundMakeWide(SoundOutput* output);
// The most output frames the container takes beside the metadata: a WAV or
// AIFF file's sizes are 32-bit, and a FLAC output is held to the same bound.
int64_t soundLargestFrames(const SoundOutput& output);
// What that bound is called, for the message of an input too long for it.
const char* soundLimitText(const SoundOutput& output);

// Writes the header at outputRate, declaring headerFrames (wavUnknownLength for
// a stream of unknown length; only WAV declares it), and the metadata
// that goes before the samples. QUILLON_OK, or QUILLON_WRITE_FAILED with errno
// or a message.
quillon_status soundCreate(SoundOutput* output, uint32_t outputRate, uint32_t headerFrames);

// Writes count frames of a WAV file's image in the output's format (packed by
// wavPackIntegers or wavPackFloats), or for libsndfile's containers hands them
// to the encoder's thread. QUILLON_OK, QUILLON_BAD_ARGUMENT for no block or no
// frames, or QUILLON_WRITE_FAILED when this or an earlier write failed (errno
// set where the system gave a reason).
quillon_status soundWriteBlock(SoundOutput* output, const void* rawBlock, int32_t count);

// After the last block: the metadata that follows the samples, the header
// again with written frames, and the container's own end (a FLAC file's
// summary, an AIFF file's sizes); everything flushed to the stream. QUILLON_OK,
// or QUILLON_WRITE_FAILED with errno set where the system gave a reason.
quillon_status soundFinish(SoundOutput* output, uint32_t written);
