// The FIR stage's multiply-add kernels, written once for every instruction
// set. Each kernel file defines a width-traits type V and then includes this
// body inside its own anonymous namespace, so that every copy has internal
// linkage and is built with that file's target flags only.
//
// V::Reg, a vector type of the compiler, holds V::lanes doubles (8 / lanes
// registers make one logical 8-lane vector); V::fmadd(a, b, c) is a * b + c,
// fused where the set has it;
// V::loadPart loads the first `used` doubles and zeros; V::reduceRows sums the
// lanes of each row in the fixed order ((l0 + l4) + (l2 + l6)) + ((l1 + l5) +
// (l3 + l7)); V::spreadEight lays out eight interleaved bins as eight real
// parts then eight imaginary parts; V::rowGroup rows go through the dot
// products at once; V::pinsRegisters says whether values can be pinned to the
// set's vector registers, V::sixteenFloats whether a register holds sixteen
// floats. The order of every sum is the same in every set, so only
// fused against separate multiply-add tells their results apart.
//
// No include guard: each kernel file includes it once, in its own namespace.

constexpr int lanes = V::lanes;
constexpr int parts = 8 / lanes;
using Reg = V::Reg;

Reg load(const double* p) {
    Reg x;
    std::memcpy(&x, p, sizeof x);
    return x;
}

void store(double* p, Reg x) { std::memcpy(p, &x, sizeof x); }

// Keeps x in a register: the folds use each block value in two multiply-adds,
// and the compiler would otherwise read it from memory for each of them, which
// makes loads, not multiply-adds, the limit of their loops. A value wider than
// one of the set's registers (eight floats on NEON) is left to the compiler.
template <typename T>
void keepInRegister(T& x) {
    if constexpr (V::pinsRegisters && sizeof(T) <= sizeof(Reg))
#if defined(__aarch64__)
        asm("" : "+w"(x));
#else
        asm("" : "+v"(x));
#endif
    else
        (void)x;
}

// One fold of one block in the folds below: the products of the stored
// spectrum's (gr, gi) with the block's (xr, xi), added to the four sums, each
// block value kept in a register for its two multiply-adds.
template <typename T, typename Fmadd>
void addProducts(T gr, T gi, T xr, T xi, T& rr, T& ii, T& ri, T& ir, Fmadd fmadd) {
    keepInRegister(xr);
    keepInRegister(xi);
    rr = fmadd(gr, xr, rr);
    ii = fmadd(gi, xi, ii);
    ri = fmadd(gr, xi, ri);
    ir = fmadd(gi, xr, ir);
}

template <int Rows>
void dotRowGroup(const double* taps, int tapCount, const double* x, std::ptrdiff_t xStride, double* out,
                 std::ptrdiff_t outStride) {
    // Rows past Rows stay zero for the reduction; the loops are unrolled so that
    // every accumulator lives in a register.
    Reg acc[V::rowGroup][parts];
    _Pragma("GCC unroll 8") for (int i = 0; i < V::rowGroup; ++i)
        _Pragma("GCC unroll 8") for (int q = 0; q < parts; ++q) acc[i][q] = Reg{};
    int k = 0;
    for (; k + 8 <= tapCount; k += 8) {
        Reg t[parts];
        _Pragma("GCC unroll 8") for (int q = 0; q < parts; ++q) t[q] = load(taps + k + lanes * q);
        _Pragma("GCC unroll 8") for (int i = 0; i < Rows; ++i) _Pragma("GCC unroll 8") for (int q = 0; q < parts; ++q)
            acc[i][q] = V::fmadd(t[q], load(x + i * xStride + k + lanes * q), acc[i][q]);
    }
    if (k < tapCount) {
        // The taps past tapCount are zero; the inputs past it may not exist.
        Reg t[parts];
        _Pragma("GCC unroll 8") for (int q = 0; q < parts; ++q) t[q] = load(taps + k + lanes * q);
        _Pragma("GCC unroll 8") for (int i = 0; i < Rows; ++i) _Pragma("GCC unroll 8") for (int q = 0; q < parts; ++q)
            acc[i][q] = V::fmadd(t[q], V::loadPart(x + i * xStride + k + lanes * q, tapCount - k - lanes * q),
                                 acc[i][q]);
    }
    V::reduceRows<Rows>(acc, out, outStride);
}

