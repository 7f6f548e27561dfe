// Threads the program starts and never joins (index jobs, the watcher thread).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

namespace qz {

// Starts `body` on a new thread with the default stack size and lets it go.
// A thread that cannot be created is fatal: the caller has already promised
// the work (a job marked running, a watcher stored) and cannot take it back.
template <class F>
void start_detached_thread(F&& body) {
    try {
        std::thread(std::forward<F>(body)).detach();
    } catch (const std::system_error& error) {
        std::fprintf(stderr, "failed to spawn thread: %s\n", error.what());
        std::abort();
    }
}

}  // namespace qz
