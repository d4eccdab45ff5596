/*
 * Checks exact results, not tolerances, for nearly all of the sample primitives: conversions
 * between 16-bit, 32-bit, float and double, saturating add and multiply, seeded uniform integers,
 * copying and interleaving. The scaled operations share one rule: the result is divided by 2 to
 * the power sf, rounded to nearest with ties to even unless another mode is asked for, then
 * clamped to the target type. Each primitive writes through the caller's pointers and returns a
 * status, so the tests look at both. The tests share no data; the only global state touched is the
 * floating-point rounding direction, which is put back by the test that changes it.
 */
#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "dsp/primitives.h"

namespace {

constexpr int32_t int32Max = std::numeric_limits<int32_t>::max();
constexpr int32_t int32Min = std::numeric_limits<int32_t>::min();

// memcpy reads the bit pattern without breaking the aliasing rules, as a pointer cast would.
// Comparing bits also works for NaN, which never equals itself as a float.
uint32_t bitsOf(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, 4);
    return bits;
}

float floatOf(uint32_t bits) {
    float value;
    std::memcpy(&value, &bits, 4);
    return value;
}

// Converts a single value in rounding mode 1, nearest with ties to even, unless told otherwise. A
// failed status is reported without ending the test, so callers still run their remaining steps.
int32_t convertOne(double value, int sf, int roundMode = 1) {
    // A marker that no case expects: a call that reports success but writes nothing shows up as
    // 12345.
    int32_t result = 12345;
    EXPECT_EQ(ippsConvert_64f32s_Sfs(&value, &result, 1, roundMode, sf), QUILLON_OK);
    return result;
}

// One row of the table: value divided by 2^sf must convert to expected. A negative sf therefore
// scales up, so 0.5 with sf -31 becomes 2^30 = 1073741824.
struct ToInt32Case {
    double value;
    int sf;
    int32_t expected;
};

TEST(ConvertDoubleToInt32, RoundsTiesToEvenAndSaturates) {
    // One output step at sf -30, so k * unit30 scales to exactly k. Being a power of two, it adds
    // no rounding error of its own to the ties.
    const double unit30 = std::ldexp(1.0, -30);
    // Besides ties, the rows cover both ends of the range. 1.0 at sf -31 scales to 2^31, one above
    // the largest int32, and clamps; 2147483646.5 is a tie that goes down to the even neighbour,
    // while 2147483647.5 would round up out of range and clamps. NaN gives 0. The last two rows
    // use scale factors whose power of two no double can hold, and must still end in saturation
    // and in 0.
    const ToInt32Case cases[] = {
        {2.5 * unit30, -30, 2},
        {3.5 * unit30, -30, 4},
        {-2.5 * unit30, -30, -2},
        {-3.5 * unit30, -30, -4},
        {0.5 * unit30, -30, 0},
        {-0.5 * unit30, -30, 0},
        {2.5000001 * unit30, -30, 3},
        // Just beyond a negative half: the fraction must not be lost on the way.
        {-(0.5 + std::ldexp(1.0, -40)) * unit30, -30, -1},
        {-(2.5 + std::ldexp(1.0, -40)) * unit30, -30, -3},
        {1.0, -31, int32Max},
        {-1.0, -31, int32Min},
        {0.5, -31, 1073741824},
        {2147483646.5, 0, 2147483646},
        {2147483647.5, 0, int32Max},
        {-2147483648.5, 0, int32Min},
        {-2147483649.0, 0, int32Min},
        {1e300, -30, int32Max},
        {-1e300, -30, int32Min},
        {std::numeric_limits<double>::infinity(), -30, int32Max},
        {-std::numeric_limits<double>::infinity(), -30, int32Min},
        {std::numeric_limits<double>::quiet_NaN(), -30, 0},
        {std::numeric_limits<double>::denorm_min(), -31, 0},
        {-std::numeric_limits<double>::denorm_min(), -31, 0},
        {6.0, 1, 3},
        {5.0, 1, 2},
        {7.0, 1, 4},
        {1.0, -2000, int32Max},
        {1e300, 2000, 0},
    };
    for (const ToInt32Case& c : cases) EXPECT_EQ(convertOne(c.value, c.sf), c.expected) << c.value << " sf " << c.sf;
}

