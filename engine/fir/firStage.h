// The streaming state of the FIR stage: the frequency-domain passes'
// (engine/fir/firMr.cpp) or the direct sum's (engine/fir/firDirect.cpp).
#pragma once
#include <algorithm>

#include "dsp/isa.h"
#include "engine/fir/firArrangement.h"
#include "engine/fir/firKernels.h"
#include "engine/threads/workerPool.h"

// A caller may ask for up to maxFirThreads; "every core" (0) means at most
// defaultFirThreads, the most the stage was measured with.
constexpr int maxFirThreads = 64;
constexpr int defaultFirThreads = 9;

struct FirWorker;
struct FirPassArea;

// What the direct sum carries from call to call: the newest historyLength
// inputs, and room for the first rows of a call.
struct FirDirectState {
    double* history;
    int historyLength;
    double* straddle;
    int straddleRows;
};

// What the frequency-domain path carries: the inputs of the current block
// received so far, and what its threads transform and fold in.
struct FirSpectralState {
    double* segment;
    int filled;
    FirWorker* workers[maxFirThreads];
    FirPassArea* pass;
};

struct FirMrState {
    unsigned magic;
    FirArrangement* arrangement;
    long long iterations;       // consumed so far
    const FirKernels* kernels;  // the process's variant when made, or the one its owner chose
    // The state of the arrangement's path; the other is null.
    FirDirectState* direct;
    FirSpectralState* spectral;
};

// The kernels of the process's variant (dsp/isa.h), which a new state takes;
// the vector tables exist only in x86 builds.
inline const FirKernels* currentKernels() { return firKernelsOf(kernelVariant()); }

// Splits [0, count) into `parts` contiguous ranges and runs work(part, begin, end)
// on the crew, the first on the calling thread.
template <typename Work>
void runParts(Crew* crew, int parts, int count, Work work) {
    parts = crewParts(crew, std::max(1, std::min(parts, count)));
    auto range = [&](int t) {
        work(t, static_cast<int>(static_cast<long long>(count) * t / parts),
             static_cast<int>(static_cast<long long>(count) * (t + 1) / parts));
    };
    runOnCrew(crew, parts, range);
}

// A call of the direct sum on `threads` threads of the crew; always QUILLON_OK.
quillon_status filterDirect(const double* src, double* dst, int iterations, FirMrState* state, int threads, Crew* crew);
