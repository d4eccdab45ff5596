// Plain operations on arrays of doubles and aligned blocks, used around the
// filter build and the conversion run. Each returns QUILLON_OK, or
// QUILLON_BAD_ARGUMENT when an array is missing or the count is below 1 (it then
// does nothing).
#pragma once
#include <cstddef>
#include <cstdint>

#include "quillon/status.h"

enum class ElementKind { word32, double64 };

// count elements starting on a 32-byte boundary; nullptr when count < 1 or memory is short.
void* allocAligned(int count, ElementKind kind);
// bytes on a 64-byte boundary (huge pages for large blocks); nullptr when memory is short.
void* allocBytes(size_t bytes);
void freeAligned(void* block);
// A 64-bit hash of bytes, eight at a time, continuing from h: not for
// adversaries, for telling builds, damaged files and different taps apart
// (bytes that differ in one word always hash apart).
uint64_t hashBytes(const void* data, size_t size, uint64_t h);

// dst[n - 1 - i] = src[i]; the arrays do not overlap.
quillon_status reverseDoubles(const double* src, double* dst, int n);
quillon_status copyDoubles(const double* src, double* dst, int n);
