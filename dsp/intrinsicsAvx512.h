// The AVX-512 intrinsics for a kernel file built with AVX-512 flags. GCC 12's
// AVX-512 header passes a deliberately undefined register through the unmasked
// forms, and warns of it as uninitialised wherever one is inlined; the warning
// stays on for the kernel files' own code, which uses the masked forms with
// every lane selected (the same instructions) where the warning arises.
#pragma once
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
