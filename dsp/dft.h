// The discrete Fourier transform of any length in double precision that the
// filter build needs, on FFTW's estimating planner (no measurement runs).
//
// A length N = S L, with L the largest prime power in N and S coprime to it, is
// transformed as S transforms of length L and L of length S (the prime-factor
// algorithm: no twiddle factors). The S real sequences are packed two to a
// complex transform, and the pairs are shared between two threads. When L is a
// power of a prime that FFTW has no fast code for, its transforms run as
// convolutions with a chirp through power-of-two transforms (Bluestein's
// algorithm): the filter length 1494243 = 9 x 166027 then costs five pairs of
// 524288-point transforms instead of planning and running a prime-length one.
#pragma once

enum class DftNorm { none, inverseByLength };
enum class DftHint { fast, accurate };

struct DftSpec {
    int length;
    DftNorm norm;
    void* plan;  // the plans and tables of the transform, owned
};

// A DftSpec for transforms of length points. 0, or kitBadSize for a length
// below 1, kitNoMemory when no plan could be made.
int dftInit(DftSpec* spec, int length, DftNorm norm, DftHint hint);
// Bytes of work space dftInverse needs beside its arrays (it keeps its own).
int dftWorkSize(const DftSpec& spec, int* bytes);
// The inverse transform of a real spectrum, real part only:
// dst[j] = (1/N) Re sum_k src[k] e^(+2 pi i jk/N) with inverseByLength. src and
// dst hold N doubles; dst may be src. 0, or kitNoMemory.
int dftInverseRealPart(const double* src, double* dst, const DftSpec& spec);
void dftFree(DftSpec* spec);

// values[k] = c[0] + 2 sum_{n=1}^{count-1} c[n] cos(pi n k / length) for
// k = 0 ... length: the amplitude of a symmetric FIR whose centre tap is c[0],
// sampled densely (a type-I DCT of the zero-padded coefficients).
// values holds length + 1 doubles; count <= length. 0, or a negative status.
int dftCosineSeries(const double* c, int count, int length, double* values);
