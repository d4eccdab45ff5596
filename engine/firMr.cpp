// The multi-rate FIR stage. Output n is the polyphase sum
//     y[n] = sum_j h[p + L j] x[b - j],  p = (nM + downPhase - upPhase) mod L,  b = floor(... / L),
// and the outputs fall into L classes (n mod L) that each convolve the input with
// one sub-filter h[p + L j] and keep every M-th result. Two ways compute it:
// - the direct sum, per phase reversed and padded taps, one dot product per output;
// - for long sub-filters, overlap-save blocks in the frequency domain, where the
//   decimation by M folds each spectrum into m bins and a small inverse transform
//   per class yields the block's rows. Symmetric taps make the sub-filters of two
//   classes time-reverses of each other, so one stored spectrum serves both.
// The arrangement (reversed taps, spectra, plans) is built once per process for a
// given set of taps and shared read-only by every state made from them.
#include "engine/firMr.h"

#include "dsp/dft.h"
#include "dsp/vectors.h"

#include <fftw3.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <numeric>
#include <thread>
#include <vector>

#include "dsp/isa.h"
#include "engine/firKernels.h"
#include "engine/workerPool.h"

namespace {

constexpr unsigned stateMagic = 0x4d524946u;
// Rows (iterations) per transform block: 75 divides both 300 and 150, the call
// sizes of the conversion run for 48 and 96 kHz, so its calls never end inside a
// block. With one class (88.2, 176.4, 352.8 kHz) a row is one output, and 75 of
// them would not pay for the transforms: such blocks take 294 times as many rows,
// 22050, which divides those rates' call sizes (44100 and 22050 iterations);
// measured, 22050 rows ran 352.8 kHz input a third faster than 7350.
constexpr int blockRows = 75;
constexpr int fewClasses = 8;
constexpr int fewClassesRows = 75 * 294;

// With a down-factor of 160 (48 kHz input) a block of 75 rows is mostly
// overhead: twice the rows (150, which divides both call sizes) cut the time of
// a 48 kHz conversion by a fifth.
constexpr int shortDown = 160;

int rowsPerBlockFor(int classes, int down) {
    if (classes < fewClasses) return fewClassesRows;
    return down <= shortDown ? 2 * blockRows : blockRows;
}
// Blocks sharing one pass over the stored spectra, which stream from memory once
// for all of them: the 4 blocks of a one-second call of each of two channels.
constexpr int maxPass = 8;
constexpr int maxThreads = 9;
// Below this sub-filter length the fixed cost of the transforms (about M
// multiply-adds per output at least) exceeds the direct sum: measured, the two
// paths run equally fast near 700 taps per phase.
constexpr int spectralMinLength = 768;
// Rows the direct sum computes for every class before moving on: 16 rows of input
// (41 KB at M = 320) still fit L1 beside a class's taps, and the taps stream from
// L2 once per 16 rows; 32 rows overflow L1 and halve the speed at 208 taps.
constexpr int directChunkRows = 16;
// From this sub-filter length on, each class's window starts on a multiple of 8
// inputs, so that with M a multiple of 8 every input load of the kernels is
// aligned (split loads ran the kernel at 0.6 times the speed at 208 taps). The
// window grows by up to 7 zero taps for it, which at 24 taps costs more than the
// split loads.
constexpr int alignedMinLength = 64;

struct FirClass {
    int phase;   // p
    int newest;  // r: the newest input of row s is r + M s
    int length;  // J: taps in the sub-filter
    // direct sum: row s reads the inputs windowStart + M s ... + windowLength - 1,
    // against the first windowLength entries of the class's reversed taps
    int windowStart;
    int windowLength;
};

struct FirArrangement {
    int tapCount, up, upPhase, down, downPhase;
    bool spectral;
    FirTaps taps;        // the caller's, while the arrangement is built
    uint64_t tapsHash;   // what tells them from other taps afterwards
    int users;
    std::vector<FirClass> classes;
    int maxLength;
    // direct sum
    int paddedLength;
    double* reversed;  // up rows of paddedLength: zeros, h[p + L (J-1)] ... h[p] ending at windowLength - 1, zeros
    // frequency domain
    bool paired;
    int rowsPerBlock; // R
    int foldBins;     // m
    int blockLength;  // P = M m
    int lead;         // block b starts at input M R b - lead
    int tailZeros;    // the block's last inputs, which no row of it needs, taken as zeros
    int laneGroups, foldCount, spectrumCount;
    std::vector<int> convClass, corrClass;  // per spectrum; corrClass -1 when unpaired
    std::vector<int> rowOffset;            // per class: the bin of the block's first row
    // The stored spectra, [v][g][f][re 8, im 8]: folds f < quietFrom in double
    // precision, the quiet ones from there on in single (see firstQuietFold).
    int quietFrom;
    double* spectra;
    float* quietSpectra;
    fftw_plan forward, inverse;
};

// What one thread needs for its own blocks' transforms.
struct FirWorker {
    double* segment;        // P real samples
    fftw_complex* spectrum; // P/2 + 1 bins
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

}  // namespace

struct FirMrState {
    unsigned magic;
    FirArrangement* arrangement;
    long long iterations;  // consumed so far
    // direct sum: the newest historyLength inputs, and room for the first rows of a call
    double* history;
    int historyLength;
    double* straddle;
    int straddleRows;
    // frequency domain: the inputs of the current block received so far
    double* segment;
    int filled;
    FirWorker* workers[maxThreads];
    FirPassArea* pass;
};

namespace {

std::mutex cacheLock;
std::vector<FirArrangement*> cache;
FirMrPath pathChoice = FirMrPath::automatic;  // under cacheLock

// The kernels of the process's one variant (dsp/isa.h), asked for once per
// call; the vector tables exist only in x86 builds.
const FirKernels* currentKernels() { return firKernelsOf(kernelVariant()); }

// 64-byte aligned, for whole-register loads; the transforms are planned on arrays
// from here too, so their alignment always matches the plans'.
template <typename T>
T* allocArray(size_t count) {
    return static_cast<T*>(allocBytes(count * sizeof(T)));
}

long long floorDiv(long long a, long long b) {
    long long q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

long long floorMod(long long a, long long b) { return a - floorDiv(a, b) * b; }

int smoothAtLeast(int n) {
    for (;; ++n) {
        int k = n;
        for (int f : {2, 3, 5})
            while (k % f == 0) k /= f;
        if (k == 1) return n;
    }
}

void freeArrangement(FirArrangement* a) {
    if (!a) return;
    std::free(a->reversed);
    std::free(a->spectra);
    std::free(a->quietSpectra);
    {
        std::lock_guard<std::mutex> hold(fftwPlannerLock());
        if (a->forward) fftw_destroy_plan(a->forward);
        if (a->inverse) fftw_destroy_plan(a->inverse);
    }
    delete a;
}

double tapAt(const FirTaps& taps, long long k) { return taps.values[taps.start + taps.step * k] * taps.gain; }

bool tapsSymmetric(const FirTaps& h) {
    const int n = h.count;
    for (int q = 0; q < n / 2; ++q) {
        const double a = tapAt(h, q), b = tapAt(h, n - 1 - q);
        if (std::memcmp(&a, &b, sizeof(double)) != 0) return false;
    }
    return true;
}

// Each window ends on its row's newest input: reading past it would reach beyond
// the end of a call. Rows hold zeros past the window up to a multiple of 8 taps.
int buildDirect(FirArrangement* a) {
    const bool aligned = a->maxLength >= alignedMinLength;
    a->paddedLength = aligned ? (a->maxLength + 7 + 7) / 8 * 8 : std::max(8, (a->maxLength + 7) / 8 * 8);
    a->reversed = allocArray<double>(static_cast<size_t>(a->up) * a->paddedLength);
    if (!a->reversed) return -2;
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
    return 0;
}

// Chooses the block layout. Block b covers rows [bR, bR + R) of every class and the
// inputs [MRb - lead, MRb - lead + P); it ends at or before the last input of its
// last row, so a call that ends on a block boundary finishes every block it touches
// without waiting for later input. In a block, row bR of a class has its newest input
// at e = r + lead; the linear part of the circular convolution needs e >= J - 1, and
// the block's last row needs e + M (R - 1) <= P - 1, that is r + shift <= M - 1 when
// the block ends `shift` inputs before its last iteration does.
void layoutBlocks(FirArrangement* a, int shift) {
    const int M = a->down, R = a->rowsPerBlock;
    int minNewest = a->classes[0].newest;
    for (const FirClass& k : a->classes) minNewest = std::min(minNewest, k.newest);
    int spare = (a->maxLength - 1 - minNewest - shift + M - 1) / M;
    a->foldBins = smoothAtLeast(R + std::max(spare, 1));
    a->blockLength = M * a->foldBins;
    a->lead = M * (a->foldBins - R) + shift;
}

// Pairing needs one block start for all pairs: the classes of a pair (p, p') read
// the folded inverse of H and of its conjugate, which lie on the residues rho and
// -rho mod M, so 2 * start must match r + r' - (J - 1) mod M for every pair.
bool pairClasses(FirArrangement* a, std::vector<int>& partner, int& shift) {
    const int L = a->up, M = a->down;
    if (M % 2 != 0 || !tapsSymmetric(a->taps)) return false;
    std::vector<int> classOfPhase(L, -1);
    for (int c = 0; c < L; ++c) classOfPhase[a->classes[c].phase] = c;
    partner.assign(L, -1);
    long long residue = -1;
    int maxNewest = 0;
    for (int c = 0; c < L; ++c) {
        const FirClass& k = a->classes[c];
        maxNewest = std::max(maxNewest, k.newest);
        int q = static_cast<int>(floorMod(a->tapCount - 1 - k.phase, L));
        int other = classOfPhase[q];
        if (other < 0 || a->classes[other].length != k.length) return false;
        partner[c] = other;
        if (other == c) continue;
        long long value = floorMod(static_cast<long long>(k.newest) + a->classes[other].newest - (k.length - 1), M);
        if (residue >= 0 && value != residue) return false;
        residue = value;
    }
    if (residue < 0) residue = 0;
    if (residue % 2 != 0) return false;
    // start = -lead = M (R - m) - shift must be congruent to residue / 2 mod M / 2.
    // A negative shift lets the block run on past its last row's newest input;
    // no row of the block needs those inputs, and they are always taken as zeros
    // (see loadBlock), so a block gives the same bits whether or not its call
    // brought them. It serves the phases where the block would otherwise end
    // before its last rows' inputs, such as the one a pre-decimator's delay gives.
    shift = static_cast<int>(floorMod(-residue / 2, M / 2));
    if (shift + maxNewest > M - 1) shift -= M / 2;
    return shift + maxNewest <= M - 1;
}

// Above the filter's pass band the stored spectra hold only its stop band, far
// below their largest values. Where every value of a fold and of all folds after
// it lies below 2^-30 of the largest, a product of single-precision values
// (each rounded to 2^-24 of itself) is rounded by less than 2^-53 of the largest
// product an input bin can give, which is how finely the double-precision folds
// round theirs: those folds are stored and summed in single precision, with half
// the bytes to stream. The Sharp filter's stop band (below -192 dB from
// 22.06 kHz) makes the folds above 22.2 kHz of a 96 kHz input quiet, more than
// half of them. At least the first fold stays in double precision.
// foldPeak: the largest magnitude of a real or imaginary part in each fold.
int firstQuietFold(const std::vector<double>& foldPeak) {
    const double bound = std::ldexp(*std::max_element(foldPeak.begin(), foldPeak.end()), -30);
    int from = static_cast<int>(foldPeak.size());
    while (from > 1 && foldPeak[from - 1] < bound) --from;
    return from;
}

// The stored spectrum g: its class's sub-filter placed rho samples early (so that
// the spectrum carries the class's offset inside the block and the fold keeps
// residue 0), transformed and scaled, handed to use(f, lane group v, lane, re, im)
// bin by bin, zeros past the m + 1 bins a fold uses.
template <typename Use>
void makeSpectrum(const FirArrangement* a, int g, double* time, fftw_complex* freq, Use use) {
    const int M = a->down, m = a->foldBins, P = a->blockLength;
    const FirClass& k = a->classes[a->convClass[g]];
    const int rho = (k.newest + a->lead) % M;
    std::fill(time, time + P, 0.0);
    for (int j = 0, at = static_cast<int>(floorMod(-rho, P)); j < k.length; ++j, at = at + 1 == P ? 0 : at + 1)
        time[at] = tapAt(a->taps, k.phase + static_cast<long long>(a->up) * j);
    fftw_execute_dft_r2c(a->forward, time, freq);
    const double scale = 1.0 / P;
    for (int v = 0; v < a->laneGroups; ++v)
        for (int f = 0; f < a->foldCount; ++f)
            for (int lane = 0; lane < 8; ++lane) {
                const int j = v * 8 + lane;
                const size_t bin = static_cast<size_t>(j) + static_cast<size_t>(f) * m;
                if (j <= m)
                    use(f, v, lane, freq[bin][0] * scale, freq[bin][1] * scale);
                else
                    use(f, v, lane, 0.0, 0.0);
            }
}

int buildSpectral(FirArrangement* a) {
    const int L = a->up, M = a->down;
    std::vector<int> partner;
    int shift = 0;
    a->paired = pairClasses(a, partner, shift);
    if (!a->paired) shift = 0;
    a->tailZeros = std::max(0, -shift);
    layoutBlocks(a, shift);
    const int m = a->foldBins, P = a->blockLength;
    a->laneGroups = (m + 1 + 7) / 8;
    a->foldCount = M / 2;
    a->rowOffset.assign(L, 0);
    for (int c = 0; c < L; ++c) {
        if (a->paired && partner[c] < c) continue;
        a->convClass.push_back(c);
        a->corrClass.push_back(a->paired && partner[c] != c ? partner[c] : -1);
    }
    a->spectrumCount = static_cast<int>(a->convClass.size());
    for (int g = 0; g < a->spectrumCount; ++g) {
        const int c1 = a->convClass[g], c2 = a->corrClass[g];
        const FirClass& k = a->classes[c1];
        const int e1 = k.newest + a->lead;
        a->rowOffset[c1] = e1 / M;
        if (c2 >= 0) {
            const FirClass& k2 = a->classes[c2];
            const int f = k2.newest + a->lead - (k2.length - 1) + e1 % M;
            a->rowOffset[c2] = (f / M) % m;
        }
    }

    double* time = allocArray<double>(P);
    fftw_complex* freq = allocArray<fftw_complex>(P / 2 + 1);
    fftw_complex* foldedIn = allocArray<fftw_complex>(static_cast<size_t>(L) * (m / 2 + 1));
    double* foldedOut = allocArray<double>(static_cast<size_t>(L) * m);
    int status = 0;
    if (!time || !freq || !foldedIn || !foldedOut) status = -2;
    if (status == 0) {
        // Measuring costs more than a whole file of blocks saves; the built-in
        // wisdom gives measured plans for free where it applies.
        std::lock_guard<std::mutex> hold(fftwPlannerLock());
        const unsigned flags = fftwPlanningFlags();
        a->forward = fftw_plan_dft_r2c_1d(P, time, freq, flags);
        int n = m;
        a->inverse = fftw_plan_many_dft_c2r(1, &n, L, foldedIn, nullptr, 1, m / 2 + 1, foldedOut, nullptr, 1, m, flags);
        if (!a->forward || !a->inverse) status = -2;
    }
    // Which folds are quiet is known only from all spectra, and storing every fold
    // in double precision first would touch megabytes of memory that the quiet
    // ones then leave. Every sub-filter has the filter's pass and stop bands, so
    // the first spectrum's quiet folds are taken for all of them: each fold is
    // stored as it will be read while the peaks of all spectra are measured, and
    // should those say otherwise, the spectra are stored again with their split.
    const int G = a->laneGroups, S = a->spectrumCount, F = a->foldCount;
    std::vector<double> foldPeak(F, 0.0);
    auto measurePeaks = [&](int f, int, int, double re, double im) {
        foldPeak[f] = std::max({foldPeak[f], std::fabs(re), std::fabs(im)});
    };
    if (status == 0) makeSpectrum(a, 0, time, freq, measurePeaks);
    for (int from = firstQuietFold(foldPeak); status == 0;) {
        a->quietFrom = from;
        std::free(a->spectra);
        std::free(a->quietSpectra);
        a->spectra = allocArray<double>(static_cast<size_t>(G) * S * from * 16);
        a->quietSpectra = from < F ? allocArray<float>(static_cast<size_t>(G) * S * (F - from) * 16) : nullptr;
        if (!a->spectra || (from < F && !a->quietSpectra)) status = -2;
        std::fill(foldPeak.begin(), foldPeak.end(), 0.0);
        // [v][g][f][re 8, im 8]: the loud folds in double precision, the quiet ones in single.
        for (int g = 0; status == 0 && g < S; ++g)
            makeSpectrum(a, g, time, freq, [&](int f, int v, int lane, double re, double im) {
                measurePeaks(f, v, lane, re, im);
                const size_t at = static_cast<size_t>(v) * S + g;
                if (f < from) {
                    double* dst = a->spectra + (at * from + f) * 16;
                    dst[lane] = re;
                    dst[8 + lane] = im;
                } else {
                    float* dst = a->quietSpectra + (at * (F - from) + f - from) * 16;
                    dst[lane] = static_cast<float>(re);
                    dst[8 + lane] = static_cast<float>(im);
                }
            });
        const int split = firstQuietFold(foldPeak);
        if (status != 0 || split == from) break;
        from = split;
    }
    std::free(time);
    std::free(freq);
    std::free(foldedIn);
    std::free(foldedOut);
    return status;
}

bool spectralPossible(const FirArrangement* a) {
    return a->down % 2 == 0 && std::gcd(a->up, a->down) == 1;
}

FirArrangement* buildArrangement(const FirTaps& taps, int L, int upPhase, int M, int downPhase, FirMrPath path) {
    const int N = taps.count;
    FirArrangement* a = new (std::nothrow) FirArrangement{};
    if (!a) return nullptr;
    a->tapCount = N;
    a->up = L;
    a->upPhase = upPhase;
    a->down = M;
    a->downPhase = downPhase;
    a->taps = taps;
    a->classes.resize(L);
    a->maxLength = 0;
    for (int c = 0; c < L; ++c) {
        long long t = static_cast<long long>(c) * M + downPhase - upPhase;
        FirClass& k = a->classes[c];
        k.phase = static_cast<int>(floorMod(t, L));
        k.newest = static_cast<int>(floorDiv(t, L));
        k.length = k.phase < N ? (N - k.phase + L - 1) / L : 0;
        a->maxLength = std::max(a->maxLength, k.length);
    }
    bool wantSpectral = path == FirMrPath::spectral || (path == FirMrPath::automatic && a->maxLength >= spectralMinLength);
    a->spectral = wantSpectral && spectralPossible(a);
    a->rowsPerBlock = rowsPerBlockFor(L, M);
    int status = a->spectral ? buildSpectral(a) : buildDirect(a);
    a->taps = FirTaps{};
    if (status != 0) {
        freeArrangement(a);
        return nullptr;
    }
    return a;
}

// The same taps, factors and phases give the same arrangement, whoever asks:
// the states of both channels, and every run of a batch. The taps are known by
// their hash, not kept: a copy of a long filter's would be megabytes of fresh
// memory for every process.
FirArrangement* acquireArrangement(const FirTaps& taps, int L, int upPhase, int M, int downPhase) {
    const int N = taps.count;
    const size_t span = static_cast<size_t>(taps.step) * (N - 1) + 1;
    uint64_t hash = hashBytes(taps.values + taps.start, sizeof(double) * span, 0x7A95ull);
    hash = hashBytes(&taps.gain, sizeof taps.gain, hashBytes(&taps.step, sizeof taps.step, hash));
    std::lock_guard<std::mutex> guard(cacheLock);
    for (FirArrangement* a : cache) {
        bool wantSpectral = pathChoice == FirMrPath::spectral ||
                            (pathChoice == FirMrPath::automatic && a->maxLength >= spectralMinLength);
        wantSpectral = wantSpectral && spectralPossible(a);
        if (a->tapCount == N && a->up == L && a->upPhase == upPhase && a->down == M && a->downPhase == downPhase &&
            a->spectral == wantSpectral && a->tapsHash == hash) {
            ++a->users;
            return a;
        }
    }
    // Keep at most the newest unused arrangement besides the one being built.
    std::erase_if(cache, [](FirArrangement* a) {
        if (a->users > 0) return false;
        freeArrangement(a);
        return true;
    });
    FirArrangement* a = buildArrangement(taps, L, upPhase, M, downPhase, pathChoice);
    if (!a) return nullptr;
    a->tapsHash = hash;
    a->users = 1;
    cache.push_back(a);
    return a;
}

// Arrangements nobody uses any more go with the process, before the cache itself.
struct CacheRelease {
    ~CacheRelease() {
        std::lock_guard<std::mutex> guard(cacheLock);
        std::erase_if(cache, [](FirArrangement* a) {
            if (a->users > 0) return false;
            freeArrangement(a);
            return true;
        });
    }
};
CacheRelease cacheRelease;

void releaseArrangement(FirArrangement* a) {
    std::lock_guard<std::mutex> guard(cacheLock);
    --a->users;
}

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
    w->spectrum = allocArray<fftw_complex>(P / 2 + 1);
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

void loadBlock(const FirArrangement* a, const BlockJob& job, FirWorker* w, double* folded, float* quietFolded) {
    const int P = a->blockLength, m = a->foldBins;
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
    const FirKernels* k = currentKernels();
    const double* bins = &w->spectrum[0][0];
    k->spreadBins(bins, m, a->laneGroups, a->quietFrom, folded);
    if (a->quietFrom < a->foldCount)
        k->spreadQuietBins(bins + 2 * static_cast<size_t>(a->quietFrom) * m, m, a->laneGroups,
                           a->foldCount - a->quietFrom, quietFolded);
}

// The block's sums back to its rows: the inverse transforms of the folded
// spectra, whose values each class's rows take from its offset on.
void unfoldBlock(const FirArrangement* a, const BlockJob& job, const double* sums, FirWorker* w) {
    const FirKernels* k = currentKernels();
    k->unfoldSums(sums, a->spectrumCount, a->laneGroups, a->foldBins, a->convClass.data(), a->corrClass.data(),
                  w->unfold, &w->foldedIn[0][0]);
    fftw_execute_dft_c2r(a->inverse, w->foldedIn, w->foldedOut);
    int* at = w->rowAt;
    const int skip = static_cast<int>(job.firstRow - job.block * a->rowsPerBlock);
    for (int c = 0; c < a->up; ++c) at[c] = (a->rowOffset[c] + skip) % a->foldBins;
    k->scatterRows(w->foldedOut, a->up, a->foldBins, at, static_cast<int>(job.endRow - job.firstRow),
                   job.dst + (job.firstRow - job.callStart) * a->up);
}

// Workers for `count` threads and, on the frequency-domain path, a pass area of
// at least `slots` places: made for what the calls need (a 352.8 kHz call, with
// two blocks a channel, needs half of what a 96 kHz one does), its memory is not
// touched for nothing at start; nothing in it outlives a call.
int ensureWorkers(FirMrState* state, int count, int slots) {
    for (int t = 0; t < count; ++t)
        if (!state->workers[t] && !(state->workers[t] = makeWorker(state->arrangement))) return -2;
    if (!state->arrangement->spectral || (state->pass && state->pass->slots >= slots)) return 0;
    freePassArea(state->pass);
    state->pass = makePassArea(state->arrangement, slots);
    return state->pass ? 0 : -2;
}

// Splits [0, count) into `parts` contiguous ranges and runs work(part, begin, end)
// on the crew, the first on the calling thread.
template <typename Work>
void runParts(int parts, int count, Work work) {
    parts = crewParts(std::max(1, std::min(parts, count)));
    auto range = [&](int t) {
        work(t, static_cast<int>(static_cast<long long>(count) * t / parts),
             static_cast<int>(static_cast<long long>(count) * (t + 1) / parts));
    };
    runOnCrew(parts, range);
}

// The blocks whose rows fall in this call; the block b + k starts `start` samples
// after the call's first input (before it when negative).
void planBlocks(FirMrState* state, const double* src, double* dst, int iterations, std::vector<BlockJob>& jobs) {
    const FirArrangement* a = state->arrangement;
    const int M = a->down, P = a->blockLength;
    const long long T = state->iterations, end = T + iterations;
    const long long consumed = static_cast<long long>(iterations) * M;
    const long long R = a->rowsPerBlock;
    const long long firstBlock = T / R;
    for (long long b = firstBlock; b * R < end; ++b) {
        long long start = (b - firstBlock) * R * M - state->filled;
        BlockJob job{};
        job.block = b;
        job.firstRow = std::max(b * R, T);
        job.endRow = std::min((b + 1) * R, end);
        job.dst = dst;
        job.callStart = T;
        if (start < 0) {
            job.carried = state->segment + (state->filled + start);
            job.carriedCount = static_cast<int>(-start);
            job.fresh = src;
        } else {
            job.carried = state->segment;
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
    const long long T = state->iterations, end = T + iterations;
    const long long consumed = static_cast<long long>(iterations) * a->down;
    const long long R = a->rowsPerBlock;
    long long start = (end / R - T / R) * R * a->down - state->filled;
    if (start < 0) {
        std::memmove(state->segment, state->segment + (state->filled + start), sizeof(double) * -start);
        std::memcpy(state->segment - start, src, sizeof(double) * consumed);
    } else {
        std::memcpy(state->segment, src + start, sizeof(double) * (consumed - start));
    }
    state->filled = static_cast<int>(consumed - start);
    state->iterations = end;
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
void runPasses(const FirArrangement* a, const std::vector<BlockJob>& jobs, int begin, int end, PassSlots slots,
               FirWorker* w, FirPassArea* area, int t, int parts, CrewBarrier* sync) {
    const FirKernels* k = currentKernels();
    const int quiet = a->foldCount - a->quietFrom;
    const size_t sumsPerBlock = static_cast<size_t>(a->spectrumCount) * a->laneGroups * 32;
    double* const* blocks = area->blocks + slots.first;
    float* const* quietBlocks = area->quietBlocks + slots.first;
    double* sums = area->sums + slots.first * sumsPerBlock;
    float* quietSums = area->quietSums ? area->quietSums + slots.first * sumsPerBlock : nullptr;
    for (int first = begin; first < end; first += slots.slots) {
        const int n = std::min(slots.slots, end - first);
        for (int i = t; i < n; i += parts) loadBlock(a, jobs[first + i], w, blocks[i], quietBlocks[i]);
        if (parts > 1) arriveAndWait(sync);
        // Lane group by lane group, so that the group's double-precision sums
        // are still in L2 when the quiet folds add theirs to them.
        const int laneBegin = a->laneGroups * t / parts, laneEnd = a->laneGroups * (t + 1) / parts;
        for (int v = laneBegin; v < laneEnd; ++v) {
            k->foldSpectra(a->spectra, a->spectrumCount, a->laneGroups, a->quietFrom, blocks, n, sums, v, v + 1);
            if (quiet > 0)
                k->foldQuietSpectra(a->quietSpectra, a->spectrumCount, a->laneGroups, quiet, quietBlocks, n, quietSums,
                                    sums, v, v + 1);
        }
        if (parts > 1) arriveAndWait(sync);
        for (int i = t; i < n; i += parts) unfoldBlock(a, jobs[first + i], sums + i * sumsPerBlock, w);
        // The next pass reuses the blocks and sums; after the last one the join waits.
        if (parts > 1 && first + slots.slots < end) arriveAndWait(sync);
    }
}

// The blocks of all given channels (states of one arrangement). With a thread
// for each channel, each thread runs its own channel's blocks in its share of the
// pass area and nobody waits for anybody; each thread then reads all the stored
// spectra for its blocks. Measured, that ran the Sharp filter's stereo stage on
// 2 threads 12 to 27 % faster than passes of both channels' blocks, whose threads
// wait for each other three times a pass and hand blocks and sums from core to
// core. Otherwise all threads share passes of the channels' blocks together.
int filterSpectral(const double* const src[], double* const dst[], int iterations, FirMrState* const states[],
                   int channelCount, int threads) {
    FirMrState* owner = states[0];
    const FirArrangement* a = owner->arrangement;
    std::vector<BlockJob> jobs;
    std::vector<int> channelStart(channelCount + 1, 0);
    for (int c = 0; c < channelCount; ++c) {
        planBlocks(states[c], src[c], dst[c], iterations, jobs);
        channelStart[c + 1] = static_cast<int>(jobs.size());
    }
    const int count = static_cast<int>(jobs.size());
    if (channelCount > 1 && channelCount <= maxPass && crewParts(threads) >= channelCount) {
        int most = 1;
        for (int c = 0; c < channelCount; ++c) most = std::max(most, channelStart[c + 1] - channelStart[c]);
        if (ensureWorkers(owner, channelCount, channelCount * std::min(most, maxPass / channelCount)) != 0) return -2;
        const int share = owner->pass->slots / channelCount;
        auto work = [&](int c) {
            const PassSlots slots{c * share, share};
            runPasses(a, jobs, channelStart[c], channelStart[c + 1], slots, owner->workers[c], owner->pass, 0, 1,
                      nullptr);
        };
        runOnCrew(channelCount, work);
    } else {
        const int parts = crewParts(std::max(1, std::min({threads, std::min(count, maxPass), a->laneGroups})));
        if (ensureWorkers(owner, parts, std::min(count, maxPass)) != 0) return -2;
        CrewBarrier sync{parts};
        const PassSlots slots{0, owner->pass->slots};
        auto work = [&](int t) {
            runPasses(a, jobs, 0, count, slots, owner->workers[t], owner->pass, t, parts, &sync);
        };
        runOnCrew(parts, work);
    }
    for (int c = 0; c < channelCount; ++c) carryBlock(states[c], src[c], iterations);
    return 0;
}

int filterDirect(const double* src, double* dst, int iterations, FirMrState* state, int threads) {
    const FirArrangement* a = state->arrangement;
    const int L = a->up, M = a->down, J = a->paddedLength, H = state->historyLength;
    // The first rows of a call reach back into the history: they read a copy of
    // history and the call's first inputs; later rows read the source directly.
    // Chunks wholly inside the copy read it for every class.
    const int early = std::min(iterations, state->straddleRows);
    std::memcpy(state->straddle, state->history, sizeof(double) * H);
    std::memcpy(state->straddle + H, src, sizeof(double) * early * M);
    const FirKernels* k = currentKernels();
    // A few rows at a time for every class: their inputs (rows x M samples) stay in
    // L1 while the taps of all classes stream from L2 once per chunk; class after
    // class over the whole call would read the call's input from L2 once per class.
    runParts(threads, iterations, [&](int, int begin, int stop) {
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
                    k->dotRows(taps, length, state->straddle + H + first * static_cast<long long>(M) + offset, M,
                               straddleEnd - first, dst + static_cast<size_t>(first) * L + c, L);
                if (last > straddleEnd)
                    k->dotRows(taps, length, src + straddleEnd * static_cast<long long>(M) + offset, M, last - straddleEnd,
                               dst + static_cast<size_t>(straddleEnd) * L + c, L);
            }
        }
    });
    const long long consumed = static_cast<long long>(iterations) * M;
    if (consumed >= H) {
        std::memcpy(state->history, src + (consumed - H), sizeof(double) * H);
    } else {
        std::memmove(state->history, state->history + consumed, sizeof(double) * (H - consumed));
        std::memcpy(state->history + (H - consumed), src, sizeof(double) * consumed);
    }
    state->iterations += iterations;
    return 0;
}

int checkCall(const double* src, double* dst, int iterations, const FirMrState* state) {
    if (!state || state->magic != stateMagic) return -3;
    return !src || !dst || iterations < 1 ? -1 : 0;
}

int filterWith(const double* src, double* dst, int iterations, FirMrState* state, int threads) {
    int status = checkCall(src, dst, iterations, state);
    if (status != 0) return status;
    if (state->arrangement->spectral) return filterSpectral(&src, &dst, iterations, &state, 1, threads);
    return filterDirect(src, dst, iterations, state, threads);
}

}  // namespace

const FirKernels* firKernelsOf(KernelVariant variant) {
    switch (variant == KernelVariant::automatic ? kernelVariant() : variant) {
#if defined(__x86_64__)
    case KernelVariant::avx2: return &firKernelsAvx2;
    case KernelVariant::avx512: return &firKernelsAvx512;
#endif
    default: return &firKernelsPortable;
    }
}

void firMrChoosePath(FirMrPath path) {
    std::lock_guard<std::mutex> guard(cacheLock);
    pathChoice = path;
}

int firMrDescribe(const FirMrState* state, FirMrInfo* info) {
    if (!state || state->magic != stateMagic || !info) return -1;
    const FirArrangement* a = state->arrangement;
    info->spectral = a->spectral;
    info->paired = a->spectral && a->paired;
    info->rowsPerBlock = a->spectral ? a->rowsPerBlock : 0;
    info->blockLength = a->spectral ? a->blockLength : 0;
    info->foldCount = a->spectral ? a->foldCount : 0;
    info->quietFolds = a->spectral ? a->foldCount - a->quietFrom : 0;
    return 0;
}

int firMrInit(FirMrState** state, const double* taps, int tapCount, int upFactor, int upPhase, int downFactor,
              int downPhase, const double* delayLine) {
    return firMrInitStrided(state, FirTaps{taps, tapCount, 0, 1, 1.0}, upFactor, upPhase, downFactor, downPhase,
                            delayLine);
}

int firMrInitStrided(FirMrState** state, const FirTaps& taps, int upFactor, int upPhase, int downFactor,
                     int downPhase, const double* delayLine) {
    const int tapCount = taps.count;
    if (!state || !taps.values || tapCount < 1 || taps.start < 0 || taps.step < 1 || upFactor < 1 ||
        downFactor < 1 || upPhase < 0 || upPhase >= upFactor || downPhase < 0 || downPhase >= downFactor) {
        if (state) *state = nullptr;
        return -1;
    }
    *state = nullptr;
    FirArrangement* a = acquireArrangement(taps, upFactor, upPhase, downFactor, downPhase);
    FirMrState* s = a ? new (std::nothrow) FirMrState{} : nullptr;
    if (!s) {
        if (a) releaseArrangement(a);
        return -2;
    }
    s->magic = stateMagic;
    s->arrangement = a;
    const int delayCount = (tapCount + upFactor - 1) / upFactor;
    double* carried = nullptr;
    int carriedCount = 0;
    bool ok = true;
    if (a->spectral) {
        // The first block starts `lead` samples before the first input.
        s->segment = allocArray<double>(a->blockLength);
        s->filled = a->lead;
        carried = s->segment;
        carriedCount = a->lead;
        ok = s->segment != nullptr;
    } else {
        s->historyLength = (a->paddedLength + 1 + 7) / 8 * 8;
        // At least a whole chunk, so that the call's first chunk reads the copy
        // for every class rather than splitting its rows between two sources.
        s->straddleRows = std::max((s->historyLength + downFactor - 1) / downFactor + 1, directChunkRows);
        s->history = allocArray<double>(s->historyLength);
        s->straddle = allocArray<double>(s->historyLength + static_cast<size_t>(s->straddleRows) * downFactor);
        carried = s->history;
        carriedCount = s->historyLength;
        ok = s->history && s->straddle;
    }
    if (!ok) {
        firMrFree(s);
        return -2;
    }
    std::fill(carried, carried + carriedCount, 0.0);
    if (delayLine) {
        int n = std::min(delayCount, carriedCount);
        std::memcpy(carried + carriedCount - n, delayLine + delayCount - n, sizeof(double) * n);
    }
    *state = s;
    return 0;
}

int firMrFilter(const double* src, double* dst, int iterations, FirMrState* state) {
    return filterWith(src, dst, iterations, state, 1);
}

void firMrFree(FirMrState* state) {
    if (!state || state->magic != stateMagic) return;
    state->magic = 0;
    for (FirWorker* w : state->workers) freeWorker(w);
    freePassArea(state->pass);
    std::free(state->history);
    std::free(state->straddle);
    std::free(state->segment);
    releaseArrangement(state->arrangement);
    delete state;
}

int firMrFilterChannels(const double* const src[], double* const dst[], int iterations, FirMrState* const states[],
                        int channelCount, int threads) {
    if (!src || !dst || !states || channelCount < 1) return -1;
    if (threads <= 0) threads = availableCores();
    threads = std::clamp(threads, 1, maxThreads);
    bool joint = true;
    for (int c = 0; c < channelCount; ++c) {
        int status = checkCall(src[c], dst[c], iterations, states[c]);
        if (status != 0) return status;
        joint = joint && states[c]->arrangement == states[0]->arrangement && states[0]->arrangement->spectral;
    }
    if (channelCount == 1 || joint)
        return joint ? filterSpectral(src, dst, iterations, states, channelCount, threads)
                     : filterDirect(src[0], dst[0], iterations, states[0], threads);
    // A channel per thread.
    std::vector<int> status(channelCount, 0);
    runParts(std::min(threads, channelCount), channelCount, [&](int, int begin, int stop) {
        for (int c = begin; c < stop; ++c) status[c] = filterWith(src[c], dst[c], iterations, states[c], 1);
    });
    for (int s : status)
        if (s != 0) return s;
    return 0;
}
