// A crew of helper threads for the FIR stage, owned by whoever runs work on
// it (each resampler object has its own). Starting threads for every block,
// and waking a core that has gone to sleep, cost more than the whole of a short
// filter's block; the crew's threads stay while it lasts, and wait for work by
// spinning a little before they sleep. Two crews never wait for each other.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

struct Crew;

// A crew of no thread yet: it grows to the parts its runs ask for. Null when
// memory is short; a null crew runs every part on the calling thread.
Crew* crewCreate();
// Ends the crew's threads (waiting for them) and frees it; null is accepted.
// No run may be under way.
void crewFree(Crew* crew);

// Runs work(context, part) for part = 0 ... parts - 1: part 0 on the calling
// thread, the others on the crew's threads, and returns when all are done.
// One run at a time on a crew: a second caller waits for the first. parts <= 1
// runs inline without touching the crew (so a part may itself run with parts 1).
void runOnCrew(Crew* crew, int parts, void (*work)(void* context, int part), void* context);
// How many parts a run can have, at most parts: the crew grows to serve them
// unless the system has no more threads to give (1 for a null crew).
int crewParts(Crew* crew, int parts);

template <typename Work>
void runOnCrew(Crew* crew, int parts, Work& work) {
    runOnCrew(
        crew, parts, [](void* context, int part) { (*static_cast<Work*>(context))(part); }, &work);
}

// A crew held by an object: freed with it, and handed over whole by a move.
struct OwnedCrew {
    Crew* crew = crewCreate();

    OwnedCrew() = default;
    OwnedCrew(const OwnedCrew&) = delete;
    OwnedCrew& operator=(OwnedCrew&& other) noexcept {
        std::swap(crew, other.crew);
        return *this;
    }
    ~OwnedCrew() { crewFree(crew); }
};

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
