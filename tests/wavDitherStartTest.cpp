#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "dsp/primitives.h"
#include "dsp/vectors.h"
#include "tests/wavSupport.h"
#include "wav/wav.h"

TEST(DitherState, FirstBlockOfAStreamStartsFrom42And69) {
    QuantizerState encoder;
    EXPECT_EQ(encoder.dither.seed, 42u);
    EXPECT_EQ(encoder.dither.previous, 69);

    uint32_t seed = 42;
    int16_t u[2];
    ippsRandUniform_Direct_16s(u, 2, -16383, 16383, &seed);
    int32_t d0 = u[0] - 69;
    // Frame 0 sits one unit above the tie in channel 0 when d0 is at most the
    // expected value, and in channel 1 (which gets -d0) when it is at least that:
    // both channels give 1 only for d0 = u[0] - 69 exactly.
    const double unit30 = std::ldexp(1.0, -30);
    std::vector<double> left = {(16385 - d0) * unit30, 0.0};
    std::vector<double> right = {(16385 + d0) * unit30, 0.0};
    FileHandle out = streamOf({});
    WavFormat format{};
    ASSERT_EQ(wavCreate(out.get(), &format, 44100, 16, 2, 2), 0);
    void* raw = allocAligned(2 * 96000, ElementKind::word32);
    const double* const channels[2] = {left.data(), right.data()};
    ASSERT_EQ(writeQuantized(&encoder, out.get(), format, channels, raw, 2, 1), 0);
    freeAligned(raw);
    std::vector<uint8_t> bytes = streamBytes(out.get());
    ASSERT_EQ(bytes.size(), 44u + 8u);
    EXPECT_EQ(bytes[44] | bytes[45] << 8, 1);
    EXPECT_EQ(bytes[46] | bytes[47] << 8, 1);
    EXPECT_EQ(encoder.dither.seed, seed);
    EXPECT_EQ(encoder.dither.previous, u[1]);
}
