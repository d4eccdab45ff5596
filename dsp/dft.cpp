#include "dsp/dft.h"

#include <fftw3.h>

#include <algorithm>
#include <complex>
#include <cstring>
#include <mutex>
#include <new>
#include <numbers>
#include <thread>

#include "dsp/primitives.h"
#include "dsp/vectors.h"

namespace {
// FFTW's planner keeps global tables; only execution of a finished plan may run
// on several threads at once.
std::mutex plannerLock;

using Complex = std::complex<double>;

// FFTW has straight-line code for these factors; a larger prime makes it fall
// back to slow general methods that also take long to plan.
constexpr int largestFastPrime = 13;

struct Transform {
    int length, shortLength, longLength;
    // The L-point transforms: straight from FFTW, or as a chirp convolution of
    // convolutionLength points.
    fftw_plan longPlan = nullptr;  // out of place
    int convolutionLength = 0;
    Complex* chirp = nullptr;   // w[t] = e^(i pi t^2 / L), t < L
    Complex* kernel = nullptr;  // the transform of conj(w) laid out circularly, over convolutionLength
    fftw_plan forward = nullptr, backward = nullptr;  // in place, convolutionLength points
    fftw_plan shortPlan = nullptr;  // the L transforms of S points, in place
};

Complex* allocComplex(size_t count) { return static_cast<Complex*>(allocBytes(count * sizeof(Complex))); }

void freeTransform(Transform* t) {
    if (!t) return;
    {
        std::lock_guard<std::mutex> hold(plannerLock);
        for (fftw_plan p : {t->longPlan, t->forward, t->backward, t->shortPlan})
            if (p) fftw_destroy_plan(p);
    }
    freeAligned(t->chirp);
    freeAligned(t->kernel);
    delete t;
}

// The largest power of a prime in n, and that prime.
int largestPrimePower(int n, int* prime) {
    int best = 1;
    *prime = 1;
    for (int p = 2; static_cast<long long>(p) * p <= n; ++p) {
        if (n % p != 0) continue;
        int power = 1;
        while (n % p == 0) {
            n /= p;
            power *= p;
        }
        if (power > best) {
            best = power;
            *prime = p;
        }
    }
    if (n > best) {
        best = n;
        *prime = n;
    }
    return best;
}

fftw_complex* asFftw(Complex* z) { return reinterpret_cast<fftw_complex*>(z); }

// The plain product: std::complex's operator* checks every result for the
// infinities of C's Annex G, several times slower, and no value here is infinite.
Complex times(Complex a, Complex b) {
    return Complex(a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real());
}

// The chirp and the transform of its conjugate, the fixed half of every
// convolution. t^2 is reduced modulo 2L exactly, so the angles stay accurate.
bool makeChirp(Transform* t, Complex* work) {
    const int L = t->longLength, M = t->convolutionLength;
    t->chirp = allocComplex(static_cast<size_t>(L));
    t->kernel = allocComplex(static_cast<size_t>(M));
    if (!t->chirp || !t->kernel) return false;
    for (long long k = 0; k < L; ++k) {
        double turns = static_cast<double>((k * k) % (2LL * L)) / L;
        t->chirp[k] = std::polar(1.0, std::numbers::pi * turns);
    }
    std::fill(work, work + M, Complex(0.0, 0.0));
    work[0] = std::conj(t->chirp[0]);
    for (int k = 1; k < L; ++k) work[k] = work[M - k] = std::conj(t->chirp[k]);
    fftw_execute_dft(t->forward, asFftw(work), asFftw(work));
    const double scale = 1.0 / M;  // a power of two: exact
    for (int k = 0; k < M; ++k) t->kernel[k] = work[k] * scale;
    return true;
}

int planTransform(Transform* t) {
    int prime = 1;
    const int L = largestPrimePower(t->length, &prime);
    t->longLength = L;
    t->shortLength = t->length / L;
    if (prime > largestFastPrime) {
        int M = 1;
        while (M < 2 * L - 1) M *= 2;
        t->convolutionLength = M;
    }
    // The estimating planner never touches the arrays: they only give it the
    // alignment of the arrays the plans will run on.
    const size_t size = std::max<size_t>(static_cast<size_t>(t->length), static_cast<size_t>(t->convolutionLength));
    Complex* a = allocComplex(size);
    Complex* b = allocComplex(size);
    bool ok = a && b;
    if (ok) {
        std::lock_guard<std::mutex> hold(plannerLock);
        if (t->convolutionLength > 0) {
            const int M = t->convolutionLength;
            t->forward = fftw_plan_dft_1d(M, asFftw(a), asFftw(a), FFTW_FORWARD, FFTW_ESTIMATE);
            t->backward = fftw_plan_dft_1d(M, asFftw(a), asFftw(a), FFTW_BACKWARD, FFTW_ESTIMATE);
            ok = t->forward && t->backward;
        } else {
            t->longPlan = fftw_plan_dft_1d(L, asFftw(a), asFftw(b), FFTW_BACKWARD, FFTW_ESTIMATE);
            ok = t->longPlan != nullptr;
        }
        const int S = t->shortLength;
        if (ok && S > 1) {
            t->shortPlan = fftw_plan_many_dft(1, &S, L, asFftw(a), nullptr, L, 1, asFftw(a), nullptr, L, 1,
                                              FFTW_BACKWARD, FFTW_ESTIMATE);
            ok = t->shortPlan != nullptr;
        }
    }
    if (ok && t->convolutionLength > 0) ok = makeChirp(t, a);
    freeAligned(a);
    freeAligned(b);
    return ok ? kitOk : kitNoMemory;
}

// Z[j] = sum_k z[k] e^(+2 pi i jk/L). With the chirp, jk = (j^2 + k^2 - (j - k)^2) / 2
// makes the sum w[j] times the convolution of z w with conj(w).
void transformLong(const Transform& t, Complex* z, Complex* Z, Complex* work) {
    if (t.convolutionLength == 0) {
        fftw_execute_dft(t.longPlan, asFftw(z), asFftw(Z));
        return;
    }
    const int L = t.longLength, M = t.convolutionLength;
    for (int k = 0; k < L; ++k) work[k] = times(z[k], t.chirp[k]);
    std::fill(work + L, work + M, Complex(0.0, 0.0));
    fftw_execute_dft(t.forward, asFftw(work), asFftw(work));
    for (int k = 0; k < M; ++k) work[k] = times(work[k], t.kernel[k]);
    fftw_execute_dft(t.backward, asFftw(work), asFftw(work));
    for (int j = 0; j < L; ++j) Z[j] = times(work[j], t.chirp[j]);
}

// The input as S sequences of L: sequence k1 is a[k2] = x[(k1 L + k2 S) mod N].
// Transforms sequences first and first + 1 (when it exists) as the real and the
// imaginary part of one complex sequence, and separates their spectra into rows
// first and first + 1 of `rows` with the symmetry of real sequences' spectra.
void transformPair(const Transform& t, const double* x, int first, Complex* scratch, Complex* rows) {
    const int N = t.length, S = t.shortLength, L = t.longLength;
    const bool pair = first + 1 < S;
    Complex* packed = scratch;
    Complex* spectrum = scratch + L;
    Complex* work = scratch + 2 * static_cast<size_t>(L);
    // Indexes of the two sequences, both stepping by S modulo N.
    int index = static_cast<int>((static_cast<long long>(first) * L) % N);
    int next = index + L < N ? index + L : index + L - N;
    for (int k2 = 0; k2 < L; ++k2) {
        packed[k2] = Complex(x[index], pair ? x[next] : 0.0);
        index = index + S < N ? index + S : index + S - N;
        next = next + S < N ? next + S : next + S - N;
    }
    transformLong(t, packed, spectrum, work);
    Complex* a = rows + static_cast<size_t>(first) * L;
    if (!pair) {
        std::copy(spectrum, spectrum + L, a);
        return;
    }
    Complex* b = a + L;
    for (int j = 0; j < L; ++j) {
        Complex z = spectrum[j], mirror = std::conj(spectrum[j == 0 ? 0 : L - j]);
        a[j] = 0.5 * (z + mirror);
        Complex d = z - mirror;  // 2i times b's spectrum
        b[j] = Complex(0.5 * d.imag(), -0.5 * d.real());
    }
}

}  // namespace

