// The WAV reader's entry that only tests and benchmarks call (wav/container.cpp).
#pragma once
#include <cstdint>
#include <cstdio>

#include "wav/wav.h"

// wavReadHeader's walk, messages printed, with the declared frame count cut to
// 32 bits.
quillon_status wavOpen(FILE* in, WavFormat* format, uint32_t* frameCount);
