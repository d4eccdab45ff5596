// The multi-rate FIR stage: interpolate by L, filter, decimate by M, computed
// as a polyphase sum without ever forming the high-rate stream.
#pragma once
#include <cstdint>

#include "dsp/isa.h"
#include "quillon/status.h"

struct FirMrState;
struct Crew;

// Taps read out of a longer array as the stage needs them: tap k (k < count) is
// values[start + step k] * gain. A conversion's share of a filter record is
// megabytes; a copy of it would be as many fresh pages at every start.
struct FirTaps {
    const double* values;
    int count;
    int start;
    int step;
    double gain;
};
// QUILLON_OK; QUILLON_INTERNAL for arguments the stage refuses (missing taps or
// destination, N < 1, a factor below 1, a phase outside 0 ... factor - 1: only
// Quillon's own code calls it), QUILLON_OUT_OF_MEMORY; no state is produced then.
// The initial delay line, when given, holds ceil(N / L) samples in time order:
// its last element is the input just before the first sample of the first call.
quillon_status firMrInitStrided(FirMrState** state, const FirTaps& taps, int upFactor, int upPhase, int downFactor,
                                int downPhase, const double* delayLine);
void firMrFree(FirMrState* state);
// The kernels a state runs: those of the process's variant when it is made
// (dsp/isa.h), or another the processor supports (the same values within
// rounding: engine/fir/firKernels.h). QUILLON_OK, or QUILLON_KERNEL_VARIANT for
// a variant the processor cannot run and QUILLON_INTERNAL for no state (nothing
// changes).
quillon_status firMrUseKernels(FirMrState* state, KernelVariant variant);

// One call per block for all channels of a file (threads 1 ... 64, 0 = every
// core up to 9), the parts beyond the calling thread's on the crew's threads (a
// null crew: all on the calling thread).
// Direct sum: stereo runs a channel per thread, mono gives the threads different
// rows. Frequency domain: with at least a thread for each channel, each channel's
// threads run its own transform blocks, several of them sharing its passes as
// below; otherwise the blocks of all channels go through shared passes, the
// threads transforming different blocks and splitting the pass over the stored
// spectra between them. The output bytes do not depend on threads.
// Each channel consumes iterations * M source samples and gets iterations * L
// outputs; QUILLON_OK, or QUILLON_INTERNAL (a pointer missing, iterations < 1,
// not a state) or QUILLON_OUT_OF_MEMORY and nothing written. Calls continue one another: the direct sum gives
// the same bits for any split; the frequency-domain path gives the same bits for
// splits on multiples of its rows per block (75 iterations; 150 with a
// down-factor of 160 or less, 22050 with fewer than 8 classes: see
// firMrDescribe) and the same values within rounding for any other split.
quillon_status firMrFilterChannels(const double* const src[], double* const dst[], int iterations,
                                   FirMrState* const states[], int channelCount, int threads, Crew* crew);

// How states created from now on filter: the automatic choice takes the
// frequency-domain path when the sub-filters are long, the direct sum otherwise.
// Forcing serves comparisons (engine/fir/firMrForTests.h); the frequency-domain
// path also needs factors prime to each other, and falls back to the direct sum
// without.
enum class FirMrPath { automatic, direct, spectral };

struct FirMrInfo {
    bool spectral;         // frequency-domain path
    bool paired;           // one stored spectrum serves two output classes
    int rowsPerBlock;      // iterations per transform block (spectral path)
    int blockLength;       // input samples per transform block (spectral path)
    int foldCount;         // folds of each stored spectrum (spectral path)
    int quietFolds;        // of them, the stop-band folds summed in single precision
    int64_t storedBytes;   // of the stored spectra, which every pass streams once (spectral path)
    int64_t multiplyAdds;  // of one block's folds (spectral path)
};
quillon_status firMrDescribe(const FirMrState* state, FirMrInfo* info);