// The rows left after the last whole group, Rows of them at the most.
template <int Rows>
void dotLastRows(const double* taps, int tapCount, const double* x, std::ptrdiff_t xStride, int rows, double* out,
                 std::ptrdiff_t outStride) {
    if constexpr (Rows > 0) {
        if (rows == Rows)
            dotRowGroup<Rows>(taps, tapCount, x, xStride, out, outStride);
        else
            dotLastRows<Rows - 1>(taps, tapCount, x, xStride, rows, out, outStride);
    }
}

// out[n] += sum over k < tapCount of taps[k] * x[n + k], for n < count: the
// outputs lie across the lanes, and each output's sum runs over k in order
// (the last outputs one at a time, with the same operation), so no horizontal
// sums and the same bits for any count.
void convolveAdd(const double* taps, int tapCount, const double* x, int count, double* out) {
    constexpr int width = 4 * lanes;
    int n = 0;
    for (; n + width <= count; n += width) {
        Reg acc[4] = {};
        for (int k = 0; k < tapCount; ++k) {
            const Reg t = Reg{} + taps[k];
            _Pragma("GCC unroll 4") for (int q = 0; q < 4; ++q)
                acc[q] = V::fmadd(t, load(x + n + q * lanes + k), acc[q]);
        }
        _Pragma("GCC unroll 4") for (int q = 0; q < 4; ++q)
            store(out + n + q * lanes, load(out + n + q * lanes) + acc[q]);
    }
    for (; n < count; ++n) {
        Reg acc{};
        for (int k = 0; k < tapCount; ++k) {
            Reg in{};
            in[0] = x[n + k];
            acc = V::fmadd(Reg{} + taps[k], in, acc);
        }
        out[n] += acc[0];
    }
}

void dotRows(const double* taps, int tapCount, const double* x, std::ptrdiff_t xStride, int rows, double* out,
             std::ptrdiff_t outStride) {
    int i = 0;
    for (; i + V::rowGroup <= rows; i += V::rowGroup)
        dotRowGroup<V::rowGroup>(taps, tapCount, x + i * xStride, xStride, out + i * outStride, outStride);
    dotLastRows<V::rowGroup - 1>(taps, tapCount, x + i * xStride, xStride, rows - i, out + i * outStride, outStride);
}

// One spectrum g of lane group v against Blocks blocks over folds fBegin ... fEnd - 1,
// one register's lanes at a time, the four partial sums of each block in registers,
// continued from the sums of the folds before (so the order of every sum is the
// same whatever the chunking).
template <int Blocks>
void foldGroup(const double* spectra, int spectrumCount, int laneGroups, int foldCount, const double* const blocks[],
               double* sums, int v, int g, int fBegin, int fEnd) {
    const double* gp = spectra + (static_cast<std::ptrdiff_t>(v) * spectrumCount + g) * foldCount * 16;
    // The same folds of the spectrum after the next, fetched while this one is
    // summed: the spectra stream from memory, the blocks stay in cache. Fetched
    // only one spectrum ahead, they came too late when the memory was busy.
    const double* next = gp + static_cast<std::ptrdiff_t>(foldCount) * 2 * 16;
    for (int part = 0; part < 8; part += lanes) {
        const double* xp[Blocks];
        double* s[Blocks];
        Reg rr[Blocks], ii[Blocks], ri[Blocks], ir[Blocks];
        _Pragma("GCC unroll 8") for (int b = 0; b < Blocks; ++b) {
            xp[b] = blocks[b] + static_cast<std::ptrdiff_t>(v) * foldCount * 16 + part;
            s[b] = sums + ((static_cast<std::ptrdiff_t>(b) * spectrumCount + g) * laneGroups + v) * 32 + part;
            if (fBegin == 0) {
                rr[b] = ii[b] = ri[b] = ir[b] = Reg{};
            } else {
                rr[b] = load(s[b]);
                ii[b] = load(s[b] + 8);
                ri[b] = load(s[b] + 16);
                ir[b] = load(s[b] + 24);
            }
        }
        for (int f = fBegin; f < fEnd; ++f) {
            if (part == 0) {
                __builtin_prefetch(next + f * 16, 0, 3);
                __builtin_prefetch(next + f * 16 + 8, 0, 3);
            }
            Reg gr = load(gp + f * 16 + part);
            Reg gi = load(gp + f * 16 + 8 + part);
            _Pragma("GCC unroll 8") for (int b = 0; b < Blocks; ++b) addProducts(
                gr, gi, load(xp[b] + f * 16), load(xp[b] + f * 16 + 8), rr[b], ii[b], ri[b], ir[b], V::fmadd);
        }
        _Pragma("GCC unroll 8") for (int b = 0; b < Blocks; ++b) {
            store(s[b], rr[b]);
            store(s[b] + 8, ii[b]);
            store(s[b] + 16, ri[b]);
            store(s[b] + 24, ir[b]);
        }
    }
}

