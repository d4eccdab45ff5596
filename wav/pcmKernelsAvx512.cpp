// AVX-512 (F and BW) decoding and encoding loops: the AVX2 loops' steps on
// eight doubles or sixteen words at a time, built with their own target flags
// and chosen at start-up only on processors that report both extensions.
// The same rules hold: explicit rounding modes, truncations of integral
// values only, and nothing inline shared with other translation units.
// GCC 12's AVX-512 header passes a deliberately undefined register through the
// unmasked forms, and warns of it as uninitialised wherever one is inlined;
// the warning stays on for this file's own code.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#include <cstring>

#include "dsp/primitives.h"
#include "wav/pcmKernels.h"

namespace {

constexpr int roundNearest = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;

int drawUniform16(int16_t* dst, int len, int16_t low, int16_t high, uint32_t* seed);

// ---- Decoding ----
// As in the AVX2 loops: whole groups in place, the frames after the last one
// through a zeroed group of their own.
template <int Frames, int FrameBytes, typename Group>
void decodeGroups(const unsigned char* bytes, int32_t count, double* left, double* right, Group group) {
    int32_t k = 0;
    for (; k + Frames <= count; k += Frames)
        group(bytes + static_cast<size_t>(k) * FrameBytes, left + k, right ? right + k : nullptr);
    if (k == count) return;
    alignas(64) unsigned char lastBytes[Frames * FrameBytes] = {};
    alignas(64) double lastLeft[Frames], lastRight[Frames];
    const size_t frames = static_cast<size_t>(count - k);
    std::memcpy(lastBytes, bytes + static_cast<size_t>(k) * FrameBytes, frames * FrameBytes);
    group(lastBytes, lastLeft, lastRight);
    std::memcpy(left + k, lastLeft, frames * sizeof(double));
    if (right) std::memcpy(right + k, lastRight, frames * sizeof(double));
}

// Eight int32 of each half of v, times scale, to a and b.
void storeScaled(__m512i v, __m512d scale, double* a, double* b) {
    _mm512_storeu_pd(a, _mm512_mul_pd(_mm512_cvtepi32_pd(_mm512_castsi512_si256(v)), scale));
    _mm512_storeu_pd(b, _mm512_mul_pd(_mm512_cvtepi32_pd(_mm512_extracti64x4_epi64(v, 1)), scale));
}

// Eight int32 of each channel gathered into the low and the high half.
__m512i splitChannels(__m512i frames) {
    return _mm512_permutexvar_epi32(_mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15), frames);
}

void decode16(void* raw, int channelCount, int32_t count, double* const channels[2]) {
    const auto* bytes = static_cast<const unsigned char*>(raw);
    const __m512d scale = _mm512_set1_pd(1.0 / 32768);
    if (channelCount == 2) {
        decodeGroups<16, 4>(bytes, count, channels[0], channels[1], [&](const unsigned char* p, double* l, double* r) {
            __m512i frames = _mm512_loadu_si512(p);
            storeScaled(_mm512_srai_epi32(_mm512_slli_epi32(frames, 16), 16), scale, l, l + 8);
            storeScaled(_mm512_srai_epi32(frames, 16), scale, r, r + 8);
        });
        return;
    }
    decodeGroups<16, 2>(bytes, count, channels[0], nullptr, [&](const unsigned char* p, double* l, double*) {
        storeScaled(_mm512_cvtepi16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))), scale, l, l + 8);
    });
}

// Sixteen 3-byte samples (48 bytes), each 128-bit lane holding four of them
// in its low 12 bytes.
__m512i loadFortyEight(const unsigned char* p) {
    __m512i bytes = _mm512_maskz_loadu_epi8(0x0000FFFFFFFFFFFFull, p);
    return _mm512_permutexvar_epi32(_mm512_setr_epi32(0, 1, 2, 0, 3, 4, 5, 0, 6, 7, 8, 0, 9, 10, 11, 0), bytes);
}

