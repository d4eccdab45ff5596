// A channel's block of samples, aligned for the vector loops: what the input
// stage decodes into and the resampler writes into.
#pragma once
#include <cstddef>
#include <memory>
#include <new>

struct Samples {
    struct Free {
        void operator()(double* p) const { ::operator delete[](p, std::align_val_t{64}); }
    };
    std::unique_ptr<double[], Free> data;
    // false when memory ran short
    bool make(size_t count) {
        data.reset(static_cast<double*>(::operator new[](count * sizeof(double), std::align_val_t{64}, std::nothrow)));
        return data != nullptr;
    }
};
