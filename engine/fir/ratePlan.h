// How each input rate becomes each output rate: one plain plan derived from the
// filter record's header and the pair of rates, and the length rule of its
// output.
#pragma once
#include <cstdint>

#include "engine/fir/firMr.h"
#include "quillon/status.h"

struct FilterRecordHeader;

// The rates Quillon converts from, and to, in the order the messages list them.
inline constexpr uint32_t acceptedRates[] = {44100, 48000, 88200, 96000, 176400, 192000, 352800, 384000};
inline constexpr uint32_t outputRates[] = {44100, 48000, 88200, 96000, 176400, 192000};

// A record's taps are a low-pass for the lower rate of a pair (its output
// rate, where it was designed), sampled K times per sample of that rate: its
// common rate is K times the lower rate, for any pair whose rates both divide
// it. The same taps serve every such pair, their frequencies scaled with the
// lower rate, going down and going up alike. K = 320 holds both rates of every
// pair of one family (44.1 kHz times 1, 2, 4, 8, or 48 kHz times as much) and
// a 44.1 kHz family's lower rate with the 48 kHz family's rates up to twice as
// far up; K = 147 holds a 48 kHz family's lower rate with the 44.1 kHz
// family's rates above it. 1 for a pair of equal rates, which is not filtered;
// 0 for a pair not offered.
int recordSpacingFor(uint32_t inputRate, uint32_t outputRate);

struct RatePlan {
    uint32_t inputRate;   // R, as the file says
    uint32_t outputRate;  // F_out
    bool passThrough;     // equal rates: the input is the output, sample for sample
    // A short linear-phase decimator by 2 or 4 brings 192 and 384 kHz, which do
    // not divide the common rate of a 44.1 kHz output, to 96 kHz first, and
    // 352.8 kHz to 88.2 kHz: the record's filter then runs on a quarter of the
    // samples (1: none). 384 kHz goes to 192 kHz for an 88.2 kHz output.
    int decimation;
    uint32_t filterRate;  // R / decimation: the rate the record's taps are applied at
    // 44.1 to 192 kHz: the record's filter makes 96 kHz, which a short linear-phase
    // interpolator takes to 192 kHz (1: none; interpolatorDesign).
    int interpolation;
    int interpolatorTaps;
    // The record's taps run at commonRate = filterRate * L_R = F_out * L_out.
    // Only the taps h[tapStart + tapStep k] ever meet an input sample: with
    // g = gcd(L_R, L_out) the plan is an L = L_R / g, M = L_out / g resampler on them.
    int up, down;  // L, M
    int tapStart, tapStep, tapCount;
    double gain;  // L_R: the zeros between input samples at the common rate
    // The centre tap lies on the output instant: the first outputSkip outputs of
    // the FIR stage (and of the interpolator after it) are dropped, and its
    // decimation starts downPhase samples late (counted at the common rate
    // divided by g).
    int outputSkip;
    int downPhase;
    int64_t inputPad;  // zero frames after the input, at R, that flush the filter
    int iterations;  // FIR iterations per block: whole seconds of input, two at 44.1 and 48 kHz, twice as many going up
                     // by a fraction (frames when passing through)
    bool pairedLengthRule;  // 48 to 44.1 kHz: two outputs for every floor(147 F / 320) (zero-stuffed to 96 kHz once)
};

// QUILLON_OK, or QUILLON_RATE for a pair the plan has no way to convert with
// this record.
// decimatorTaps is the length of the decimator for the pair (0 when none is
// needed: designDecimator(R, F_out)). Without an output rate, 44.1 kHz.
quillon_status makeRatePlan(const FilterRecordHeader& header, uint32_t inputRate, uint32_t outputRate,
                            int decimatorTaps, RatePlan* plan);
inline quillon_status makeRatePlan(const FilterRecordHeader& header, uint32_t inputRate, int decimatorTaps,
                                   RatePlan* plan) {
    return makeRatePlan(header, inputRate, 44100, decimatorTaps, plan);
}
// The decimation a pair needs before the plan (1, 2 or 4), or 0 for a pair not offered.
int decimationFor(uint32_t inputRate, uint32_t outputRate = 44100);

// The taps the plan applies: recordTaps[tapStart + tapStep k] times the gain,
// for k = 0 ... tapCount - 1, read in place.
FirTaps planTaps(const RatePlan& plan, const double* recordTaps);

// Output frames for F input frames: floor(F_out F / R), except from 48 to 44.1
// kHz, which keeps the rule of its first versions: 2 floor(147 F / 320); F for
// equal rates.
int64_t predictOutputFrames(const RatePlan& plan, int64_t inputFrames);