void decodePacked24(void* raw, int channelCount, int32_t count, double* const channels[2]) {
    const auto* bytes = static_cast<const unsigned char*>(raw);
    const __m512d scale = _mm512_set1_pd(1.0 / 2147483648.0);
    if (channelCount == 2) {
        // Each lane holds two frames; their words come out as L L R R.
        const __m512i spread =
            _mm512_broadcast_i32x4(_mm_setr_epi8(-1, 0, 1, 2, -1, 6, 7, 8, -1, 3, 4, 5, -1, 9, 10, 11));
        const __m512i split = _mm512_setr_epi64(0, 2, 4, 6, 1, 3, 5, 7);
        decodeGroups<8, 6>(bytes, count, channels[0], channels[1], [&](const unsigned char* p, double* l, double* r) {
            __m512i words = _mm512_shuffle_epi8(loadFortyEight(p), spread);
            storeScaled(_mm512_permutexvar_epi64(split, words), scale, l, r);
        });
        return;
    }
    const __m512i spread = _mm512_broadcast_i32x4(_mm_setr_epi8(-1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11));
    decodeGroups<16, 3>(bytes, count, channels[0], nullptr, [&](const unsigned char* p, double* l, double*) {
        storeScaled(_mm512_shuffle_epi8(loadFortyEight(p), spread), scale, l, l + 8);
    });
}

void decodeWords(void* raw, int channelCount, int32_t count, int sf, double* const channels[2]) {
    const auto* bytes = static_cast<const unsigned char*>(raw);
    // 2^-sf, built from its exponent: exact, as the reference's ldexp.
    const uint64_t scaleBits = static_cast<uint64_t>(1023 - sf) << 52;
    double power;
    std::memcpy(&power, &scaleBits, 8);
    const __m512d scale = _mm512_set1_pd(power);
    if (channelCount == 2) {
        decodeGroups<8, 8>(bytes, count, channels[0], channels[1], [&](const unsigned char* p, double* l, double* r) {
            storeScaled(splitChannels(_mm512_loadu_si512(p)), scale, l, r);
        });
        return;
    }
    decodeGroups<16, 4>(bytes, count, channels[0], nullptr, [&](const unsigned char* p, double* l, double*) {
        storeScaled(_mm512_loadu_si512(p), scale, l, l + 8);
    });
}

// Finite values widened, NaN and infinities +0.
void storeFinite(__m256 floats, double* to) {
    __m512d wide = _mm512_cvtps_pd(floats);
    __mmask8 finite = _mm512_cmp_pd_mask(_mm512_abs_pd(wide), _mm512_set1_pd(__builtin_inf()), _CMP_LT_OQ);
    _mm512_storeu_pd(to, _mm512_maskz_mov_pd(finite, wide));
}

void decodeFloats(void* raw, int channelCount, int32_t count, double* const channels[2]) {
    const auto* bytes = static_cast<const unsigned char*>(raw);
    if (channelCount == 2) {
        decodeGroups<8, 8>(bytes, count, channels[0], channels[1], [&](const unsigned char* p, double* l, double* r) {
            __m512i words = splitChannels(_mm512_loadu_si512(p));
            storeFinite(_mm256_castsi256_ps(_mm512_castsi512_si256(words)), l);
            storeFinite(_mm256_castsi256_ps(_mm512_extracti64x4_epi64(words, 1)), r);
        });
        return;
    }
    decodeGroups<16, 4>(bytes, count, channels[0], nullptr, [&](const unsigned char* p, double* l, double*) {
        __m512i words = _mm512_loadu_si512(p);
        storeFinite(_mm256_castsi256_ps(_mm512_castsi512_si256(words)), l);
        storeFinite(_mm256_castsi256_ps(_mm512_extracti64x4_epi64(words, 1)), l + 8);
    });
}

