#include "dsp/vectors.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

void* allocBytes(size_t bytes) {
    // Large blocks (the taps, the filter build's transform, the stored spectra) go
    // on huge pages where the system offers them: touching tens of megabytes page
    // by page costs more than the transform itself.
    constexpr size_t hugePage = size_t{2} << 20;
    if (bytes >= 2 * hugePage) {
        bytes = (bytes + hugePage - 1) / hugePage * hugePage;
        void* block = std::aligned_alloc(hugePage, bytes);
        if (block) madvise(block, bytes, MADV_HUGEPAGE);
        return block;
    }
    // aligned_alloc wants a multiple of the alignment.
    bytes = (std::max<size_t>(bytes, 1) + 63) / 64 * 64;
    return std::aligned_alloc(64, bytes);
}

void* allocAligned(int count, ElementKind kind) {
    if (count < 1) return nullptr;
    size_t element = kind == ElementKind::word32 ? 4 : 8;
    return allocBytes(static_cast<size_t>(count) * element);
}

void freeAligned(void* block) { std::free(block); }

uint64_t hashBytes(const void* data, size_t size, uint64_t h) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    auto mix = [](uint64_t& state, uint64_t word) {
        state = (state ^ word) * 0x9E3779B97F4A7C15ull;
        state ^= state >> 29;
    };
    auto wordAt = [bytes](size_t at) {
        uint64_t word;
        std::memcpy(&word, bytes + at, 8);
        return word;
    };
    // Four words at a time into four states, whose multiplies run side by side.
    uint64_t lane[4] = {h, h ^ 1, h ^ 2, h ^ 3};
    size_t at = 0;
    for (; at + 32 <= size; at += 32)
        for (int q = 0; q < 4; ++q) mix(lane[q], wordAt(at + 8 * q));
    for (; at + 8 <= size; at += 8) mix(lane[0], wordAt(at));
    uint64_t last = 0;
    std::memcpy(&last, bytes + at, size - at);
    mix(lane[0], last ^ (static_cast<uint64_t>(size) << 56));
    for (int q = 1; q < 4; ++q) mix(lane[0], lane[q]);
    return lane[0];
}

quillon_status reverseDoubles(const double* src, double* dst, int n) {
    if (!src || !dst) return QUILLON_BAD_ARGUMENT;
    if (n < 1) return QUILLON_BAD_ARGUMENT;
    for (int i = 0; i < n; ++i) dst[n - 1 - i] = src[i];
    return QUILLON_OK;
}

quillon_status copyDoubles(const double* src, double* dst, int n) {
    if (!src || !dst) return QUILLON_BAD_ARGUMENT;
    if (n < 1) return QUILLON_BAD_ARGUMENT;
    std::memmove(dst, src, static_cast<size_t>(n) * sizeof(double));
    return QUILLON_OK;
}
