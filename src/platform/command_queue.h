// The page's command calls, run one at a time in arrival order on one thread
// of their own, so that the window's event loop never waits for a command.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/command_request.h"

namespace qz {

// The shell's own answer for a name that no handler takes.
std::string unhandled_command_message(std::string_view command);
// The shell's answer when a handler took a request and then dropped it.
std::string unanswered_command_message(std::string_view command);

class CommandQueue {
public:
    // Receives each request on the queue's thread. Returns false when the name
    // is not a command; the queue then answers with unhandled_command_message.
    using Handler = std::function<bool(CommandRequest)>;

    explicit CommandQueue(Handler handler);
    // Finishes the running command; requests still queued are dropped and
    // answered with unanswered_command_message.
    ~CommandQueue();
    CommandQueue(const CommandQueue&) = delete;
    CommandQueue& operator=(const CommandQueue&) = delete;

    // Queues one call. `deliver` runs exactly once, on whatever thread the
    // answer comes from: the handler's answer, or the queue's own when the
    // handler does not take the name or drops the request unanswered.
    void submit(std::string command, Json args, std::function<void(CommandAnswer)> deliver);

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace qz
