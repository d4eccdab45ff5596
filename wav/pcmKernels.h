// The decoding and encoding loops of every layout the reader and writer know,
// one table per instruction set. The portable table is the reference: it is
// composed of the exactly defined primitives. Every other table gives the
// same doubles, the same bytes, the same dither sequence and the same clip
// report for every input; only the speed differs.
#pragma once
#include <cstdint>

#include "dsp/isa.h"
#include "wav/wav.h"

struct PcmKernels {
    // The decoders turn count interleaved frames (count > 0) of channelCount
    // channels (1 or 2) at raw into doubles at channels[c][0 ... count - 1].
    // raw holds at least count frames; what it holds afterwards is unspecified,
    // as the reference uses it as scratch.
    // 16-bit integers: value * 2^-15.
    void (*decode16)(void* raw, int channelCount, int32_t count, double* const channels[2]);
    // Packed 3-byte integers: value * 2^-23.
    void (*decodePacked24)(void* raw, int channelCount, int32_t count, double* const channels[2]);
    // 4-byte integers: value * 2^-sf, sf 23 or 31.
    void (*decodeWords)(void* raw, int channelCount, int32_t count, int sf, double* const channels[2]);
    // 4-byte floats widened exactly; NaN and infinities become +0.
    void (*decodeFloats)(void* raw, int channelCount, int32_t count, double* const channels[2]);

    // The encoders write count interleaved frames (0 < count <= 96000) of
    // channelCount channels (1 or 2) at raw, which holds 4 * channelCount *
    // count bytes and does not overlap the channels, and add to the report.
    // 16 bits: each sample times 2^30 rounded to int32 (ties to even, saturated,
    // NaN to 0), plus the shaped dither when dithered (d in channel 0, -d
    // saturated in channel 1, a saturating add), then times 2^-15 rounded to
    // int16 the same way. The dither continues *dither; none when it is null.
    void (*encode16)(const double* const channels[2], int channelCount, int32_t count, DitherState* dither,
                     void* raw, ClipReport* report);
    // 32 bits: each sample times 2^31 rounded to int32 the same way.
    void (*encode32)(const double* const channels[2], int channelCount, int32_t count, void* raw,
                     ClipReport* report);

    // ippsRandUniform_Direct_16s: the same values, the same state left, the
    // same status.
    int (*drawUniform16)(int16_t* dst, int len, int16_t low, int16_t high, uint32_t* seed);
    const char* name;
};

extern const PcmKernels pcmKernelsPortable;
extern const PcmKernels pcmKernelsAvx2;
extern const PcmKernels pcmKernelsAvx512;

// The table wavReadBlock and wavWriteBlock use now: the one of the process's
// kernel variant (dsp/isa.h).
const PcmKernels* pcmKernels();
// The table of a variant, automatic for the one in use; the portable table for
// a variant this build does not hold.
const PcmKernels* pcmKernelsOf(KernelVariant variant);