// group<Blocks>(...) for Blocks = n, 1 <= n <= Most.
template <int Most, typename Group>
void foldBlocks(int n, Group& group, int first, int v, int g, int fBegin, int fEnd) {
    if constexpr (Most > 1)
        if (n < Most) return foldBlocks<Most - 1>(n, group, first, v, g, fBegin, fEnd);
    group.template operator()<Most>(first, v, g, fBegin, fEnd);
}

// Loops range of folds -> spectrum for one lane group: the pass's blocks over one range
// of folds (`chunk` folds, half of L1: see foldRange in engine/fir/firMr.cpp) stay in
// L1 while every spectrum's part of it streams by, and the partial sums of one
// lane group (about 75 KB) stay in L2.
// Up to 8 blocks share each pass over a spectrum, V::blockGroup at a time (as
// many as the set's registers hold the four sums of): the first group reads it
// from memory, the others from cache. group<Blocks>(first, v, g, fBegin, fEnd)
// folds the blocks first ... first + Blocks - 1.
template <typename Group>
void foldInRanges(int foldCount, int blockCount, int chunk, int v, int spectrumBegin, int spectrumEnd, Group group) {
    const int groups = (blockCount + V::blockGroup - 1) / V::blockGroup;
    for (int fBegin = 0; fBegin < foldCount; fBegin += chunk) {
        const int fEnd = fBegin + chunk < foldCount ? fBegin + chunk : foldCount;
        for (int g = spectrumBegin; g < spectrumEnd; ++g)
            for (int k = 0; k < groups; ++k) {
                const int first = blockCount * k / groups;
                foldBlocks<V::blockGroup>(blockCount * (k + 1) / groups - first, group, first, v, g, fBegin, fEnd);
            }
    }
}

void foldSpectra(const double* spectra, int spectrumCount, int laneGroups, int foldCount, const double* const blocks[],
                 int blockCount, double* sums, int v, int spectrumBegin, int spectrumEnd, int range) {
    foldInRanges(foldCount, blockCount, range, v, spectrumBegin, spectrumEnd,
                 [&]<int Blocks>(int first, int v, int g, int fBegin, int fEnd) {
                     foldGroup<Blocks>(spectra, spectrumCount, laneGroups, foldCount, blocks + first,
                                       sums + static_cast<std::ptrdiff_t>(first) * spectrumCount * laneGroups * 32, v,
                                       g, fBegin, fEnd);
                 });
}

void spreadBins(const double* bins, int foldBins, int laneGroups, int foldCount, double* folded) {
    int v = 0;
    for (; v < laneGroups && v * 8 + 7 <= foldBins; ++v) {
        double* dst = folded + static_cast<std::ptrdiff_t>(v) * foldCount * 16;
        for (int f = 0; f < foldCount; ++f)
            V::spreadEight(bins + 2 * (static_cast<std::ptrdiff_t>(f) * foldBins + v * 8), dst + f * 16);
    }
    for (; v < laneGroups; ++v) spreadPartialGroup(bins, foldBins, v, foldCount, folded);
}

// Single precision, for the quiet folds (see FirKernels::foldQuietSpectra) and
// the true-peak meter (peakMeterBody.h, included after this body), as the
// compiler's own vector types: eight floats make half an AVX-512 register, one
// AVX register, or two SSE or NEON registers.
using Floats = float __attribute__((vector_size(32)));
using Eight = double __attribute__((vector_size(64)));
// These functions have internal linkage: how a set without registers this wide
// would pass such vectors to an outside caller does not matter here (the kernel
// files are built with -Wno-psabi, see engine/CMakeLists.txt).

Floats loadFloats(const float* p) {
    Floats x;
    std::memcpy(&x, p, sizeof x);
    return x;
}

void storeFloats(float* p, Floats x) { std::memcpy(p, &x, sizeof x); }

Eight loadEight(const double* p) {
    Eight x;
    std::memcpy(&x, p, sizeof x);
    return x;
}

void storeEight(double* p, Eight x) { std::memcpy(p, &x, sizeof x); }

