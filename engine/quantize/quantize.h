// Doubles (full scale +-1.0) to the integers of a 16, 24 or 32-bit sample:
// the dither, the noise shaping, the rounding, the saturation and the count of
// what saturated. The integers leave here interleaved in 32-bit words (16-bit
// ones also in 16-bit words); packing them into a file's bytes is the sound
// layer's work (wav/).
#pragma once
#include <cstdint>

// The most channels a quantizer takes: a 7.1 stem.
inline constexpr int quantizeMaxChannels = 8;

// The dithers, by their index: none, shaped TPDF, noise-shaped TPDF.
enum { ditherNone = 0, ditherShaped = 1, ditherNoiseShaped = 2 };

// Where the shaped dither stands: the uniform generator's seed and the last
// uniform value drawn.
struct DitherState {
    uint32_t seed;
    int32_t previous;
};
inline constexpr DitherState ditherStart{42, 69};

// The noise-shaped dither: per channel, a generator of its own and the last
// requantisation errors (newest first).
struct NoiseShaperState {
    uint64_t generator[quantizeMaxChannels];
    double error[quantizeMaxChannels][9];
};
inline constexpr NoiseShaperState noiseShaperStart{
    {0x9E3779B97F4A7C15ull, 0xD1B54A32D192ED03ull, 0xA24BAED4963EE407ull, 0x9FB21C651E98DF25ull, 0xC13FA9A902A6328Full,
     0x91E10DA5C79E7B1Dull, 0x8CB92BA72F3D8DD7ull, 0xF1357AEA2E62A9C5ull},
    {}};

// What quantizing had to saturate: the number of samples clipped and the
// largest magnitude of the signal handed in.
struct ClipReport {
    uint64_t clippedSamples;
    double peak;
};

// One stream of quantized samples: both dithers, carried from block to block
// (and, for the command line, from file to file of a batch), and what was
// clipped. Used by one thread at a time.
struct QuantizerState {
    DitherState dither = ditherStart;
    // Beyond two channels each channel's own generator, so that its noise is
    // the same however the samples are cut into blocks.
    DitherState channelDither[quantizeMaxChannels] = {{42, 69},          {0x9E3779B9u, 69}, {0x7F4A7C15u, 69},
                                                      {0xD1B54A32u, 69}, {0xD192ED03u, 69}, {0xA24BAED4u, 69},
                                                      {0x963EE407u, 69}, {0x9FB21C65u, 69}};
    NoiseShaperState shaper = noiseShaperStart;
    ClipReport report{0, 0.0};
};

// What a stream is quantized to: 1 ... 8 channels of 16, 24 or 32 bits, with a
// dither index (32-bit integers are never dithered: dither 0).
struct QuantizeFormat {
    int channels;
    int bits;
    int dither;
};
bool quantizeFormatValid(const QuantizeFormat& format);

// The frames quantizeBlock takes at a time: its 16-bit loops have their noise
// drawn in stretches of this many frames.
inline constexpr int32_t quantizeMaxFrames = 96000;

// Quantizes count frames (1 ... quantizeMaxFrames) of a valid format, channel
// c's samples at channels[c][0 ...], to count * channels interleaved integers
// at out, continuing the state and adding to its report. Each sample is scaled
// by 2^(bits - 1), the dither added, rounded to nearest (ties to even; 16-bit
// samples through a 32-bit word of 2^-30 of full scale first), saturated, NaN
// to 0. Shaped TPDF gives a stereo pair one noise sequence, +d and -d, and
// beyond two channels each channel noise from a generator of its own;
// noise-shaped TPDF gives each channel its own. The integers do not depend on
// how a stream is cut into blocks.
void quantizeBlock(const QuantizeFormat& format, QuantizerState* state, const double* const channels[], int32_t count,
                   int32_t* out);
// The same for a format of 16 bits, the integers stored as int16 (on a
// little-endian machine, the bytes of a 16-bit file).
void quantizeBlock16(const QuantizeFormat& format, QuantizerState* state, const double* const channels[], int32_t count,
                     int16_t* out);
