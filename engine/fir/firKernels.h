// The multiply-add kernels of the FIR stage, one table per instruction set.
// Every variant keeps the same lane structure (8 logical lanes), so that the
// order of each output's sum does not depend on how many rows or blocks a
// call hands over at once: only fused against separate multiply-add differs.
#pragma once
#include <cstddef>

#include "dsp/isa.h"

struct FirKernels {
    // out[i * outStride] = sum over k < tapCount of taps[k] * x[i * xStride + k],
    // for i < rows. taps holds zeros from tapCount up to the next multiple of 8;
    // x is read only below tapCount.
    void (*dotRows)(const double* taps, int tapCount, const double* x, std::ptrdiff_t xStride, int rows, double* out,
                    std::ptrdiff_t outStride);
    // For each lane group v, spectrum g and block b, the four partial sums over
    // f < foldCount of Gr*Xr, Gi*Xi, Gr*Xi and Gi*Xr, where spectra are laid out
    // [v][g][f][re 8, im 8] and each block [v][f][re 8, im 8]; sums go to
    // sums[((b * spectrumCount + g) * laneGroups + v) * 32 + {0, 8, 16, 24}].
    // Only lane group v and spectra spectrumBegin ... spectrumEnd - 1 are done, so
    // that threads can share a pass; blockCount is 1 ... 8. The folds go in ranges of `range` (at least 1),
    // whose part of the blocks stays in L1 meanwhile; the sums do not depend on it.
    void (*foldSpectra)(const double* spectra, int spectrumCount, int laneGroups, int foldCount,
                        const double* const blocks[], int blockCount, double* sums, int v, int spectrumBegin,
                        int spectrumEnd, int range);
    // Lays a block's half spectrum (bins 0 ... foldCount * foldBins, re and im
    // interleaved) out as foldSpectra reads it: lane k of group v in fold f holds
    // bin f * foldBins + 8 v + k, and lanes past bin foldBins of a fold are zero.
    void (*spreadBins)(const double* bins, int foldBins, int laneGroups, int foldCount, double* folded);
    // The same two for the quiet folds, whose stored spectra are so small (below
    // 2^-30 of the largest) that single precision rounds their products no more
    // coarsely than double precision rounds the others: the layouts of
    // foldSpectra and spreadBins with floats, bins starting at the first quiet
    // fold. Each of the four sums ends added to the one foldSpectra left at the
    // same place in totals; sums holds the partial sums meanwhile.
    void (*foldQuietSpectra)(const float* spectra, int spectrumCount, int laneGroups, int foldCount,
                             const float* const blocks[], int blockCount, float* sums, double* totals, int v,
                             int spectrumBegin, int spectrumEnd, int range);
    void (*spreadQuietBins)(const double* bins, int foldBins, int laneGroups, int foldCount, float* folded);
    // From a block's sums (laid out as foldSpectra writes them), the input of
    // the inverse transforms: per spectrum g, A = (rr - ii) + i (ri + ir) for
    // class convClass[g] and, when corrClass[g] >= 0, its conjugate's
    // (rr + ii) + i (ri - ir) for that class; each class's foldBins / 2 + 1
    // complex values D[k] = A[k] + conj(A[foldBins - k]) go, re and im
    // interleaved, to foldedIn from 2 * class * (foldBins / 2 + 1) on. scratch
    // holds 32 * laneGroups doubles.
    void (*unfoldSums)(const double* sums, int spectrumCount, int laneGroups, int foldBins, const int* convClass,
                       const int* corrClass, double* scratch, double* foldedIn);
    // rows rows of classes values each at dst: row i, class c takes value at[c]
    // + i (wrapping at foldBins) of the class's inverse, inverse + c * foldBins;
    // at[c] moves on by rows.
    void (*scatterRows)(const double* inverse, int classes, int foldBins, int* at, int rows, double* dst);
    const char* name;
};

// The short sub-filters of the pre-decimators (engine/fir/decimator.h):
// out[n] += sum over k < tapCount of taps[k] * x[n + k] for n < count (x holds
// count + tapCount - 1 samples), each sum in the order of k.
struct ConvolveKernels {
    void (*convolveAdd)(const double* taps, int tapCount, const double* x, int count, double* out);
};

// The true-peak meter (engine/meters/peakMeter.h): takes count more samples of a
// channel after the 11 in history (which it then updates), raising *samplePeak
// and *truePeak to the magnitudes they reach.
struct PeakMeterKernels {
    void (*meterPeaks)(float* history, const double* samples, int count, float limit, int pairs, float* samplePeak,
                       float* truePeak);
};

// Each kernel file's tables, built with its instruction set's flags.
struct KernelTables {
    const FirKernels* fir;
    const ConvolveKernels* convolve;
    const PeakMeterKernels* peakMeter;
};

// spreadBins for one lane group, lanes past the fold's last bin zero: shared by
// all variants for the last, partly used, group. Built without target flags
// (engine/fir/kernelTables.cpp), so every processor can run it.
void spreadPartialGroup(const double* bins, int foldBins, int v, int foldCount, double* folded);

extern const KernelTables kernelTablesPortable;
extern const KernelTables kernelTablesAvx2;
extern const KernelTables kernelTablesAvx512;
extern const KernelTables kernelTablesNeon;

// The tables of a variant (dsp/isa.h), automatic for the one in use; the
// portable tables for a variant this build does not hold.
const FirKernels* firKernelsOf(KernelVariant variant);
const ConvolveKernels* convolveKernelsOf(KernelVariant variant);
const PeakMeterKernels* peakMeterKernelsOf(KernelVariant variant);
