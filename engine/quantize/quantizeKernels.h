// The quantizing loops of the 16 and 32-bit samples and the uniform generator
// of their dither, one table per instruction set. The portable table is the
// reference: it is composed of the exactly defined primitives. Every other
// table gives the same integers, the same dither sequence and the same clip
// report for every input; only the speed differs.
#pragma once
#include <cstdint>

#include "dsp/isa.h"
#include "engine/quantize/quantize.h"
#include "quillon/status.h"

struct QuantizeKernels {
    // The loops write count interleaved frames (0 < count <= 96000) of
    // channelCount channels (1 or 2) at out, which does not overlap the
    // channels, and add to the report.
    // 16 bits: each sample times 2^30 rounded to int32 (ties to even, saturated,
    // NaN to 0), plus the shaped dither when dithered (d in channel 0, -d
    // saturated in channel 1, a saturating add), then times 2^-15 rounded to
    // an integer the same way and saturated to -32768 ... 32767. The dither
    // continues *dither; none when it is null.
    void (*quantize16)(const double* const channels[2], int channelCount, int32_t count, DitherState* dither,
                       int32_t* out, ClipReport* report);
    // The same integers, the same dither left and the same report, stored as
    // int16: on a little-endian machine the bytes of a 16-bit file.
    void (*quantize16Shorts)(const double* const channels[2], int channelCount, int32_t count, DitherState* dither,
                             int16_t* out, ClipReport* report);
    // 32 bits: each sample times 2^31 rounded to int32 the same way.
    void (*quantize32)(const double* const channels[2], int channelCount, int32_t count, int32_t* out,
                       ClipReport* report);

    // ippsRandUniform_Direct_16s: the same values, the same state left, the
    // same status.
    quillon_status (*drawUniform16)(int16_t* dst, int len, int16_t low, int16_t high, uint32_t* seed);
    const char* name;
};

extern const QuantizeKernels quantizeKernelsPortable;
extern const QuantizeKernels quantizeKernelsAvx2;
extern const QuantizeKernels quantizeKernelsAvx512;

// The table of the process's kernel variant (dsp/isa.h).
const QuantizeKernels* quantizeKernels();
// The table of a variant, automatic for the one in use; the portable table for
// a variant this build does not hold.
const QuantizeKernels* quantizeKernelsOf(KernelVariant variant);

// Fills bytes 0 ... 4 * count - 1 of scratch with count 32-bit dither values
// d[i] = u[i] - u[i - 1] of fresh uniform values u, continuing state. count > 0.
void makeShapedDither(void* scratch, int32_t count, DitherState* state);

// Quantizes count frames to 16 or 24 bits with TPDF dither and F-weighted
// error-feedback noise shaping, each channel on its own, continuing state;
// writes count * channelCount interleaved integers and adds to the report.
void quantizeNoiseShaped(const double* const channels[], int channelCount, int32_t count, int bits,
                         NoiseShaperState* state, int32_t* out, ClipReport* report);