// Shuffles of the set's own registers (V::Reg, a vector type of the compiler,
// so every set takes the same indices): written as eight-lane vectors, a set
// of narrower registers would have them taken apart through memory.
template <std::size_t... I>
Reg reversedLanes(Reg x, std::index_sequence<I...>) {
    return __builtin_shufflevector(x, x, (lanes - 1 - static_cast<int>(I))...);
}
Reg reversed(Reg x) { return reversedLanes(x, std::make_index_sequence<lanes>{}); }

// The lanes of a then b taken alternately from lane `from` on: a0 b0 a1 b1 ...
template <int From, std::size_t... I>
Reg zipLanes(Reg a, Reg b, std::index_sequence<I...>) {
    return __builtin_shufflevector(a, b, (From + static_cast<int>(I) / 2 + (I % 2 != 0 ? lanes : 0))...);
}

// Runs of Run lanes taken alternately from a and b: the step of a transpose that
// swaps the off-diagonal Run x Run tiles of the pair (a, b); High takes the
// second runs of each.
template <int Run, bool High, std::size_t... I>
Reg alternateRuns(Reg a, Reg b, std::index_sequence<I...>) {
    return __builtin_shufflevector(
        a, b, (static_cast<int>(I) + (High ? Run : 0) + ((static_cast<int>(I) / Run) % 2 != 0 ? lanes - Run : 0))...);
}

// out[2k] = re[k] + re[m - k], out[2k + 1] = im[k] - im[m - k] for k <= m / 2:
// a register of k at a time against the mirrored ones, reversed in the register.
void mirrorAdd(const double* re, const double* im, int m, double* out) {
    const int half = m / 2 + 1;
    const auto index = std::make_index_sequence<lanes>{};
    int k = 0;
    for (; k + lanes <= half; k += lanes) {
        const Reg a = load(re + k) + reversed(load(re + m - k - (lanes - 1)));
        const Reg b = load(im + k) - reversed(load(im + m - k - (lanes - 1)));
        store(out + 2 * k, zipLanes<0>(a, b, index));
        store(out + 2 * k + lanes, zipLanes<lanes / 2>(a, b, index));
    }
    for (; k < half; ++k) {
        out[2 * k] = re[k] + re[m - k];
        out[2 * k + 1] = im[k] - im[m - k];
    }
}

void unfoldSums(const double* sums, int spectrumCount, int laneGroups, int foldBins, const int* convClass,
                const int* corrClass, double* scratch, double* foldedIn) {
    const int G = laneGroups, half = foldBins / 2 + 1;
    double* re1 = scratch;
    double* im1 = re1 + G * 8;
    double* re2 = im1 + G * 8;
    double* im2 = re2 + G * 8;
    for (int g = 0; g < spectrumCount; ++g) {
        const double* s = sums + static_cast<std::ptrdiff_t>(g) * G * 32;
        for (int v = 0; v < G; ++v) {
            const Eight rr = loadEight(s + v * 32), ii = loadEight(s + v * 32 + 8);
            const Eight ri = loadEight(s + v * 32 + 16), ir = loadEight(s + v * 32 + 24);
            storeEight(re1 + v * 8, rr - ii);
            storeEight(im1 + v * 8, ri + ir);
            storeEight(re2 + v * 8, rr + ii);
            storeEight(im2 + v * 8, ri - ir);
        }
        mirrorAdd(re1, im1, foldBins, foldedIn + 2 * static_cast<std::ptrdiff_t>(convClass[g]) * half);
        if (corrClass[g] >= 0)
            mirrorAdd(re2, im2, foldBins, foldedIn + 2 * static_cast<std::ptrdiff_t>(corrClass[g]) * half);
    }
}

// A tile of lanes rows of lanes classes: r[c] holds class c's values for rows
// 0 ... lanes - 1, and row i of the result is written as classes 0 ... lanes - 1
// at out + i * stride. Each step swaps the off-diagonal tiles of twice its run.
template <int Run = 1>
void transposeTile(Reg r[lanes], double* out, std::ptrdiff_t stride) {
    if constexpr (Run < lanes) {
        const auto index = std::make_index_sequence<lanes>{};
        _Pragma("GCC unroll 8") for (int i = 0; i < lanes; ++i) if ((i / Run) % 2 == 0) {
            const Reg low = alternateRuns<Run, false>(r[i], r[i + Run], index);
            r[i + Run] = alternateRuns<Run, true>(r[i], r[i + Run], index);
            r[i] = low;
        }
        transposeTile<2 * Run>(r, out, stride);
    } else {
        _Pragma("GCC unroll 8") for (int i = 0; i < lanes; ++i) store(out + i * stride, r[i]);
    }
}

