// The multi-rate FIR stage. Output n is the polyphase sum
//     y[n] = sum_j h[p + L j] x[b - j],  p = (nM + downPhase - upPhase) mod L,  b = floor(... / L),
// and the outputs fall into L classes (n mod L) that each convolve the input with
// one sub-filter h[p + L j] and keep every M-th result. Two ways compute it:
// - the direct sum, per phase reversed and padded taps, one dot product per output
//   (engine/fir/firDirect.cpp);
// - for long sub-filters, overlap-save blocks in the frequency domain, where the
//   decimation by M folds each spectrum into m bins and a small inverse transform
//   per class yields the block's rows. Symmetric taps make the sub-filters of two
//   classes time-reverses of each other, so one stored spectrum serves both.
// The arrangement (reversed taps, spectra, plans; engine/fir/firArrangement.h) is
// built once per process for a given set of taps and shared read-only by every
// state made from them. This file holds the streaming state and the
// frequency-domain passes, shared between threads.
#include "engine/fir/firMr.h"
#include "engine/fir/firMrForTests.h"

#include <fftw3.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "engine/fir/firStage.h"

// Blocks sharing one pass over the stored spectra, which stream from memory once
// for all of them: the 4 blocks of a one-second call of each of two channels, or
// twice as many where the spectra are too large to stay in the L3 between passes.
constexpr int maxPass = 16;
// Stored spectra beyond this (the 38 MB of 320/147, going up from 44.1 and 88.2
// kHz) do not stay in a 32 MB L3 from one pass to the next, so that every pass
// streams them from memory; passes of twice the blocks halve that. Spectra that
// do stay there only lose by longer passes, whose blocks and sums crowd the L2.
constexpr int64_t spectraBeyondTheCache = int64_t{24} << 20;

// What one thread needs for its own blocks' transforms.
struct FirWorker {
    double* segment;         // P real samples
    fftw_complex* spectrum;  // P/2 + 1 bins
    fftw_complex* foldedIn;  // classes x (m/2 + 1)
    double* foldedOut;       // classes x m
    double* unfold;          // 4 x laneGroups x 8
    int* rowAt;              // per class: the next row to take from its inverse
};

// The blocks of one pass as folded spectra, and their partial sums: written by
// the threads that transform the blocks, read by all threads of the pass.
struct FirPassArea {
    int slots;  // places for this many blocks, as many as the calls have needed
    double* blocks[maxPass];
    double* sums;
    float* quietBlocks[maxPass];  // the quiet folds; none without them
    float* quietSums;
};

