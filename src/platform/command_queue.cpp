/*
 * Runs the page's command calls on one worker thread, in the order submit queues them. Each call
 * carries a shared AnswerOnce that every copy of its respond function holds. The first answer is
 * delivered and later ones do nothing, and when the last holder goes away unanswered, the
 * destructor sends the unanswered message. The constructor starts the thread, and the destructor
 * stops and joins it before clearing what is left.
 */
#include "platform/command_queue.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace qz {

std::string unhandled_command_message(std::string_view command) {
    return "command " + std::string(command) + " not found";
}

std::string unanswered_command_message(std::string_view command) {
    return "command " + std::string(command) + " ended without an answer";
}

namespace {

// Shared by every copy of a request's respond function. The first answer
// wins; when the last copy goes away unanswered, the page still gets one.
class AnswerOnce {
public:
    AnswerOnce(std::string command, std::function<void(CommandAnswer)> deliver)
        : command_(std::move(command)), deliver_(std::move(deliver)) {}
    // Runs on the thread that drops the last reference, so deliver can be called from there.
    ~AnswerOnce() { answer({false, to_json_text(Json(unanswered_command_message(command_)))}); }
    AnswerOnce(const AnswerOnce&) = delete;
    AnswerOnce& operator=(const AnswerOnce&) = delete;

    void answer(CommandAnswer value) {
        // The atomic exchange lets exactly one of several competing answers, from any threads,
        // reach deliver.
        if (answered_.exchange(true)) return;
        deliver_(std::move(value));
    }

private:
    std::string command_;
    std::function<void(CommandAnswer)> deliver_;
    std::atomic<bool> answered_{false};
};

struct Queued {
    std::string command;
    Json args;
    std::shared_ptr<AnswerOnce> answer;
};

}  // namespace

struct CommandQueue::State {
    Handler handler;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Queued> queue;
    bool stopping = false;
    std::thread thread;

    void run() {
        for (;;) {
            Queued call;
            {
                std::unique_lock lock(mutex);
                wake.wait(lock, [&] { return stopping || !queue.empty(); });
                // Stopping wins over queued work: the remaining calls stay queued for the
                // destructor to drop.
                if (stopping) return;
                call = std::move(queue.front());
                queue.pop_front();
            }
            CommandRequest request;
            request.command = call.command;
            request.args = std::move(call.args);
            request.respond = [answer = call.answer](CommandAnswer value) { answer->answer(std::move(value)); };
            bool handled = false;
            try {
                handled = handler(std::move(request));
            } catch (const std::exception& error) {
                call.answer->answer({false, to_json_text(Json(std::string(error.what())))});
                // A handler that throws is answered with the exception text, and the not-handled
                // check is skipped.
                continue;
            }
            if (!handled) call.answer->answer({false, to_json_text(Json(unhandled_command_message(call.command)))});
        }
    }
};

CommandQueue::CommandQueue(Handler handler) : state_(std::make_shared<State>()) {
    state_->handler = std::move(handler);
    // The raw pointer stays valid because the destructor joins the thread before state_ is
    // released.
    state_->thread = std::thread([state = state_.get()] { state->run(); });
}

CommandQueue::~CommandQueue() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->wake.notify_all();
    state_->thread.join();
    // Destroying the queued calls releases their AnswerOnce objects, so each is answered with the
    // unanswered message on this thread.
    state_->queue.clear();
}

void CommandQueue::submit(std::string command, Json args, std::function<void(CommandAnswer)> deliver) {
    // The name is copied here before it is moved into the queue below.
    auto answer = std::make_shared<AnswerOnce>(command, std::move(deliver));
    {
        std::lock_guard lock(state_->mutex);
        state_->queue.push_back({std::move(command), std::move(args), std::move(answer)});
    }
    state_->wake.notify_one();
}

}  // namespace qz
