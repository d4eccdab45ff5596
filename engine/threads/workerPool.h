// A process-wide crew of helper threads for the FIR stage. Starting threads for
// every block, and waking a core that has gone to sleep, cost more than the
// whole of a short filter's block; the crew's threads stay, and wait for work
// by spinning a little before they sleep.
#pragma once

#include <atomic>
#include <cstdint>

// Runs work(context, part) for part = 0 ... parts - 1: part 0 on the calling
// thread, the others on the crew's threads, and returns when all are done.
// One run at a time: a second caller waits for the first. parts <= 1 runs
// inline without touching the crew (so a part may itself run with parts 1).
void runOnCrew(int parts, void (*work)(void* context, int part), void* context);
// How many parts a run can have, at most parts: the crew grows to serve them
// unless the system has no more threads to give.
int crewParts(int parts);

template <typename Work>
void runOnCrew(int parts, Work& work) {
    runOnCrew(parts, [](void* context, int part) { (*static_cast<Work*>(context))(part); }, &work);
}

// A barrier for the parts of one run; arriveAndWait spins briefly, then sleeps.
struct CrewBarrier {
    int parts;
    std::atomic<int> waiting{0};
    std::atomic<uint32_t> phase{0};
};

void arriveAndWait(CrewBarrier* barrier);

// The cores this process may run on (its affinity mask), at least 1. More
// threads than that only wait for each other at every barrier.
int availableCores();
