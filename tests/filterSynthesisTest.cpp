// The tap synthesis: bit-exact step decoding, the spectrum completion and
// rotation against a direct cosine sum, the built-in records, and every way a
// record can be refused.
#include <bzlib.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <ostream>
#include <string>
#include <vector>

#include "dsp/vectors.h"
#include "filters/filters.h"
#include "filters/response.h"
#include "filters/responseForTests.h"
#include "quillon/status.h"

namespace {

// EXPECT_EQ on doubles takes 0.0 and -0.0 as equal, so tests that demand identical results compare
// these bit patterns instead.
uint64_t bitsOf(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    return bits;
}

// With these defaults a step s adds (s - 2048) / 2^20 to the running value, so 2048 leaves it
// unchanged. A test has to fill in steps itself: a count of 31 taps needs (31 + 1) / 2 = 16 of
// them.
struct RecordRecipe {
    // The fifth char holds the string's terminator; four are copied into the header.
    char magic[5] = "FLT0";
    uint32_t tapCount = 31;
    double deltaScale = 1.0 / 1048576.0;
    double deltaOffset = -2048.0 / 1048576.0;
    double startValue = 1.0;
    std::vector<uint32_t> steps;
    bool zeroSignature = false;
};

// Lays out a record as the header followed directly by the bzip2 stream of the steps. Nothing in
// the recipe is checked, so a bad magic or tap count goes into the record unchanged.
std::vector<uint8_t> makeRecord(const RecordRecipe& recipe) {
    std::vector<char> raw(recipe.steps.size() * 4);
    // Writes the words low byte first whatever the host's byte order: 2048 is 0x800 and becomes 00
    // 08 00 00.
    for (size_t i = 0; i < recipe.steps.size(); ++i)
        for (int b = 0; b < 4; ++b) raw[4 * i + b] = static_cast<char>(recipe.steps[i] >> (8 * b));
    // bzip2 can make its input longer, by at most 1 % plus 600 bytes, so the buffer leaves more
    // room than that. 16 steps are 64 bytes and get 1088.
    std::vector<char> packed(raw.size() + raw.size() / 100 + 1024);
    // Goes in as the capacity and comes back as the length of the stream.
    unsigned int packedSize = static_cast<unsigned int>(packed.size());
    EXPECT_EQ(BZ2_bzBuffToBuffCompress(packed.data(), &packedSize, raw.data(), static_cast<unsigned int>(raw.size()), 9,
                                       0, 0),
              BZ_OK);
    // Zeroing the header first also ends the name, since the four letters of "Test" are copied
    // without a terminator.
    FilterRecordHeader header = {};
    std::memcpy(header.magic, recipe.magic, 4);
    std::memcpy(header.name, "Test", 4);
    header.commonRate = 14112000;
    header.outputRate = 44100;
    header.inputRate = 96000;
    header.tapCount = recipe.tapCount;
    header.reserved = 16898944;
    header.deltaScale = recipe.deltaScale;
    header.deltaOffset = recipe.deltaOffset;
    header.startValue = recipe.startValue;
    header.payloadSize = packedSize;
    std::vector<uint8_t> record(sizeof header + packedSize);
    std::memcpy(record.data(), &header, sizeof header);
    std::memcpy(record.data() + sizeof header, packed.data(), packedSize);
    // Done after compression, so the rest of the stream stays intact and just its first two bytes,
    // 'B' and 'Z', are lost.
    if (recipe.zeroSignature) record[sizeof header] = record[sizeof header + 1] = 0;
    return record;
}

struct BuildOutcome {
    int result;
    std::string printed;
};

BuildOutcome build(const std::vector<uint8_t>& record, FilterState* state) {
    // The view points into the vector and copies nothing, so the record has to outlive the call.
    FilterRecord view = {record.data(), static_cast<uint32_t>(record.size())};
    // What it prints on standard output, then its failures on standard error.
    testing::internal::CaptureStdout();
    // GoogleTest allows one capture per stream at a time, so both are ended below before this
    // function returns and can be called again.
    testing::internal::CaptureStderr();
    int result = buildFilter(view, state);
    std::string errors = testing::internal::GetCapturedStderr();
    return {result, testing::internal::GetCapturedStdout() + errors};
}

void release(FilterState* state) {
    freeAligned(state->taps);
    state->taps = nullptr;
}

// Steps that make D fall and alternate, so that completing the spectrum with
// the wrong neighbour would show in every tap.
std::vector<uint32_t> testSteps(int count) {
    std::vector<uint32_t> steps(count);
    // Even positions add 0 to 599 and odd ones -400 to 199, in units of 2^-20 under the recipe's
    // defaults. For i = 1, 7919 % 600 = 119 gives 2048 + 119 - 400 = 1767, a change of -281 units;
    // i = 2 gives 2286, or +238. The result stays above zero, so the unsigned subtraction cannot
    // wrap.
    for (int i = 0; i < count; ++i) steps[i] = 2048 + static_cast<uint32_t>((i * 7919) % 600) - (i % 2 ? 400 : 0);
    // Keeps D[0] at startValue under the default scale and offset. It also means count must be at
    // least 1.
    steps[0] = 2048;
    return steps;
}

}  // namespace

