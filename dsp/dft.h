// The discrete Fourier transform of any length in double precision that the
// filter build needs, on FFTW (see fftwPlanningFlags for how plans are made).
#pragma once
#include <mutex>

#include "quillon/status.h"

enum class DftNorm { none, inverseByLength };

// A length N = S L with S and L coprime is transformed as S x L transforms (the
// prime-factor algorithm, no twiddle factors): the million-and-a-half-point
// filter length, 9 x 166027, then costs nine transforms of its prime factor, two
// real ones packed into each complex one, shared between two threads: a fraction
// of one transform of the whole length, whose large prime factor FFTW handles
// slowly.
struct DftSpec {
    int length;
    DftNorm norm;
    int shortLength;  // S, or 1 when the length is not split
    void* plan;       // the L-point complex FFTW plan (L = length when not split), owned
    void* shortPlan;  // the S-point transforms of the split, all L of them at once, owned
    int threads;      // the threads a transform of 100000 points or more may use: 1 or 2
};

// A DftSpec for transforms of length points on up to `threads` threads (1, or
// 2 for any other count: a third brings nothing). QUILLON_OK, or
// QUILLON_BAD_ARGUMENT for a length below 1, QUILLON_OUT_OF_MEMORY when no plan
// could be made.
quillon_status dftInit(DftSpec* spec, int length, DftNorm norm, int threads);
// The inverse transform of a real spectrum, real part only:
// dst[j] = (1/N) Re sum_k src[k] e^(+2 pi i jk/N) with inverseByLength. src and
// dst hold N doubles; dst may be src. QUILLON_OK, or QUILLON_OUT_OF_MEMORY.
quillon_status dftInverseRealPart(const double* src, double* dst, const DftSpec& spec);
void dftFree(DftSpec* spec);

// values[k] = c[0] + 2 sum_{n=1}^{count-1} c[n] cos(pi n k / length) for
// k = 0 ... length: the amplitude of a symmetric FIR whose centre tap is c[0],
// sampled densely (a type-I DCT of the zero-padded coefficients).
// values holds length + 1 doubles; count <= length. QUILLON_OK, QUILLON_BAD_ARGUMENT
// or QUILLON_OUT_OF_MEMORY.
quillon_status dftCosineSeries(const double* c, int count, int length, double* values);

// FFTW's planner keeps global tables: every plan made or destroyed anywhere in
// the program, and every import of wisdom, holds this lock.
std::mutex& fftwPlannerLock();

// The flags every plan of the program is made with, under the lock. By default
// the estimating planner, helped by the wisdom built into the program
// (dsp/fftwWisdom.cpp: plans measured once for the program's transform sizes on
// the machine named there; on another processor or FFTW version whatever does
// not apply is ignored). A plan found in the wisdom is the same on every run, so
// the output stays the same run after run, and costs no measuring.
unsigned fftwPlanningFlags();
// From now on the planner measures, and the built-in wisdom is not read:
// tools/makeFftwWisdom.cpp rewrites it this way.
void fftwPlanMeasured();