// ---- Encoding ----
// Rounded to nearest with ties to even, NaN to 0, saturated to the int32 range.
__m512d roundToInt32Range(__m512d x) {
    __m512d rounded = _mm512_maskz_mov_pd(_mm512_cmp_pd_mask(x, x, _CMP_ORD_Q), _mm512_roundscale_pd(x, roundNearest));
    return _mm512_min_pd(_mm512_max_pd(rounded, _mm512_set1_pd(-2147483648.0)), _mm512_set1_pd(2147483647.0));
}

struct Tally {
    __m512i clipped = _mm512_setzero_si512();
    __m512d peak;
};

void notePeak(Tally* tally, __m512d x) {
    // A NaN magnitude leaves the peak alone: max returns its second operand then.
    tally->peak = _mm512_max_pd(_mm512_abs_pd(x), tally->peak);
}

void noteClipped(Tally* tally, __mmask8 clipped) {
    tally->clipped = _mm512_mask_add_epi64(tally->clipped, clipped, tally->clipped, _mm512_set1_epi64(1));
}

void addTally(const Tally& tally, ClipReport* report) {
    alignas(64) int64_t counts[8];
    alignas(64) double peaks[8];
    _mm512_store_si512(counts, tally.clipped);
    _mm512_store_pd(peaks, tally.peak);
    double peak = report->peak;
    for (int i = 0; i < 8; ++i) {
        report->clippedSamples += static_cast<uint64_t>(counts[i]);
        if (peaks[i] > peak) peak = peaks[i];
    }
    report->peak = peak;
}

constexpr int groupFrames = 16;

template <int Channels, typename Group>
void encodeGroups(const double* const channels[2], int32_t count, unsigned char* out, int sampleBytes, Group group) {
    const double* left = channels[0];
    const double* right = Channels == 2 ? channels[1] : channels[0];
    const size_t frameBytes = static_cast<size_t>(Channels) * sampleBytes;
    int32_t k = 0;
    for (; k + groupFrames <= count; k += groupFrames) group(left + k, right + k, k, out + k * frameBytes);
    if (k == count) return;
    alignas(64) double lastLeft[groupFrames] = {}, lastRight[groupFrames] = {};
    alignas(64) unsigned char lastBytes[groupFrames * 2 * 4];
    const size_t frames = static_cast<size_t>(count - k);
    std::memcpy(lastLeft, left + k, frames * sizeof(double));
    std::memcpy(lastRight, right + k, frames * sizeof(double));
    group(lastLeft, lastRight, k, lastBytes);
    std::memcpy(out + k * frameBytes, lastBytes, frames * frameBytes);
}

template <bool Dithered>
__m256i sixteenBits(__m512d x, __m512d d, Tally* tally) {
    notePeak(tally, x);
    __m512d value = roundToInt32Range(_mm512_mul_pd(x, _mm512_set1_pd(1073741824.0)));
    // The sum is not saturated to int32: see the AVX2 loop.
    if (Dithered) value = _mm512_add_pd(value, d);
    noteClipped(tally, _mm512_cmp_pd_mask(value, _mm512_set1_pd(1073725440.0), _CMP_GE_OQ) |
                           _mm512_cmp_pd_mask(value, _mm512_set1_pd(-1073758208.0), _CMP_LT_OQ));
    return _mm512_cvttpd_epi32(_mm512_roundscale_pd(_mm512_mul_pd(value, _mm512_set1_pd(1.0 / 32768)), roundNearest));
}

constexpr int ditherChunk = 2048;

