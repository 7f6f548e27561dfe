/*
 * Tests for CommandQueue. Submitted commands go to a handler that is called on one worker thread,
 * in the order they were submitted. The handler answers through the request's respond, now or
 * later from another thread. Answers collects the answers from any thread and lets the test block
 * until a given number have arrived.
 */
#include "platform/command_queue.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <stdexcept>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace qz {
namespace {

// Collects answers from whatever thread they come.
class Answers {
public:
    // The callback captures `this`, so the Answers object must outlive every request that can
    // still answer, including the ones answered from late threads.
    std::function<void(CommandAnswer)> slot(std::string name) {
        return [this, name](CommandAnswer answer) {
            std::lock_guard lock(mutex_);
            received_.push_back({name, std::move(answer)});
            changed_.notify_all();
        };
    }
    // The predicate covers answers that arrive before the wait begins. A copy is returned so the
    // caller can read it without holding the lock.
    std::vector<std::pair<std::string, CommandAnswer>> wait_for(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return received_.size() >= count; });
        return received_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<std::string, CommandAnswer>> received_;
};

TEST(CommandQueue, RunsCallsInArrivalOrderOnOneThreadOffTheCaller) {
    std::mutex mutex;
    std::vector<std::string> seen;
    std::vector<std::thread::id> threads;
    Answers answers;
    {
        CommandQueue queue([&](CommandRequest request) {
            {
                std::lock_guard lock(mutex);
                seen.push_back(request.command);
                threads.push_back(std::this_thread::get_id());
            }
            // Each answer echoes its arguments, so the last one to arrive shows which call ran
            // last: {"n":49} when order is kept.
            request.respond({true, request.args.dump()});
            return true;
        });
        for (int i = 0; i < 50; ++i) queue.submit("c" + std::to_string(i), Json{{"n", i}}, answers.slot("c"));
        auto received = answers.wait_for(50);
        EXPECT_EQ(received.back().second.json, R"({"n":49})");
    }
    // The queue is gone by this point, so `seen` holds every call the worker made.
    ASSERT_EQ(seen.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(seen[i], "c" + std::to_string(i));
    for (auto id : threads) {
        // Every call ran on the same thread, and that thread is not the test's.
        EXPECT_EQ(id, threads.front());
        EXPECT_NE(id, std::this_thread::get_id());
    }
}

TEST(CommandQueue, EveryCallIsAnsweredExactlyOnce) {
    Answers answers;
    std::optional<CommandRequest> kept;
    std::vector<std::thread> late;
    {
        CommandQueue queue([&](CommandRequest request) {
            // Returning false turns into the "not found" error answer checked below.
            if (request.command == "unknown") return false;
            if (request.command == "twice") {
                request.respond({true, "1"});
                // The second respond must be dropped; the answer stays "1".
                request.respond({true, "2"});
                return true;
            }
            // The exception's message becomes the error answer, as a JSON string.
            if (request.command == "throws") throw std::runtime_error("handler broke");
            // The request is destroyed unanswered; the queue still sends its caller an error.
            if (request.command == "dropped") return true;  // taken, then lost without an answer
            // Answered later from another thread, as the task commands are.
            late.emplace_back([request = std::move(request)] { request.respond({true, "\"later\""}); });
            return true;
        });
        queue.submit("unknown", Json::object(), answers.slot("unknown"));
        queue.submit("twice", Json::object(), answers.slot("twice"));
        queue.submit("throws", Json::object(), answers.slot("throws"));
        queue.submit("dropped", Json::object(), answers.slot("dropped"));
        queue.submit("task", Json::object(), answers.slot("task"));
        // Wait for all five answers, including the late one, before the queue is destroyed.
        answers.wait_for(5);
    }
    for (auto& thread : late) thread.join();

    // The late threads have been joined, so if the list still holds exactly five answers, none
    // came after the first wait.
    auto received = answers.wait_for(5);
    ASSERT_EQ(received.size(), 5u);
    std::map<std::string, CommandAnswer> by_name;
    // A second answer under the same name would fail emplace, showing a call answered twice.
    for (auto& [name, answer] : received) EXPECT_TRUE(by_name.emplace(name, answer).second) << name;
    EXPECT_FALSE(by_name["unknown"].ok);
    EXPECT_EQ(by_name["unknown"].json, "\"command unknown not found\"");
    EXPECT_TRUE(by_name["twice"].ok);
    EXPECT_EQ(by_name["twice"].json, "1");
    EXPECT_EQ(by_name["throws"].json, "\"handler broke\"");
    EXPECT_EQ(by_name["dropped"].json, "\"command dropped ended without an answer\"");
    EXPECT_EQ(by_name["task"].json, "\"later\"");
}

}  // namespace
}  // namespace qz
