// One job of the command line: an input file (or "-", standard input) into an
// output file (or "-", standard output).
#pragma once
#include <cstdint>

// 0, or a failure of quillon/status.h with its message printed.
int convertFile(const char* inputPath, const char* outputPath, int32_t outputBits, int32_t filterIndex,
                int32_t ditherType);
