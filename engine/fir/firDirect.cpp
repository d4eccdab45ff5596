// The direct sum of the FIR stage: per output class, its sub-filter reversed
// and padded, one dot product per output over a window of the input that ends
// on the output's newest sample.
#include <algorithm>
#include <cstring>

#include "engine/fir/firStage.h"

namespace {

// From this sub-filter length on, each class's window starts on a multiple of 8
// inputs, so that with M a multiple of 8 every input load of the kernels is
// aligned, which split loads are much slower than. The window grows by up to 7
// zero taps for it, which on short sub-filters costs more than the split loads.
constexpr int alignedMinLength = 64;

}  // namespace

// Each window ends on its row's newest input: reading past it would reach beyond
// the end of a call. Rows hold zeros past the window up to a multiple of 8 taps.
quillon_status buildDirect(FirArrangement* a) {
    const bool aligned = a->maxLength >= alignedMinLength;
    a->paddedLength = aligned ? (a->maxLength + 7 + 7) / 8 * 8 : std::max(8, (a->maxLength + 7) / 8 * 8);
    a->reversed = allocArray<double>(static_cast<size_t>(a->up) * a->paddedLength);
    if (!a->reversed) return QUILLON_OUT_OF_MEMORY;
    for (int c = 0; c < a->up; ++c) {
        FirClass& k = a->classes[c];
        if (aligned) {
            k.windowStart = static_cast<int>(floorDiv(k.newest - std::max(k.length, 1) + 1, 8) * 8);
            k.windowLength = k.newest + 1 - k.windowStart;
        } else {
            k.windowStart = k.newest - a->paddedLength + 1;
            k.windowLength = a->paddedLength;
        }
        double* row = a->reversed + static_cast<size_t>(c) * a->paddedLength;
        std::fill(row, row + a->paddedLength, 0.0);
        for (int j = 0; j < k.length; ++j)
            row[k.windowLength - 1 - j] = tapAt(a->taps, k.phase + static_cast<long long>(a->up) * j);
    }
    return QUILLON_OK;
}

quillon_status filterDirect(const double* src, double* dst, int iterations, FirMrState* state, int threads,
                            Crew* crew) {
    const FirArrangement* a = state->arrangement;
    FirDirectState* d = state->direct;
    const int L = a->up, M = a->down, J = a->paddedLength, H = d->historyLength;
    // The first rows of a call reach back into the history: they read a copy of
    // history and the call's first inputs; later rows read the source directly.
    // Chunks wholly inside the copy read it for every class.
    const int early = std::min(iterations, d->straddleRows);
    std::memcpy(d->straddle, d->history, sizeof(double) * H);
    std::memcpy(d->straddle + H, src, sizeof(double) * early * M);
    const FirKernels* k = state->kernels;
    // A few rows at a time for every class: their inputs (rows x M samples) stay in
    // L1 while the taps of all classes stream from L2 once per chunk; class after
    // class over the whole call would read the call's input from L2 once per class.
    runParts(crew, threads, iterations, [&](int, int begin, int stop) {
        for (int first = begin; first < stop; first += directChunkRows) {
            const int last = std::min(stop, first + directChunkRows);
            for (int c = 0; c < L; ++c) {
                const double* taps = a->reversed + static_cast<size_t>(c) * J;
                const long long offset = a->classes[c].windowStart;
                const int length = a->classes[c].windowLength;
                int s = last <= early ? last : first;
                for (; s < last; ++s)
                    if (static_cast<long long>(s) * M + offset >= 0) break;
                const int straddleEnd = s;
                if (straddleEnd > first)
                    k->dotRows(taps, length, d->straddle + H + first * static_cast<long long>(M) + offset, M,
                               straddleEnd - first, dst + static_cast<size_t>(first) * L + c, L);
                if (last > straddleEnd)
                    k->dotRows(taps, length, src + straddleEnd * static_cast<long long>(M) + offset, M,
                               last - straddleEnd, dst + static_cast<size_t>(straddleEnd) * L + c, L);
            }
        }
    });
    const long long consumed = static_cast<long long>(iterations) * M;
    if (consumed >= H) {
        std::memcpy(d->history, src + (consumed - H), sizeof(double) * H);
    } else {
        std::memmove(d->history, d->history + consumed, sizeof(double) * (H - consumed));
        std::memcpy(d->history + (H - consumed), src, sizeof(double) * consumed);
    }
    state->iterations += iterations;
    return QUILLON_OK;
}
