// A failure's explanation, printed on standard error where the failure is
// found and kept as the cause of the file at hand: the JSON report names that
// cause, not the status's generic text.
#pragma once
#include <string>

void printFailure(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A new file begins: what failed before is no cause of its own.
void clearFailures();
// The lines printed by printFailure since clearFailures, joined by spaces; empty when none.
std::string collectFailures();
