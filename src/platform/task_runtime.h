// The asynchronous runtime on which the slow commands run. Each task's work
// runs on a blocking-pool thread; the pool grows when every thread is busy
// (up to `max_blocking_threads`), so a download or a 90-second server start
// never holds back an update check started after it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace qz {

class TaskRuntime {
public:
    explicit TaskRuntime(std::size_t max_blocking_threads = 64);
    // Waits for every spawned job to finish, then ends the threads.
    ~TaskRuntime();
    TaskRuntime(const TaskRuntime&) = delete;
    TaskRuntime& operator=(const TaskRuntime&) = delete;

    // Runs `job` on the blocking pool. An exception escaping `job` is caught
    // and `on_abnormal_end` receives a description of the failed job ("task
    // <description> failed: <message>"); the runtime keeps serving.
    void spawn_blocking(std::string description, std::function<void()> job,
                        std::function<void(const std::string& failure)> on_abnormal_end);
    // Returns once no job is queued or running.
    void wait_idle();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace qz
