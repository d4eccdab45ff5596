// What the tests read of a crew (engine/threads/workerPool.cpp).
#pragma once
#include "engine/threads/workerPool.h"

// The threads the crew holds now, besides its callers'.
int crewThreads(const Crew* crew);
