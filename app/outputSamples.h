// The samples of an output on their way to its container: integers through
// the library's quantizer (dither, rounding, saturation, clip counts), floats
// as they are with what lies beyond full scale counted; each block then as a
// WAV file's image for the sound layer.
#pragma once
#include <cstdint>

#include "quillon/quillon.h"
#include "wav/soundOutput.h"

// A quantizer of the library, owned.
struct Quantizer {
    quillon_quantizer* q = nullptr;

    Quantizer() = default;
    Quantizer(const Quantizer&) = delete;
    Quantizer& operator=(const Quantizer&) = delete;
    Quantizer& operator=(Quantizer&& other) noexcept;
    ~Quantizer() { quillon_quantizer_destroy(q); }
};

// The dithers of a stream of outputs (a batch, an album's tracks): the
// quantizer of the last integer output, which the next one continues. Float
// outputs take no dither and leave it as it stands.
struct DitherStream {
    Quantizer last;
};

struct OutputSamples {
    Quantizer quantizer;  // integer outputs; none for floats
    WavOvers overs;       // float outputs
};

// Starts an output of channels of bits (16, 24 or 32; 32 or 64 with floats)
// whose dither (ditherType for 16 and 24 bits, none else) goes on where from
// stands (null: a new stream). 0, or the library's status.
int startSamples(OutputSamples* samples, const quillon_quantizer* from, int channels, int bits, bool floats,
                 int ditherType);
// Quantizes or converts count frames of channels[c][0 ...] into their file
// image in format at rawBlock (8 bytes a sample at most): integers a piece at
// a time, 16 and 32-bit ones straight into the image, 24-bit ones packed while
// they are still in the first-level cache. QUILLON_OK, the sound layer's QUILLON_BAD_ARGUMENT for a
// layout it does not pack, or QUILLON_INTERNAL for a quantizer that does not
// take the block.
quillon_status packSamples(OutputSamples* samples, const WavFormat& format, const double* const channels[],
                           void* rawBlock, int32_t count);
// The same in the output's format, then written: QUILLON_OK, packSamples's
// status, or the sound layer's QUILLON_WRITE_FAILED.
quillon_status writeSamples(OutputSamples* samples, SoundOutput* output, const double* const channels[], void* rawBlock,
                            int32_t count);
// Samples clipped (floats: beyond full scale, and kept) so far, and the largest
// magnitude handed in.
uint64_t samplesClipped(const OutputSamples& samples);
double samplesPeak(const OutputSamples& samples);
// Hands an output's quantizer to the stream, for the next output to continue.
void keepDithers(DitherStream* stream, OutputSamples* samples);
