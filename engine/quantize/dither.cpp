#include <cstring>

#include "dsp/primitives.h"
#include "engine/quantize/quantizeKernels.h"

// Uniform values just under half a 16-bit step, differenced into triangular
// noise just under one step with the high-pass shape 1 - z^-1. The uniform
// values sit in the upper half of the 4 * count bytes: difference i is stored
// over bytes 4i ... 4i + 3, which reach at most the uniform value i, already read.
void makeShapedDither(void* scratch, int32_t count, DitherState* state) {
    unsigned char* bytes = static_cast<unsigned char*>(scratch);
    unsigned char* uniform = bytes + 2 * static_cast<size_t>(count);
    ippsRandUniform_Direct_16s(reinterpret_cast<int16_t*>(uniform), count, -16383, 16383, &state->seed);
    int32_t previous = state->previous;
    for (int32_t i = 0; i < count; ++i) {
        int16_t u;
        std::memcpy(&u, uniform + 2 * static_cast<size_t>(i), 2);
        int32_t difference = u - previous;
        std::memcpy(bytes + 4 * static_cast<size_t>(i), &difference, 4);
        previous = u;
    }
    state->previous = previous;
}