namespace {

constexpr unsigned stateMagic = 0x4d524946u;

void freeWorker(FirWorker* w) {
    if (!w) return;
    std::free(w->segment);
    std::free(w->spectrum);
    std::free(w->foldedIn);
    std::free(w->foldedOut);
    std::free(w->unfold);
    std::free(w->rowAt);
    delete w;
}

FirWorker* makeWorker(const FirArrangement* a) {
    FirWorker* w = new (std::nothrow) FirWorker{};
    if (!w) return nullptr;
    const size_t L = a->up, m = a->foldBins, P = a->blockLength;
    w->segment = allocArray<double>(P);
    // The folds read up to bin foldCount m: past the half spectrum (an odd M's
    // middle fold) zeros, which the transforms never write.
    const size_t bins = static_cast<size_t>(a->foldCount) * m + 1;
    w->spectrum = allocArray<fftw_complex>(bins);
    if (w->spectrum) std::fill(&w->spectrum[0][0] + 2 * (P / 2 + 1), &w->spectrum[0][0] + 2 * bins, 0.0);
    w->foldedIn = allocArray<fftw_complex>(L * (m / 2 + 1));
    w->foldedOut = allocArray<double>(L * m);
    w->unfold = allocArray<double>(4 * static_cast<size_t>(a->laneGroups) * 8);
    w->rowAt = allocArray<int>(L);
    if (!w->segment || !w->spectrum || !w->foldedIn || !w->foldedOut || !w->unfold || !w->rowAt) {
        freeWorker(w);
        return nullptr;
    }
    return w;
}

void freePassArea(FirPassArea* area) {
    if (!area) return;
    for (double* b : area->blocks) std::free(b);
    std::free(area->sums);
    for (float* b : area->quietBlocks) std::free(b);
    std::free(area->quietSums);
    delete area;
}

FirPassArea* makePassArea(const FirArrangement* a, int slots) {
    FirPassArea* area = new (std::nothrow) FirPassArea{};
    if (!area) return nullptr;
    area->slots = slots;
    const size_t sums = static_cast<size_t>(slots) * a->spectrumCount * a->laneGroups * 32;
    const int quiet = a->foldCount - a->quietFrom;
    bool ok = true;
    for (int i = 0; i < slots; ++i) {
        area->blocks[i] = allocArray<double>(static_cast<size_t>(a->laneGroups) * a->quietFrom * 16);
        ok = ok && area->blocks[i];
        if (quiet > 0) {
            area->quietBlocks[i] = allocArray<float>(static_cast<size_t>(a->laneGroups) * quiet * 16);
            ok = ok && area->quietBlocks[i];
        }
    }
    area->sums = allocArray<double>(sums);
    if (quiet > 0) area->quietSums = allocArray<float>(sums);
    if (!ok || !area->sums || (quiet > 0 && !area->quietSums)) {
        freePassArea(area);
        return nullptr;
    }
    return area;
}

// One transform block of a call: its input is part of the carried segment, then
// part of the call's source, then zeros (only when the call ends inside it).
struct BlockJob {
    const double* carried;
    int carriedCount;
    const double* fresh;
    int freshCount;
    long long block;
    long long firstRow, endRow;  // rows written, as iteration numbers
    double* dst;                 // the call's destination
    long long callStart;         // the iteration of dst[0 ... L - 1]
};

// The block's spectrum, into the worker's.
void transformBlock(const FirArrangement* a, const BlockJob& job, FirWorker* w) {
    const int P = a->blockLength;
    // A block that lies wholly in the source is transformed where it lies (the
    // forward transform leaves its input alone), if its alignment suits the plan.
    if (job.carriedCount == 0 && job.freshCount == P && a->tailZeros == 0 &&
        fftw_alignment_of(const_cast<double*>(job.fresh)) == fftw_alignment_of(w->segment)) {
        fftw_execute_dft_r2c(a->forward, const_cast<double*>(job.fresh), w->spectrum);
    } else {
        std::memcpy(w->segment, job.carried, sizeof(double) * job.carriedCount);
        std::memcpy(w->segment + job.carriedCount, job.fresh, sizeof(double) * job.freshCount);
        std::fill(w->segment + job.carriedCount + job.freshCount, w->segment + P, 0.0);
        std::fill(w->segment + P - a->tailZeros, w->segment + P, 0.0);
        fftw_execute_dft_r2c(a->forward, w->segment, w->spectrum);
    }
}

void loadBlock(const FirArrangement* a, const FirKernels* k, const BlockJob& job, FirWorker* w, double* folded,
               float* quietFolded) {
    const int m = a->foldBins;
    transformBlock(a, job, w);
    const double* bins = &w->spectrum[0][0];
    k->spreadBins(bins, m, a->laneGroups, a->quietFrom, folded);
    if (a->quietFrom < a->foldCount)
        k->spreadQuietBins(bins + 2 * static_cast<size_t>(a->quietFrom) * m, m, a->laneGroups,
                           a->foldCount - a->quietFrom, quietFolded);
}

// The inverse transforms of the worker's folded spectra, whose values each
// class's rows take from its offset on.
void writeRows(const FirArrangement* a, const FirKernels* k, const BlockJob& job, FirWorker* w) {
    fftw_execute_dft_c2r(a->inverse, w->foldedIn, w->foldedOut);
    int* at = w->rowAt;
    const int skip = static_cast<int>(job.firstRow - job.block * a->rowsPerBlock);
    for (int c = 0; c < a->up; ++c) at[c] = (a->rowOffset[c] + skip) % a->foldBins;
    k->scatterRows(w->foldedOut, a->up, a->foldBins, at, static_cast<int>(job.endRow - job.firstRow),
                   job.dst + (job.firstRow - job.callStart) * a->up);
}

// The block's sums back to its rows.
void unfoldBlock(const FirArrangement* a, const FirKernels* k, const BlockJob& job, const double* sums, FirWorker* w) {
    k->unfoldSums(sums, a->spectrumCount, a->laneGroups, a->foldBins, a->convClass.data(), a->corrClass.data(),
                  w->unfold, &w->foldedIn[0][0]);
    writeRows(a, k, job, w);
}

// Without decimation (M = 1) a block's one fold is its spectrum times each
// stored spectrum, bin by bin: the products go straight to the inverse
// transforms' input, as unfoldSums would combine them, without the partial sums
// that the folds of other factors add up over the stored spectra of a pass.
// The stored spectra end at bin m / 2, which (m even) counts twice: once as
// A[k], once as conj(A[m - k]), with half its value stored.
void multiplyBlock(const FirArrangement* a, FirWorker* w) {
    const int S = a->spectrumCount, m = a->foldBins, half = m / 2 + 1;
    const double* x = &w->spectrum[0][0];
    for (int g = 0; g < S; ++g) {
        double* conv = &w->foldedIn[0][0] + 2 * static_cast<size_t>(a->convClass[g]) * half;
        double* corr = a->corrClass[g] >= 0 ? &w->foldedIn[0][0] + 2 * static_cast<size_t>(a->corrClass[g]) * half
                                            : nullptr;
        // Lane group by lane group, as the spectra are stored: eight real parts, eight imaginary.
        for (int first = 0; first < half; first += 8) {
            const double* gr = a->spectra + (static_cast<size_t>(first / 8) * S + g) * 16;
            const double* gi = gr + 8;
            const int lanes = std::min(8, half - first);
            for (int lane = 0; lane < lanes; ++lane) {
                const int k = first + lane;
                const double xr = x[2 * k], xi = x[2 * k + 1];
                const double rr = gr[lane] * xr, ii = gi[lane] * xi, ri = gr[lane] * xi, ir = gi[lane] * xr;
                const bool mirrored = 2 * k == m;
                conv[2 * k] = mirrored ? 2 * (rr - ii) : rr - ii;
                conv[2 * k + 1] = mirrored ? 0.0 : ri + ir;
                if (!corr) continue;
                corr[2 * k] = mirrored ? 2 * (rr + ii) : rr + ii;
                corr[2 * k + 1] = mirrored ? 0.0 : ri - ir;
            }
        }
    }
}

// Workers for `count` threads and, on the frequency-domain path, a pass area of
// at least `slots` places (false: memory ran short): made for what the calls need (a 176.4 kHz call, with
// two blocks a channel, needs half of what a 96 kHz one does), its memory is not
// touched for nothing at start; nothing in it outlives a call.
bool ensureWorkers(const FirArrangement* a, FirSpectralState* state, int count, int slots) {
    for (int t = 0; t < count; ++t)
        if (!state->workers[t] && !(state->workers[t] = makeWorker(a))) return false;
    if (state->pass && state->pass->slots >= slots) return true;
    freePassArea(state->pass);
    state->pass = makePassArea(a, slots);
    return state->pass != nullptr;
}

// The blocks whose rows fall in this call; the block b + k starts `start` samples
// after the call's first input (before it when negative).
void planBlocks(const FirMrState* state, const double* src, double* dst, int iterations, std::vector<BlockJob>& jobs) {
    const FirArrangement* a = state->arrangement;
    const FirSpectralState* s = state->spectral;
    const int M = a->down, P = a->blockLength;
    const long long T = state->iterations, end = T + iterations;
    const long long consumed = static_cast<long long>(iterations) * M;
    const long long R = a->rowsPerBlock;
    const long long firstBlock = T / R;
    for (long long b = firstBlock; b * R < end; ++b) {
        long long start = (b - firstBlock) * R * M - s->filled;
        BlockJob job{};
        job.block = b;
        job.firstRow = std::max(b * R, T);
        job.endRow = std::min((b + 1) * R, end);
        job.dst = dst;
        job.callStart = T;
        if (start < 0) {
            job.carried = s->segment + (s->filled + start);
            job.carriedCount = static_cast<int>(-start);
            job.fresh = src;
        } else {
            job.carried = s->segment;
            job.carriedCount = 0;
            job.fresh = src + start;
        }
        long long available = consumed - std::max(start, 0LL);
        job.freshCount = static_cast<int>(std::min<long long>(available, P - job.carriedCount));
        jobs.push_back(job);
    }
}

// Keeps the inputs of the block the next call starts in.
void carryBlock(FirMrState* state, const double* src, int iterations) {
    const FirArrangement* a = state->arrangement;
    FirSpectralState* s = state->spectral;
    const long long T = state->iterations, end = T + iterations;
    const long long consumed = static_cast<long long>(iterations) * a->down;
    const long long R = a->rowsPerBlock;
    long long start = (end / R - T / R) * R * a->down - s->filled;
    if (start < 0) {
        std::memmove(s->segment, s->segment + (s->filled + start), sizeof(double) * -start);
        std::memcpy(s->segment - start, src, sizeof(double) * consumed);
    } else {
        std::memcpy(s->segment, src + start, sizeof(double) * (consumed - start));
    }
    s->filled = static_cast<int>(consumed - start);
    state->iterations = end;
}

// Folds per range of the fold loops for a pass of `blocks` blocks whose values
// take valueBytes each: the blocks' part of a range (16 values a fold) fills half
// of the L1 data cache, counted for at least 4 blocks. With 48 KiB that is the
// 48 folds of 4 blocks in double precision that ran fastest there.
int foldRange(int blocks, size_t valueBytes) {
    const size_t bytes = static_cast<size_t>(std::max(blocks, 4)) * 16 * valueBytes;
    return static_cast<int>(std::max<size_t>(1, levelOneDataCache() / 2 / bytes));
}

// Where a pass keeps its blocks: `slots` consecutive places from `first` in the
// pass area (its blocks, their quiet folds and their sums).
struct PassSlots {
    int first, slots;
};

// The blocks jobs[begin ... end - 1] in passes of up to slots.slots blocks, run by
// `parts` threads of which this is thread t: they transform different blocks,
// share the fold by lane groups (each reads its part of the spectra once for all
// blocks), then turn different blocks back into rows. Each block's arithmetic is
// the same whichever thread does it and whatever else shares its pass.
void runPasses(const FirArrangement* a, const FirKernels* k, const std::vector<BlockJob>& jobs, int begin, int end,
               PassSlots slots, FirWorker* w, FirPassArea* area, int t, int parts, CrewBarrier* sync) {
    const int quiet = a->foldCount - a->quietFrom;
    const size_t sumsPerBlock = static_cast<size_t>(a->spectrumCount) * a->laneGroups * 32;
    double* const* blocks = area->blocks + slots.first;
    float* const* quietBlocks = area->quietBlocks + slots.first;
    double* sums = area->sums + slots.first * sumsPerBlock;
    float* quietSums = area->quietSums ? area->quietSums + slots.first * sumsPerBlock : nullptr;
    if (a->down == 1) {
        for (int i = begin + t; i < end; i += parts) {
            transformBlock(a, jobs[i], w);
            multiplyBlock(a, w);
            writeRows(a, k, jobs[i], w);
        }
        return;
    }
    for (int first = begin; first < end; first += slots.slots) {
        const int n = std::min(slots.slots, end - first);
        for (int i = t; i < n; i += parts) loadBlock(a, k, jobs[first + i], w, blocks[i], quietBlocks[i]);
        if (parts > 1) arriveAndWait(sync);
        // Each thread folds an equal share of the lane groups' spectra (14 lane
        // groups shared as whole groups between four threads give one of them
        // 4, a third more than 3), lane group by lane group, so that the group's
        // double-precision sums are still in L2 when the quiet folds add theirs.
        const int S = a->spectrumCount, shareBegin = a->laneGroups * S * t / parts;
        const int shareEnd = a->laneGroups * S * (t + 1) / parts;
        const int loudRange = foldRange(n, sizeof(double)), quietRange = foldRange(n, sizeof(float));
        for (int v = shareBegin / S; v * S < shareEnd; ++v) {
            const int gBegin = std::max(shareBegin - v * S, 0), gEnd = std::min(shareEnd - v * S, S);
            k->foldSpectra(a->spectra, S, a->laneGroups, a->quietFrom, blocks, n, sums, v, gBegin, gEnd, loudRange);
            if (quiet > 0)
                k->foldQuietSpectra(a->quietSpectra, S, a->laneGroups, quiet, quietBlocks, n, quietSums, sums, v,
                                    gBegin, gEnd, quietRange);
        }
        if (parts > 1) arriveAndWait(sync);
        for (int i = t; i < n; i += parts) unfoldBlock(a, k, jobs[first + i], sums + i * sumsPerBlock, w);
        // The next pass reuses the blocks and sums; after the last one the join waits.
        if (parts > 1 && first + slots.slots < end) arriveAndWait(sync);
    }
}

int64_t storedBytesOf(const FirArrangement* a) {
    // Per lane group, spectrum and fold: 16 values stored, 8 bytes each in the
    // loud folds, 4 in the quiet ones.
    const int64_t groups = int64_t{a->laneGroups} * a->spectrumCount;
    return groups * (int64_t{a->quietFrom} * 16 * 8 + int64_t{a->foldCount - a->quietFrom} * 16 * 4);
}

int passLimit(const FirArrangement* a) { return storedBytesOf(a) > spectraBeyondTheCache ? maxPass : maxPass / 2; }

// The blocks of all given channels (states of one arrangement). With a thread
// for each channel, each channel's threads run its blocks in its share of the
// pass area and never wait for another channel's; each channel's threads then
// read all the stored spectra for its blocks, which is faster than passes of
// both channels' blocks, whose threads wait for each other three times a pass
// and hand blocks and sums from core to core. With more threads than channels, each
// channel's threads share its passes as a mono stage's do. Otherwise all threads
// share passes of the channels' blocks together.
quillon_status filterSpectral(const double* const src[], double* const dst[], int iterations,
                              FirMrState* const states[], int channelCount, int threads, Crew* crew) {
    FirSpectralState* owner = states[0]->spectral;
    const FirArrangement* a = states[0]->arrangement;
    const FirKernels* k = states[0]->kernels;
    std::vector<BlockJob> jobs;
    std::vector<int> channelStart(channelCount + 1, 0);
    int most = 1;
    for (int c = 0; c < channelCount; ++c) {
        planBlocks(states[c], src[c], dst[c], iterations, jobs);
        channelStart[c + 1] = static_cast<int>(jobs.size());
        most = std::max(most, channelStart[c + 1] - channelStart[c]);
    }
    const int count = static_cast<int>(jobs.size());
    const int limit = passLimit(a);
    if (channelCount > 1 && channelCount <= limit && crewParts(crew, std::min(threads, channelCount)) >= channelCount) {
        const int share = std::min(most, limit / channelCount);
        const int wanted = std::max(1, std::min({threads / channelCount, share, a->laneGroups}));
        const int perChannel = crewParts(crew, channelCount * wanted) / channelCount;
        if (!ensureWorkers(a, owner, channelCount * perChannel, channelCount * share)) return QUILLON_OUT_OF_MEMORY;
        CrewBarrier sync[maxPass];
        for (int c = 0; c < channelCount; ++c) sync[c].parts = perChannel;
        auto work = [&](int part) {
            const int c = part / perChannel, t = part % perChannel;
            const PassSlots slots{c * share, share};
            runPasses(a, k, jobs, channelStart[c], channelStart[c + 1], slots, owner->workers[part], owner->pass, t,
                      perChannel, &sync[c]);
        };
        runOnCrew(crew, channelCount * perChannel, work);
    } else {
        const int parts = crewParts(crew, std::max(1, std::min({threads, std::min(count, limit), a->laneGroups})));
        if (!ensureWorkers(a, owner, parts, std::min(count, limit))) return QUILLON_OUT_OF_MEMORY;
        CrewBarrier sync{parts};
        const PassSlots slots{0, owner->pass->slots};
        auto work = [&](int t) {
            runPasses(a, k, jobs, 0, count, slots, owner->workers[t], owner->pass, t, parts, &sync);
        };
        runOnCrew(crew, parts, work);
    }
    for (int c = 0; c < channelCount; ++c) carryBlock(states[c], src[c], iterations);
    return QUILLON_OK;
}

// Whether a call's arguments are ones the stage takes.
bool callTaken(const double* src, double* dst, int iterations, const FirMrState* state) {
    return state && state->magic == stateMagic && src && dst && iterations >= 1;
}

quillon_status filterWith(const double* src, double* dst, int iterations, FirMrState* state, int threads, Crew* crew) {
    if (!callTaken(src, dst, iterations, state)) return QUILLON_INTERNAL;
    if (state->arrangement->spectral) return filterSpectral(&src, &dst, iterations, &state, 1, threads, crew);
    return filterDirect(src, dst, iterations, state, threads, crew);
}

}  // namespace

