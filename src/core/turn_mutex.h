// A mutex that lets its waiters in in the order in which they came.
//
// std::mutex makes no promise of order: a thread that unlocks and locks again
// at once usually gets the lock back before a waiter has even woken, so a
// holder that works in short turns can keep a waiter out for as long as it
// works. Here every lock takes a ticket, and the tickets are served in order:
// whoever waits gets the lock after the turns of those who came before, and
// a holder that locks again queues behind them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace qz {

class TurnMutex {
public:
    TurnMutex() = default;
    TurnMutex(const TurnMutex&) = delete;
    TurnMutex& operator=(const TurnMutex&) = delete;

    void lock() {
        std::unique_lock lock(mutex_);
        const std::uint64_t ticket = next_ticket_++;
        served_.wait(lock, [&] { return serving_ == ticket; });
    }

    bool try_lock() {
        std::lock_guard lock(mutex_);
        if (next_ticket_ != serving_) return false;
        ++next_ticket_;
        return true;
    }

    void unlock() {
        {
            std::lock_guard lock(mutex_);
            ++serving_;
        }
        served_.notify_all();
    }

    // Threads waiting for the lock, not counting its holder.
    std::uint64_t waiting() const {
        std::lock_guard lock(mutex_);
        return next_ticket_ - serving_ - (next_ticket_ != serving_ ? 1 : 0);
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable served_;
    std::uint64_t next_ticket_ = 0;  // the ticket the next lock takes
    std::uint64_t serving_ = 0;      // the ticket that holds the lock, or the next to when it is free
};

}  // namespace qz
