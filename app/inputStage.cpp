/*
 * Turns an opened file into blocks of doubles, one array per channel, and settles how many frames
 * the input really has. All state lives in the InputStage that each function takes: openInputStage
 * fills in the format, planInputFrames sets the frame target and makeInputBlocks allocates, in
 * that order. After that, readInputBlock and acceptInputBlock take turns, the first decoding into
 * a slot and the second moving the position, until the target is reached. finishInputStage then
 * compares the total with the header. Refusals come back as nonzero status codes with their
 * message already printed.
 */
#include "app/inputStage.h"

#include <algorithm>
#include <string>
#include <utility>

#include "quillon/quillon.h"
#include "quillon/status.h"
#include "wav/failure.h"

namespace {

// The list ends in a zero, which is tested before it is compared, so a header rate of 0 is
// refused.
bool rateAccepted(uint32_t rate) {
    for (const int* r = quillon_rates(); *r != 0; ++r)
        if (static_cast<uint32_t>(*r) == rate) return true;
    return false;
}

void reportRate(const char* inputPath, uint32_t rate) {
    // Each rate brings its own separator: 44100, 48000 and 96000 would give " 44100, 48000 and
    // 96000". The leading space belongs to the message, which has none after "Only".
    std::string accepted;
    const int* rates = quillon_rates();
    for (int k = 0; rates[k] != 0; ++k)
        accepted += (k == 0 ? " " : rates[k + 1] == 0 ? " and " : ", ") + std::to_string(rates[k]);
    printFailure("%s: a file at %u Hz. Only%s Hz input is supported.\n", inputPath, rate, accepted.c_str());
}

// A warning only: the conversion goes on with the frames that are there.
void reportShort(const char* name, int64_t frames, int64_t of) {
    fprintf(stderr, "Input file %s ends early: %lld of %lld frames present.\n", name, static_cast<long long>(frames),
            static_cast<long long>(of));
}

}  // namespace

int openInputStage(InputStage* stage, FILE* in, const char* name, bool copyMetadata) {
    // Only the pointer is kept, so the name has to outlive the stage.
    stage->name = name;
    stage->copyMetadata = copyMetadata;
    SoundInput& input = stage->sound;
    if (soundOpen(in, &input, copyMetadata ? &stage->metadata : nullptr) != 0) {
        printFailure("Failed to understand wave file %s.\n", name);
        const char* reason = soundFailureReason(input);
        if (reason[0] != '\0') printFailure("%s: %s\n", name, reason);
        return QUILLON_INPUT_FORMAT;
    }
    // A refusal names the file and what it found; the work is announced only
    // once it is known to start.
    const int channels = input.format.channelCount;
    if (channels == 0) {
        printFailure("%s: the file declares no channels.\n", name);
        return QUILLON_CHANNELS;
    }
    // This bound keeps later channel indexes inside the arrays of wavMaxChannels entries. The
    // message spells the number out, so the two have to change together.
    if (channels > wavMaxChannels) {
        printFailure("%s: a file of %d channels. Only up to eight channels are supported.\n", name, channels);
        return QUILLON_CHANNELS;
    }
    const uint32_t rate = input.format.sampleRate;
    if (!rateAccepted(rate)) {
        reportRate(name, rate);
        return QUILLON_RATE;
    }
    if (wavCheckLayout(input.format) != 0) {
        printFailure("Failed to understand wave file %s.\n", name);
        return QUILLON_INPUT_FORMAT;
    }
    // Set only once all checks have passed; the block allocation and the times in reportRepairs
    // rely on them.
    stage->channels = channels;
    stage->rate = rate;
    stage->lengthKnown = !input.data.lengthUnknown;
    return 0;
}

void announceInput(const InputStage& stage) {
    const WavFormat& format = stage.sound.format;
    if (!stage.lengthKnown)
        printf("\nFound a %i-bit, %ich file of %uHz sampling rate, of unknown length.\n", format.bitsPerSample,
               format.channelCount, format.sampleRate);
    else
        printf("\nFound a %i-bit, %ich file of %uHz sampling rate, %llu samples long.\n", format.bitsPerSample,
               format.channelCount, format.sampleRate, static_cast<unsigned long long>(stage.sound.data.frameCount));
}

// Moves the metadata out of the stage, so it is to be called once.
WavMetadata takeMetadata(InputStage* stage) {
    if (stage->copyMetadata) soundReadTrailingMetadata(&stage->sound, &stage->metadata);
    return std::move(stage->metadata);
}

int planInputFrames(InputStage* stage, int64_t largest, const char* limitText) {
    const SoundInput& input = stage->sound;
    // A file cut short (a damaged copy) is converted for the frames it really
    // holds: no invented silence. A stream of unknown length is read to its end;
    // until then it counts as the longest input an output can take.
    int64_t frameCount = static_cast<int64_t>(input.data.frameCount);
    // A negative count of present frames skips this check. With 1000 frames declared and 800
    // present, 800 become the target, and reportedShort keeps the later steps from reporting the
    // loss again.
    if (input.present >= 0 && input.present < frameCount) {
        reportShort(stage->name, input.present, frameCount);
        stage->reportedShort = true;
        frameCount = input.present;
    }
    if (!stage->lengthKnown) {
        frameCount = largest;
    } else if (frameCount > largest && !input.readToEnd) {
        printFailure("The output would exceed %s.\n", limitText);
        return QUILLON_INPUT_FORMAT;
    }
    stage->declaredFrames = frameCount;
    stage->readToEnd = stage->lengthKnown && input.readToEnd;
    // When the header's total is not relied on, the target is the largest input allowed, while
    // declaredFrames keeps the header's figure for finishInputStage to compare.
    stage->frameCount = stage->readToEnd ? largest : frameCount;
    return 0;
}

