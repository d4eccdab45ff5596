// One job of the command line: an input file (or "-", standard input) into an
// output file (or "-", standard output).
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "wav/soundOutput.h"

// What one conversion writes, and how.
struct RunSettings {
    int32_t outputBits = 16;   // 16, 24 or 32-bit integers; 32 or 64 with floatOutput
    bool floatOutput = false;  // IEEE float samples: never dithered, never clipped
    int32_t filterIndex = 0;
    int32_t ditherType = 1;    // for 16 and 24-bit integer output
    FILE* report = nullptr;    // --report: one JSON object per file, a line each
    SoundContainer container = SoundContainer::wav;  // of the output, which the front end has checked can hold the samples
    int threads = 0;            // 1 ... 9; 0: every core
    bool copyMetadata = true;   // the input's tags, chunks and cue points go to the output
    bool showProgress = false;  // the progress line, rewritten in place: for a terminal
    WavEncoderState* encoder = nullptr;  // the dithers of a batch, carried from file to file; null: a new one
    double gainDb = 0.0;        // --gain: applied to the filter's doubles before they are quantized
    bool ceiling = false;       // --ceiling: the gain is lowered where the written true peak would pass ceilingDb
    double ceilingDb = 0.0;     // dBTP
    bool cdSectors = false;     // --cd-sectors: an album's boundaries on the output's 588-frame sectors
    int outputRate = 44100;  // one of quillon_output_rates(), which the front end has checked
};

struct RunResults;
// The level line of an output on standard error (see README), and its clip count.
void reportLevels(const char* outputName, const RunResults& results, double gainDb);
void reportClipping(const char* outputName, const RunResults& results);
// One line of the JSON report for a conversion that ended with status.
void writeReport(FILE* out, const char* inputPath, const char* outputPath, const RunSettings& settings, int status,
                 const RunResults& results);
// The JSON report's line for a whole programme after its tracks' lines: kind
// "gapless" (--album) or "split" (--split), its inputs and outputs in order,
// and the levels of the tracks joined.
void writeAlbumReport(FILE* out, const char* kind, const std::vector<std::string>& inputs,
                      const std::vector<std::string>& outputs, const RunSettings& settings, int status,
                      const RunResults& whole);
// One line of the JSON report for an input a batch passed by, and why.
void reportSkipped(FILE* report, const char* inputPath, const char* reason);

// 0, or a failure of quillon/status.h with its message printed.
int convertFile(const char* inputPath, const char* outputPath, const RunSettings& settings);
