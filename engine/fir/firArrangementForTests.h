// What the tests read of the process's cache of arrangements
// (engine/fir/firArrangement.cpp); the program has no use for it.
#pragma once
#include <cstdint>

// Arrangements built so far: one more for every taps, factors and phases the
// cache did not hold.
int64_t arrangementsBuiltForTests();
