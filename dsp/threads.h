// Starting a thread when the system may have none to give (a process limit,
// exhausted memory): every caller has a way to do the work without it.
#pragma once
#include <system_error>
#include <thread>
#include <utility>

// Starts work on *thread; false, with nothing started, when no thread can be created.
template <typename Work>
bool startThread(std::thread* thread, Work&& work) {
    try {
        *thread = std::thread(std::forward<Work>(work));
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}