void firMrChoosePath(FirMrPath path) { chooseArrangementPath(path); }

quillon_status firMrDescribe(const FirMrState* state, FirMrInfo* info) {
    if (!state || state->magic != stateMagic || !info) return QUILLON_INTERNAL;
    const FirArrangement* a = state->arrangement;
    info->spectral = a->spectral;
    info->paired = a->spectral && a->paired;
    info->rowsPerBlock = a->spectral ? a->rowsPerBlock : 0;
    info->blockLength = a->spectral ? a->blockLength : 0;
    info->foldCount = a->spectral ? a->foldCount : 0;
    info->quietFolds = a->spectral ? a->foldCount - a->quietFrom : 0;
    // Per lane group, spectrum and fold: four multiply-adds on 8 lanes.
    const int64_t groups = a->spectral ? int64_t{a->laneGroups} * a->spectrumCount : 0;
    info->storedBytes = a->spectral ? storedBytesOf(a) : 0;
    info->multiplyAdds = groups * a->foldCount * 32;
    return QUILLON_OK;
}

quillon_status firMrInit(FirMrState** state, const double* taps, int tapCount, int upFactor, int upPhase,
                         int downFactor, int downPhase, const double* delayLine) {
    return firMrInitStrided(state, FirTaps{taps, tapCount, 0, 1, 1.0}, upFactor, upPhase, downFactor, downPhase,
                            delayLine);
}

