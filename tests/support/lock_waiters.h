#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>

namespace qz::test {

// Waits until `count` threads wait for `lock` (anything with `waiting()`);
// records a failure and answers false after a minute, so a caller that runs
// on a thread of its own can still let the test end.
template <class Lock>
bool wait_for_waiters(const Lock& lock, std::uint64_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (lock.waiting() < count) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "never " << count << " waiting for the lock";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace qz::test
