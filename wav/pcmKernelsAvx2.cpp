// AVX2 decoding and encoding loops, built with their own target flags and
// chosen at start-up only on processors that report AVX2. Each layout is one
// pass per block: the samples go from the file's bytes to doubles, or from
// doubles to the file's bytes, without the channel areas in between.
// Every step is exact or rounds with an explicit mode (the roundings to
// integers use the instruction's own nearest-even mode and truncate integral
// values only), so nothing depends on the floating-point environment.
// Nothing here may be inline code shared with other translation units: only
// intrinsics and functions of this file's anonymous namespace.
#include <immintrin.h>

#include <cstring>

#include "dsp/primitives.h"
#include "wav/pcmKernels.h"

namespace {

constexpr int roundNearest = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;

int drawUniform16(int16_t* dst, int len, int16_t low, int16_t high, uint32_t* seed);

// ---- Decoding ----
// A group is the frames one pass of the loop decodes. The frames left after the
// last whole group are copied into a zeroed group of their own, decoded there
// and copied out, so the loads never reach past the block's bytes.
template <int Frames, int FrameBytes, typename Group>
void decodeGroups(const unsigned char* bytes, int32_t count, double* left, double* right, Group group) {
    int32_t k = 0;
    for (; k + Frames <= count; k += Frames)
        group(bytes + static_cast<size_t>(k) * FrameBytes, left + k, right ? right + k : nullptr);
    if (k == count) return;
    alignas(32) unsigned char lastBytes[Frames * FrameBytes] = {};
    alignas(32) double lastLeft[Frames], lastRight[Frames];
    const size_t frames = static_cast<size_t>(count - k);
    std::memcpy(lastBytes, bytes + static_cast<size_t>(k) * FrameBytes, frames * FrameBytes);
    group(lastBytes, lastLeft, lastRight);
    std::memcpy(left + k, lastLeft, frames * sizeof(double));
    if (right) std::memcpy(right + k, lastRight, frames * sizeof(double));
}

// Four int32 of each half of v, times scale, to a and b.
void storeScaled(__m256i v, __m256d scale, double* a, double* b) {
    _mm256_storeu_pd(a, _mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(v)), scale));
    _mm256_storeu_pd(b, _mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(v, 1)), scale));
}

void decode16(void* raw, int channelCount, int32_t count, double* const channels[2]) {
    const auto* bytes = static_cast<const unsigned char*>(raw);
    const __m256d scale = _mm256_set1_pd(1.0 / 32768);
    if (channelCount == 2) {
        // Each 32-bit word is one frame: left in its low half, right in its high half.
        decodeGroups<8, 4>(bytes, count, channels[0], channels[1], [&](const unsigned char* p, double* l, double* r) {
            __m256i frames = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
            __m256i lefts = _mm256_srai_epi32(_mm256_slli_epi32(frames, 16), 16);
            __m256i rights = _mm256_srai_epi32(frames, 16);
            storeScaled(lefts, scale, l, l + 4);
            storeScaled(rights, scale, r, r + 4);
        });
        return;
    }
    decodeGroups<8, 2>(bytes, count, channels[0], nullptr, [&](const unsigned char* p, double* l, double*) {
        storeScaled(_mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))), scale, l, l + 4);
    });
}

// 24 bytes: bytes 0 ... 15 in the low half, bytes 8 ... 23 in the high half.
__m256i loadTwentyFour(const unsigned char* p) {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
                                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8)), 1);
}

// As the reference does, each 3-byte sample goes to the top of a 32-bit word
// (its sign in bit 31) and converts with the 32-bit scale.
void decodePacked24(void* raw, int channelCount, int32_t count, double* const channels[2]) {
    const auto* bytes = static_cast<const unsigned char*>(raw);
    const __m256d scale = _mm256_set1_pd(1.0 / 2147483648.0);
    if (channelCount == 2) {
        // Four frames; the words come out as L0 L1 R0 R1 | L2 L3 R2 R3.
        const __m256i spread = _mm256_setr_epi8(-1, 0, 1, 2, -1, 6, 7, 8, -1, 3, 4, 5, -1, 9, 10, 11,  //
                                                -1, 4, 5, 6, -1, 10, 11, 12, -1, 7, 8, 9, -1, 13, 14, 15);
        decodeGroups<4, 6>(bytes, count, channels[0], channels[1], [&](const unsigned char* p, double* l, double* r) {
            __m256i words = _mm256_shuffle_epi8(loadTwentyFour(p), spread);
            storeScaled(_mm256_permute4x64_epi64(words, _MM_SHUFFLE(3, 1, 2, 0)), scale, l, r);
        });
        return;
    }
    const __m256i spread = _mm256_setr_epi8(-1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11,  //
                                            -1, 4, 5, 6, -1, 7, 8, 9, -1, 10, 11, 12, -1, 13, 14, 15);
    decodeGroups<8, 3>(bytes, count, channels[0], nullptr, [&](const unsigned char* p, double* l, double*) {
        storeScaled(_mm256_shuffle_epi8(loadTwentyFour(p), spread), scale, l, l + 4);
    });
}

