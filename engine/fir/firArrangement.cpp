// The FIR stage's arrangement: the output classes of the taps, factors and
// phases, the choice between the direct sum and the frequency-domain blocks,
// the block layout and the pairing of classes that lets one stored spectrum
// serve two, and the process's cache of built arrangements.
#include "engine/fir/firArrangement.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <numeric>

#include "dsp/dft.h"
#include "engine/fir/firArrangementForTests.h"

namespace {

// Rows (iterations) per transform block: 75 divides both 300 and 150, the call
// sizes of the conversion run for 48 and 96 kHz, so its calls never end inside a
// block. With one class (88.2 and 176.4 kHz, and 352.8 kHz once decimated to
// 88.2) a row is one output, and 75 of them would not pay for the transforms:
// such blocks take 294 times as many rows, 22050, which divides those rates'
// call sizes (44100 iterations).
constexpr int blockRows = 75;
constexpr int fewClasses = 8;
constexpr int fewClassesRows = 75 * 294;

// With a down-factor of 160 (48 kHz input) a block of 75 rows is mostly
// overhead: it takes twice the rows (150, which divides both call sizes).
constexpr int shortDown = 160;

int rowsPerBlockFor(int classes, int down) {
    if (classes < fewClasses) return fewClassesRows;
    return down <= shortDown ? 2 * blockRows : blockRows;
}
// Below this sub-filter length the fixed cost of the transforms (about M
// multiply-adds per output at least) exceeds the direct sum.
constexpr int spectralMinLength = 768;

// Arrangements nobody uses kept for the next object of their rates, each holding
// its taps laid out again or its stored spectra (up to 38 MB for the Sharp filter).
constexpr int keptUnused = 2;

std::mutex cacheLock;
std::vector<FirArrangement*> cache;
FirMrPath pathChoice = FirMrPath::automatic;  // under cacheLock
int64_t arrangementsBuilt = 0;                // under cacheLock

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
    if (a->storedFile.mapping) {
        releaseCachedFile(&a->storedFile);
    } else {
        std::free(a->spectra);
        std::free(a->quietSpectra);
    }
    {
        std::lock_guard<std::mutex> hold(fftwPlannerLock());
        if (a->forward) fftw_destroy_plan(a->forward);
        if (a->inverse) fftw_destroy_plan(a->inverse);
    }
    delete a;
}

bool tapsSymmetric(const FirTaps& h) {
    const int n = h.count;
    for (int q = 0; q < n / 2; ++q) {
        const double a = tapAt(h, q), b = tapAt(h, n - 1 - q);
        if (std::memcmp(&a, &b, sizeof(double)) != 0) return false;
    }
    return true;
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
    if (!tapsSymmetric(a->taps)) return false;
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
    // start = -lead = M (R - m) - shift must be a half of residue: mod M / 2 for
    // an even M, which needs an even residue; for an odd M, 2 has an inverse mod
    // M, (M + 1) / 2, and every residue has its one half mod M.
    const int period = M % 2 == 0 ? M / 2 : M;
    if (M % 2 == 0 && residue % 2 != 0) return false;
    const long long half = M % 2 == 0 ? residue / 2 : floorMod(residue * ((M + 1) / 2), M);
    // A negative shift lets the block run on past its last row's newest input;
    // no row of the block needs those inputs, and they are always taken as zeros
    // (see loadBlock), so a block gives the same bits whether or not its call
    // brought them. It serves the phases where the block would otherwise end
    // before its last rows' inputs, such as the one a pre-decimator's delay gives.
    shift = static_cast<int>(floorMod(-half, period));
    if (shift + maxNewest > M - 1) shift -= period;
    return shift + maxNewest <= M - 1;
}

// The frequency-domain layout: the pairing of classes, the blocks, which
// spectra are stored and where each class's rows start in a block's inverse.
void arrangeBlocks(FirArrangement* a) {
    const int L = a->up, M = a->down;
    std::vector<int> partner;
    int shift = 0;
    a->paired = pairClasses(a, partner, shift);
    if (!a->paired) shift = 0;
    a->tailZeros = std::max(0, -shift);
    layoutBlocks(a, shift);
    const int m = a->foldBins;
    a->laneGroups = (m + 1 + 7) / 8;
    a->foldCount = (M + 1) / 2;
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
}

bool spectralPossible(const FirArrangement* a) { return std::gcd(a->up, a->down) == 1; }

FirArrangement* buildArrangement(const FirTaps& taps, uint64_t tapsHash, int L, int upPhase, int M, int downPhase,
                                 FirMrPath path) {
    const int N = taps.count;
    FirArrangement* a = new (std::nothrow) FirArrangement{};
    if (!a) return nullptr;
    a->tapCount = N;
    a->up = L;
    a->upPhase = upPhase;
    a->down = M;
    a->downPhase = downPhase;
    a->taps = taps;
    a->tapsHash = tapsHash;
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
    bool wantSpectral = path == FirMrPath::spectral ||
                        (path == FirMrPath::automatic && a->maxLength >= spectralMinLength);
    a->spectral = wantSpectral && spectralPossible(a);
    a->rowsPerBlock = rowsPerBlockFor(L, M);
    if (a->spectral) arrangeBlocks(a);
    const quillon_status status = a->spectral ? buildSpectra(a) : buildDirect(a);
    a->taps = FirTaps{};
    if (status != QUILLON_OK) {
        freeArrangement(a);
        return nullptr;
    }
    return a;
}

// Frees the arrangements nobody uses (under cacheLock); how many there were.
size_t dropUnused() {
    return std::erase_if(cache, [](FirArrangement* a) {
        if (a->users > 0) return false;
        freeArrangement(a);
        return true;
    });
}

// Arrangements nobody uses any more go with the process, before the cache itself.
struct CacheRelease {
    ~CacheRelease() {
        std::lock_guard<std::mutex> guard(cacheLock);
        dropUnused();
    }
};
CacheRelease cacheRelease;

}  // namespace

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
    FirArrangement* a = buildArrangement(taps, hash, L, upPhase, M, downPhase, pathChoice);
    // Memory short: the kept ones make room first.
    if (!a && dropUnused() > 0) a = buildArrangement(taps, hash, L, upPhase, M, downPhase, pathChoice);
    if (!a) return nullptr;
    ++arrangementsBuilt;
    a->users = 1;
    cache.push_back(a);
    return a;
}

// A host that destroys an object and makes one of another rate, then of the
// first rate again, finds that rate's arrangement still built: the last
// keptUnused arrangements nobody uses stay, the ones released before them go.
void releaseArrangement(FirArrangement* a) {
    std::lock_guard<std::mutex> guard(cacheLock);
    if (--a->users > 0) return;
    // The cache runs from the longest unused to the newest released.
    std::erase(cache, a);
    cache.push_back(a);
    int unused = 0;
    for (FirArrangement* b : cache) unused += b->users == 0;
    std::erase_if(cache, [&unused](FirArrangement* b) {
        if (b->users > 0 || unused <= keptUnused) return false;
        --unused;
        freeArrangement(b);
        return true;
    });
}

int64_t arrangementsBuiltForTests() {
    std::lock_guard<std::mutex> guard(cacheLock);
    return arrangementsBuilt;
}

void chooseArrangementPath(FirMrPath path) {
    std::lock_guard<std::mutex> guard(cacheLock);
    pathChoice = path;
}