// Ties must go to even whatever rounding direction the calling thread has set. Code that followed
// the environment would turn 2.5 into 3 under FE_UPWARD and -3.5 into -3 under FE_TOWARDZERO.
TEST(ConvertDoubleToInt32, RoundingDoesNotFollowTheEnvironment) {
    const double unit30 = std::ldexp(1.0, -30);
    const int directions[] = {FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO};
    for (int direction : directions) {
        std::fesetround(direction);
        int32_t up = convertOne(2.5 * unit30, -30);
        int32_t down = convertOne(-3.5 * unit30, -30);
        int32_t small = convertOne(-0.75 * unit30, -30);
        // Restored before the results are checked, so that neither the checks nor later tests run
        // in a changed rounding mode.
        std::fesetround(FE_TONEAREST);
        EXPECT_EQ(up, 2);
        EXPECT_EQ(down, -4);
        EXPECT_EQ(small, -1);
    }
}

TEST(ConvertDoubleToInt32, TruncatesInModeZeroAndRefusesOtherModes) {
    EXPECT_EQ(convertOne(2.7, 0, 0), 2);
    EXPECT_EQ(convertOne(-2.7, 0, 0), -2);
    double value = 1.0;
    int32_t result = 7;
    // An unknown rounding mode is refused before anything is written: result keeps its 7.
    EXPECT_EQ(ippsConvert_64f32s_Sfs(&value, &result, 1, 5, 0), QUILLON_BAD_ARGUMENT);
    EXPECT_EQ(result, 7);
}

TEST(NarrowInt32ToInt16, RoundsTiesToEvenAndSaturates) {
    // With sf 15 the divisor is 32768: 16384 is 0.5 and goes to 0, 49152 is 1.5 and goes to 2,
    // 16385 is just past the half and goes to 1. The last four values straddle the limits:
    // 1073725439 rounds down to 32767, and 1073725440 is exactly 32767.5, whose even neighbour
    // 32768 has to be clamped.
    const std::vector<int32_t> source = {16384, 49152,    -16384,   -49152,     16385,      -16385,      98304,
                                         32767, int32Max, int32Min, 1073725439, 1073725440, -1073758208, -1073758209};
    const std::vector<int16_t> expected = {0, 2, 0, -2, 1, -1, 3, 1, 32767, -32768, 32767, 32767, -32768, -32768};
    std::vector<int16_t> result(source.size(), 99);
    ASSERT_EQ(ippsConvert_32s16s_Sfs(source.data(), result.data(), static_cast<int>(source.size()), 15), QUILLON_OK);
    EXPECT_EQ(result, expected);
}

// The output may start at the same address as the input. Result k takes bytes 2k and 2k+1, while
// source k starts at byte 4k, so a forward pass overwrites only words it has already read. Going
// backwards, or storing a block before loading all of it, would destroy input still needed.
TEST(NarrowInt32ToInt16, InPlaceMatchesSeparateBuffers) {
    // An odd count leaves a remainder whatever the block size of a vector loop, so the tail is
    // compared too.
    std::vector<int32_t> source(1001);
    uint32_t state = 1;
    for (int32_t& value : source) {
        // Unsigned arithmetic wraps by definition, and the fixed start gives the same full-range
        // words on every run.
        state = state * 1664525u + 1013904223u;
        value = static_cast<int32_t>(state);
    }
    std::vector<int16_t> separate(source.size());
    ippsConvert_32s16s_Sfs(source.data(), separate.data(), static_cast<int>(source.size()), 15);
    std::vector<unsigned char> shared(source.size() * 4);
    std::memcpy(shared.data(), source.data(), shared.size());
    ippsConvert_32s16s_Sfs(reinterpret_cast<int32_t*>(shared.data()), reinterpret_cast<int16_t*>(shared.data()),
                           static_cast<int>(source.size()), 15);
    std::vector<int16_t> inPlace(source.size());
    // Only the first half of the shared buffer holds results; the rest is left out of the
    // comparison.
    std::memcpy(inPlace.data(), shared.data(), inPlace.size() * 2);
    EXPECT_EQ(inPlace, separate);
}

