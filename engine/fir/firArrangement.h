// The arrangement of a multi-rate FIR stage (engine/fir/firMr.h): the output
// classes, their sub-filters laid out for the direct sum or for the
// frequency-domain blocks, and the plans of the blocks' transforms. It is built
// by the first state of a given set of taps, factors and phases and shared
// read-only by every state made from them: the states of both channels and
// every run of a batch; the last few nobody uses stay for the next states.
#pragma once
#include <fftw3.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "dsp/vectors.h"
#include "engine/fir/firMr.h"
#include "filters/cache.h"

// Rows the direct sum computes for every class before moving on: 16 rows of input
// (41 KB at M = 320) still fit L1 beside a class's taps, and the taps stream from
// L2 once per 16 rows; 32 rows overflow L1.
constexpr int directChunkRows = 16;

struct FirClass {
    int phase;   // p
    int newest;  // r: the newest input of row s is r + M s
    int length;  // J: taps in the sub-filter
    // direct sum: row s reads the inputs windowStart + M s ... + windowLength - 1,
    // against the first windowLength entries of the class's reversed taps
    int windowStart;
    int windowLength;
};

struct FirArrangement {
    int tapCount, up, upPhase, down, downPhase;
    bool spectral;
    FirTaps taps;       // the caller's, while the arrangement is built
    uint64_t tapsHash;  // what tells them from other taps afterwards
    int users;
    std::vector<FirClass> classes;
    int maxLength;
    // direct sum
    int paddedLength;
    double* reversed;  // up rows of paddedLength: zeros, h[p + L (J-1)] ... h[p] ending at windowLength - 1, zeros
    // frequency domain
    bool paired;
    int rowsPerBlock;  // R
    int foldBins;      // m
    int blockLength;   // P = M m
    int lead;          // block b starts at input M R b - lead
    int tailZeros;     // the block's last inputs, which no row of it needs, taken as zeros
    // Folds: the half spectrum (bins 0 ... P / 2) in (M + 1) / 2 runs of m + 1
    // bins, fold f from bin f m on; a block's D[k] = A[k] + conj(A[m - k]) sums
    // them all. With an odd M the last fold is the middle one, which mirrors onto
    // itself: its bins past P / 2 are zeros, and the bin P / 2, which both A[k]
    // and conj(A[m - k]) meet, counts half in each.
    int laneGroups, foldCount, spectrumCount;
    std::vector<int> convClass, corrClass;  // per spectrum; corrClass -1 when unpaired
    std::vector<int> rowOffset;             // per class: the bin of the block's first row
    // The stored spectra, [v][g][f][re 8, im 8]: folds f < quietFrom in double
    // precision, the quiet ones from there on in single (see firstQuietFold).
    int quietFrom;
    double* spectra;
    float* quietSpectra;
    CachedFile storedFile;  // where spectra and quietSpectra lie when they came from the cache
    fftw_plan forward, inverse;
};

// 64-byte aligned, for whole-register loads; the transforms are planned on arrays
// from here too, so their alignment always matches the plans'.
template <typename T>
T* allocArray(size_t count) {
    return static_cast<T*>(allocBytes(count * sizeof(T)));
}

inline long long floorDiv(long long a, long long b) {
    long long q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

inline long long floorMod(long long a, long long b) { return a - floorDiv(a, b) * b; }

inline double tapAt(const FirTaps& taps, long long k) { return taps.values[taps.start + taps.step * k] * taps.gain; }

// The arrangement of these taps, factors and phases, built by the first caller
// and counted as used until released; null when memory is short.
FirArrangement* acquireArrangement(const FirTaps& taps, int L, int upPhase, int M, int downPhase);
void releaseArrangement(FirArrangement* a);
// How arrangements built from now on filter (firMrChoosePath).
void chooseArrangementPath(FirMrPath path);

// The direct sum's reversed taps and windows (engine/fir/firDirect.cpp), and the
// frequency-domain path's stored spectra and plans once the blocks are
// arranged (engine/fir/firSpectra.cpp). QUILLON_OK, or QUILLON_OUT_OF_MEMORY.
quillon_status buildDirect(FirArrangement* a);
quillon_status buildSpectra(FirArrangement* a);
