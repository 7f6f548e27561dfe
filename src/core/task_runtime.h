// The asynchronous runtime on which the slow commands run: a small pool of
// worker threads plus a blocking pool for work that waits on the network,
// processes or models.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace qz {

class TaskRuntime {
public:
    explicit TaskRuntime(std::size_t blocking_threads = 4);
    // Waits for every spawned task to finish.
    ~TaskRuntime();
    TaskRuntime(const TaskRuntime&) = delete;
    TaskRuntime& operator=(const TaskRuntime&) = delete;

    // Runs `job` on the blocking pool. An exception escaping `job` is caught and
    // passed to `on_abnormal_end` with a description of the failed job.
    void spawn_blocking(std::string description, std::function<void()> job,
                        std::function<void(const std::string& failure)> on_abnormal_end);
    // Returns once no task is queued or running.
    void wait_idle();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace qz
