// The conversion run: one input WAV file into one 44.1 kHz output file.
#pragma once
#include <cstdint>

// 0, or -1 input, -2 output, -6 header, -7 channels, -8 rate, -9 write failed,
// or the filter build's code.
int convertFile(const char* inputPath, const char* outputPath, int32_t outputBits, int32_t filterIndex,
                int32_t ditherType);

// Threads the FIR stage may use (1 ... 9; 0 means every core).
void setThreadCount(int threads);

extern bool filterLoaded;
