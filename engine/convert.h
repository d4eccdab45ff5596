// The conversion run: one input WAV stream into one 44.1 kHz output stream.
// Opening, naming and committing the files is the caller's.
#pragma once
#include <cstdint>
#include <cstdio>

// Builds the selected filter the first time it is called in the process; every
// later run uses the same taps. 0, or the filter build's code.
int prepareFilter(int32_t filterIndex);

struct ConversionJob {
    FILE* in;               // at its start; need not be seekable
    const char* inputName;  // for messages
    FILE* out;              // empty
    const char* outputName;
    bool outputSeekable;    // the header can be written again once the length is known
    int32_t outputBits;     // 16, 24 or 32; 32 or 64 with floatOutput
    int32_t ditherType;
    // Called after each block written, with context (may be null), on the
    // calling thread while the next block is read.
    void (*blockWritten)(void* context);
    void* context;
    bool floatOutput = false;  // outputBits 32 or 64: IEEE float samples (format tag 3)
};

// 0, or -6 header, -7 channels, -8 rate, -9 write failed, -10 out of memory.
// On success the output holds the whole WAV file, not yet flushed.
int convertStream(const ConversionJob& job);

// The last run's output levels as one line on standard error: per channel the
// sample peak (dBFS) and the true peak (dBTP, 4-times oversampled), flagged
// when a true peak is above 0 dBTP.
void reportLevels(const char* outputName);
// The clipping of the last run, if any, as one line on standard error.
void reportClipping(const char* outputName);

// Whether outputs carry their input's bext, LIST and cue chunks (the default).
void setMetadataCopy(bool copy);

// Whether runs print their progress line on standard output, rewritten for
// every block with carriage returns: for a terminal, never for a log (off by
// default).
void setProgressShown(bool shown);

// Threads the FIR stage may use (1 ... 9; 0 means every core).
void setThreadCount(int threads);

extern bool filterLoaded;
