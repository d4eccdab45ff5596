// What one conversion writes, and how: the one record a conversion is given,
// from the command line's options to the stages that read, filter and write.
#pragma once
#include <cstdint>
#include <cstdio>

#include "app/outputSamples.h"
#include "wav/soundOutput.h"

struct RunSettings {
    int32_t outputBits = 16;   // 16, 24 or 32-bit integers; 32 or 64 with floatOutput
    bool floatOutput = false;  // IEEE float samples: never dithered, never clipped
    int32_t filterIndex = 0;
    int32_t ditherType = 1;  // for 16 and 24-bit integer output
    FILE* report = nullptr;  // --report: one JSON object per file, a line each
    SoundContainer container =
        SoundContainer::wav;          // of the output, which the front end has checked can hold the samples
    int threads = 0;                  // 1 ... 9; 0: every core
    bool copyMetadata = true;         // the input's tags, chunks and cue points go to the output
    bool showProgress = false;        // the progress line, rewritten in place: for a terminal
    DitherStream* dithers = nullptr;  // the dithers of a batch, carried from file to file; null: a new one
    double gainDb = 0.0;              // --gain: applied to the filter's doubles before they are quantized
    bool ceiling = false;             // --ceiling: the gain is lowered where the written true peak would pass ceilingDb
    double ceilingDb = 0.0;           // dBTP
    bool cdSectors = false;           // --cd-sectors: an album's boundaries on the output's 588-frame sectors
    int outputRate = 44100;           // one of quillon_output_rates(), which the front end has checked
};