int dftInit(DftSpec* spec, int length, DftNorm norm, DftHint) {
    if (!spec) return kitNullPointer;
    *spec = DftSpec{length, norm, nullptr};
    if (length < 1) return kitBadSize;
    auto* t = new (std::nothrow) Transform{length, 1, length};
    if (!t) return kitNoMemory;
    if (planTransform(t) != kitOk) {
        freeTransform(t);
        return kitNoMemory;
    }
    spec->plan = t;
    return kitOk;
}

int dftWorkSize(const DftSpec& spec, int* bytes) {
    if (!bytes || !spec.plan) return kitNullPointer;
    *bytes = 0;
    return kitOk;
}

int dftInverseRealPart(const double* src, double* dst, const DftSpec& spec) {
    if (!src || !dst || !spec.plan) return kitNullPointer;
    const Transform& t = *static_cast<const Transform*>(spec.plan);
    const int N = t.length, S = t.shortLength, L = t.longLength;
    const int threads = N >= 100000 ? 2 : 1;
    const size_t scratchSize = 2 * static_cast<size_t>(L) + static_cast<size_t>(t.convolutionLength);
    Complex* rows = allocComplex(static_cast<size_t>(N));
    Complex* scratch[2] = {};
    bool ok = rows != nullptr;
    for (int i = 0; i < threads; ++i) ok = ok && (scratch[i] = allocComplex(scratchSize));
    if (!ok) {
        for (Complex* block : scratch) freeAligned(block);
        freeAligned(rows);
        return kitNoMemory;
    }
    // Each pair of sequences is one job; which thread runs it does not change its bits.
    const int pairs = (S + 1) / 2;
    auto work = [&](int i) {
        for (int q = i; q < pairs; q += threads) transformPair(t, src, 2 * q, scratch[i], rows);
    };
    if (threads > 1) {
        std::thread helper(work, 1);
        work(0);
        helper.join();
    } else {
        work(0);
    }
    // Column j2 of rows holds the S sequences' bin j2; its S-point transform gives
    // the outputs n with n mod L = j2, at n mod S.
    if (S > 1) fftw_execute_dft(t.shortPlan, asFftw(rows), asFftw(rows));
    const double length = N;
    const bool scale = spec.norm == DftNorm::inverseByLength;
    for (int n = 0, j1 = 0, j2 = 0; n < N; ++n) {
        double value = rows[static_cast<size_t>(j1) * L + j2].real();
        dst[n] = scale ? value / length : value;
        if (++j1 == S) j1 = 0;
        if (++j2 == L) j2 = 0;
    }
    for (Complex* block : scratch) freeAligned(block);
    freeAligned(rows);
    return kitOk;
}

void dftFree(DftSpec* spec) {
    if (!spec) return;
    freeTransform(static_cast<Transform*>(spec->plan));
    spec->plan = nullptr;
}

int dftCosineSeries(const double* c, int count, int length, double* values) {
    if (!c || !values) return kitNullPointer;
    if (count < 1 || length < 2 || count > length) return kitBadSize;
    double* in = static_cast<double*>(fftw_malloc(sizeof(double) * (static_cast<size_t>(length) + 1)));
    if (!in) return kitNoMemory;
    fftw_plan plan;
    {
        std::lock_guard<std::mutex> hold(plannerLock);
        plan = fftw_plan_r2r_1d(length + 1, in, values, FFTW_REDFT00, FFTW_ESTIMATE);
    }
    if (!plan) {
        fftw_free(in);
        return kitNoMemory;
    }
    for (int n = 0; n <= length; ++n) in[n] = n < count ? c[n] : 0.0;
    fftw_execute_r2r(plan, in, values);
    {
        std::lock_guard<std::mutex> hold(plannerLock);
        fftw_destroy_plan(plan);
    }
    fftw_free(in);
    return kitOk;
}