// Needs the channel count from openInputStage, and at most two slots, the size of the arrays.
bool makeInputBlocks(InputStage* stage, int32_t blockFrames, int slots) {
    stage->blockFrames = blockFrames;
    bool allocated = true;
    for (int slot = 0; slot < slots; ++slot)
        for (int c = 0; c < stage->channels; ++c) {
            // After one failure the remaining allocations are skipped, and the result stays false.
            allocated = allocated && stage->blocks[slot][c].make(static_cast<size_t>(blockFrames));
            stage->views[slot][c] = stage->blocks[slot][c].data.get();
        }
    // A read's frames of up to 4 bytes a sample (8-byte samples are read in halves).
    stage->rawBlock.reset(new (std::nothrow) unsigned char[size_t{4} * stage->channels * wavMaxBlockFrames]);
    return allocated && stage->rawBlock;
}

const double* const* inputBlock(const InputStage& stage, int slot) { return stage.views[slot]; }

// Leaves framesRead alone, so each block has to be accepted before the next is read, or the same
// position is counted twice.
void readInputBlock(InputStage* stage, int slot) {
    InputBlock& block = stage->ahead;
    // The last block is usually partial: with 10000 frames to read, 8192 done and blocks of 4096,
    // 1808 are wanted.
    block.wanted = static_cast<int32_t>(std::min<int64_t>(stage->blockFrames, stage->frameCount - stage->framesRead));
    block.got = 0;
    block.failed = false;
    // As many reads as the raw block needs; a read error ends the reading.
    for (int32_t at = 0; at < block.wanted;) {
        const int32_t count = std::min(wavMaxBlockFrames, block.wanted - at);
        double* channels[wavMaxChannels] = {};
        // Each partial read continues where the previous one stopped in the channel's block.
        for (int c = 0; c < stage->channels; ++c) channels[c] = stage->blocks[slot][c].data.get() + at;
        int32_t read = 0;
        if (soundReadBlock(&stage->sound, stage->rawBlock.get(), channels, count, &read) == QUILLON_INPUT_UNREADABLE)
            block.failed = true;
        block.got += read;
        at += count;
        if (read < count) break;
    }
}

// Does not look at the failed flag: the caller has to check it to tell a read error from an end of
// input.
bool acceptInputBlock(InputStage* stage, int64_t* endedEarly) {
    const InputBlock& block = stage->ahead;
    // The input ended before the frames it was expected to hold: the frames
    // that arrived are the input.
    if (block.got < block.wanted) {
        if (stage->lengthKnown && !stage->readToEnd && !stage->reportedShort)
            *endedEarly = stage->framesRead + block.got;
        stage->reportedShort = true;
        // Lowering the target makes the final comparison true. With 8192 frames read and 1000 of
        // 1808 arriving, both become 9192.
        stage->frameCount = stage->framesRead + block.got;
    }
    stage->framesRead += block.got;
    return stage->framesRead == stage->frameCount;
}

// Uses declaredFrames because frameCount has already been lowered to what arrived.
void reportEndedEarly(const InputStage& stage, int64_t frames) {
    reportShort(stage.name, frames, stage.declaredFrames);
}

int failRead(const InputStage& stage) {
    printFailure("Failed to read input file %s!\n", stage.name);
    printFailure("%s: %s\n", stage.name, soundFailureReason(stage.sound));
    return QUILLON_INPUT_UNREADABLE;
}

// To be called after the last block is accepted. If a block came up short, reportedShort is set
// and the end is known, so the stream is not probed for more.
int finishInputStage(InputStage* stage, const char* limitText) {
    // A stream longer than any output can hold is refused, not cut.
    if (!stage->reportedShort && (!stage->lengthKnown || stage->readToEnd) && soundHasMore(&stage->sound)) {
        printFailure("The output would exceed %s.\n", limitText);
        return QUILLON_INPUT_FORMAT;
    }
    if (stage->readToEnd && stage->framesRead < stage->declaredFrames) reportEndedEarly(*stage, stage->framesRead);
    if (stage->readToEnd && stage->framesRead > stage->declaredFrames)
        fprintf(stderr,
                "Input file %s holds %lld frames, more than the %lld its header declares: all of them converted.\n",
                stage->name, static_cast<long long>(stage->framesRead), static_cast<long long>(stage->declaredFrames));
    return 0;
}

// Dividing the position by the rate gives seconds: 66150 at 44100 Hz is 1.500000 s. The rate is
// nonzero once openInputStage has succeeded.
void reportRepairs(const InputStage& stage) {
    const WavDecodeState& decoding = stage.sound.decoding;
    if (decoding.nonFinite > 0)
        fprintf(stderr, "%s: %llu samples not a number or infinite, read as silence (the first at %.6f s).\n",
                stage.name, static_cast<unsigned long long>(decoding.nonFinite),
                static_cast<double>(decoding.firstNonFinite) / stage.rate);
    if (decoding.clamped > 0)
        fprintf(stderr, "%s: %llu samples beyond +24 dBFS, clamped to it (the first at %.6f s).\n", stage.name,
                static_cast<unsigned long long>(decoding.clamped),
                static_cast<double>(decoding.firstClamped) / stage.rate);
}