// Expected values worked out with exact rational arithmetic, each operation
// rounded to double on its own; a fused multiply-add or a wider intermediate
// gives other bits in the first case.
TEST(StepDecoding, MatchesHandComputedBits) {
    // The largest step times scale almost cancels offset, leaving about 7e-8, so rounding of the
    // product shows up in the leading bits of the sum.
    const double scale = 6.889245355837607e-11, offset = -0.2958907652523165;
    struct Case {
        double start;
        std::vector<uint32_t> steps;
        std::vector<uint64_t> bits;
    };
    const Case cases[] = {
        {0.0, {4294967295u}, {0x3E72B28851800000ULL}},
        {0.0, {0u}, {0xBFD2EFDFD1FC9D7EULL}},  // a step of 0 adds exactly deltaOffset
        {0.999999999999988,
         {0u, 4294967295u, 4294967295u, 123456789u, 4294967295u},
         {0x3FE688101701B0D5ULL, 0x3FE688103C66C178ULL, 0x3FE6881061CBD21BULL, 0x3FDAAB9A82B3605CULL,
          0x3FDAAB9ACD7D81A2ULL}},
    };
    // The values are running sums, so in the five-step case a wrong bit in one value can carry
    // into those after it.
    for (const Case& c : cases) {
        std::vector<double> values(c.steps.size());
        decodeSteps(c.steps.data(), static_cast<int>(c.steps.size()), c.start, scale, offset, values.data());
        for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(bitsOf(values[i]), c.bits[i]) << "value " << i;
    }
}

// The taps against the cosine sum of the effective response written out
// directly: taps[M - n] = taps[M + n] = (1/N)(D[0] + sum_k (D[k] + D[k-1]) cos(2 pi nk/N)).
// Prime lengths take one whole transform; 45 = 5 x 9, 99 = 9 x 11, 105 = 15 x 7,
// 51 = 3 x 17 and 171 = 9 x 19 are split into coprime factors, with odd and even
// counts of sequences packed in pairs.
TEST(TapSynthesis, MatchesDirectCosineSum) {
    for (uint32_t tapCount : {3u, 31u, 101u, 45u, 99u, 105u, 51u, 171u}) {
        RecordRecipe recipe;
        recipe.tapCount = tapCount;
        // The taps are symmetric about index m, so half = m + 1 decoded values describe them all:
        // 31 taps give m = 15 and 16 values.
        int m = static_cast<int>(tapCount - 1) / 2, half = m + 1;
        recipe.steps = testSteps(half);
        FilterState state = {};
        BuildOutcome outcome = build(makeRecord(recipe), &state);
        // Must stop the test here, because the lines below index state.taps.
        ASSERT_EQ(outcome.result, 0);
        EXPECT_EQ(outcome.printed, "Using 'Test'... transforming...\n");
        EXPECT_EQ(state.halfLength, half);
        std::vector<double> d(half);
        // The reference starts from the same decoder as the build, so a mismatch below points at
        // the transform; the decoder's own bits are pinned by StepDecoding.
        decodeSteps(recipe.steps.data(), half, recipe.startValue, recipe.deltaScale, recipe.deltaOffset, d.data());
        for (int n = 0; n <= m; ++n) {
            // Summed in long double and rounded to double once at the end, which, where long
            // double is wider, keeps the reference's own error small against the 1e-15 tolerance.
            long double sum = d[0];
            for (int k = 1; k <= m; ++k)
                sum += (static_cast<long double>(d[k]) + d[k - 1]) *
                       std::cos(2.0L * std::numbers::pi_v<long double> * n * k / tapCount);
            double expected = static_cast<double>(sum / tapCount);
            EXPECT_NEAR(state.taps[m + n], expected, 1e-15) << "N " << tapCount << " n " << n;
            EXPECT_EQ(bitsOf(state.taps[m - n]), bitsOf(state.taps[m + n]));
        }
        release(&state);
    }
}

