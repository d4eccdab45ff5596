#include "engine/threads/workerPool.h"
#include "engine/threads/workerPoolForTests.h"

#include <sched.h>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "dsp/threads.h"

namespace {

// About 20 microseconds of pause instructions: longer than the waits inside a
// block's passes. The waits between blocks (while one thread reads and writes
// the files) are longer, and spinning through them burns processor time for
// nothing, against a sleeping thread's few tens of microseconds to wake.
constexpr int spinRounds = 2000;

// Tells the core that this thread spins, so that it yields to its sibling.
inline void pauseSpin() {
#if defined(__x86_64__)
    _mm_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Waits until value differs from seen: spins, then sleeps on it.
template <typename T>
T awaitChange(const std::atomic<T>& value, T seen) {
    for (int i = 0; i < spinRounds; ++i) {
        T now = value.load(std::memory_order_acquire);
        if (now != seen) return now;
        pauseSpin();
    }
    T now;
    while ((now = value.load(std::memory_order_acquire)) == seen) value.wait(seen, std::memory_order_acquire);
    return now;
}

// Each thread's call to work: the number of the last run it takes part in, on
// a cache line of its own. A run wakes only its own parts' threads: the others
// (a crew grown for a wider run, or for a stage with more parts) sleep on,
// instead of each spinning through every run they have no part in, which on a
// machine of many cores takes a large share of a conversion's processor time.
struct alignas(64) Call {
    std::atomic<uint64_t> run{0};
};

}  // namespace

struct Crew {
    std::mutex use;  // one run at a time
    std::vector<std::thread> threads;
    std::vector<std::unique_ptr<Call>> calls;  // thread k's is calls[k - 1]
    uint64_t runs = 0;
    // work and context are read only by the run's own parts, and stay until the
    // last of them has finished.
    void (*work)(void*, int) = nullptr;
    void* context = nullptr;
    std::atomic<int> unfinished{0};
    std::atomic<bool> stopping{false};
};

namespace {

void serve(Crew* crew, int part, Call* call) {
    uint64_t seen = 0;
    for (;;) {
        seen = awaitChange(call->run, seen);
        if (crew->stopping.load(std::memory_order_relaxed)) return;
        crew->work(crew->context, part);
        if (crew->unfinished.fetch_sub(1, std::memory_order_acq_rel) == 1) crew->unfinished.notify_one();
    }
}

// Thread k serves part k. A thread the system cannot give is not there: the
// crew is as large as it could be made.
int growCrew(Crew* crew, int parts) {
    while (static_cast<int>(crew->threads.size()) < parts - 1) {
        std::thread helper;
        const int part = static_cast<int>(crew->threads.size()) + 1;
        auto call = std::make_unique<Call>();
        Call* mine = call.get();
        if (!startThread(&helper, [crew, part, mine] { serve(crew, part, mine); })) break;
        crew->calls.push_back(std::move(call));
        crew->threads.push_back(std::move(helper));
    }
    return std::min(parts, static_cast<int>(crew->threads.size()) + 1);
}

}  // namespace

Crew* crewCreate() { return new (std::nothrow) Crew; }

void crewFree(Crew* crew) {
    if (!crew) return;
    {
        std::lock_guard<std::mutex> hold(crew->use);
        crew->stopping.store(true, std::memory_order_relaxed);
        ++crew->runs;
        for (const auto& call : crew->calls) {
            call->run.store(crew->runs, std::memory_order_release);
            call->run.notify_one();
        }
    }
    for (std::thread& t : crew->threads) t.join();
    delete crew;
}

int crewParts(Crew* crew, int parts) {
    if (parts <= 1 || !crew) return 1;
    std::lock_guard<std::mutex> hold(crew->use);
    return growCrew(crew, parts);
}

int crewThreads(const Crew* crew) { return crew ? static_cast<int>(crew->threads.size()) : 0; }

void runOnCrew(Crew* crew, int parts, void (*work)(void*, int), void* context) {
    if (parts <= 1) {
        work(context, 0);
        return;
    }
    // Parts may wait for each other: all of them must run at once. Callers ask
    // crewParts first; a run larger than the crew is a caller's fault.
    if (!crew) std::abort();
    std::lock_guard<std::mutex> hold(crew->use);
    if (growCrew(crew, parts) < parts) std::abort();
    crew->work = work;
    crew->context = context;
    crew->unfinished.store(parts - 1, std::memory_order_relaxed);
    ++crew->runs;
    for (int part = 1; part < parts; ++part) {
        Call& call = *crew->calls[static_cast<size_t>(part - 1)];
        call.run.store(crew->runs, std::memory_order_release);
        call.run.notify_one();
    }
    work(context, 0);
    int left;
    while ((left = crew->unfinished.load(std::memory_order_acquire)) != 0) awaitChange(crew->unfinished, left);
}

void arriveAndWait(CrewBarrier* barrier) {
    const uint32_t phase = barrier->phase.load(std::memory_order_acquire);
    if (barrier->waiting.fetch_add(1, std::memory_order_acq_rel) + 1 == barrier->parts) {
        barrier->waiting.store(0, std::memory_order_relaxed);
        barrier->phase.fetch_add(1, std::memory_order_release);
        barrier->phase.notify_all();
        return;
    }
    awaitChange(barrier->phase, phase);
}

int availableCores() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}
