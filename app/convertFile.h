// One job of the command line: an input file (or "-", standard input) into an
// output file (or "-", standard output).
#pragma once
#include <cstdint>

// 0, or -1 input, -2 output, -6 header, -7 channels, -8 rate, -9 write failed,
// -10 out of memory, or the filter build's code.
int convertFile(const char* inputPath, const char* outputPath, int32_t outputBits, int32_t filterIndex,
                int32_t ditherType);
