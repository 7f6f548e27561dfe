#include "core/turn_mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/poison_mutex.h"
#include "support/lock_waiters.h"

namespace qz {
namespace {

using namespace std::chrono_literals;

// A holder that works in turns, unlocking and locking again at once, lets
// in the thread that waited meanwhile before its own next turn, and waiters
// come in in the order in which they came.
TEST(TurnMutexTest, WaitersComeInInTheOrderTheyCameAndBeforeTheHoldersNextTurn) {
    TurnMutex mutex;
    std::vector<std::string> order;  // written under the lock only
    mutex.lock();
    std::vector<std::jthread> waiters;
    for (const char* name : {"first", "second", "third"}) {
        waiters.emplace_back([&, name] {
            std::lock_guard lock(mutex);
            order.push_back(name);
        });
        test::wait_for_waiters(mutex, waiters.size());
    }
    EXPECT_FALSE(mutex.try_lock());
    for (int turn = 0; turn < 2; ++turn) {
        order.push_back("holder");
        mutex.unlock();
        mutex.lock();
    }
    order.push_back("holder");
    mutex.unlock();
    waiters.clear();
    EXPECT_EQ(order, (std::vector<std::string>{"holder", "first", "second", "third", "holder", "holder"}));
    EXPECT_EQ(mutex.waiting(), 0u);
    ASSERT_TRUE(mutex.try_lock());
    EXPECT_EQ(mutex.waiting(), 0u);
    mutex.unlock();
}

struct InTurns {
    using mutex_type = TurnMutex;
    int value = 0;
};

// A value that names a TurnMutex is guarded by one, and still remembers a
// holder that ended by an exception.
TEST(TurnMutexTest, PoisonMutexOfAValueThatAsksForTurns) {
    PoisonMutex<InTurns> guarded;
    std::vector<int> order;
    std::jthread waiter;
    {
        auto held = guarded.lock();
        waiter = std::jthread([&] { order.push_back(guarded.lock()->value); });
        test::wait_for_waiters(guarded, 1);
        held->value = 1;
        order.push_back(0);
    }
    waiter.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1}));
    try {
        auto held = guarded.lock();
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(guarded.is_poisoned());
    EXPECT_TRUE(guarded.lock().poisoned());
}

}  // namespace
}  // namespace qz
