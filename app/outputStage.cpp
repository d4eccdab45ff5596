#include "app/outputStage.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include "app/conversion.h"
#include "quillon/status.h"
#include "wav/failure.h"

void prepareOutputStage(OutputStage* stage, const ConversionJob& job, uint16_t channels, uint32_t inputRate,
                        bool lengthKnown, uint32_t channelMask, WavMetadata metadata) {
    const RunSettings& settings = *job.settings;
    stage->name = job.outputName;
    // Float samples are never dithered.
    stage->ditherType = settings.floatOutput ? 0 : settings.ditherType;
    stage->blockWritten = job.blockWritten;
    stage->context = job.context;
    // Every output names its maker, and carries what its container has a place for.
    soundPrepare(&stage->sound, settings.container, job.out, job.outputName, job.outputSeekable, settings.outputBits,
                 settings.floatOutput, channels, inputRate, lengthKnown, std::move(metadata));
    if (job.wideOutput) soundMakeWide(&stage->sound);
    stage->sound.channelMask = channelMask;
    stage->sound.encoderState = settings.encoder ? settings.encoder : &stage->ownEncoder;
}

bool makeOutputBlock(OutputStage* stage, int channels, int32_t capacity) {
    stage->fileBlock.reset(new (std::nothrow) unsigned char[size_t{8} * channels * capacity]);
    return stage->fileBlock != nullptr;
}

int createOutput(OutputStage* stage, uint32_t outputRate, uint32_t headerFrames) {
    if (soundCreate(&stage->sound, outputRate, headerFrames) != 0) {
        printFailure("Failed to create wave file %s.\n", stage->name);
        return QUILLON_INPUT_FORMAT;
    }
    stage->sound.encoderState->report = ClipReport{0, 0.0};
    return 0;
}

void writeOutputBlock(OutputStage* stage, const double* const* made, int32_t count) {
    errno = 0;
    stage->writeStatus = soundWriteBlock(&stage->sound, made, stage->fileBlock.get(), count, stage->ditherType);
    stage->writeError = errno;
    if (stage->writeStatus != 0) return;
    stage->written += static_cast<uint32_t>(count);
    if (stage->blockWritten) stage->blockWritten(stage->context);
}

bool writeFailed(const OutputStage& stage) { return stage.writeStatus != 0; }

int failWrite(const OutputStage& stage) {
    printFailure("Failed to write output file %s!\n", stage.name);
    if (stage.writeError) printFailure("%s: %s\n", stage.name, std::strerror(stage.writeError));
    return QUILLON_WRITE_FAILED;
}

int finishOutputStage(OutputStage* stage) {
    stage->writeStatus = soundFinish(&stage->sound, stage->written);
    stage->writeError = errno;
    return stage->writeStatus == 0 ? 0 : failWrite(*stage);
}

ClipReport outputClips(const OutputStage& stage) { return stage.sound.encoderState->report; }
