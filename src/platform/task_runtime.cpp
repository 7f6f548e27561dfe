/*
 * Implements a pool whose threads share one mutex-guarded job queue and one condition variable.
 * spawn_blocking queues a job and adds a thread only when idle workers are fewer than queued jobs
 * and the cap allows. Workers run jobs outside the lock and notify after each one. wait_idle and
 * the destructor wait on the same variable, and workers exit only once stopping is set and the
 * queue is empty.
 */
#include "platform/task_runtime.h"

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
    std::size_t running = 0;
    // Counts workers blocked in wait. A worker is counted before waiting and uncounted on wakeup,
    // so one already notified no longer counts as free.
    std::size_t idle = 0;
    std::size_t max_threads = 1;
    bool stopping = false;
    std::vector<std::thread> threads;

    static void run(Job& job) {
        try {
            job.work();
        } catch (const std::exception& e) {
            report(job, "task " + job.description + " failed: " + e.what());
        } catch (...) {
            report(job, "task " + job.description + " failed");
        }
    }

    static void report(Job& job, const std::string& failure) {
        try {
            if (job.on_abnormal_end) job.on_abnormal_end(failure);
        } catch (...) {
            // Nothing is left to tell: the answer itself could not be sent.
        }
    }

    void worker() {
        std::unique_lock lock(mutex);
        for (;;) {
            ++idle;
            changed.wait(lock, [&] { return stopping || !queue.empty(); });
            --idle;
            // The queue is empty here only when stopping is set, so jobs still queued run before a
            // worker exits.
            if (queue.empty()) return;
            Job job = std::move(queue.front());
            queue.pop_front();
            ++running;
            lock.unlock();
            run(job);
            job = Job{};  // release what the job captured before reporting idle
            lock.lock();
            --running;
            changed.notify_all();
        }
    }
};

TaskRuntime::TaskRuntime(std::size_t max_blocking_threads) : state_(std::make_unique<State>()) {
    // Zero is raised to one, so at least one thread can start.
    state_->max_threads = max_blocking_threads == 0 ? 1 : max_blocking_threads;
}

TaskRuntime::~TaskRuntime() {
    wait_idle();
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->changed.notify_all();
    for (auto& t : state_->threads) t.join();
}

void TaskRuntime::spawn_blocking(std::string description, std::function<void()> job,
                                 std::function<void(const std::string&)> on_abnormal_end) {
    std::lock_guard lock(state_->mutex);
    // Suppose two workers are idle and three jobs are queued after this push: 2 < 3, so a thread
    // is added unless max_threads is reached.
    state_->queue.push_back({std::move(description), std::move(job), std::move(on_abnormal_end)});
    // Idle threads that are already woken for earlier jobs are not free.
    if (state_->idle < state_->queue.size() && state_->threads.size() < state_->max_threads)
        state_->threads.emplace_back([s = state_.get()] { s->worker(); });
    state_->changed.notify_all();
}

void TaskRuntime::wait_idle() {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return state_->queue.empty() && state_->running == 0; });
}

}  // namespace qz