// One built-in record: its index in the catalogue, the exact text that loading it prints, and its
// count of decoded values. The tap count follows as 2 * halfLength - 1, so 1743 stands for 3485
// taps.
struct CatalogueCase {
    int index;
    const char* printed;
    int32_t halfLength;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// CatalogueCase. Without it, failures would show the struct as raw bytes.
void PrintTo(const CatalogueCase& c, std::ostream* os) { *os << "record " << c.index; }

class CatalogueRecord : public testing::TestWithParam<CatalogueCase> {};

TEST_P(CatalogueRecord, BuildsSymmetricTapsWithTheDecodedMeansAtTheBins) {
    const CatalogueCase& c = GetParam();
    testing::internal::CaptureStdout();
    FilterState filterState{};
    int result = loadFilter(c.index, &filterState);
    // Ends the capture before the assertion that may leave the test, so that no capture stays open
    // for the next one.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
    ASSERT_EQ(result, 0);
    EXPECT_EQ(filterState.halfLength, c.halfLength);
    int n = static_cast<int>(filterState.header.tapCount), m = c.halfLength - 1;
    EXPECT_EQ(n, 2 * m + 1);
    EXPECT_EQ(std::memcmp(filterState.header.magic, "FLT0", 4), 0);
    const double* taps = filterState.taps;
    // Mismatches are counted and checked once, since the longest record has 747121 pairs and could
    // otherwise report a failure for each.
    int asymmetric = 0;
    long double sum = taps[m];
    for (int k = 1; k <= m; ++k) {
        asymmetric += bitsOf(taps[m - k]) != bitsOf(taps[m + k]);
        sum += static_cast<long double>(taps[m - k]) + taps[m + k];
    }
    EXPECT_EQ(asymmetric, 0);
    // D[0] from the record itself: the first step applied to startValue.
    const FilterRecord& record = filterCatalogue.filters[c.index];
    std::vector<char> payload(record.bytes + 88, record.bytes + 88 + filterState.header.payloadSize);
    // bzip2 refuses a stream that does not begin with "BZ", while the build accepts any bytes
    // there, so the signature is put back in this copy before calling the library directly.
    payload[0] = 'B';
    payload[1] = 'Z';
    // Leaves room for 600 words beyond the needed ones, the same surplus the build accepts; a
    // smaller buffer could make the decompression fail.
    std::vector<uint32_t> words(c.halfLength + 600);
    unsigned int size = static_cast<unsigned int>(words.size() * 4);
    ASSERT_EQ(BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(words.data()), &size, payload.data(),
                                         static_cast<unsigned int>(payload.size()), 0, 0),
              BZ_OK);
    std::vector<double> d(c.halfLength);
    decodeSteps(words.data(), c.halfLength, filterState.header.startValue, filterState.header.deltaScale,
                filterState.header.deltaOffset, d.data());
    EXPECT_EQ(d[0], 1.0);
    // In the cosine sum every term with k > 0 cancels over a full set of taps, so the taps add up
    // to D[0], the response at 0 Hz.
    EXPECT_NEAR(static_cast<double>(sum), d[0], 1e-12);
    // At its bins the filter's response is the mean of neighbouring decoded
    // values, the effective response the records are designed for.
    for (int k : {1, 2, 3, m / 3, m - 1, m}) {
        // Bin k lies at k / n of the sampling rate. Bin 1 expects (D[1] + D[0]) / 2; bin 0 has no
        // lower neighbour and is covered by the sum above.
        double response = amplitudeAt(taps, n, k * 14112000.0 / n, 14112000.0);
        EXPECT_NEAR(response, 0.5 * (d[k] + d[k - 1]), 1e-13) << "bin " << k;
    }
    freeAligned(filterState.taps);
}

// Names go by position in the list of values below, not by the case's index field, so the two
// lists must keep the same order. GoogleTest requires the names to be unique and free of spaces
// and punctuation.
std::string recordName(const testing::TestParamInfo<CatalogueCase>& info) {
    const char* names[] = {"Sharp", "Light", "Medium", "Sharp147", "Light147", "Medium147"};
    return names[info.param.index];
}

// The printed texts are compared whole, including the two blanks that end the name of record 2.
INSTANTIATE_TEST_SUITE_P(
    AllSix, CatalogueRecord,
    testing::Values(CatalogueCase{0, "Using '96->44.1 Sharp, 100Hz transition'... transforming...\n", 747122},
                    CatalogueCase{1, "Using '96->44.1 Light, minimal filter'... transforming...\n", 1743},
                    CatalogueCase{2, "Using '96->44.1 Medium, \"Goldilocks\"  '... transforming...\n", 15195},
                    CatalogueCase{3, "Using '88.2->48 Sharp, 109Hz transition'... transforming...\n", 343210},
                    CatalogueCase{4, "Using '88.2->48 Light, minimal filter'... transforming...\n", 801},
                    CatalogueCase{5, "Using '88.2->48 Medium, \"Goldilocks\"'... transforming...\n", 6981}),
    recordName);

