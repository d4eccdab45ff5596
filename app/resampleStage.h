// The resampler of a conversion with its meters: the library's object filters
// each block into doubles, the gain asked for scales them, and the output's
// sample and true peaks and its loudness are measured on what is written.
#pragma once
#include <atomic>
#include <cstdint>

#include "app/runSettings.h"
#include "app/samples.h"
#include "quillon/quillon.h"

struct RunResults;

// Builds a filter's taps (once per filter in the process; its name is printed
// the first time), its transforms on at most `threads` threads (0: every core).
// 0, or the build's status with its message printed. That is a 44.1 kHz
// output's, whose record is the filter's own whatever the input; for another
// output rate the record of the pair is named (once per pair) and
// quillon_create builds it.
int prepareFilter(int32_t filterIndex, int threads, uint32_t inputRate = 0, uint32_t outputRate = 44100);

// Output frames for a whole input of the pair, which the front end and the
// rate check have made one that is offered.
int64_t outputFramesFor(uint32_t rate, uint32_t outputRate, int64_t frames);
// The most input frames whose output holds at most `outputs` frames.
int64_t largestInput(uint32_t rate, uint32_t outputRate, int64_t outputs);

struct ResampleStage {
    quillon_resampler* resampler = nullptr;
    quillon_meter* peaks[wavMaxChannels] = {};
    quillon_meter* loudness = nullptr;
    int channels = 0;
    double gain = 1.0;  // linear
    // One call's output fits one write.
    static constexpr int32_t capacity = wavMaxBlockFrames;
    Samples blocks[2][wavMaxChannels];  // with two, one filled while the other is written
    double* views[2][wavMaxChannels] = {};
    ResampleStage() = default;
    ResampleStage(const ResampleStage&) = delete;
    ResampleStage& operator=(const ResampleStage&) = delete;
    ~ResampleStage();
};

// The filter a conversion of input at rate needs, built: a warning where it
// lets the input alias, then prepareFilter.
int prepareResampler(const RunSettings& settings, const char* inputName, uint32_t rate);
// The resampler of settings on threads (0: every core) for channels at rate,
// and the meters of its output (a surround stem's loudness weighs the speakers
// of channelMask): 0, or the failure with its message printed.
int openResampleStage(ResampleStage* stage, const RunSettings& settings, int threads, uint32_t rate, int channels,
                      uint32_t channelMask);
// The frames of input the resampler takes at a call.
int32_t resamplerBlockFrames(const ResampleStage& stage);
// The output blocks (one or two): false when memory ran short.
bool makeResampleBlocks(ResampleStage* stage, int slots);
const double* const* resampledBlock(const ResampleStage& stage, int slot);
// Filters frames of input (null once the input has ended) into slot; the last
// block of the input takes the silence that flushes the filter, as far as it
// has room. The frames made, or a negative status for failStage. Prints nothing:
// it may run beside the reading and writing.
long resampleBlock(ResampleStage* stage, int slot, const double* const* input, int32_t frames, bool last);
// The message of a status resampleBlock or openResampleStage met, printed: the status the run ends with.
int failStage(int code);
// Meters count frames of slot, one meter at a time as *next hands them out,
// so that two threads can share the work.
void meterBlock(ResampleStage* stage, int slot, long count, std::atomic<int>* next);
// The levels measured, into results.
void collectLevels(const ResampleStage& stage, RunResults* results);
