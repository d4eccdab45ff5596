// The command line: banner, usage, options, single file or wildcard batch.
#pragma once
#include "app/convertFile.h"

// Where the jobs go; convertFile unless a test replaces it.
using ConvertFunction = int (*)(const char* inputPath, const char* outputPath, const RunSettings& settings);

int runFrontEnd(int argc, char** argv, ConvertFunction convert);
