#include "wav/failure.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace {

// One file converts at a time, but its blocks are read on a helper thread,
// whose read failures are causes too.
std::mutex failureLock;
std::string failures;

}  // namespace

void printFailure(const char* format, ...) {
    char line[1024];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    std::fputs(line, stderr);
    const std::lock_guard<std::mutex> hold(failureLock);
    for (const char* c = line; *c != '\0'; ++c) {
        // A message of several lines reads as one sentence after another.
        if (*c == '\n') {
            if (c[1] != '\0') failures += ' ';
            continue;
        }
        if (c == line && !failures.empty()) failures += ' ';
        failures += *c;
    }
}

void clearFailures() {
    const std::lock_guard<std::mutex> hold(failureLock);
    failures.clear();
}

std::string collectFailures() {
    const std::lock_guard<std::mutex> hold(failureLock);
    return failures;
}