template <int Channels, bool Dithered>
void encode16Blocks(const double* const channels[2], int32_t count, unsigned char* out, Tally* tally,
                    DitherState* dither) {
    alignas(64) int32_t noise[ditherChunk + groupFrames + 1];
    alignas(64) int16_t uniform[ditherChunk];
    uint32_t seed = Dithered ? dither->seed : 0;
    int32_t previous = Dithered ? dither->previous : 0;
    for (int32_t start = 0; start < count; start += ditherChunk) {
        const int32_t frames = count - start < ditherChunk ? count - start : ditherChunk;
        if (Dithered) {
            drawUniform16(uniform, frames, -16383, 16383, &seed);
            noise[0] = previous;
            int32_t i = 0;
            for (; i + 16 <= frames; i += 16)
                _mm512_storeu_si512(noise + 1 + i,
                                    _mm512_cvtepi16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(uniform + i))));
            for (; i < frames; ++i) noise[1 + i] = uniform[i];
            previous = noise[frames];
            for (i = frames + 1; i <= frames + groupFrames; ++i) noise[i] = previous;
        }
        const double* const part[2] = {channels[0] + start, channels[Channels - 1] + start};
        encodeGroups<Channels>(part, frames, out + static_cast<size_t>(start) * Channels * 2, 2,
                               [&](const double* l, const double* r, int32_t k, unsigned char* to) {
            __m256i results[4];
            for (int h = 0; h < 2; ++h) {
                __m512d d = _mm512_setzero_pd();
                if (Dithered) {
                    const int32_t* at = noise + k + 8 * h;
                    d = _mm512_cvtepi32_pd(_mm256_sub_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 1)),
                                                            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at))));
                }
                results[h] = sixteenBits<Dithered>(_mm512_loadu_pd(l + 8 * h), d, tally);
                if (Channels == 2) {
                    __m512d negated = _mm512_min_pd(_mm512_sub_pd(_mm512_setzero_pd(), d), _mm512_set1_pd(2147483647.0));
                    results[2 + h] = sixteenBits<Dithered>(_mm512_loadu_pd(r + 8 * h), negated, tally);
                }
            }
            if (Channels == 2) {
                // Within each 128-bit lane: L R L R of four frames, in frame order.
                for (int h = 0; h < 2; ++h)
                    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + 32 * h),
                                        _mm256_packs_epi32(_mm256_unpacklo_epi32(results[h], results[2 + h]),
                                                           _mm256_unpackhi_epi32(results[h], results[2 + h])));
            } else {
                __m512i both = _mm512_inserti64x4(_mm512_castsi256_si512(results[0]), results[1], 1);
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), _mm512_cvtsepi32_epi16(both));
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
    tally.peak = _mm512_set1_pd(report->peak);
    auto* out = static_cast<unsigned char*>(raw);
    if (channelCount == 2)
        dither ? encode16Blocks<2, true>(channels, count, out, &tally, dither) : encode16Blocks<2, false>(channels, count, out, &tally, dither);
    else
        dither ? encode16Blocks<1, true>(channels, count, out, &tally, dither) : encode16Blocks<1, false>(channels, count, out, &tally, dither);
    addTally(tally, report);
}

__m256i thirtyTwoBits(__m512d x, Tally* tally) {
    notePeak(tally, x);
    __m512d scaled = _mm512_mul_pd(x, _mm512_set1_pd(2147483648.0));
    noteClipped(tally, _mm512_cmp_pd_mask(scaled, _mm512_set1_pd(2147483647.5), _CMP_GE_OQ) |
                           _mm512_cmp_pd_mask(scaled, _mm512_set1_pd(-2147483648.5), _CMP_LT_OQ));
    return _mm512_cvttpd_epi32(roundToInt32Range(scaled));
}

template <int Channels>
void encode32Blocks(const double* const channels[2], int32_t count, unsigned char* out, Tally* tally) {
    encodeGroups<Channels>(channels, count, out, 4, [&](const double* l, const double* r, int32_t, unsigned char* to) {
        for (int h = 0; h < 2; ++h) {
            __m256i lefts = thirtyTwoBits(_mm512_loadu_pd(l + 8 * h), tally);
            if (Channels == 2) {
                __m256i rights = thirtyTwoBits(_mm512_loadu_pd(r + 8 * h), tally);
                __m256i low = _mm256_unpacklo_epi32(lefts, rights), high = _mm256_unpackhi_epi32(lefts, rights);
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + 64 * h), _mm256_permute2x128_si256(low, high, 0x20));
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + 64 * h + 32), _mm256_permute2x128_si256(low, high, 0x31));
            } else {
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + 32 * h), lefts);
            }
        }
    });
}

