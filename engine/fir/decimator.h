// Decimation by a small factor D through a linear-phase low-pass, as its D
// polyphase parts: y[n] = sum_j h[j] x[D n - j] = sum_r (h_r * x_r)[n], with the
// phase streams x_r[m] = x[D m - r] and the sub-filters h_r[i] = h[D i + r]. A
// low-pass cut off at a D-th of the Nyquist frequency (a half-band filter for
// D = 2) has zeros at every multiple of D from its centre: the sub-filter that
// holds the centre is that one tap, a scaled and delayed copy of its stream,
// and only the others are filtered. Half the multiply-adds of the plain sum for
// D = 2, a quarter fewer for D = 4; the same values within rounding.
#pragma once

#include "dsp/isa.h"
#include "quillon/status.h"

struct DecimatorState;
struct Crew;

// A state for one channel: taps (N of them) and the factor D (2 ... 8).
// QUILLON_OK, QUILLON_INTERNAL (no taps, a factor out of range: arguments of
// Quillon's own) or QUILLON_OUT_OF_MEMORY.
quillon_status decimatorInit(DecimatorState** state, const double* taps, int tapCount, int factor);
void decimatorFree(DecimatorState* state);
// The kernels a state runs: the process's variant when it is made, or another
// the processor supports (the same bytes). QUILLON_OK, or QUILLON_KERNEL_VARIANT
// (QUILLON_INTERNAL for no state) and nothing changes.
quillon_status decimatorUseKernels(DecimatorState* state, KernelVariant variant);

// Consumes outputs * D samples of each channel and writes outputs samples,
// continuing the previous call (silence before the first); the channels on up
// to `threads` threads (0: every core) of the crew (null: the calling thread's
// alone), the same bytes for any count and any split into calls. QUILLON_OK, or
// QUILLON_INTERNAL for arguments it refuses and nothing written.
quillon_status decimateChannels(const double* const src[], double* const dst[], int outputs,
                                DecimatorState* const states[], int channelCount, int threads, Crew* crew);