// Sums and products that leave the int32 range stick at its ends instead of wrapping.
TEST(IntegerArithmetic, AddAndNegateSaturate) {
    std::vector<int32_t> sum = {int32Max, int32Min, 5, -7, 3};
    const std::vector<int32_t> addend = {1, -1, -5, 2, 0};
    ASSERT_EQ(ippsAdd_32s_ISfs(addend.data(), sum.data(), 5, 0), QUILLON_OK);
    EXPECT_EQ(sum, (std::vector<int32_t>{int32Max, int32Min, 0, -5, 3}));

    // At sf 1 the sum is halved with ties to even: 3 gives 1.5 and so 2, 5 gives 2.5 and so 2. The
    // last pair adds int32Max to itself, which fits again once halved, so the sum must be formed
    // in more than 32 bits and clamped only after scaling.
    std::vector<int32_t> halved = {3, 5, -3, int32Max};
    const std::vector<int32_t> zeros = {0, 0, 0, int32Max};
    ippsAdd_32s_ISfs(zeros.data(), halved.data(), 4, 1);
    EXPECT_EQ(halved, (std::vector<int32_t>{2, 2, -2, int32Max}));

    // The negative of int32Min does not fit in an int32 and becomes int32Max; the other values
    // negate exactly.
    std::vector<int32_t> negated = {int32Min, int32Max, 0, 5, -32766};
    ASSERT_EQ(ippsMulC_32s_ISfs(-1, negated.data(), 5, 0), QUILLON_OK);
    EXPECT_EQ(negated, (std::vector<int32_t>{int32Max, -int32Max, 0, -5, 32766}));
}

// Exact equality is right here: each source value has few enough significant bits for the wider
// type, and dividing by a power of two changes only the exponent.
TEST(WideningConversions, AreExact) {
    const int16_t shorts[] = {-32768, 32767, 1, 0};
    float floats[4];
    ippsConvert_16s32f_Sfs(shorts, floats, 4, 15);
    EXPECT_EQ(floats[0], -1.0f);
    EXPECT_EQ(floats[1], 0.999969482421875f);
    EXPECT_EQ(floats[2], std::ldexp(1.0f, -15));
    EXPECT_EQ(floats[3], 0.0f);

    const int32_t words[] = {int32Min, int32Max, 8388608, -1};
    double doubles[4];
    ippsConvert_32s64f_Sfs(words, doubles, 4, 31);
    EXPECT_EQ(doubles[0], -1.0);
    EXPECT_EQ(doubles[1], 1.0 - std::ldexp(1.0, -31));
    ippsConvert_32s64f_Sfs(words, doubles, 4, 23);
    EXPECT_EQ(doubles[2], 1.0);
    EXPECT_EQ(doubles[3], -std::ldexp(1.0, -23));

    // The smallest float denormal is an ordinary number as a double, so it must arrive unchanged
    // and not be flushed to zero. -0.1f must keep its float rounding error.
    const float singles[] = {1.5f, std::numeric_limits<float>::denorm_min(), -0.1f};
    double widened[3];
    ippsConvert_32f64f(singles, widened, 3);
    EXPECT_EQ(widened[0], 1.5);
    EXPECT_EQ(widened[1], static_cast<double>(std::numeric_limits<float>::denorm_min()));
    EXPECT_EQ(widened[2], static_cast<double>(-0.1f));
}

// Both bounds are inclusive, which makes 32767 possible values. Each is drawn about 32 times in
// 2^20 draws, so a missing end point points to a wrong range, not to chance. The fixed seed makes
// the outcome repeatable.
TEST(RandUniform, StaysInRangeAndCoversItEvenly) {
    const int count = 1 << 20;
    std::vector<int16_t> values(count);
    uint32_t seed = 42;
    ASSERT_EQ(ippsRandUniform_Direct_16s(values.data(), count, -16383, 16383, &seed), QUILLON_OK);
    int bins[16] = {};
    // 64 bits wide, since 2^20 values of up to 16383 can add up to more than an int32 holds.
    int64_t sum = 0;
    bool sawLow = false, sawHigh = false;
    for (int16_t v : values) {
        // The range checks are fatal because the value goes on to index bins.
        ASSERT_GE(v, -16383);
        ASSERT_LE(v, 16383);
        sawLow |= v == -16383;
        sawHigh |= v == 16383;
        sum += v;
        // Maps the range onto bins 0 to 15: -16383 gives 0, 0 gives 7, 1 gives 8 and 16383 gives
        // 15. The bins differ in width by at most one value, too little to disturb the chi-square
        // sum.
        ++bins[(v + 16383) * 16 / 32767];
    }
    EXPECT_TRUE(sawLow);
    EXPECT_TRUE(sawHigh);
    // The mean of 2^20 draws has a standard deviation of about 9.3.
    EXPECT_LT(std::fabs(static_cast<double>(sum) / count), 50.0);
    double chiSquare = 0;
    // 65536 draws are expected in each bin, so a bin that is off by 256 adds exactly 1 to the sum.
    for (int bin : bins) {
        double expected = count / 16.0;
        chiSquare += (bin - expected) * (bin - expected) / expected;
    }
    // 15 degrees of freedom: 40 lies far beyond the 0.1% tail.
    EXPECT_LT(chiSquare, 40.0);
}