// The adjust function runs twice, first with a null record and then with the finished one, so a
// case that edits bytes must test the pointer.
struct RefusalCase {
    const char* what;
    void (*adjust)(RecordRecipe* recipe, std::vector<uint8_t>* record);  // after the record is made, if given
    int result;
    const char* printed;  // the whole output, or its start when it ends in '*'
};

// The recipe has 31 taps and needs 16 words. With 600 spare words allowed, 16 + 601 is the first
// count refused as too many, and 15 the first refused as too few. Header faults are reported
// before the filter's name is printed, payload faults after it.
const RefusalCase refusals[] = {
    {"wrong magic", [](RecordRecipe* s, std::vector<uint8_t>*) { std::memcpy(s->magic, "FLT1", 4); }, -4,
     "Header on filter file invalid!\n"},
    {"even tap count", [](RecordRecipe* s, std::vector<uint8_t>*) { s->tapCount = 32; }, -4,
     "Header on filter file invalid!\n"},
    {"payload beyond the record",
     [](RecordRecipe*, std::vector<uint8_t>* r) {
         // The header still states the full payload size, which now runs one byte past the end.
         if (r) r->resize(r->size() - 1);
     },
     -4, "Header on filter file invalid!\n"},
    {"one word too many", [](RecordRecipe* s, std::vector<uint8_t>*) { s->steps.resize(16 + 601, 2048); }, -5,
     "Using 'Test'Ran out of output buffer space - arghh!\n"},
    {"one word too few", [](RecordRecipe* s, std::vector<uint8_t>*) { s->steps.resize(15); }, QUILLON_FILTER_PAYLOAD,
     "Using 'Test'\nFilter data too short*"},
    {"damaged stream",
     [](RecordRecipe*, std::vector<uint8_t>* r) {
         // Spares the first 20 and last 8 bytes of the payload, so the stream still begins like a
         // bzip2 stream and the damage lies inside it. XOR with a nonzero value changes every byte
         // it touches.
         if (r)
             for (size_t i = 88 + 20; i < r->size() - 8; ++i) (*r)[i] ^= 0x5A;
     },
     QUILLON_FILTER_PAYLOAD, "Using 'Test'\nFilter data damaged*"},
};

TEST(TapSynthesis, RefusesBadRecordsWithTheirMessageAndCode) {
    for (const RefusalCase& c : refusals) {
        RecordRecipe recipe;
        recipe.steps = testSteps(16);
        // Recipe changes take effect in this first call; repeating them after makeRecord no longer
        // matters.
        c.adjust(&recipe, nullptr);
        std::vector<uint8_t> record = makeRecord(recipe);
        c.adjust(&recipe, &record);
        FilterState state = {};
        BuildOutcome outcome = build(record, &state);
        EXPECT_EQ(outcome.result, c.result) << c.what;
        std::string expected = c.printed;
        // If the output is shorter than the expected start, substr just returns what there is and
        // the comparison fails.
        if (!expected.empty() && expected.back() == '*')
            EXPECT_EQ(outcome.printed.substr(0, expected.size() - 1), expected.substr(0, expected.size() - 1))
                << c.what;
        else
            EXPECT_EQ(outcome.printed, expected) << c.what;
        // The state began zeroed, so this shows that a refused build hands no taps to its caller.
        EXPECT_EQ(state.taps, nullptr) << c.what;
        release(&state);
    }
}

TEST(TapSynthesis, AcceptsSpareWordsAndAnySignatureBytes) {
    struct Case {
        const char* what;
        size_t words;
        bool zeroSignature;
    };
    for (const Case& c : {Case{"600 spare words", 16 + 600, false}, Case{"zero signature", 16, true}}) {
        RecordRecipe recipe;
        recipe.steps = testSteps(16);
        // A spare step of 0 would lower the running value by 2048 / 2^20 = 1/512 if it were
        // decoded into the spectrum, so using one would show in the taps.
        recipe.steps.resize(c.words, 0);
        recipe.zeroSignature = c.zeroSignature;
        FilterState state = {};
        BuildOutcome outcome = build(makeRecord(recipe), &state);
        EXPECT_EQ(outcome.result, 0) << c.what;
        EXPECT_EQ(outcome.printed, "Using 'Test'... transforming...\n") << c.what;
        ASSERT_NE(state.taps, nullptr);
        // The spare words change nothing: the build reads only the first halfLength.
        RecordRecipe plain;
        plain.steps = testSteps(16);
        FilterState reference = {};
        ASSERT_EQ(build(makeRecord(plain), &reference).result, 0);
        for (int i = 0; i < 31; ++i) EXPECT_EQ(bitsOf(state.taps[i]), bitsOf(reference.taps[i])) << c.what;
        release(&state);
        release(&reference);
    }
}
