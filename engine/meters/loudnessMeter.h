// The loudness of an output, per ITU-R BS.1770-4 and EBU R128 (Tech 3341 and
// 3342): K-weighted mean square over 400 ms blocks every 100 ms, gated at
// -70 LUFS and 10 LU below the ungated mean, for the integrated loudness; 3 s
// short-term blocks every second, gated at -70 LUFS and 20 LU below their mean,
// for the loudness range between their 10th and 95th percentiles. Every
// channel weighs 1 (left, right, centre, or a mono channel as it is) but the
// surrounds, at +1.5 dB, and the LFE, left out: the weights of BS.1770-4 for
// the roles of the channels (loudnessWeights).
//
// The K-weighting runs on every output sample, so it is written for speed:
// whole hops eight at a time side by side, joined through the filter's response
// to the delays each starts with, and a partial hop with the two channels'
// filters side by side; in double precision as the standard's coefficients
// need near 38 Hz. One to eight channels. The tests hold it to libebur128 on
// the standard's test signals and on noise, and the hops side by side to the
// hops one by one.
#pragma once
#include <cstdint>
#include <vector>

inline constexpr int loudnessMaxChannels = 8;

struct LoudnessMeter {
    int channels = 0;
    double weights[loudnessMaxChannels] = {};      // of each channel's energy
    int hopFrames = 0;                             // 100 ms at the output rate
    double coefficients[2][5] = {};                // per stage: b0, b1, b2, a1, a2
    double state[loudnessMaxChannels][2][2] = {};  // per channel and stage, the filter's two delays
    double hopEnergy = 0.0;                        // K-weighted squares of the hop so far, all channels
    int hopFilled = 0;
    std::vector<double> hops;  // the energy of every whole hop
    // For whole hops filtered side by side (see meterLoudness): the filter's
    // output over a hop from each of its four delays set to 1 with no input,
    // [delay][frame]; their products summed over the hop; and where each delay
    // then has gone ([to][from]).
    std::vector<double> response;
    double responseProducts[4][4] = {};
    double hopTransition[4][4] = {};
};

// The weight of each of channels from the speakers of a WAV channel mask (bit
// k: speaker k, the channels in the order of the bits set), or, with no mask,
// from the usual order of a 5.1 (L R C LFE Ls Rs) or 7.1 stem (L R C LFE Lb Rb
// Ls Rs); any other channel without a mask weighs 1.
void loudnessWeights(int channels, uint32_t mask, double* weights);
// A meter of channels (1 to 8) weighted by loudnessWeights of no mask.
void resetLoudnessMeter(LoudnessMeter* meter, int channels, double rate);
// The next count frames of the output, planar (channels[c][0 ... count - 1]).
void meterLoudness(LoudnessMeter* meter, const double* const channels[], int32_t count);
// The integrated loudness (LUFS, -infinity for silence or less than 400 ms)
// and the loudness range (LU) of everything metered.
void finishLoudness(const LoudnessMeter& meter, double* loudness, double* range);