void decodeWords(void* raw, int channelCount, int32_t count, int sf, double* const channels[2]) {
    const auto* bytes = static_cast<const unsigned char*>(raw);
    // 2^-sf, built from its exponent: exact, as the reference's ldexp.
    const uint64_t scaleBits = static_cast<uint64_t>(1023 - sf) << 52;
    double power;
    std::memcpy(&power, &scaleBits, 8);
    const __m256d scale = _mm256_set1_pd(power);
    if (channelCount == 2) {
        const __m256i split = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
        decodeGroups<4, 8>(bytes, count, channels[0], channels[1], [&](const unsigned char* p, double* l, double* r) {
            __m256i words = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
            storeScaled(_mm256_permutevar8x32_epi32(words, split), scale, l, r);
        });
        return;
    }
    decodeGroups<8, 4>(bytes, count, channels[0], nullptr, [&](const unsigned char* p, double* l, double*) {
        storeScaled(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), scale, l, l + 4);
    });
}

// Finite values widened, NaN and infinities +0.
void storeFinite(__m128 floats, double* to) {
    const __m256d magnitudeMask = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7FFFFFFFFFFFFFFF));
    const __m256d infinity = _mm256_set1_pd(__builtin_inf());
    __m256d wide = _mm256_cvtps_pd(floats);
    __m256d finite = _mm256_cmp_pd(_mm256_and_pd(wide, magnitudeMask), infinity, _CMP_LT_OQ);
    _mm256_storeu_pd(to, _mm256_and_pd(wide, finite));
}

void decodeFloats(void* raw, int channelCount, int32_t count, double* const channels[2]) {
    const auto* bytes = static_cast<const unsigned char*>(raw);
    if (channelCount == 2) {
        const __m256i split = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
        decodeGroups<4, 8>(bytes, count, channels[0], channels[1], [&](const unsigned char* p, double* l, double* r) {
            __m256 words = _mm256_permutevar8x32_ps(_mm256_loadu_ps(reinterpret_cast<const float*>(p)), split);
            storeFinite(_mm256_castps256_ps128(words), l);
            storeFinite(_mm256_extractf128_ps(words, 1), r);
        });
        return;
    }
    decodeGroups<8, 4>(bytes, count, channels[0], nullptr, [&](const unsigned char* p, double* l, double*) {
        __m256 words = _mm256_loadu_ps(reinterpret_cast<const float*>(p));
        storeFinite(_mm256_castps256_ps128(words), l);
        storeFinite(_mm256_extractf128_ps(words, 1), l + 4);
    });
}

// ---- Encoding ----
// Doubles in the int32 range: rounded to nearest with ties to even, NaN to 0,
// saturated. Integral doubles then truncate exactly to the integers.
__m256d roundToInt32Range(__m256d x) {
    __m256d rounded = _mm256_round_pd(x, roundNearest);
    rounded = _mm256_and_pd(rounded, _mm256_cmp_pd(x, x, _CMP_ORD_Q));
    return _mm256_min_pd(_mm256_max_pd(rounded, _mm256_set1_pd(-2147483648.0)), _mm256_set1_pd(2147483647.0));
}

// What a block adds to the clip report: counts per lane, the peak magnitude.
struct Tally {
    __m256i clipped = _mm256_setzero_si256();
    __m256d peak;
};

void notePeak(Tally* tally, __m256d x) {
    // A NaN magnitude leaves the peak alone: max returns its second operand then.
    const __m256d magnitudeMask = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7FFFFFFFFFFFFFFF));
    tally->peak = _mm256_max_pd(_mm256_and_pd(x, magnitudeMask), tally->peak);
}

