// One job of the command line: an input file (or "-", standard input) into an
// output file (or "-", standard output).
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "app/runSettings.h"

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