quillon_status firMrInitStrided(FirMrState** state, const FirTaps& taps, int upFactor, int upPhase, int downFactor,
                                int downPhase, const double* delayLine) {
    const int tapCount = taps.count;
    if (!state || !taps.values || tapCount < 1 || taps.start < 0 || taps.step < 1 || upFactor < 1 || downFactor < 1 ||
        upPhase < 0 || upPhase >= upFactor || downPhase < 0 || downPhase >= downFactor) {
        if (state) *state = nullptr;
        return QUILLON_INTERNAL;
    }
    *state = nullptr;
    FirArrangement* a = acquireArrangement(taps, upFactor, upPhase, downFactor, downPhase);
    FirMrState* s = a ? new (std::nothrow) FirMrState{} : nullptr;
    if (!s) {
        if (a) releaseArrangement(a);
        return QUILLON_OUT_OF_MEMORY;
    }
    s->magic = stateMagic;
    s->arrangement = a;
    s->kernels = currentKernels();
    const int delayCount = (tapCount + upFactor - 1) / upFactor;
    double* carried = nullptr;
    int carriedCount = 0;
    bool ok = false;
    if (a->spectral) {
        FirSpectralState* f = s->spectral = new (std::nothrow) FirSpectralState{};
        if (f) {
            // The first block starts `lead` samples before the first input.
            f->segment = allocArray<double>(a->blockLength);
            f->filled = a->lead;
            carried = f->segment;
            carriedCount = a->lead;
            ok = f->segment != nullptr;
        }
    } else {
        FirDirectState* d = s->direct = new (std::nothrow) FirDirectState{};
        if (d) {
            d->historyLength = (a->paddedLength + 1 + 7) / 8 * 8;
            // At least a whole chunk, so that the call's first chunk reads the copy
            // for every class rather than splitting its rows between two sources.
            d->straddleRows = std::max((d->historyLength + downFactor - 1) / downFactor + 1, directChunkRows);
            d->history = allocArray<double>(d->historyLength);
            d->straddle = allocArray<double>(d->historyLength + static_cast<size_t>(d->straddleRows) * downFactor);
            carried = d->history;
            carriedCount = d->historyLength;
            ok = d->history && d->straddle;
        }
    }
    if (!ok) {
        firMrFree(s);
        return QUILLON_OUT_OF_MEMORY;
    }
    std::fill(carried, carried + carriedCount, 0.0);
    if (delayLine) {
        int n = std::min(delayCount, carriedCount);
        std::memcpy(carried + carriedCount - n, delayLine + delayCount - n, sizeof(double) * n);
    }
    *state = s;
    return QUILLON_OK;
}

