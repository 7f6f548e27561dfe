/*
 * A fixed pool of worker threads runs queued jobs. spawn_blocking appends a job under the mutex,
 * and the workers take jobs from the front and run them outside the lock. One condition variable
 * signals both new work and finished jobs, so wait_idle, the workers and the destructor all wait
 * on it. The destructor sets stopping, and the workers finish every queued job before they exit
 * and are joined.
 */
#include "core/task_runtime.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace qz {

struct TaskRuntime::State {
    struct Job {
        std::string description;
        std::function<void()> work;
        std::function<void(const std::string&)> on_abnormal_end;
    };
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Job> queue;
    // Counts jobs already taken from the queue but not yet finished, so wait_idle does not return
    // while a popped job is still running.
    std::size_t running = 0;
    bool stopping = false;
    std::vector<std::thread> threads;

    void worker() {
        for (;;) {
            Job job;
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return stopping || !queue.empty(); });
                // A worker exits only once the queue is empty, so jobs queued before shutdown
                // still run.
                if (queue.empty()) return;
                job = std::move(queue.front());
                queue.pop_front();
                ++running;
            }
            // The work runs without the lock held, so other workers and spawn_blocking are not
            // blocked meanwhile.
            try {
                job.work();
            } catch (const std::exception& e) {
                job.on_abnormal_end("task " + job.description + " failed: " + e.what());
            } catch (...) {
                job.on_abnormal_end("task " + job.description + " failed");
            }
            {
                std::lock_guard lock(mutex);
                --running;
            }
            // This is notify_all because wait_idle may be waiting on the same condition as the
            // idle workers.
            changed.notify_all();
        }
    }
};

TaskRuntime::TaskRuntime(std::size_t blocking_threads) : state_(std::make_unique<State>()) {
    // With zero threads no queued job would ever run, so the pool always has at least one.
    if (blocking_threads == 0) blocking_threads = 1;
    // Each thread keeps a raw State pointer. This is valid because the destructor joins the
    // threads before state_ frees the State.
    for (std::size_t i = 0; i < blocking_threads; ++i) state_->threads.emplace_back([s = state_.get()] { s->worker(); });
}

TaskRuntime::~TaskRuntime() {
    {
        std::lock_guard lock(state_->mutex);
        // Setting this under the lock keeps a worker from missing the change between testing its
        // predicate and starting to wait.
        state_->stopping = true;
    }
    state_->changed.notify_all();
    for (auto& t : state_->threads) t.join();
}

void TaskRuntime::spawn_blocking(std::string description, std::function<void()> job,
                                 std::function<void(const std::string&)> on_abnormal_end) {
    {
        std::lock_guard lock(state_->mutex);
        state_->queue.push_back({std::move(description), std::move(job), std::move(on_abnormal_end)});
    }
    state_->changed.notify_all();
}

void TaskRuntime::wait_idle() {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return state_->queue.empty() && state_->running == 0; });
}

}  // namespace qz
