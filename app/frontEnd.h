// The command line: banner, usage, options, single file or wildcard batch.
#pragma once
#include <cstdint>

// Where the jobs go; convertFile unless a test replaces it.
using ConvertFunction = int (*)(const char* inputPath, const char* outputPath, int32_t outputBits,
                                int32_t filterIndex, int32_t ditherType);

int runFrontEnd(int argc, char** argv, ConvertFunction convert);
