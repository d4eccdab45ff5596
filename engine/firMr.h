// The multi-rate FIR stage: interpolate by L, filter, decimate by M, computed
// as a polyphase sum without ever forming the high-rate stream.
#pragma once
#include <cstdint>

struct FirMrState;

// 0, or a negative status (missing taps or destination, N < 1, a factor below 1,
// a phase outside 0 ... factor - 1, memory short); no state is produced then.
int firMrInit(FirMrState** state, const double* taps, int tapCount, int upFactor, int upPhase,
              int downFactor, int downPhase, const double* delayLine);
// Consumes iterations * M source samples, writes iterations * L outputs.
int firMrFilter(const double* src, double* dst, int iterations, FirMrState* state);
void firMrFree(FirMrState* state);

// One call per block for all channels of a file: stereo runs a channel per
// thread, mono gives the threads different blocks. The outputs do not depend on threads.
int firMrFilterChannels(const double* const src[], double* const dst[], int iterations,
                        FirMrState* const states[], int channelCount, int threads);
