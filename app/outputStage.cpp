/*
 * Carries one output from its settings to its finished file. prepareOutputStage comes first, and
 * createOutput and makeOutputBlock must both have succeeded before the first writeOutputBlock.
 * Each block's outcome stays in writeStatus and writeError, which writeFailed and failWrite read
 * later. finishOutputStage closes the sequence with the count of frames that were written.
 */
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
    // Only the pointer is kept, so the job's name must outlive the stage.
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
    stage->dithers = settings.dithers;
}

bool makeOutputBlock(OutputStage* stage, int channels, int32_t capacity) {
    // Eight bytes hold the widest sample, a 64-bit float: 2 channels of 4096 frames take 65536
    // bytes. Starting from size_t keeps the product from overflowing int, and nothrow turns a
    // shortage into null.
    stage->fileBlock.reset(new (std::nothrow) unsigned char[size_t{8} * channels * capacity]);
    return stage->fileBlock != nullptr;
}

int createOutput(OutputStage* stage, uint32_t outputRate, uint32_t headerFrames) {
    if (soundCreate(&stage->sound, outputRate, headerFrames) != 0) {
        printFailure("Failed to create wave file %s.\n", stage->name);
        return QUILLON_WRITE_FAILED;
    }
    const WavFormat& format = stage->sound.format;
    // Null without a shared stream, or while no integer output has left its quantizer there; the
    // dither then starts anew.
    const quillon_quantizer* from = stage->dithers ? stage->dithers->last.q : nullptr;
    const int status = startSamples(&stage->samples, from, format.channelCount, format.bitsPerSample,
                                    format.formatTag == 3, stage->ditherType);
    if (status == 0) return 0;
    // The quantizer runs short only of memory: the front end has checked the
    // depths and dithers it is given.
    if (status == QUILLON_OUT_OF_MEMORY) {
        printFailure("Out of memory!\n");
        return status;
    }
    printFailure("Internal error: the quantizer refused its arguments (%s).\n", quillon_status_text(status));
    return QUILLON_INTERNAL;
}

void writeOutputBlock(OutputStage* stage, const double* const* made, int32_t count) {
    // Cleared so that an older error is not blamed on this write; failWrite leaves out the reason
    // when it stays 0.
    errno = 0;
    stage->writeStatus = writeSamples(&stage->samples, &stage->sound, made, stage->fileBlock.get(), count);
    // Saved before the callback below can change errno.
    stage->writeError = errno;
    // A failed block is neither counted nor handed on.
    if (stage->writeStatus != 0) return;
    stage->written += static_cast<uint32_t>(count);
    if (stage->blockWritten) stage->blockWritten(stage->context);
}

bool writeFailed(const OutputStage& stage) { return stage.writeStatus != 0; }

int failWrite(const OutputStage& stage) {
    printFailure("Failed to write output file %s!\n", stage.name);
    if (stage.writeError) printFailure("%s: %s\n", stage.name, std::strerror(stage.writeError));
    // The same status whatever writeStatus holds, so a block that failed in packing also ends as a
    // failed write.
    return QUILLON_WRITE_FAILED;
}

int finishOutputStage(OutputStage* stage) {
    // The frames counted here, not those declared to createOutput, set the final length.
    stage->writeStatus = soundFinish(&stage->sound, stage->written);
    stage->writeError = errno;
    return stage->writeStatus == 0 ? 0 : failWrite(*stage);
}

uint64_t outputClipped(const OutputStage& stage) { return samplesClipped(stage.samples); }

double outputClipPeak(const OutputStage& stage) { return samplesPeak(stage.samples); }