void noteClipped(Tally* tally, __m256d clipped) {
    // An all-ones lane is -1.
    tally->clipped = _mm256_sub_epi64(tally->clipped, _mm256_castpd_si256(clipped));
}

void addTally(const Tally& tally, ClipReport* report) {
    alignas(32) int64_t counts[4];
    alignas(32) double peaks[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(counts), tally.clipped);
    _mm256_store_pd(peaks, tally.peak);
    double peak = report->peak;
    for (int i = 0; i < 4; ++i) {
        report->clippedSamples += static_cast<uint64_t>(counts[i]);
        if (peaks[i] > peak) peak = peaks[i];
    }
    report->peak = peak;
}

// The frames one pass of the encoding loop handles. Those left after the last
// whole group go through a zeroed group of their own (silence with no dither
// neither clips nor raises the peak), and only their bytes are copied out.
constexpr int groupFrames = 8;

template <int Channels, typename Group>
void encodeGroups(const double* const channels[2], int32_t count, unsigned char* out, int sampleBytes, Group group) {
    const double* left = channels[0];
    const double* right = Channels == 2 ? channels[1] : channels[0];
    const size_t frameBytes = static_cast<size_t>(Channels) * sampleBytes;
    int32_t k = 0;
    for (; k + groupFrames <= count; k += groupFrames) group(left + k, right + k, k, out + k * frameBytes);
    if (k == count) return;
    alignas(32) double lastLeft[groupFrames] = {}, lastRight[groupFrames] = {};
    alignas(32) unsigned char lastBytes[groupFrames * 2 * 4];
    const size_t frames = static_cast<size_t>(count - k);
    std::memcpy(lastLeft, left + k, frames * sizeof(double));
    std::memcpy(lastRight, right + k, frames * sizeof(double));
    group(lastLeft, lastRight, k, lastBytes);
    std::memcpy(out + k * frameBytes, lastBytes, frames * frameBytes);
}

// One channel's four samples through the 16-bit steps, the shaped dither d
// added when Dithered; the four int16 results as int32 lanes.
template <bool Dithered>
__m128i sixteenBits(__m256d x, __m256d d, Tally* tally) {
    notePeak(tally, x);
    __m256d value = roundToInt32Range(_mm256_mul_pd(x, _mm256_set1_pd(1073741824.0)));
    // The reference saturates the sum to int32; a sum beyond that range is far
    // beyond both clip thresholds and saturates to the same int16 anyway.
    if (Dithered) value = _mm256_add_pd(value, d);
    // Values that round beyond the 16-bit range; see the reference encoder.
    noteClipped(tally, _mm256_or_pd(_mm256_cmp_pd(value, _mm256_set1_pd(1073725440.0), _CMP_GE_OQ),
                                    _mm256_cmp_pd(value, _mm256_set1_pd(-1073758208.0), _CMP_LT_OQ)));
    // The packing to int16 saturates.
    return _mm256_cvttpd_epi32(_mm256_round_pd(_mm256_mul_pd(value, _mm256_set1_pd(1.0 / 32768)), roundNearest));
}

// The 16-bit dither is drawn this many frames at a time, so that it stays in
// the first-level cache between its draw and its use.
constexpr int ditherChunk = 2048;

