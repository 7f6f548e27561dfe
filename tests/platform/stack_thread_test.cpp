/*
 * Checks that run_on_thread_with_stack runs its body to the end on another thread with at least
 * the requested stack. A size it cannot give is reported as a Runtime error, and the body is then
 * not run.
 */
#include "platform/stack_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <thread>

namespace qz {
namespace {

TEST(StackThread, RunsTheBodyToItsEndOnAThreadWithThatStack) {
    constexpr std::size_t kStack = 8 * 1024 * 1024;
    std::size_t stack_size = 0;
    std::thread::id body_thread;
    auto ran = run_on_thread_with_stack(kStack, [&] {
        pthread_attr_t attributes;
        ASSERT_EQ(pthread_getattr_np(pthread_self(), &attributes), 0);
        pthread_attr_getstacksize(&attributes, &stack_size);
        pthread_attr_destroy(&attributes);
        body_thread = std::this_thread::get_id();
    });
    ASSERT_TRUE(ran.ok());
    // At least, not equal: the system may round the size up.
    EXPECT_GE(stack_size, kStack);
    EXPECT_NE(body_thread, std::this_thread::get_id());
}

TEST(StackThread, ImpossibleStackIsReportedNotRun) {
    bool ran_body = false;
    auto ran = run_on_thread_with_stack(1, [&] { ran_body = true; });  // below the system minimum
    ASSERT_FALSE(ran.ok());
    EXPECT_EQ(ran.error().kind, ErrorKind::Runtime);
    EXPECT_FALSE(ran_body);
}

}  // namespace
}  // namespace qz
