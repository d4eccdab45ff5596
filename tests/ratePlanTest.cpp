// The rate plan of every accepted rate and the block schedule, as tables:
// no files, no filter build.
#include <gtest/gtest.h>

#include <numeric>

#include "engine/fir/ratePlan.h"
#include "filters/filters.h"

namespace {

FilterRecordHeader sharpHeader() {
    FilterRecordHeader header{};
    header.commonRate = 14112000;
    header.outputRate = 44100;
    header.tapCount = 1494243;
    return header;
}

int decimatorTaps(uint32_t rate) {
    const DecimatorDesign* design = decimatorDesign(rate);
    return design ? design->tapCount : 0;
}

struct PlanCase {
    uint32_t rate;
    int decimation, up, down, tapStep;
    double gain;
    int seconds;  // of a block
};

// Every plan samples the record's taps so that its centre falls on the output
// instant: g (downPhase + M outputSkip) + tapStart is the centre tap, moved by
// the decimator's delay in the record's steps.
TEST(RatePlan, EveryAcceptedRate) {
    const PlanCase cases[] = {
        {48000, 1, 147, 160, 2, 294, 2},  {88200, 1, 1, 2, 160, 160, 1},    {96000, 1, 147, 320, 1, 147, 1},
        {176400, 1, 1, 4, 80, 80, 1},     {192000, 2, 147, 320, 1, 147, 1}, {352800, 4, 1, 2, 160, 160, 1},
        {384000, 4, 147, 320, 1, 147, 1},
    };
    const FilterRecordHeader header = sharpHeader();
    const int64_t centre = (header.tapCount - 1) / 2;
    for (const PlanCase& c : cases) {
        SCOPED_TRACE(c.rate);
        RatePlan plan;
        ASSERT_EQ(makeRatePlan(header, c.rate, decimatorTaps(c.rate), &plan), 0);
        EXPECT_EQ(plan.decimation, c.decimation);
        EXPECT_EQ(plan.up, c.up);
        EXPECT_EQ(plan.down, c.down);
        EXPECT_EQ(plan.tapStep, c.tapStep);
        EXPECT_EQ(plan.gain, c.gain);
        EXPECT_EQ(plan.tapStart, centre % c.tapStep);
        EXPECT_EQ(plan.tapStart + int64_t{plan.tapStep} * (plan.tapCount - 1) < header.tapCount, true);
        EXPECT_GE(plan.tapStart + int64_t{plan.tapStep} * plan.tapCount, header.tapCount);
        const int64_t decimatorDelay = c.decimation > 1 ? (decimatorTaps(c.rate) - 1) / 2 / c.decimation : 0;
        EXPECT_EQ(int64_t{plan.tapStep} * (plan.downPhase + int64_t{plan.down} * plan.outputSkip) + plan.tapStart,
                  centre + static_cast<int64_t>(c.gain) * decimatorDelay);
        EXPECT_LT(plan.downPhase, plan.down);
        // Whole seconds in, the same time out.
        EXPECT_EQ(int64_t{plan.iterations} * plan.down * plan.decimation, int64_t{c.rate} * c.seconds);
        EXPECT_EQ(plan.iterations * plan.up, 44100 * c.seconds);
    }
    RatePlan plan;
    for (uint32_t rate : {22050u, 64000u, 8000u, 0u, 768000u})
        EXPECT_EQ(makeRatePlan(header, rate, 0, &plan), QUILLON_RATE) << rate;
    for (uint32_t rate : {0u, 22050u, 352800u, 384000u})
        EXPECT_EQ(makeRatePlan(header, 96000, rate, 0, &plan), QUILLON_RATE) << rate;
    // Equal rates pass the samples on.
    ASSERT_EQ(makeRatePlan(header, 44100, 0, &plan), 0);
    EXPECT_TRUE(plan.passThrough);
    EXPECT_EQ(predictOutputFrames(plan, 12345), 12345);
}

// Each pair's spacing, and the plan of a record of that spacing: L / M is
// F_out / R after the decimation, and both rates divide the common rate.
TEST(RatePlan, EveryPair) {
    struct Case {
        uint32_t in, out;
        int spacing, decimation, up, down;
    };
    const Case cases[] = {
        {96000, 48000, 320, 1, 1, 2},       {44100, 96000, 320, 1, 320, 147},   {48000, 96000, 320, 1, 2, 1},
        {44100, 176400, 320, 1, 4, 1},      {384000, 88200, 320, 2, 147, 320},  {384000, 176400, 320, 1, 147, 320},
        {88200, 48000, 147, 1, 80, 147},    {48000, 88200, 147, 1, 147, 80},    {352800, 96000, 147, 1, 40, 147},
        {192000, 176400, 320, 1, 147, 160}, {176400, 192000, 320, 1, 160, 147}, {352800, 192000, 147, 1, 80, 147},
        {44100, 192000, 320, 1, 320, 147},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.in << " -> " << c.out);
        EXPECT_EQ(recordSpacingFor(c.in, c.out), c.spacing);
        EXPECT_EQ(decimationFor(c.in, c.out), c.decimation);
        FilterRecordHeader header = sharpHeader();
        header.commonRate = 44100u * c.spacing;
        const DecimatorDesign* design = decimatorDesign(c.in, c.out);
        RatePlan plan;
        ASSERT_EQ(makeRatePlan(header, c.in, c.out, design ? design->tapCount : 0, &plan), 0);
        EXPECT_EQ(plan.up, c.up);
        EXPECT_EQ(plan.down, c.down);
        // Whole seconds in, the same time out.
        const int64_t in = int64_t{plan.iterations} * plan.down * plan.decimation;
        EXPECT_EQ(in % c.in, 0);
        EXPECT_EQ(int64_t{plan.iterations} * plan.up * plan.interpolation, in / c.in * c.out);
        EXPECT_EQ(plan.interpolation, c.in == 44100 && c.out == 192000 ? 2 : 1);
        EXPECT_FALSE(plan.pairedLengthRule);
    }
    EXPECT_EQ(recordSpacingFor(96000, 96000), 1);
    EXPECT_EQ(recordSpacingFor(96000, 384000), 0);
    EXPECT_EQ(recordSpacingFor(22050, 44100), 0);
}

TEST(RatePlan, TodaysPlanFor96kHz) {
    RatePlan plan;
    ASSERT_EQ(makeRatePlan(sharpHeader(), 96000, 0, &plan), 0);
    EXPECT_EQ(plan.outputSkip, 2334);
    EXPECT_EQ(plan.downPhase, 241);
    EXPECT_EQ(plan.inputPad, 5082);
}

// Outputs for F input frames: floor(44100 F / R), and 48 kHz keeps its rule of
// two outputs for every floor(147 F / 320).
TEST(RatePlan, PredictedLengths) {
    struct Case {
        uint32_t rate;
        int64_t frames, outputs;
    };
    const Case cases[] = {
        {96000, 96000, 44100},     {96000, 1, 0},           {96000, 3, 1},
        {48000, 48000, 44100},     {48000, 3, 2},           {48000, 5, 4},
        {88200, 88201, 44100},     {176400, 7, 1},          {192000, 192001, 44100},
        {192000, 1920000, 441000}, {352800, 352807, 44100}, {384000, 383999, 44099},
    };
    for (const Case& c : cases) {
        RatePlan plan;
        ASSERT_EQ(makeRatePlan(sharpHeader(), c.rate, decimatorTaps(c.rate), &plan), 0);
        EXPECT_EQ(predictOutputFrames(plan, c.frames), c.outputs) << c.rate << " " << c.frames;
    }
}

}  // namespace