void encode32(const double* const channels[2], int channelCount, int32_t count, void* raw, ClipReport* report) {
    Tally tally;
    tally.peak = _mm512_set1_pd(report->peak);
    auto* out = static_cast<unsigned char*>(raw);
    if (channelCount == 2)
        encode32Blocks<2>(channels, count, out, &tally);
    else
        encode32Blocks<1>(channels, count, out, &tally);
    addTally(tally, report);
}

// ---- The uniform generator ----
// Sixteen lanes, each starting j congruential steps on; see the AVX2 loop.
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

struct LaneJumps {
    uint32_t multipliers[16];
    uint32_t increments[16];
};

constexpr LaneJumps laneJumpsOf() {
    LaneJumps lanes{};
    for (int j = 0; j < 16; ++j) {
        lanes.multipliers[j] = jumpOf(j).multiplier;
        lanes.increments[j] = jumpOf(j).increment;
    }
    return lanes;
}

alignas(64) constexpr LaneJumps laneJumps = laneJumpsOf();
constexpr Jump groupJump = jumpOf(16);

int drawUniform16(int16_t* dst, int len, int16_t low, int16_t high, uint32_t* seed) {
    if (!dst || !seed) return kitNullPointer;
    if (len <= 0) return kitBadSize;
    if (low > high) return kitBadArgument;
    const uint32_t span = static_cast<uint32_t>(int32_t{high} - int32_t{low} + 1);
    const uint32_t threshold = (0u - span) % span;
    const __m512i laneMultipliers = _mm512_load_si512(laneJumps.multipliers);
    const __m512i laneIncrements = _mm512_load_si512(laneJumps.increments);
    const __m512i spans = _mm512_set1_epi32(static_cast<int>(span));
    const __m512i lastRejected = _mm512_set1_epi32(static_cast<int>(threshold - 1));
    const __m512i lows = _mm512_set1_epi32(low);
    uint32_t state = *seed;
    int k = 0;
    for (; k + 16 <= len; k += 16) {
        __m512i old = _mm512_add_epi32(_mm512_mullo_epi32(_mm512_set1_epi32(static_cast<int>(state)), laneMultipliers),
                                       laneIncrements);
        __m512i shift = _mm512_add_epi32(_mm512_srli_epi32(old, 28), _mm512_set1_epi32(4));
        __m512i word = _mm512_mullo_epi32(_mm512_xor_si512(_mm512_srlv_epi32(old, shift), old),
                                          _mm512_set1_epi32(277803737));
        word = _mm512_xor_si512(_mm512_srli_epi32(word, 22), word);
        __m512i even = _mm512_mul_epu32(word, spans);
        __m512i odd = _mm512_mul_epu32(_mm512_srli_epi64(word, 32), spans);
        if (threshold != 0) {
            __m512i lowWords = _mm512_mask_blend_epi32(0xAAAA, even, _mm512_slli_epi64(odd, 32));
            if (_mm512_cmple_epu32_mask(lowWords, lastRejected) != 0) {
                ippsRandUniform_Direct_16s(dst + k, 16, low, high, &state);
                continue;
            }
        }
        __m512i values = _mm512_add_epi32(_mm512_mask_blend_epi32(0xAAAA, _mm512_srli_epi64(even, 32), odd), lows);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + k), _mm512_cvtepi32_epi16(values));
        state = state * groupJump.multiplier + groupJump.increment;
    }
    if (k < len) ippsRandUniform_Direct_16s(dst + k, len - k, low, high, &state);
    *seed = state;
    return kitOk;
}

}  // namespace

const PcmKernels pcmKernelsAvx512 = {decode16, decodePacked24, decodeWords,  decodeFloats,
                                     encode16, encode32,       drawUniform16, "avx512"};
