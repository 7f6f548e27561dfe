/*
 * Checks TaskRuntime::spawn_blocking. A job that throws is reported through its callback with its
 * name and the exception text, and the runtime then goes on running jobs. A job that blocks does
 * not keep a later job from starting.
 */
#include "platform/task_runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>

#include "core/app_error.h"

namespace qz {
namespace {

using namespace std::chrono_literals;

TEST(TaskRuntime, AJobThatThrowsIsReportedAndTheRuntimeKeepsServing) {
    // With one worker, the second job can only run on the same worker whose job threw.
    TaskRuntime runtime(1);
    std::promise<std::string> failure;
    runtime.spawn_blocking(
        "summarize_results", [] { throw std::runtime_error("boom"); },
        [&](const std::string& text) { failure.set_value(text); });
    auto reported = failure.get_future();
    ASSERT_EQ(reported.wait_for(60s), std::future_status::ready);
    const std::string text = reported.get();
    EXPECT_NE(text.find("summarize_results"), std::string::npos) << text;
    EXPECT_NE(text.find("boom"), std::string::npos) << text;
    // The reported text, wrapped as a runtime error, serializes with the code "runtime_error"
    // before its message.
    EXPECT_EQ(serialize_app_error(runtime_error(text)).rfind(R"({"code":"runtime_error","message":)", 0), 0u);

    std::promise<void> ran;
    runtime.spawn_blocking("check_app_update", [&] { ran.set_value(); }, [](const std::string&) {});
    EXPECT_EQ(ran.get_future().wait_for(60s), std::future_status::ready);
}

TEST(TaskRuntime, AWaitingJobDoesNotHoldBackTheNextOne) {
    TaskRuntime runtime;
    std::promise<void> second_ran;
    auto second_done = second_ran.get_future().share();
    std::promise<bool> first_saw;
    // The first job waits for the second: with a pool that does not grow, this never ends.
    runtime.spawn_blocking(
        "first", [&] { first_saw.set_value(second_done.wait_for(60s) == std::future_status::ready); },
        [](const std::string&) {});
    runtime.spawn_blocking("second", [&] { second_ran.set_value(); }, [](const std::string&) {});
    // This is true only if the second job started while the first one still held its worker.
    EXPECT_TRUE(first_saw.get_future().get());
    // The jobs capture promises by reference, so the runtime must be idle before they leave scope.
    runtime.wait_idle();
}

}  // namespace
}  // namespace qz