// The seed is both input and output: it holds the whole generator state between calls. Drawing 300
// and then 700 values must match one call for 1000, in the values and in the final seed, so block
// size cannot affect the sequence.
TEST(RandUniform, SeedCarriesTheSequenceAcrossCalls) {
    uint32_t once = 42;
    std::vector<int16_t> whole(1000);
    ippsRandUniform_Direct_16s(whole.data(), 1000, -16383, 16383, &once);

    uint32_t split = 42;
    std::vector<int16_t> parts(1000);
    ippsRandUniform_Direct_16s(parts.data(), 300, -16383, 16383, &split);
    EXPECT_NE(split, 42u);
    ippsRandUniform_Direct_16s(parts.data() + 300, 700, -16383, 16383, &split);
    EXPECT_EQ(parts, whole);
    EXPECT_EQ(split, once);
}

TEST(RandUniform, SameSeedSameValuesOnEveryMachine) {
    // Frozen: the dither of every 16-bit output depends on this sequence, and
    // the generator uses integer arithmetic only.
    uint32_t seed = 42;
    int16_t values[6];
    ippsRandUniform_Direct_16s(values, 6, -16383, 16383, &seed);
    const int16_t expected[6] = {2859, -7046, -7377, 4335, -5490, 147};
    for (int k = 0; k < 6; ++k) EXPECT_EQ(values[k], expected[k]) << k;
    // The state left behind is frozen as well, because the next call continues from it.
    EXPECT_EQ(seed, 3065874324u);
}

// Equal bounds are a valid range of one value, while a low bound above the high one is refused.
// The full range has 65536 values, a count that does not fit in 16 bits.
TEST(RandUniform, HandlesDegenerateAndFullRanges) {
    uint32_t seed = 0;
    std::vector<int16_t> values(100);
    ippsRandUniform_Direct_16s(values.data(), 100, 7, 7, &seed);
    for (int16_t v : values) EXPECT_EQ(v, 7);
    ippsRandUniform_Direct_16s(values.data(), 100, -32768, 32767, &seed);
    // Counts changes between neighbours, at most 99 here. A generator stuck at its zero seed, or a
    // range width wrapped to zero, would repeat values and fail.
    int distinct = 0;
    for (size_t k = 1; k < values.size(); ++k) distinct += values[k] != values[k - 1];
    EXPECT_GT(distinct, 90);
    EXPECT_EQ(ippsRandUniform_Direct_16s(values.data(), 100, 5, 4, &seed), QUILLON_BAD_ARGUMENT);
}

// The words must move as raw bits: loading a signalling NaN as a number can turn it into a quiet
// one. With 2 channels and 3 frames, channel c of frame f sits at index 2f + c, so patterns[4]
// lands in channel0[2].
TEST(Interleaving, MovesWordsBitForBit) {
    // Signalling and quiet NaNs, an infinity and a denormal: all must survive.
    const uint32_t patterns[6] = {0x7F800001u, 0xFFC00001u, 0xFF800000u, 0x00000001u, 0x80000000u, 0x12345678u};
    uint32_t channel0[3], channel1[3];
    void* const targets[2] = {channel0, channel1};
    ASSERT_EQ(ippsDeinterleave_32f(patterns, 2, 3, targets), QUILLON_OK);
    EXPECT_EQ(channel0[0], patterns[0]);
    EXPECT_EQ(channel1[0], patterns[1]);
    EXPECT_EQ(channel0[2], patterns[4]);
    EXPECT_EQ(channel1[2], patterns[5]);
    uint32_t back[6];
    const void* const sources[2] = {channel0, channel1};
    ASSERT_EQ(ippsInterleave_32f(sources, 2, 3, back), QUILLON_OK);
    EXPECT_EQ(std::memcmp(back, patterns, sizeof back), 0);

    float copied[6];
    ASSERT_EQ(ippsCopy_32f(patterns, copied, 6), QUILLON_OK);
    // Compared as bits, since the NaN entries would fail a float comparison even when copied
    // correctly.
    for (int k = 0; k < 6; ++k) EXPECT_EQ(bitsOf(copied[k]), patterns[k]);
    EXPECT_TRUE(std::isnan(floatOf(patterns[0])));
}

