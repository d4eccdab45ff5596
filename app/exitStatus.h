// What the shell sees when the program ends with a status: the one rule for
// every way out, a return from main or the out-of-memory handler's _exit.
#pragma once
#include "quillon/status.h"

// 0 for success; a failure's negative status as 256 + status (1 ... 255), as
// the exit status table of the README lists them.
constexpr int exitStatusOf(int status) { return status == QUILLON_OK ? 0 : 256 + status; }
