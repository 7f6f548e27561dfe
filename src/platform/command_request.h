// One command call of the page as the window shell hands it to the dispatcher.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/json_text.h"

namespace qz {

// How a call ends: success with a JSON text (a serialised record, or "null"),
// or failure with a JSON value's text (an error record, or a plain JSON string).
struct CommandAnswer {
    bool ok = false;
    std::string json;
};

struct CommandRequest {
    std::string command;
    // The argument object. Anything but an object means the arguments arrived
    // as raw bytes: every argument read from it fails.
    Json args = Json::object();
    // Must be called exactly once, from any thread.
    std::function<void(CommandAnswer)> respond;
};

}  // namespace qz
