// The AVX2 registers of the PCM and quantizing loops: the width traits
// that wav/pcmKernelsBody.h and engine/quantize/quantizeKernelsBody.h are
// written over. Included inside the anonymous namespace of a file built with
// the set's target flags, after <immintrin.h>, so that every copy has internal
// linkage; no include guard for the same reason.
struct Avx2 {
    static constexpr int lanes = 4;
    using Doubles = __m256d;
    using Words = __m256i;
    using Ints = __m128i;
    using Mask = __m256d;  // all ones in a marked lane
    using Counts = __m256i;

    static Doubles broadcast(double x) { return _mm256_set1_pd(x); }
    static Doubles min(Doubles a, Doubles b) { return _mm256_min_pd(a, b); }
    static Doubles max(Doubles a, Doubles b) { return _mm256_max_pd(a, b); }
    static Doubles abs(Doubles x) {
        return _mm256_and_pd(x, _mm256_castsi256_pd(_mm256_set1_epi64x(0x7FFFFFFFFFFFFFFF)));
    }
    static Doubles roundNearest(Doubles x) { return _mm256_round_pd(x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC); }
    static Ints truncate(Doubles x) { return _mm256_cvttpd_epi32(x); }
    static Doubles intsToDoubles(Ints x) { return _mm256_cvtepi32_pd(x); }
    static Doubles floatsToDoubles(Ints x) { return _mm256_cvtps_pd(_mm_castsi128_ps(x)); }

    static Mask less(Doubles a, Doubles b) { return _mm256_cmp_pd(a, b, _CMP_LT_OQ); }
    static Mask atLeast(Doubles a, Doubles b) { return _mm256_cmp_pd(a, b, _CMP_GE_OQ); }
    static Mask ordered(Doubles x) { return _mm256_cmp_pd(x, x, _CMP_ORD_Q); }
    static Mask either(Mask a, Mask b) { return _mm256_or_pd(a, b); }
    static Doubles keep(Mask m, Doubles x) { return _mm256_and_pd(x, m); }
    static Counts zeroCounts() { return _mm256_setzero_si256(); }
    // A marked lane is -1.
    static Counts countLanes(Counts c, Mask m) { return _mm256_sub_epi64(c, _mm256_castpd_si256(m)); }

    static void storeInts(unsigned char* p, Ints x) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), x); }
    static Ints lowInts(Words x) { return _mm256_castsi256_si128(x); }
    static Ints highInts(Words x) { return _mm256_extracti128_si256(x, 1); }

    // ---- The shuffles of the sample layouts ----
    // The low and the high 16 bits of each word, sign-extended.
    static Words lowShorts(Words x) { return _mm256_srai_epi32(_mm256_slli_epi32(x, 16), 16); }
    static Words highShorts(Words x) { return _mm256_srai_epi32(x, 16); }
    static Words widenShorts(const void* p) {
        return _mm256_cvtepi16_epi32(_mm_loadu_si128(static_cast<const __m128i*>(p)));
    }
    // Words of alternating channels: the left ones to the low half, the right ones to the high half.
    static Words splitChannels(Words x) {
        return _mm256_permutevar8x32_epi32(x, _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7));
    }
    // 24 bytes: bytes 0 ... 15 in the low half, bytes 8 ... 23 in the high half.
    static Words loadTwentyFour(const unsigned char* p) {
        return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
                                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8)), 1);
    }
    // Four stereo frames of 3-byte samples as the tops of words, left ones low.
    static Words packed24Stereo(const unsigned char* p) {
        // The words come out as L0 L1 R0 R1 | L2 L3 R2 R3.
        const __m256i spread = _mm256_setr_epi8(-1, 0, 1, 2, -1, 6, 7, 8, -1, 3, 4, 5, -1, 9, 10, 11,  //
                                                -1, 4, 5, 6, -1, 10, 11, 12, -1, 7, 8, 9, -1, 13, 14, 15);
        return _mm256_permute4x64_epi64(_mm256_shuffle_epi8(loadTwentyFour(p), spread), _MM_SHUFFLE(3, 1, 2, 0));
    }
    // Eight mono 3-byte samples as the tops of words.
    static Words packed24Mono(const unsigned char* p) {
        const __m256i spread = _mm256_setr_epi8(-1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11,  //
                                                -1, 4, 5, 6, -1, 7, 8, 9, -1, 10, 11, 12, -1, 13, 14, 15);
        return _mm256_shuffle_epi8(loadTwentyFour(p), spread);
    }
    // Four frames of two int32.
    static void storeFrames32(unsigned char* p, Ints left, Ints right) {
        storeInts(p, _mm_unpacklo_epi32(left, right));
        storeInts(p + 16, _mm_unpackhi_epi32(left, right));
    }

    // Four frames of two channels' int32 lanes as interleaved int16, saturated.
    static void storeFrames16(unsigned char* p, Ints left, Ints right) {
        storeInts(p, _mm_packs_epi32(_mm_unpacklo_epi32(left, right), _mm_unpackhi_epi32(left, right)));
    }
    // Two registers of one channel's int32 lanes as int16 in order, saturated.
    static void storeShorts(unsigned char* p, Ints first, Ints second) { storeInts(p, _mm_packs_epi32(first, second)); }

    // ---- What the uniform generator needs beyond plain lane arithmetic ----
    // The 64-bit products of the even words.
    static Words mulEvenWide(Words a, Words b) { return _mm256_mul_epu32(a, b); }
    // The even words of a, the odd ones of b.
    static Words blendOdd(Words a, Words b) { return _mm256_blend_epi32(a, b, 0xAA); }
    // Whether any word of a is at most the same word of b, unsigned.
    static bool anyAtMost(Words a, Words b) {
        __m256i atMost = _mm256_cmpeq_epi32(_mm256_max_epu32(a, b), b);
        return !_mm256_testz_si256(atMost, atMost);
    }
    static void storeWordsAsShorts(int16_t* p, Words x) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_packs_epi32(lowInts(x), highInts(x)));
    }
};