void scatterRows(const double* inverse, int classes, int foldBins, int* at, int rows, double* dst) {
    const int L = classes, m = foldBins;
    // One class's next eight rows, one value at a time, wrapping around its inverse.
    auto oneByOne = [&](int c, double* out) {
        const double* from = inverse + static_cast<std::ptrdiff_t>(c) * m;
        int k = at[c];
        for (int i = 0; i < lanes; ++i) {
            out[i * L + c] = from[k];
            k = k + 1 == m ? 0 : k + 1;
        }
        at[c] = k;
    };
    int s = 0;
    // A register of rows at a time: each class gives that many consecutive
    // values of its inverse, turned into rows of as many classes in registers.
    for (; s + lanes <= rows; s += lanes) {
        double* out = dst + static_cast<std::ptrdiff_t>(s) * L;
        int c = 0;
        for (; c + lanes <= L; c += lanes) {
            bool whole = true;
            for (int i = 0; i < lanes; ++i) whole = whole && at[c + i] + lanes <= m;
            if (!whole) {
                for (int i = 0; i < lanes; ++i) oneByOne(c + i, out);
                continue;
            }
            Reg r[lanes];
            _Pragma("GCC unroll 8") for (int i = 0; i < lanes; ++i) {
                r[i] = load(inverse + static_cast<std::ptrdiff_t>(c + i) * m + at[c + i]);
                at[c + i] = at[c + i] + lanes == m ? 0 : at[c + i] + lanes;
            }
            transposeTile(r, out + c, L);
        }
        for (; c < L; ++c) oneByOne(c, out);
    }
    for (; s < rows; ++s) {
        double* row = dst + static_cast<std::ptrdiff_t>(s) * L;
        for (int c = 0; c < L; ++c) {
            row[c] = inverse[static_cast<std::ptrdiff_t>(c) * m + at[c]];
            at[c] = at[c] + 1 == m ? 0 : at[c] + 1;
        }
    }
}

// A quiet fold of a lane group (eight real parts, then eight imaginary parts)
// and one block's four partial sums over such folds, kept as sums lays them out
// (rr, ii, ri, ir). The stored spectrum's fold times the block's gives [Gr Xr |
// Gi Xi] and, times the block's with its halves swapped, [Gr Xi | Gi Xr]: where
// a register holds sixteen floats (AVX-512), two multiply-adds make the four
// sums of eight lanes. Elsewhere each sum has its own register. Every lane
// gets the same operations either way.
using Sixteen = float __attribute__((vector_size(64)));

template <typename W>
struct QuietSumsWide {
    using Fold = Sixteen;
    static Fold load(const float* p) {
        Fold x;
        std::memcpy(&x, p, sizeof x);
        return x;
    }
    Sixteen same, cross;  // [rr | ii], [ri | ir]

    void clear() { same = cross = Sixteen{}; }
    void read(const float* s) {
        same = load(s);
        cross = load(s + 16);
    }
    void write(float* s) const {
        std::memcpy(s, &same, sizeof same);
        std::memcpy(s + 16, &cross, sizeof cross);
    }
    void add(Fold g, Fold x) {
        keepInRegister(x);
        same = W::fmaddFloats(g, x, same);
        cross = W::fmaddFloats(g, __builtin_shufflevector(x, x, 8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7),
                               cross);
    }
    void sumsInto(Floats four[4]) const {
        four[0] = __builtin_shufflevector(same, same, 0, 1, 2, 3, 4, 5, 6, 7);
        four[1] = __builtin_shufflevector(same, same, 8, 9, 10, 11, 12, 13, 14, 15);
        four[2] = __builtin_shufflevector(cross, cross, 0, 1, 2, 3, 4, 5, 6, 7);
        four[3] = __builtin_shufflevector(cross, cross, 8, 9, 10, 11, 12, 13, 14, 15);
    }
};
template <typename W>
struct QuietSumsSplit {
    struct Fold {
        Floats re, im;
    };
    static Fold load(const float* p) { return {loadFloats(p), loadFloats(p + 8)}; }
    Floats rr, ii, ri, ir;

    void clear() { rr = ii = ri = ir = Floats{}; }
    void read(const float* s) {
        rr = loadFloats(s);
        ii = loadFloats(s + 8);
        ri = loadFloats(s + 16);
        ir = loadFloats(s + 24);
    }
    void write(float* s) const {
        storeFloats(s, rr);
        storeFloats(s + 8, ii);
        storeFloats(s + 16, ri);
        storeFloats(s + 24, ir);
    }
    void add(Fold g, Fold x) { addProducts(g.re, g.im, x.re, x.im, rr, ii, ri, ir, W::template fmaddFloats<Floats>); }
    void sumsInto(Floats four[4]) const {
        four[0] = rr;
        four[1] = ii;
        four[2] = ri;
        four[3] = ir;
    }
};

