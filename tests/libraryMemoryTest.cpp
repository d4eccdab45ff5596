// The library when memory runs out: this program's own operator new fails on
// request, as a full machine's would, and every call of the C interface must
// come back with a status instead of letting the failure through.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <vector>

#include "quillon/quillon.h"

namespace {

// Allocations of at least this many bytes fail while it is not 0.
size_t failingFrom = 0;

}  // namespace

// Every form the program may call, so that all of its memory comes from malloc.
void* operator new(size_t bytes, const std::nothrow_t&) noexcept {
    if (failingFrom != 0 && bytes >= failingFrom) return nullptr;
    return std::malloc(bytes ? bytes : 1);
}
void* operator new(size_t bytes) {
    if (void* p = operator new(bytes, std::nothrow)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t bytes) { return operator new(bytes); }
void* operator new[](size_t bytes, const std::nothrow_t&) noexcept { return operator new(bytes, std::nothrow); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

TEST(LibraryMemory, RunningOutIsAStatusAndTheObjectStaysRefused) {
    const quillon_config config{96000, 2, 0, 1, 0};
    int status = 1;
    quillon_resampler* r = quillon_create(&config, &status);
    ASSERT_NE(r, nullptr) << quillon_status_text(status);
    std::vector<double> left(10000, 0.25), right(10000, -0.25);
    const double* input[2] = {left.data(), right.data()};
    std::vector<double> outLeft(1 << 16), outRight(1 << 16);
    double* output[2] = {outLeft.data(), outRight.data()};

    // A call shorter than the filter's whole call waits inside the object: its copy fails.
    failingFrom = 4096;
    const long failed = quillon_process(r, input, left.size(), output, outLeft.size());
    failingFrom = 0;
    EXPECT_EQ(failed, QUILLON_OUT_OF_MEMORY);
    // The object took part of that input: it cannot go on as if it had not.
    EXPECT_EQ(quillon_process(r, input, left.size(), output, outLeft.size()), QUILLON_OUT_OF_MEMORY);
    EXPECT_EQ(quillon_finish(r, output, outLeft.size()), QUILLON_OUT_OF_MEMORY);
    quillon_destroy(r);

    // A fresh object works once memory is back.
    r = quillon_create(&config, &status);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(quillon_process(r, input, left.size(), output, outLeft.size()), 0);
    quillon_destroy(r);
}

TEST(LibraryMemory, CreateReportsRunningOut) {
    // Another filter and rate than any object before, so that its state is built here.
    const quillon_config config{192000, 2, 2, 1, 0};
    int status = 1;
    failingFrom = 256;
    quillon_resampler* r = quillon_create(&config, &status);
    failingFrom = 0;
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(status, QUILLON_OUT_OF_MEMORY);
    r = quillon_create(&config, &status);
    EXPECT_NE(r, nullptr) << quillon_status_text(status);
    quillon_destroy(r);
}

TEST(LibraryMemory, MeterCreateReportsRunningOut) {
    // The loudness meter's tables of its filter's response (141 KB at 44.1 kHz).
    int status = 1;
    failingFrom = 100000;
    quillon_meter* m = quillon_meter_create(2, 44100, QUILLON_METER_LOUDNESS, &status);
    failingFrom = 0;
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(status, QUILLON_OUT_OF_MEMORY);
    m = quillon_meter_create(2, 44100, QUILLON_METER_LOUDNESS, &status);
    EXPECT_NE(m, nullptr) << quillon_status_text(status);
    quillon_meter_destroy(m);
}

}  // namespace