quillon_status firMrFilter(const double* src, double* dst, int iterations, FirMrState* state) {
    return filterWith(src, dst, iterations, state, 1, nullptr);
}

quillon_status firMrUseKernels(FirMrState* state, KernelVariant variant) {
    if (!state || state->magic != stateMagic) return QUILLON_INTERNAL;
    if (!kernelVariantSupported(variant)) return QUILLON_KERNEL_VARIANT;
    state->kernels = firKernelsOf(variant);
    return QUILLON_OK;
}

void firMrFree(FirMrState* state) {
    if (!state || state->magic != stateMagic) return;
    state->magic = 0;
    if (FirSpectralState* s = state->spectral) {
        for (FirWorker* w : s->workers) freeWorker(w);
        freePassArea(s->pass);
        std::free(s->segment);
        delete s;
    }
    if (FirDirectState* d = state->direct) {
        std::free(d->history);
        std::free(d->straddle);
        delete d;
    }
    releaseArrangement(state->arrangement);
    delete state;
}

quillon_status firMrFilterChannels(const double* const src[], double* const dst[], int iterations,
                                   FirMrState* const states[], int channelCount, int threads, Crew* crew) {
    if (!src || !dst || !states || channelCount < 1) return QUILLON_INTERNAL;
    if (threads <= 0) threads = std::min(availableCores(), defaultFirThreads);
    threads = std::clamp(threads, 1, maxFirThreads);
    bool joint = true;
    for (int c = 0; c < channelCount; ++c) {
        if (!callTaken(src[c], dst[c], iterations, states[c])) return QUILLON_INTERNAL;
        joint = joint && states[c]->arrangement == states[0]->arrangement && states[0]->arrangement->spectral;
    }
    if (channelCount == 1 || joint)
        return joint ? filterSpectral(src, dst, iterations, states, channelCount, threads, crew)
                     : filterDirect(src[0], dst[0], iterations, states[0], threads, crew);
    // A channel per thread.
    std::vector<quillon_status> status(channelCount, QUILLON_OK);
    runParts(crew, std::min(threads, channelCount), channelCount, [&](int, int begin, int stop) {
        for (int c = begin; c < stop; ++c) status[c] = filterWith(src[c], dst[c], iterations, states[c], 1, nullptr);
    });
    for (quillon_status s : status)
        if (s != QUILLON_OK) return s;
    return QUILLON_OK;
}
