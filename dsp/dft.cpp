#include "dsp/dft.h"

#include <fftw3.h>

#include <cstring>
#include <mutex>

#include "dsp/primitives.h"

namespace {
// FFTW's planner keeps global tables; only execution of a finished plan may run
// on several threads at once.
std::mutex plannerLock;
}

int dftInit(DftSpec* spec, int length, DftNorm norm, DftHint) {
    if (!spec) return kitNullPointer;
    spec->plan = nullptr;
    spec->length = length;
    spec->norm = norm;
    if (length < 1) return kitBadSize;
    // The estimating planner never touches the array, so this one only gives it
    // the alignment of the arrays the plan will later run on; untouched pages of
    // a large allocation cost nothing.
    fftw_complex* data = fftw_alloc_complex(static_cast<size_t>(length));
    fftw_plan plan = nullptr;
    if (data) {
        std::lock_guard<std::mutex> hold(plannerLock);
        plan = fftw_plan_dft_1d(length, data, data, FFTW_BACKWARD, FFTW_ESTIMATE);
    }
    fftw_free(data);
    if (!plan) return kitNoMemory;
    spec->plan = plan;
    return kitOk;
}

int dftWorkSize(const DftSpec& spec, int* bytes) {
    if (!bytes || !spec.plan) return kitNullPointer;
    *bytes = 0;
    return kitOk;
}

int dftInverse(const double* src, double* dst, const DftSpec& spec, void*) {
    if (!src || !dst || !spec.plan) return kitNullPointer;
    // A plan runs only on arrays aligned like the one it was made for.
    if (fftw_alignment_of(dst) != 0) return kitBadSize;
    size_t values = 2 * static_cast<size_t>(spec.length);
    if (src != dst) {
        if (src < dst + values && dst < src + values) return kitBadSize;
        std::memcpy(dst, src, values * sizeof(double));
    }
    fftw_complex* data = reinterpret_cast<fftw_complex*>(dst);
    fftw_execute_dft(static_cast<fftw_plan>(spec.plan), data, data);
    if (spec.norm == DftNorm::inverseByLength) {
        double length = spec.length;
        for (size_t i = 0; i < values; ++i) dst[i] /= length;
    }
    return kitOk;
}

void dftFree(DftSpec* spec) {
    if (!spec || !spec->plan) return;
    std::lock_guard<std::mutex> hold(plannerLock);
    fftw_destroy_plan(static_cast<fftw_plan>(spec->plan));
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