template <int Channels, bool Dithered>
void encode16Blocks(const double* const channels[2], int32_t count, unsigned char* out, Tally* tally,
                    DitherState* dither) {
    // noise[i + 1] - noise[i] is the dither of frame i; noise[0] continues the
    // previous block, and the values after the last frame repeat it so that the
    // frames after the block's end get none.
    alignas(32) int32_t noise[ditherChunk + groupFrames + 1];
    alignas(32) int16_t uniform[ditherChunk];
    uint32_t seed = Dithered ? dither->seed : 0;
    int32_t previous = Dithered ? dither->previous : 0;
    for (int32_t start = 0; start < count; start += ditherChunk) {
        const int32_t frames = count - start < ditherChunk ? count - start : ditherChunk;
        if (Dithered) {
            drawUniform16(uniform, frames, -16383, 16383, &seed);
            noise[0] = previous;
            int32_t i = 0;
            for (; i + 8 <= frames; i += 8)
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(noise + 1 + i),
                                    _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(uniform + i))));
            for (; i < frames; ++i) noise[1 + i] = uniform[i];
            previous = noise[frames];
            for (i = frames + 1; i <= frames + groupFrames; ++i) noise[i] = previous;
        }
        const double* const part[2] = {channels[0] + start, channels[Channels - 1] + start};
        encodeGroups<Channels>(part, frames, out + static_cast<size_t>(start) * Channels * 2, 2,
                               [&](const double* l, const double* r, int32_t k, unsigned char* to) {
            __m128i results[4];
            for (int h = 0; h < 2; ++h) {
                __m256d d = _mm256_setzero_pd();
                if (Dithered) {
                    // The differences in int32, as the reference forms them.
                    const int32_t* at = noise + k + 4 * h;
                    d = _mm256_cvtepi32_pd(_mm_sub_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 1)),
                                                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(at))));
                }
                results[h] = sixteenBits<Dithered>(_mm256_loadu_pd(l + 4 * h), d, tally);
                if (Channels == 2) {
                    // Channel 1 gets -d, where -(-2^31) saturates.
                    __m256d negated = _mm256_min_pd(_mm256_sub_pd(_mm256_setzero_pd(), d), _mm256_set1_pd(2147483647.0));
                    results[2 + h] = sixteenBits<Dithered>(_mm256_loadu_pd(r + 4 * h), negated, tally);
                }
            }
            if (Channels == 2) {
                for (int h = 0; h < 2; ++h)
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 16 * h),
                                     _mm_packs_epi32(_mm_unpacklo_epi32(results[h], results[2 + h]),
                                                     _mm_unpackhi_epi32(results[h], results[2 + h])));
            } else {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm_packs_epi32(results[0], results[1]));
            }
        });
    }
    if (Dithered) {
        dither->seed = seed;
        dither->previous = previous;
    }
}

void encode16(const double* const channels[2], int channelCount, int32_t count, DitherState* dither, void* raw,
              ClipReport* report) {
    Tally tally;
    tally.peak = _mm256_set1_pd(report->peak);
    auto* out = static_cast<unsigned char*>(raw);
    if (channelCount == 2)
        dither ? encode16Blocks<2, true>(channels, count, out, &tally, dither) : encode16Blocks<2, false>(channels, count, out, &tally, dither);
    else
        dither ? encode16Blocks<1, true>(channels, count, out, &tally, dither) : encode16Blocks<1, false>(channels, count, out, &tally, dither);
    addTally(tally, report);
}

// One channel's four samples to int32, noting what saturates.
__m128i thirtyTwoBits(__m256d x, Tally* tally) {
    notePeak(tally, x);
    __m256d scaled = _mm256_mul_pd(x, _mm256_set1_pd(2147483648.0));
    noteClipped(tally, _mm256_or_pd(_mm256_cmp_pd(scaled, _mm256_set1_pd(2147483647.5), _CMP_GE_OQ),
                                    _mm256_cmp_pd(scaled, _mm256_set1_pd(-2147483648.5), _CMP_LT_OQ)));
    return _mm256_cvttpd_epi32(roundToInt32Range(scaled));
}

template <int Channels>
void encode32Blocks(const double* const channels[2], int32_t count, unsigned char* out, Tally* tally) {
    encodeGroups<Channels>(channels, count, out, 4, [&](const double* l, const double* r, int32_t, unsigned char* to) {
        for (int h = 0; h < 2; ++h) {
            __m128i lefts = thirtyTwoBits(_mm256_loadu_pd(l + 4 * h), tally);
            if (Channels == 2) {
                __m128i rights = thirtyTwoBits(_mm256_loadu_pd(r + 4 * h), tally);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 32 * h), _mm_unpacklo_epi32(lefts, rights));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 32 * h + 16), _mm_unpackhi_epi32(lefts, rights));
            } else {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 16 * h), lefts);
            }
        }
    });
}

void encode32(const double* const channels[2], int channelCount, int32_t count, void* raw, ClipReport* report) {
    Tally tally;
    tally.peak = _mm256_set1_pd(report->peak);
    auto* out = static_cast<unsigned char*>(raw);
    if (channelCount == 2)
        encode32Blocks<2>(channels, count, out, &tally);
    else
        encode32Blocks<1>(channels, count, out, &tally);
    addTally(tally, report);
}

// ---- The uniform generator ----
// The reference's congruential step s -> a s + c, taken n times at once:
// s -> a^n s + c_n. Lane j of a vector starts j steps on, so eight lanes draw
// the next eight values; a draw the reference would reject and redraw sends
// the whole group through the reference itself.
constexpr uint32_t stepMultiplier = 747796405u;
constexpr uint32_t stepIncrement = 2891336453u;

