// How each input rate becomes 44.1 kHz: one plain plan derived from the filter
// record's header and the input rate, and the length rule of its output.
#pragma once
#include <cstdint>

#include "engine/firMr.h"

struct FilterRecordHeader;

// The rates Quillon converts, in the order the messages list them.
inline constexpr uint32_t acceptedRates[] = {48000, 88200, 96000, 176400, 192000, 352800, 384000};

struct RatePlan {
    uint32_t inputRate;   // R, as the file says
    uint32_t outputRate;  // the record's, 44100
    // A short linear-phase decimator by 2 or 4 brings 192 and 384 kHz, which do
    // not divide the common rate, to 96 kHz first, and 352.8 kHz to 88.2 kHz:
    // the record's filter then runs on a quarter of the samples (1: none).
    int decimation;
    uint32_t filterRate;  // R / decimation: the rate the record's taps are applied at
    // The record is designed at commonRate = filterRate * L_R = outputRate * 320.
    // Only the taps h[tapStart + tapStep k] ever meet an input sample: with
    // g = gcd(L_R, 320) the plan is an L = L_R / g, M = 320 / g resampler on them.
    int up, down;         // L, M
    int tapStart, tapStep, tapCount;
    double gain;          // L_R: the zeros between input samples at the common rate
    // The centre tap lies on the output instant: the first outputSkip outputs of
    // the FIR stage are dropped, and its decimation starts downPhase samples late
    // (counted at the common rate divided by g).
    int outputSkip;
    int downPhase;
    int64_t inputPad;     // zero frames after the input, at R, that flush the filter
    int32_t blockInput;   // frames at R read per block: one second, two at 48 kHz
    int32_t blockOutput;  // outputs per block: as long at 44.1 kHz
    int iterations;       // FIR iterations per block
    bool pairedLengthRule;  // 48 kHz: two outputs for every floor(147 F / 320) (zero-stuffed to 96 kHz once)
};

// 0, or -8 for a rate the plan has no way to convert. decimatorTaps is the
// length of the decimator for R (0 when none is needed: designDecimator(R)).
int makeRatePlan(const FilterRecordHeader& header, uint32_t inputRate, int decimatorTaps, RatePlan* plan);
// The decimation an input rate needs before the plan (1, 2 or 4), or 0 for a rate not accepted.
int decimationFor(uint32_t inputRate);

// The taps the plan applies: recordTaps[tapStart + tapStep k] times the gain,
// for k = 0 ... tapCount - 1, read in place.
FirTaps planTaps(const RatePlan& plan, const double* recordTaps);

// Output frames for F input frames: floor(44100 F / R), except at 48 kHz, which
// keeps the rule of its first versions: 2 floor(147 F / 320).
int64_t predictOutputFrames(const RatePlan& plan, int64_t inputFrames);
