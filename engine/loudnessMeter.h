// The loudness of an output, per ITU-R BS.1770-4 and EBU R128 (Tech 3341 and
// 3342): K-weighted mean square over 400 ms blocks every 100 ms, gated at
// -70 LUFS and 10 LU below the ungated mean, for the integrated loudness; 3 s
// short-term blocks every second, gated at -70 LUFS and 20 LU below their mean,
// for the loudness range between their 10th and 95th percentiles. Every
// channel weighs 1 (left, right, or a mono channel as it is).
//
// The K-weighting runs on every output sample, so it is written for speed:
// whole hops eight at a time side by side, joined through the filter's response
// to the delays each starts with, and a partial hop with the two channels'
// filters side by side; in double precision as the standard's coefficients
// need near 38 Hz. One or two channels. The tests hold it to libebur128 on the
// standard's test signals and on noise, and the hops side by side to the hops
// one by one.
#pragma once
#include <cstdint>
#include <vector>

struct LoudnessMeter {
    int channels = 0;
    int hopFrames = 0;             // 100 ms at the output rate
    double coefficients[2][5] = {};  // per stage: b0, b1, b2, a1, a2
    double state[2][2][2] = {};      // per channel and stage, the filter's two delays
    double hopEnergy = 0.0;        // K-weighted squares of the hop so far, all channels
    int hopFilled = 0;
    std::vector<double> hops;      // the energy of every whole hop
    // For whole hops filtered side by side (see meterLoudness): the filter's
    // output over a hop from each of its four delays set to 1 with no input,
    // [delay][frame]; their products summed over the hop; and where each delay
    // then has gone ([to][from]).
    std::vector<double> response;
    double responseProducts[4][4] = {};
    double hopTransition[4][4] = {};
};

void resetLoudnessMeter(LoudnessMeter* meter, int channels, double rate);
// The next count frames of the output, planar (channels[c][0 ... count - 1]).
void meterLoudness(LoudnessMeter* meter, const double* const channels[], int32_t count);
// The integrated loudness (LUFS, -infinity for silence or less than 400 ms)
// and the loudness range (LU) of everything metered.
void finishLoudness(const LoudnessMeter& meter, double* loudness, double* range);