using QuietSums = std::conditional_t<V::sixteenFloats, QuietSumsWide<V>, QuietSumsSplit<V>>;

// foldGroup for the quiet folds. The sums of the last range of folds are added
// to the double-precision sums (totals, laid out as sums); the earlier ranges
// leave theirs in sums.
template <int Blocks>
void foldQuietGroup(const float* spectra, int spectrumCount, int laneGroups, int foldCount, const float* const blocks[],
                    float* sums, double* totals, int v, int g, int fBegin, int fEnd) {
    const float* gp = spectra + (static_cast<std::ptrdiff_t>(v) * spectrumCount + g) * foldCount * 16;
    const float* next = gp + static_cast<std::ptrdiff_t>(foldCount) * 2 * 16;
    const float* xp[Blocks];
    float* s[Blocks];
    QuietSums acc[Blocks];
    _Pragma("GCC unroll 8") for (int b = 0; b < Blocks; ++b) {
        xp[b] = blocks[b] + static_cast<std::ptrdiff_t>(v) * foldCount * 16;
        s[b] = sums + ((static_cast<std::ptrdiff_t>(b) * spectrumCount + g) * laneGroups + v) * 32;
        if (fBegin == 0)
            acc[b].clear();
        else
            acc[b].read(s[b]);
    }
    for (int f = fBegin; f < fEnd; ++f) {
        __builtin_prefetch(next + f * 16, 0, 3);
        const QuietSums::Fold gf = QuietSums::load(gp + f * 16);
        _Pragma("GCC unroll 8") for (int b = 0; b < Blocks; ++b) acc[b].add(gf, QuietSums::load(xp[b] + f * 16));
    }
    _Pragma("GCC unroll 8") for (int b = 0; b < Blocks; ++b) {
        if (fEnd == foldCount) {
            double* t = totals + (s[b] - sums);
            Floats four[4];
            acc[b].sumsInto(four);
            _Pragma("GCC unroll 4") for (int q = 0; q < 4; ++q)
                storeEight(t + 8 * q, loadEight(t + 8 * q) + __builtin_convertvector(four[q], Eight));
        } else {
            acc[b].write(s[b]);
        }
    }
}

// The loops of foldSpectra (a fold of a block takes half the bytes, so twice the
// folds make a range of the same size).
void foldQuietSpectra(const float* spectra, int spectrumCount, int laneGroups, int foldCount,
                      const float* const blocks[], int blockCount, float* sums, double* totals, int v,
                      int spectrumBegin, int spectrumEnd, int range) {
    foldInRanges(foldCount, blockCount, range, v, spectrumBegin, spectrumEnd,
                 [&]<int Blocks>(int first, int v, int g, int fBegin, int fEnd) {
                     const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(first) * spectrumCount * laneGroups * 32;
                     foldQuietGroup<Blocks>(spectra, spectrumCount, laneGroups, foldCount, blocks + first, sums + at,
                                            totals + at, v, g, fBegin, fEnd);
                 });
}

void spreadQuietBins(const double* bins, int foldBins, int laneGroups, int foldCount, float* folded) {
    for (int v = 0; v < laneGroups; ++v) {
        float* dst = folded + static_cast<std::ptrdiff_t>(v) * foldCount * 16;
        const int used = foldBins + 1 - v * 8;
        for (int f = 0; f < foldCount; ++f) {
            const double* from = bins + 2 * (static_cast<std::ptrdiff_t>(f) * foldBins + v * 8);
            if (used >= 8) {
                alignas(64) double spread[16];
                V::spreadEight(from, spread);
                Eight re, im;
                std::memcpy(&re, spread, sizeof re);
                std::memcpy(&im, spread + 8, sizeof im);
                storeFloats(dst + f * 16, __builtin_convertvector(re, Floats));
                storeFloats(dst + f * 16 + 8, __builtin_convertvector(im, Floats));
            } else {
                for (int lane = 0; lane < 8; ++lane) {
                    dst[f * 16 + lane] = lane < used ? static_cast<float>(from[2 * lane]) : 0.0f;
                    dst[f * 16 + 8 + lane] = lane < used ? static_cast<float>(from[2 * lane + 1]) : 0.0f;
                }
            }
        }
    }
}
