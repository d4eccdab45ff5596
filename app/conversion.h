// The conversion run: one input stream (WAV, or another container the sound
// layer reads) into one output stream at any offered rate, through the
// library's resampler. Opening, naming and committing the files is the caller's.
#pragma once
#include <cstdint>
#include <cstdio>

#include "wav/soundOutput.h"

// Builds a filter's taps (once per filter in the process; its name is printed
// the first time), its transforms on at most `threads` threads (0: every core).
// 0, or the build's status with its message printed. That is a 44.1 kHz
// output's, whose record is the filter's own whatever the input; for another
// output rate the record of the pair is named (once per pair) and
// quillon_create builds it.
int prepareFilter(int32_t filterIndex, int threads, uint32_t inputRate = 0, uint32_t outputRate = 44100);

// What a run measured of its output, for the level line and the report: per
// channel the sample and true peaks (linear, of the samples as written), the
// integrated loudness and loudness range (ITU-R BS.1770-4, EBU R128), what the
// encoder clipped (or, for float output, found beyond full scale and kept) and
// the float input samples repaired.
struct RunResults {
    int channels = 0;  // 0: the run wrote no output
    uint32_t inputRate = 0;
    uint64_t inputFrames = 0, outputFrames = 0;
    float samplePeak[wavMaxChannels] = {}, truePeak[wavMaxChannels] = {};
    double loudness = 0.0;       // LUFS; -infinity for silence or less than 0.4 s
    double loudnessRange = 0.0;  // LU
    uint64_t clipped = 0;
    double clipPeak = 0.0;  // the largest magnitude handed to the encoder
    bool floatOutput = false;
    uint64_t nonFinite = 0, clamped = 0;
    // An album track's end moved to a CD sector boundary, by this many output frames.
    bool boundaryMovable = false;
    int64_t boundaryMoved = 0;
};

struct ConversionJob {
    FILE* in;               // at its start; need not be seekable
    const char* inputName;  // for messages
    FILE* out;              // empty
    const char* outputName;
    bool outputSeekable;    // the header can be written again once the length is known
    int32_t outputBits;     // 16, 24 or 32; 32 or 64 with floatOutput
    int32_t ditherType;
    // Called after each block written, with context (may be null), on the
    // thread that writes while the next block is read.
    void (*blockWritten)(void* context);
    void* context;
    bool floatOutput = false;  // outputBits 32 or 64: IEEE float samples (format tag 3)
    RunResults* results = nullptr;  // filled when the run succeeds
    int32_t filterIndex = 0;    // prepared with prepareFilter once the input is known to be converted
    uint32_t outputRate = 44100;  // one of quillon_output_rates()
    int threads = 0;            // the resampler's, 1 ... 9; 0: every core
    bool copyMetadata = true;   // the input's bext, LIST and cue chunks, tags and cue points
    bool showProgress = false;  // the progress line on standard output, rewritten for every block
                                // with carriage returns: for a terminal, never for a log
    SoundContainer container = SoundContainer::wav;  // of the output
    WavEncoderState* encoder = nullptr;  // the dithers to go on with (a batch's); null: a new stream
    double gain = 1.0;  // linear, applied to the resampler's output before metering and quantizing
    bool wideOutput = false;  // a scratch file of RF64 (soundMakeWide): no 4 GB bound
    // The opening line's account of what is written, in place of the job's own
    // depth, dither and output: a scratch file's job writes for others.
    const char* writing = nullptr;
};

// 0, or a failure of quillon/status.h with its message printed: the input's
// header, channels or rate, a write that failed, memory. On success the output
// holds the whole file, flushed to the stream.
int convertStream(const ConversionJob& job);
