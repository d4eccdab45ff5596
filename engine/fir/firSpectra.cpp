// The stored spectra of the frequency-domain path: each stored sub-filter
// transformed at the block length, split into the folds the decimation sums,
// the loud folds kept in double precision and the quiet ones in single; and the
// plans of the blocks' forward and inverse transforms.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "dsp/dft.h"
#include "engine/fir/firArrangement.h"

namespace {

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
// bin by bin, zeros past the m + 1 bins a fold uses and past the half spectrum
// (the middle fold of an odd M, see FirArrangement::foldCount).
template <typename Use>
void makeSpectrum(const FirArrangement* a, int g, double* time, fftw_complex* freq, Use use) {
    const int M = a->down, m = a->foldBins, P = a->blockLength;
    const size_t last = static_cast<size_t>(P) / 2;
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
                const bool halved = bin == last && P % 2 == 0 && M % 2 != 0;
                const double weight = halved ? scale / 2 : scale;
                if (j <= m && bin <= last)
                    use(f, v, lane, freq[bin][0] * weight, freq[bin][1] * weight);
                else
                    use(f, v, lane, 0.0, 0.0);
            }
}

// Stored spectra of long filters are kept in the cache between runs
// (filters/cache.h): the Sharp filter's take a few hundred transforms and up to
// 18 MB of scratch to build, and are read from the file instead.

// What the stored spectra are made of: the taps (by their hash), the factors and
// phases, the block layout, and the transforms' library (another version may
// plan them otherwise, to other bits).
uint64_t spectraKey(const FirArrangement* a) {
    const int32_t layout[] = {
        a->tapCount, a->up,        a->upPhase,    a->down,      a->downPhase,     a->foldBins,       a->blockLength,
        a->lead,     a->tailZeros, a->laneGroups, a->foldCount, a->spectrumCount, a->paired ? 1 : 0, a->rowsPerBlock};
    const size_t library = std::strlen(fftw_version);
    std::vector<unsigned char> bytes(sizeof a->tapsHash + sizeof layout + library);
    std::memcpy(bytes.data(), &a->tapsHash, sizeof a->tapsHash);
    std::memcpy(bytes.data() + sizeof a->tapsHash, layout, sizeof layout);
    std::memcpy(bytes.data() + sizeof a->tapsHash + sizeof layout, fftw_version, library);
    return cachedSpectraKey(static_cast<uint32_t>(a->tapCount), bytes.data(), bytes.size());
}

// The values of one fold of every spectrum: [v][g] of [re 8, im 8].
size_t foldValues(const FirArrangement* a) { return 16 * static_cast<size_t>(a->laneGroups) * a->spectrumCount; }

// The stored spectra from the cache's file of key, left in its copy; false when
// the cache has none for it.
bool readStoredSpectra(FirArrangement* a, uint64_t key) {
    CachedSpectra stored;
    if (!readCachedSpectra(key, a->foldCount, foldValues(a), &stored)) return false;
    // Only read, as built spectra are.
    a->quietFrom = stored.quietFrom;
    a->spectra = const_cast<double*>(stored.loud);
    a->quietSpectra = const_cast<float*>(stored.quiet);
    a->storedFile = stored.file;
    return true;
}

void keepStoredSpectra(const FirArrangement* a, uint64_t key) {
    writeCachedSpectra(key, a->foldCount, foldValues(a), CachedSpectra{a->spectra, a->quietSpectra, a->quietFrom, {}});
}

}  // namespace

quillon_status buildSpectra(FirArrangement* a) {
    const int L = a->up, m = a->foldBins, P = a->blockLength;
    double* time = allocArray<double>(P);
    fftw_complex* freq = allocArray<fftw_complex>(P / 2 + 1);
    fftw_complex* foldedIn = allocArray<fftw_complex>(static_cast<size_t>(L) * (m / 2 + 1));
    double* foldedOut = allocArray<double>(static_cast<size_t>(L) * m);
    quillon_status status = QUILLON_OK;
    if (!time || !freq || !foldedIn || !foldedOut) status = QUILLON_OUT_OF_MEMORY;
    if (status == QUILLON_OK) {
        // Measuring costs more than a whole file of blocks saves; the built-in
        // wisdom gives measured plans for free where it applies.
        std::lock_guard<std::mutex> hold(fftwPlannerLock());
        const unsigned flags = fftwPlanningFlags();
        a->forward = fftw_plan_dft_r2c_1d(P, time, freq, flags);
        int n = m;
        a->inverse = fftw_plan_many_dft_c2r(1, &n, L, foldedIn, nullptr, 1, m / 2 + 1, foldedOut, nullptr, 1, m, flags);
        if (!a->forward || !a->inverse) status = QUILLON_OUT_OF_MEMORY;
    }
    const uint64_t key = status == QUILLON_OK ? spectraKey(a) : 0;
    const bool stored = status == QUILLON_OK && readStoredSpectra(a, key);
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
    if (status == QUILLON_OK && !stored) makeSpectrum(a, 0, time, freq, measurePeaks);
    for (int from = firstQuietFold(foldPeak); status == QUILLON_OK && !stored;) {
        a->quietFrom = from;
        std::free(a->spectra);
        std::free(a->quietSpectra);
        a->spectra = allocArray<double>(static_cast<size_t>(G) * S * from * 16);
        a->quietSpectra = from < F ? allocArray<float>(static_cast<size_t>(G) * S * (F - from) * 16) : nullptr;
        if (!a->spectra || (from < F && !a->quietSpectra)) status = QUILLON_OUT_OF_MEMORY;
        std::fill(foldPeak.begin(), foldPeak.end(), 0.0);
        // [v][g][f][re 8, im 8]: the loud folds in double precision, the quiet ones in single.
        for (int g = 0; status == QUILLON_OK && g < S; ++g)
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
        if (status != QUILLON_OK || split == from) break;
        from = split;
    }
    if (status == QUILLON_OK && !stored) keepStoredSpectra(a, key);
    std::free(time);
    std::free(freq);
    std::free(foldedIn);
    std::free(foldedOut);
    return status;
}
