// The application handle commands receive as "app": the means to emit events
// to every listener of the page.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace qz {

struct AppHandle {
    // Called with the event name and the payload's JSON text, from any thread.
    // Empty when nobody listens (tests, the harness before it subscribes).
    std::function<void(std::string_view event, const std::string& payload_json)> emit;

    void emit_event(std::string_view event, const std::string& payload_json) const {
        if (emit) emit(event, payload_json);
    }
};

}  // namespace qz
