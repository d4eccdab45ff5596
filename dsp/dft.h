// The discrete Fourier transform of any length in double precision that the
// filter build needs. Plans are made with FFTW's estimating planner (no
// measurement runs), so a length of a million and a half points with a large
// prime factor still plans in a fraction of a second.
#pragma once

enum class DftNorm { none, inverseByLength };
enum class DftHint { fast, accurate };

struct DftSpec {
    int length;
    DftNorm norm;
    void* plan; // an in-place complex FFTW plan, owned
};

// A DftSpec for complex transforms of length points. 0, or kitBadSize for a
// length below 1, kitNoMemory when no plan could be made.
int dftInit(DftSpec* spec, int length, DftNorm norm, DftHint hint);
// Bytes of work space dftInverse needs beside its arrays (FFTW keeps its own).
int dftWorkSize(const DftSpec& spec, int* bytes);
// dst[j] = (1/N) sum_k src[k] e^(+2 pi i jk/N) with inverseByLength; src and dst
// hold N (re, im) pairs and start on 32-byte boundaries. dst may be src: the
// transform runs in place in dst, so a build needs one complex array, not two.
int dftInverse(const double* src, double* dst, const DftSpec& spec, void* work);
void dftFree(DftSpec* spec);

// values[k] = c[0] + 2 sum_{n=1}^{count-1} c[n] cos(pi n k / length) for
// k = 0 ... length: the amplitude of a symmetric FIR whose centre tap is c[0],
// sampled densely (a type-I DCT of the zero-padded coefficients).
// values holds length + 1 doubles; count <= length. 0, or a negative status.
int dftCosineSeries(const double* c, int count, int length, double* values);
