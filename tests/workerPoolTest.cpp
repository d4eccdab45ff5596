// The crew that runs the FIR stage's parts: every part of every run exactly
// once, barriers that publish what was written before them, and callers on
// several threads served one run at a time.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "engine/threads/workerPool.h"

namespace {

TEST(Crew, RunsEveryPartOfEveryRunOnce) {
    for (int parts : {1, 2, 3, 9, 2, 5}) {
        for (int run = 0; run < 300; ++run) {
            std::vector<std::atomic<int>> calls(parts);
            auto work = [&](int part) { calls[part].fetch_add(1); };
            runOnCrew(parts, work);
            for (int p = 0; p < parts; ++p) ASSERT_EQ(calls[p].load(), 1) << parts << " parts, run " << run;
        }
    }
}

// Each part writes its slot in a phase, then reads every other slot after the
// barrier: a barrier that let a part through early would show an old value.
TEST(Crew, BarrierPublishesEveryPartsWrites) {
    for (int parts : {2, 3, 4}) {
        std::vector<int> slots(parts, -1);
        CrewBarrier barrier{parts};
        std::atomic<int> stale{0};
        auto work = [&](int part) {
            for (int phase = 0; phase < 500; ++phase) {
                slots[part] = phase;
                arriveAndWait(&barrier);
                for (int other = 0; other < parts; ++other)
                    if (slots[other] != phase) stale.fetch_add(1);
                arriveAndWait(&barrier);
            }
        };
        runOnCrew(parts, work);
        EXPECT_EQ(stale.load(), 0) << parts << " parts";
    }
}

TEST(Crew, CallersOnSeveralThreadsTakeTurns) {
    std::atomic<int> total{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < 3; ++c)
        callers.emplace_back([&] {
            for (int run = 0; run < 200; ++run) {
                auto work = [&](int) { total.fetch_add(1); };
                runOnCrew(2, work);
            }
        });
    for (std::thread& t : callers) t.join();
    EXPECT_EQ(total.load(), 3 * 200 * 2);
}

}  // namespace
