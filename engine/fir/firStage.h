// The streaming state of the FIR stage, shared by its frequency-domain passes
// (engine/fir/firMr.cpp) and its direct sum (engine/fir/firDirect.cpp).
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

struct FirMrState {
    unsigned magic;
    FirArrangement* arrangement;
    long long iterations;  // consumed so far
    // direct sum: the newest historyLength inputs, and room for the first rows of a call
    double* history;
    int historyLength;
    double* straddle;
    int straddleRows;
    // frequency domain: the inputs of the current block received so far
    double* segment;
    int filled;
    FirWorker* workers[maxFirThreads];
    FirPassArea* pass;
    const FirKernels* kernels;  // the process's variant when made, or the one its owner chose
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

// A call of the direct sum on `threads` threads of the crew; always 0.
int filterDirect(const double* src, double* dst, int iterations, FirMrState* state, int threads, Crew* crew);
