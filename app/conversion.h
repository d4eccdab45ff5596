// The conversion run: one input stream (WAV, or another container the sound
// layer reads) into one output stream at any offered rate, through the
// library's resampler: the input stage, the resampler with its meters and the
// output stage, block after block. Opening, naming and committing the files is
// the caller's.
#pragma once
#include <cstdint>
#include <cstdio>

#include "app/runSettings.h"
#include "wav/wav.h"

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
    bool outputSeekable;  // the header can be written again once the length is known
    // What is written and how: depth, dither, container, filter, output rate,
    // threads, gain, metadata, progress, the dithers to go on with. The filter
    // is prepared with prepareFilter once the input is known to be converted.
    const RunSettings* settings;
    // Called after each block written, with context (may be null), on the
    // caller's thread, which reads and writes while the resampler filters.
    void (*blockWritten)(void* context) = nullptr;
    void* context = nullptr;
    RunResults* results = nullptr;  // filled when the run succeeds
    bool wideOutput = false;        // a scratch file of RF64 (soundMakeWide): no 4 GB bound
    // The opening line's account of what is written, in place of the job's own
    // depth, dither and output: a scratch file's job writes for others.
    const char* writing = nullptr;
};

// 0, or a failure of quillon/status.h with its message printed: the input's
// header, channels or rate, a write that failed, memory. On success the output
// holds the whole file, flushed to the stream.
int convertStream(const ConversionJob& job);