// Three channels of three frames split into 1 4 7, 2 5 8 and 3 6 9. With one channel both
// directions reduce to a plain copy, checked over nine frames.
TEST(Interleaving, SixteenBitRoundTripAndSingleChannelCopy) {
    const int16_t frames[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    int16_t a[3], b[3], c[3];
    int16_t* const targets[3] = {a, b, c};
    ippsDeinterleave_16s(frames, 3, 3, targets);
    EXPECT_EQ(a[1], 4);
    EXPECT_EQ(b[2], 8);
    EXPECT_EQ(c[0], 3);
    int16_t back[9];
    const int16_t* const sources[3] = {a, b, c};
    ippsInterleave_16s(sources, 3, 3, back);
    EXPECT_EQ(std::memcmp(back, frames, sizeof back), 0);

    int16_t mono[9];
    int16_t* const monoTarget[1] = {mono};
    ippsDeinterleave_16s(frames, 1, 9, monoTarget);
    EXPECT_EQ(std::memcmp(mono, frames, sizeof mono), 0);
    int16_t monoBack[9];
    const int16_t* const monoSource[1] = {mono};
    ippsInterleave_16s(monoSource, 1, 9, monoBack);
    EXPECT_EQ(std::memcmp(monoBack, frames, sizeof monoBack), 0);
}

// Zero or negative lengths, null pointers, a null seed and a channel count of zero must all yield
// the error status.
TEST(Primitives, EmptyOrMissingArgumentsDoNothing) {
    int32_t words[2] = {11, 22};
    int16_t shorts[2] = {33, 44};
    float floats[2] = {1.0f, 2.0f};
    double doubles[2] = {3.0, 4.0};
    uint32_t seed = 5;
    // The first channel is valid and the second is null, so checking only the table pointer or its
    // first entry is not enough.
    void* const wordTargets[2] = {words, nullptr};
    int16_t* const shortTargets[2] = {shorts, nullptr};
    const void* const wordSources[2] = {words, nullptr};
    const int16_t* const shortSources[2] = {shorts, nullptr};
    struct Call {
        const char* name;
        int status;
        int expected;
    };
    // The calls run while this array is being built; the loop below only compares the stored
    // statuses, and the buffers are examined after all the calls are done.
    const Call calls[] = {
        {"copy len 0", ippsCopy_32f(floats, words, 0), QUILLON_BAD_ARGUMENT},
        {"copy null", ippsCopy_32f(nullptr, words, 2), QUILLON_BAD_ARGUMENT},
        {"16s32f", ippsConvert_16s32f_Sfs(shorts, floats, -1, 15), QUILLON_BAD_ARGUMENT},
        {"32s64f", ippsConvert_32s64f_Sfs(words, nullptr, 2, 31), QUILLON_BAD_ARGUMENT},
        {"32f64f", ippsConvert_32f64f(floats, doubles, 0), QUILLON_BAD_ARGUMENT},
        {"64f32s", ippsConvert_64f32s_Sfs(doubles, words, 0, 1, -30), QUILLON_BAD_ARGUMENT},
        {"32s16s", ippsConvert_32s16s_Sfs(nullptr, shorts, 2, 15), QUILLON_BAD_ARGUMENT},
        {"add", ippsAdd_32s_ISfs(words, words, 0, 0), QUILLON_BAD_ARGUMENT},
        {"mulc", ippsMulC_32s_ISfs(-1, nullptr, 2, 0), QUILLON_BAD_ARGUMENT},
        {"rand", ippsRandUniform_Direct_16s(shorts, 0, -1, 1, &seed), QUILLON_BAD_ARGUMENT},
        {"rand seed", ippsRandUniform_Direct_16s(shorts, 2, -1, 1, nullptr), QUILLON_BAD_ARGUMENT},
        {"deinterleave channel", ippsDeinterleave_32f(words, 2, 1, wordTargets), QUILLON_BAD_ARGUMENT},
        {"deinterleave 16", ippsDeinterleave_16s(shorts, 2, 1, shortTargets), QUILLON_BAD_ARGUMENT},
        {"interleave 32", ippsInterleave_32f(wordSources, 2, 1, words), QUILLON_BAD_ARGUMENT},
        {"interleave 16", ippsInterleave_16s(shortSources, 0, 1, shorts), QUILLON_BAD_ARGUMENT},
    };
    for (const Call& call : calls) EXPECT_EQ(call.status, call.expected) << call.name;
    EXPECT_EQ(words[0], 11);
    EXPECT_EQ(words[1], 22);
    EXPECT_EQ(shorts[0], 33);
    EXPECT_EQ(shorts[1], 44);
    EXPECT_EQ(floats[0], 1.0f);
    EXPECT_EQ(doubles[0], 3.0);
    // A refused call must not advance the generator, or later draws would shift.
    EXPECT_EQ(seed, 5u);
}

}  // namespace