struct Jump {
    uint32_t multiplier;
    uint32_t increment;
};

constexpr Jump jumpOf(int steps) {
    Jump jump{1u, 0u};
    for (int i = 0; i < steps; ++i) jump = {jump.multiplier * stepMultiplier, jump.increment * stepMultiplier + stepIncrement};
    return jump;
}

constexpr Jump laneJumps[8] = {jumpOf(0), jumpOf(1), jumpOf(2), jumpOf(3), jumpOf(4), jumpOf(5), jumpOf(6), jumpOf(7)};
constexpr Jump groupJump = jumpOf(8);

int drawUniform16(int16_t* dst, int len, int16_t low, int16_t high, uint32_t* seed) {
    if (!dst || !seed) return kitNullPointer;
    if (len <= 0) return kitBadSize;
    if (low > high) return kitBadArgument;
    const uint32_t span = static_cast<uint32_t>(int32_t{high} - int32_t{low} + 1);
    // A product whose low word falls below this is redrawn by the reference.
    const uint32_t threshold = (0u - span) % span;
    const __m256i laneMultipliers =
        _mm256_setr_epi32(static_cast<int>(laneJumps[0].multiplier), static_cast<int>(laneJumps[1].multiplier),
                          static_cast<int>(laneJumps[2].multiplier), static_cast<int>(laneJumps[3].multiplier),
                          static_cast<int>(laneJumps[4].multiplier), static_cast<int>(laneJumps[5].multiplier),
                          static_cast<int>(laneJumps[6].multiplier), static_cast<int>(laneJumps[7].multiplier));
    const __m256i laneIncrements =
        _mm256_setr_epi32(static_cast<int>(laneJumps[0].increment), static_cast<int>(laneJumps[1].increment),
                          static_cast<int>(laneJumps[2].increment), static_cast<int>(laneJumps[3].increment),
                          static_cast<int>(laneJumps[4].increment), static_cast<int>(laneJumps[5].increment),
                          static_cast<int>(laneJumps[6].increment), static_cast<int>(laneJumps[7].increment));
    const __m256i spans = _mm256_set1_epi32(static_cast<int>(span));
    const __m256i lastRejected = _mm256_set1_epi32(static_cast<int>(threshold - 1));
    const __m256i lows = _mm256_set1_epi32(low);
    uint32_t state = *seed;
    int k = 0;
    for (; k + 8 <= len; k += 8) {
        __m256i old = _mm256_add_epi32(_mm256_mullo_epi32(_mm256_set1_epi32(static_cast<int>(state)), laneMultipliers),
                                       laneIncrements);
        // The output permutation of the reference, lane by lane.
        __m256i shift = _mm256_add_epi32(_mm256_srli_epi32(old, 28), _mm256_set1_epi32(4));
        __m256i word = _mm256_mullo_epi32(_mm256_xor_si256(_mm256_srlv_epi32(old, shift), old),
                                          _mm256_set1_epi32(277803737));
        word = _mm256_xor_si256(_mm256_srli_epi32(word, 22), word);
        // The 64-bit products word * span of the even and of the odd lanes.
        __m256i even = _mm256_mul_epu32(word, spans);
        __m256i odd = _mm256_mul_epu32(_mm256_srli_epi64(word, 32), spans);
        if (threshold != 0) {
            __m256i lowWords = _mm256_blend_epi32(even, _mm256_slli_epi64(odd, 32), 0xAA);
            __m256i rejected = _mm256_cmpeq_epi32(_mm256_max_epu32(lowWords, lastRejected), lastRejected);
            if (!_mm256_testz_si256(rejected, rejected)) {
                ippsRandUniform_Direct_16s(dst + k, 8, low, high, &state);
                continue;
            }
        }
        __m256i values = _mm256_add_epi32(_mm256_blend_epi32(_mm256_srli_epi64(even, 32), odd, 0xAA), lows);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + k),
                         _mm_packs_epi32(_mm256_castsi256_si128(values), _mm256_extracti128_si256(values, 1)));
        state = state * groupJump.multiplier + groupJump.increment;
    }
    if (k < len) ippsRandUniform_Direct_16s(dst + k, len - k, low, high, &state);
    *seed = state;
    return kitOk;
}

}  // namespace

const PcmKernels pcmKernelsAvx2 = {decode16, decodePacked24, decodeWords,  decodeFloats,
                                   encode16, encode32,       drawUniform16, "avx2"};
