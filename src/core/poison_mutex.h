// A mutex that owns its value and remembers a holder that ended abnormally.
//
// A guard released while an exception unwinds the stack marks the mutex
// poisoned; later lockers still get the value and decide, as their callers
// require, whether to fail with a fixed text or to carry on.
//
// The lock is a std::mutex, unless the value's type names another as its
// `mutex_type` (a TurnMutex, for a value whose waiters must be let in in
// order).
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <type_traits>
#include <utility>

namespace qz {

template <class T, class = void>
struct PoisonMutexLock {
    using type = std::mutex;
};

template <class T>
struct PoisonMutexLock<T, std::void_t<typename T::mutex_type>> {
    using type = typename T::mutex_type;
};

template <class T>
class PoisonMutex {
    using Mutex = typename PoisonMutexLock<T>::type;

public:
    class Guard {
    public:
        explicit Guard(PoisonMutex& owner)
            : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()),
              poisoned_(owner.poisoned_.load()) {}
        Guard(Guard&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)),
              exceptions_(other.exceptions_), poisoned_(other.poisoned_) {}
        Guard& operator=(Guard&&) = delete;
        Guard(const Guard&) = delete;
        ~Guard() {
            if (owner_ && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
        }

        // Whether the mutex was poisoned when this guard took it.
        bool poisoned() const { return poisoned_; }
        T& operator*() { return owner_->value_; }
        T* operator->() { return &owner_->value_; }
        const T& operator*() const { return owner_->value_; }
        const T* operator->() const { return &owner_->value_; }

    private:
        PoisonMutex* owner_;
        std::unique_lock<Mutex> lock_;
        int exceptions_;
        bool poisoned_;
    };

    PoisonMutex() = default;
    explicit PoisonMutex(T value) : value_(std::move(value)) {}

    Guard lock() { return Guard(*this); }
    bool is_poisoned() const { return poisoned_.load(); }
    // For tests that need a poisoned lock without killing a thread.
    void poison() { poisoned_ = true; }

    // Threads waiting for the lock, when its kind of lock counts them.
    std::uint64_t waiting() const
        requires requires(const Mutex& mutex) { mutex.waiting(); }
    {
        return mutex_.waiting();
    }

private:
    Mutex mutex_;
    std::atomic<bool> poisoned_{false};
    T value_{};
};

}  // namespace qz
