// The output stage of a conversion: the doubles quantized by the library's
// quantizer (dithered, rounded, clipped and counted) and packed, the container
// written around them, and each block handed on to be made durable once it is
// in the output.
#pragma once
#include <cstdint>
#include <cstdio>
#include <memory>

#include "app/outputSamples.h"
#include "app/runSettings.h"
#include "wav/soundOutput.h"

struct ConversionJob;

struct OutputStage {
    SoundOutput sound;
    OutputSamples samples;
    // The batch's dithers, which the samples go on from and hand their
    // quantizer back to however the conversion ends; null: a stream of its own.
    DitherStream* dithers = nullptr;
    const char* name = nullptr;
    int32_t ditherType = 0;
    void (*blockWritten)(void* context) = nullptr;
    void* context = nullptr;
    std::unique_ptr<unsigned char[]> fileBlock;  // a block's file image
    uint32_t written = 0;                        // frames
    int writeStatus = 0;                         // of the last block written, or of the end
    int writeError = 0;                          // its errno

    OutputStage() = default;
    OutputStage(const OutputStage&) = delete;
    OutputStage& operator=(const OutputStage&) = delete;
    ~OutputStage() {
        if (dithers) keepDithers(dithers, &samples);
    }
};

// Takes the input's metadata for the job's output of channels at the input's
// rate (see soundPrepare), with its speakers.
void prepareOutputStage(OutputStage* stage, const ConversionJob& job, uint16_t channels, uint32_t inputRate,
                        bool lengthKnown, uint32_t channelMask, WavMetadata metadata);
// The file image of a block: false when memory ran short.
bool makeOutputBlock(OutputStage* stage, int channels, int32_t capacity);
// Writes the header at outputRate declaring headerFrames and starts the
// samples' quantizer: 0, or QUILLON_INPUT_FORMAT, QUILLON_OUT_OF_MEMORY or
// QUILLON_INTERNAL with its message printed.
int createOutput(OutputStage* stage, uint32_t outputRate, uint32_t headerFrames);
// Quantizes, packs and writes count frames, and hands the block on. Prints
// nothing (the outcome is kept for failWrite): it may run beside the filtering.
void writeOutputBlock(OutputStage* stage, const double* const* made, int32_t count);
bool writeFailed(const OutputStage& stage);
// The failure of the write that failed, printed: QUILLON_WRITE_FAILED.
int failWrite(const OutputStage& stage);
// The metadata that follows the samples, with its sample counts at the output
// rate, and the header again with the length written: 0, or the failure printed.
int finishOutputStage(OutputStage* stage);
// What the quantizer clipped, or for float output found beyond full scale,
// and the largest magnitude handed to it.
uint64_t outputClipped(const OutputStage& stage);
double outputClipPeak(const OutputStage& stage);
