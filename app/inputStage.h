// The input stage of a conversion: the container opened and checked, the
// frames it is to give decided, its blocks decoded into doubles, and at its end
// what it held against what it declared and the float samples it repaired.
#pragma once
#include <cstdint>
#include <cstdio>
#include <memory>

#include "app/samples.h"
#include "wav/soundInput.h"

// The block read ahead of the one being filtered.
struct InputBlock {
    int32_t wanted = 0;
    int32_t got = 0;
    bool failed = false;  // a read failed: the frames before it are decoded, but this is no end of the input
};

struct InputStage {
    SoundInput sound;
    WavMetadata metadata;  // for the output, when it is copied
    const char* name = nullptr;
    bool copyMetadata = true;
    int channels = 0;
    uint32_t rate = 0;
    bool lengthKnown = true;
    // A FLAC header's total is its word only: the frames are decoded to their
    // end and counted against it.
    bool readToEnd = false;
    int64_t frameCount = 0;      // to be read: what the file holds, or the longest input the output takes
    int64_t declaredFrames = 0;  // what the header declares, or the frames present when fewer
    int64_t framesRead = 0;
    bool reportedShort = false;
    int32_t blockFrames = 0;            // the resampler's block
    Samples blocks[2][wavMaxChannels];  // with two, one decoded while the other is filtered
    const double* views[2][wavMaxChannels] = {};
    std::unique_ptr<unsigned char[]> rawBlock;  // a read's file image
    InputBlock ahead;
};

// Opens the input in (at its start; need not be seekable) and checks that it
// is converted: 0, or the failure of quillon/status.h with its message printed
// (a container not understood, no channels or too many, a rate not offered).
int openInputStage(InputStage* stage, FILE* in, const char* name, bool copyMetadata);
// The opening line's account of what was found.
void announceInput(const InputStage& stage);
// The metadata for the output, with the chunks after a WAV file's samples.
WavMetadata takeMetadata(InputStage* stage);
// Decides how many frames are read, given the longest input whose output the
// container holds (limitText names that bound): 0, or QUILLON_INPUT_FORMAT for
// a file longer than that, with its message printed.
int planInputFrames(InputStage* stage, int64_t largest, const char* limitText);
// Blocks (one or two) of the resampler's size, each channel, and the file
// image of a read: false when memory ran short.
bool makeInputBlocks(InputStage* stage, int32_t blockFrames, int slots);
const double* const* inputBlock(const InputStage& stage, int slot);
// Reads the next block into slot (stage->ahead): the frames still to come, as
// far as a block holds.
void readInputBlock(InputStage* stage, int slot);
// Counts the block read ahead as read: whether it ended the input. A file that
// ended before its frames sets *endedEarly to the frames it held (for
// reportEndedEarly), else leaves it.
bool acceptInputBlock(InputStage* stage, int64_t* endedEarly);
void reportEndedEarly(const InputStage& stage, int64_t frames);
// The failure of the read that failed, printed: QUILLON_INPUT_UNREADABLE.
int failRead(const InputStage& stage);
// After the last block: a stream that holds more than the output takes is
// refused (QUILLON_INPUT_FORMAT, printed), and what the frames were against
// the header's word is said. 0 or that failure.
int finishInputStage(InputStage* stage, const char* limitText);
// Float samples that were not audio, once per file on standard error.
void reportRepairs(const InputStage& stage);
