// The decoding loops of every layout the reader knows and the packing of
// 16-bit samples, one table per instruction set. The portable table is the reference: it is composed of the
// exactly defined primitives. Every other table gives the same doubles and
// bytes for every input; only the speed differs.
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
    // The packer writes count integers, each within the 16-bit range, as
    // 16-bit words at raw, which holds 2 * count bytes.
    void (*pack16)(const int32_t* samples, size_t count, void* raw);

    const char* name;
};

extern const PcmKernels pcmKernelsPortable;
extern const PcmKernels pcmKernelsAvx2;
extern const PcmKernels pcmKernelsAvx512;

// The table wavReadBlock and wavPackIntegers use now: the one of the process's
// kernel variant (dsp/isa.h).
const PcmKernels* pcmKernels();
// The table of a variant, automatic for the one in use; the portable table for
// a variant this build does not hold.
const PcmKernels* pcmKernelsOf(KernelVariant variant);
