// The AVX-512 (F and BW) registers of the PCM and quantizing loops: the width traits
// that wav/pcmKernelsBody.h and engine/quantize/quantizeKernelsBody.h are
// written over. Included inside the anonymous namespace of a file built with
// the set's target flags, after <immintrin.h>, so that every copy has internal
// linkage; no include guard for the same reason.
struct Avx512 {
    static constexpr int lanes = 8;
    using Doubles = __m512d;
    using Words = __m512i;
    using Ints = __m256i;
    using Mask = __mmask8;
    using Counts = __m512i;

    static Doubles broadcast(double x) { return _mm512_set1_pd(x); }
    static Doubles min(Doubles a, Doubles b) { return _mm512_mask_min_pd(a, 0xff, a, b); }
    static Doubles max(Doubles a, Doubles b) { return _mm512_mask_max_pd(a, 0xff, a, b); }
    static Doubles abs(Doubles x) { return _mm512_abs_pd(x); }
    static Doubles roundNearest(Doubles x) {
        return _mm512_mask_roundscale_pd(x, 0xff, x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    }
    static Ints truncate(Doubles x) { return _mm512_mask_cvttpd_epi32(_mm256_setzero_si256(), 0xff, x); }
    static Doubles intsToDoubles(Ints x) { return _mm512_cvtepi32_pd(x); }
    static Doubles floatsToDoubles(Ints x) { return _mm512_cvtps_pd(_mm256_castsi256_ps(x)); }

    static Mask less(Doubles a, Doubles b) { return _mm512_cmp_pd_mask(a, b, _CMP_LT_OQ); }
    static Mask atLeast(Doubles a, Doubles b) { return _mm512_cmp_pd_mask(a, b, _CMP_GE_OQ); }
    static Mask ordered(Doubles x) { return _mm512_cmp_pd_mask(x, x, _CMP_ORD_Q); }
    static Mask either(Mask a, Mask b) { return a | b; }
    static Doubles keep(Mask m, Doubles x) { return _mm512_maskz_mov_pd(m, x); }
    static Counts zeroCounts() { return _mm512_setzero_si512(); }
    static Counts countLanes(Counts c, Mask m) { return _mm512_mask_add_epi64(c, m, c, _mm512_set1_epi64(1)); }

    static void storeInts(unsigned char* p, Ints x) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), x); }
    static Ints lowInts(Words x) { return _mm512_castsi512_si256(x); }
    static Ints highInts(Words x) { return _mm512_extracti64x4_epi64(x, 1); }

    // ---- The shuffles of the sample layouts ----
    static Words lowShorts(Words x) { return _mm512_srai_epi32(_mm512_slli_epi32(x, 16), 16); }
    static Words highShorts(Words x) { return _mm512_srai_epi32(x, 16); }
    static Words widenShorts(const void* p) {
        return _mm512_cvtepi16_epi32(_mm256_loadu_si256(static_cast<const __m256i*>(p)));
    }
    static Words splitChannels(Words x) {
        return _mm512_permutexvar_epi32(_mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15), x);
    }
    // Sixteen 3-byte samples (48 bytes), each 128-bit lane holding four of them
    // in its low 12 bytes.
    static Words loadFortyEight(const unsigned char* p) {
        __m512i bytes = _mm512_maskz_loadu_epi8(0x0000FFFFFFFFFFFFull, p);
        return _mm512_permutexvar_epi32(_mm512_setr_epi32(0, 1, 2, 0, 3, 4, 5, 0, 6, 7, 8, 0, 9, 10, 11, 0), bytes);
    }
    static Words packed24Stereo(const unsigned char* p) {
        // Each lane holds two frames; their words come out as L L R R.
        const __m512i spread = _mm512_broadcast_i32x4(
            _mm_setr_epi8(-1, 0, 1, 2, -1, 6, 7, 8, -1, 3, 4, 5, -1, 9, 10, 11));
        return _mm512_permutexvar_epi64(_mm512_setr_epi64(0, 2, 4, 6, 1, 3, 5, 7),
                                        _mm512_shuffle_epi8(loadFortyEight(p), spread));
    }
    static Words packed24Mono(const unsigned char* p) {
        const __m512i spread = _mm512_broadcast_i32x4(
            _mm_setr_epi8(-1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11));
        return _mm512_shuffle_epi8(loadFortyEight(p), spread);
    }
    static void storeFrames32(unsigned char* p, Ints left, Ints right) {
        __m256i low = _mm256_unpacklo_epi32(left, right), high = _mm256_unpackhi_epi32(left, right);
        storeInts(p, _mm256_permute2x128_si256(low, high, 0x20));
        storeInts(p + 32, _mm256_permute2x128_si256(low, high, 0x31));
    }

    // Frames of two channels' int32 lanes as interleaved int16, saturated.
    static void storeFrames16(unsigned char* p, Ints left, Ints right) {
        // Each 128-bit lane packs its own frames: 0 ... 3, then 4 ... 7.
        storeInts(p, _mm256_packs_epi32(_mm256_unpacklo_epi32(left, right), _mm256_unpackhi_epi32(left, right)));
    }
    // Two registers of one channel's int32 lanes as int16 in order, saturated.
    static void storeShorts(unsigned char* p, Ints first, Ints second) {
        storeInts(p, _mm256_permute4x64_epi64(_mm256_packs_epi32(first, second), _MM_SHUFFLE(3, 1, 2, 0)));
    }

    // ---- What the uniform generator needs beyond plain lane arithmetic ----
    static Words mulEvenWide(Words a, Words b) { return _mm512_mul_epu32(a, b); }
    static Words blendOdd(Words a, Words b) { return _mm512_mask_blend_epi32(0xAAAA, a, b); }
    static bool anyAtMost(Words a, Words b) { return _mm512_cmple_epu32_mask(a, b) != 0; }
    static void storeWordsAsShorts(int16_t* p, Words x) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm512_cvtepi32_epi16(x));
    }
};
