// The FIR stage's entries that only tests and benchmarks call
// (engine/fir/firMr.cpp): plain taps, one channel at a time, a forced path.
#pragma once
#include "engine/fir/firMr.h"

// firMrInitStrided on {taps, tapCount, 0, 1, 1.0}.
quillon_status firMrInit(FirMrState** state, const double* taps, int tapCount, int upFactor, int upPhase,
                         int downFactor, int downPhase, const double* delayLine);
// firMrFilterChannels on one channel and one thread.
quillon_status firMrFilter(const double* src, double* dst, int iterations, FirMrState* state);
// How states created from now on filter.
void firMrChoosePath(FirMrPath path);
