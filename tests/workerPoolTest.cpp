// The crews that run the FIR stage's parts: every part of every run exactly
// once, barriers that publish what was written before them, callers of one crew
// served one run at a time, two crews' runs at once, and no thread left behind.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "engine/threads/workerPoolForTests.h"
#include "tests/testSupport.h"

namespace {

TEST(Crew, RunsEveryPartOfEveryRunOnce) {
    OwnedCrew crew;
    for (int parts : {1, 2, 3, 9, 2, 5}) {
        for (int run = 0; run < 300; ++run) {
            std::vector<std::atomic<int>> calls(parts);
            auto work = [&](int part) { calls[part].fetch_add(1); };
            runOnCrew(crew.crew, crewParts(crew.crew, parts), work);
            for (int p = 0; p < parts; ++p) ASSERT_EQ(calls[p].load(), 1) << parts << " parts, run " << run;
        }
    }
}

// Each part writes its slot in a phase, then reads every other slot after the
// barrier: a barrier that let a part through early would show an old value.
TEST(Crew, BarrierPublishesEveryPartsWrites) {
    OwnedCrew crew;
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
        ASSERT_EQ(crewParts(crew.crew, parts), parts);
        runOnCrew(crew.crew, parts, work);
        EXPECT_EQ(stale.load(), 0) << parts << " parts";
    }
}

TEST(Crew, CallersOfOneCrewTakeTurns) {
    OwnedCrew crew;
    ASSERT_EQ(crewParts(crew.crew, 2), 2);
    std::atomic<int> total{0}, inside{0}, most{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < 3; ++c)
        callers.emplace_back([&] {
            for (int run = 0; run < 200; ++run) {
                auto work = [&](int) {
                    const int now = inside.fetch_add(1) + 1;
                    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
                    }
                    total.fetch_add(1);
                    inside.fetch_sub(1);
                };
                runOnCrew(crew.crew, 2, work);
            }
        });
    for (std::thread& t : callers) t.join();
    EXPECT_EQ(total.load(), 3 * 200 * 2);
    EXPECT_LE(most.load(), 2);
}

// Each crew's two parts wait until all four parts of the two runs have
// arrived: only runs under way at the same time get there (crews that took
// turns would give up after the deadline).
TEST(Crew, TwoCrewsRunAtOnce) {
    std::atomic<int> arrived{0}, met{0};
    auto caller = [&] {
        OwnedCrew crew;
        ASSERT_EQ(crewParts(crew.crew, 2), 2);
        auto work = [&](int) {
            arrived.fetch_add(1);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (arrived.load() < 4 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
            if (arrived.load() >= 4) met.fetch_add(1);
        };
        runOnCrew(crew.crew, 2, work);
    };
    std::thread first(caller), second(caller);
    first.join();
    second.join();
    EXPECT_EQ(met.load(), 4);
}

TEST(Crew, FreeingACrewEndsItsThreads) {
    const int before = processThreadsBeforeStarting();
    ASSERT_GT(before, 0);
    Crew* crew = crewCreate();
    ASSERT_NE(crew, nullptr);
    EXPECT_EQ(processThreads(), before);  // none until a run needs them
    ASSERT_EQ(crewParts(crew, 4), 4);
    EXPECT_EQ(crewThreads(crew), 3);
    EXPECT_EQ(processThreads(), before + 3);
    crewFree(crew);
    EXPECT_EQ(processThreadsOnceSettled(before), before);
    EXPECT_EQ(crewParts(nullptr, 4), 1);  // a crew memory could not make: the caller's thread alone
}

}  // namespace
