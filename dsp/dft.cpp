#include "dsp/dft.h"

#include "dsp/threads.h"

#include <fftw3.h>

#include <algorithm>
#include <complex>
#include <cstring>
#include <mutex>
#include <thread>

#include "dsp/fftwWisdom.h"
#include "dsp/threads.h"
#include "dsp/vectors.h"

namespace {
std::mutex plannerLock;

using Complex = std::complex<double>;

// The largest power of a prime that divides n: the long side of the split.
int largestPrimePower(int n) {
    int best = 1;
    for (int p = 2; static_cast<long long>(p) * p <= n; ++p) {
        if (n % p != 0) continue;
        int power = 1;
        while (n % p == 0) {
            n /= p;
            power *= p;
        }
        best = std::max(best, power);
    }
    return std::max(best, n);
}

Complex* allocComplex(size_t count) { return static_cast<Complex*>(allocBytes(count * sizeof(Complex))); }

// The input as S sequences of L: sequence k1 is a[k2] = x[(k1 L + k2 S) mod N].
struct Gather {
    const double* x;
    int length, shortLength, longLength;
};

// Transforms sequences first and first + 1 (when it exists) as the real and the
// imaginary part of one complex sequence, and separates their spectra into rows
// first and first + 1 of `rows` with the symmetry of real sequences' spectra.
void transformPair(const DftSpec& spec, const Gather& in, int first, Complex* packed, Complex* spectrum,
                   Complex* rows) {
    const int N = in.length, S = in.shortLength, L = in.longLength;
    const bool pair = first + 1 < spec.shortLength;
    // Indexes of the two sequences, both stepping by S modulo N.
    int index = static_cast<int>((static_cast<long long>(first) * L) % N);
    int next = index + L < N ? index + L : index + L - N;
    for (int k2 = 0; k2 < L; ++k2) {
        packed[k2] = Complex(in.x[index], pair ? in.x[next] : 0.0);
        index = index + S < N ? index + S : index + S - N;
        next = next + S < N ? next + S : next + S - N;
    }
    fftw_execute_dft(static_cast<fftw_plan>(spec.plan), reinterpret_cast<fftw_complex*>(packed),
                     reinterpret_cast<fftw_complex*>(spectrum));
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

quillon_status inverseSplit(const double* src, double* dst, const DftSpec& spec) {
    const int N = spec.length, S = spec.shortLength, L = N / S;
    Complex* rows = allocComplex(static_cast<size_t>(N));
    const int threads = N >= 100000 ? spec.threads : 1;
    Complex* scratch[2] = {};
    bool ok = rows != nullptr;
    for (int t = 0; t < threads; ++t) ok = ok && (scratch[t] = allocComplex(2 * static_cast<size_t>(L)));
    if (!ok) {
        for (Complex* block : scratch) freeAligned(block);
        freeAligned(rows);
        return QUILLON_OUT_OF_MEMORY;
    }
    // Each pair of sequences is one job; which thread runs it does not change its bits.
    const Gather in{src, N, S, L};
    const int pairs = (S + 1) / 2;
    auto work = [&](int t) {
        for (int q = t; q < pairs; q += threads) transformPair(spec, in, 2 * q, scratch[t], scratch[t] + L, rows);
    };
    std::thread helper;
    if (threads > 1 && startThread(&helper, [&work] { work(1); })) {
        work(0);
        helper.join();
    } else {
        for (int t = 0; t < threads; ++t) work(t);
    }
    // Column j2 of rows holds the S sequences' bin j2; its S-point transform gives
    // the outputs n with n mod L = j2, at n mod S.
    fftw_execute_dft(static_cast<fftw_plan>(spec.shortPlan), reinterpret_cast<fftw_complex*>(rows),
                     reinterpret_cast<fftw_complex*>(rows));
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
    return QUILLON_OK;
}

quillon_status inverseWhole(const double* src, double* dst, const DftSpec& spec) {
    const int N = spec.length;
    Complex* data = allocComplex(static_cast<size_t>(N));
    if (!data) return QUILLON_OUT_OF_MEMORY;
    for (int k = 0; k < N; ++k) data[k] = Complex(src[k], 0.0);
    fftw_execute_dft(static_cast<fftw_plan>(spec.plan), reinterpret_cast<fftw_complex*>(data),
                     reinterpret_cast<fftw_complex*>(data));
    const double length = N;
    const bool scale = spec.norm == DftNorm::inverseByLength;
    for (int n = 0; n < N; ++n) dst[n] = scale ? data[n].real() / length : data[n].real();
    freeAligned(data);
    return QUILLON_OK;
}

}  // namespace

std::mutex& fftwPlannerLock() { return plannerLock; }

namespace {
bool measuring = false;
}

unsigned fftwPlanningFlags() {
    if (measuring) return FFTW_MEASURE;
    static bool imported = false;
    if (!imported) fftw_import_wisdom_from_string(fftwWisdom);
    imported = true;
    return FFTW_ESTIMATE;
}

void fftwPlanMeasured() { measuring = true; }

quillon_status dftInit(DftSpec* spec, int length, DftNorm norm, int threads) {
    if (!spec) return QUILLON_BAD_ARGUMENT;
    *spec = DftSpec{length, norm, 1, nullptr, nullptr, threads == 1 ? 1 : 2};
    if (length < 1) return QUILLON_BAD_ARGUMENT;
    const int L = largestPrimePower(length), S = length / L;
    // These arrays only give the planner the alignment of the arrays the plans
    // will run on: the estimating planner never touches them, and untouched
    // pages of a large allocation cost nothing.
    Complex* in = allocComplex(static_cast<size_t>(length));
    Complex* out = allocComplex(static_cast<size_t>(L));
    fftw_plan plan = nullptr, shortPlan = nullptr;
    if (in && out) {
        std::lock_guard<std::mutex> hold(plannerLock);
        const unsigned flags = fftwPlanningFlags();
        auto* a = reinterpret_cast<fftw_complex*>(in);
        auto* b = reinterpret_cast<fftw_complex*>(out);
        if (S == 1) {
            plan = fftw_plan_dft_1d(length, a, a, FFTW_BACKWARD, flags);
        } else {
            plan = fftw_plan_dft_1d(L, a, b, FFTW_BACKWARD, flags);
            shortPlan = fftw_plan_many_dft(1, &S, L, a, nullptr, L, 1, a, nullptr, L, 1, FFTW_BACKWARD, flags);
        }
    }
    freeAligned(in);
    freeAligned(out);
    spec->plan = plan;
    spec->shortPlan = shortPlan;
    spec->shortLength = S;
    if (!plan || (S > 1 && !shortPlan)) {
        dftFree(spec);
        return QUILLON_OUT_OF_MEMORY;
    }
    return QUILLON_OK;
}

quillon_status dftInverseRealPart(const double* src, double* dst, const DftSpec& spec) {
    if (!src || !dst || !spec.plan) return QUILLON_BAD_ARGUMENT;
    return spec.shortLength > 1 ? inverseSplit(src, dst, spec) : inverseWhole(src, dst, spec);
}

void dftFree(DftSpec* spec) {
    if (!spec) return;
    std::lock_guard<std::mutex> hold(plannerLock);
    if (spec->plan) fftw_destroy_plan(static_cast<fftw_plan>(spec->plan));
    if (spec->shortPlan) fftw_destroy_plan(static_cast<fftw_plan>(spec->shortPlan));
    spec->plan = nullptr;
    spec->shortPlan = nullptr;
}

quillon_status dftCosineSeries(const double* c, int count, int length, double* values) {
    if (!c || !values) return QUILLON_BAD_ARGUMENT;
    if (count < 1 || length < 2 || count > length) return QUILLON_BAD_ARGUMENT;
    double* in = static_cast<double*>(fftw_malloc(sizeof(double) * (static_cast<size_t>(length) + 1)));
    if (!in) return QUILLON_OUT_OF_MEMORY;
    fftw_plan plan;
    {
        std::lock_guard<std::mutex> hold(plannerLock);
        plan = fftw_plan_r2r_1d(length + 1, in, values, FFTW_REDFT00, FFTW_ESTIMATE);
    }
    if (!plan) {
        fftw_free(in);
        return QUILLON_OUT_OF_MEMORY;
    }
    for (int n = 0; n <= length; ++n) in[n] = n < count ? c[n] : 0.0;
    fftw_execute_r2r(plan, in, values);
    {
        std::lock_guard<std::mutex> hold(plannerLock);
        fftw_destroy_plan(plan);
    }
    fftw_free(in);
    return QUILLON_OK;
}
