// The page side of the bridge (`window.__qzShell`) and the messages that cross
// it. The page posts JSON messages through the script message handler
// kBridgeHandlerName; the shell answers by running short scripts that settle
// the page's promises and deliver events.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json_text.h"
#include "core/result.h"

namespace qz {

inline constexpr std::string_view kBridgeHandlerName = "qzShell";

// The script injected at document start, before the page's own scripts.
std::string_view bridge_script();

enum class BridgeKind { Invoke, Listen, Unlisten, FolderDialog, OpenUrl };

struct BridgeMessage {
    std::uint64_t id = 0;  // the page's call number, echoed in the answer
    BridgeKind kind = BridgeKind::Invoke;
    std::string command;  // Invoke
    Json args;            // Invoke: as sent (anything but an object stands for raw bytes)
    std::string event;    // Listen, Unlisten
    std::uint64_t listener = 0;  // Unlisten
    std::string url;      // OpenUrl
};

// Reads one message; malformed messages are Runtime and are dropped.
Result<BridgeMessage> parse_bridge_message(std::string_view text);

// Settles the page's call `id`: resolves with the JSON value `json` when `ok`,
// rejects with it otherwise. The value travels as a string literal and is
// parsed in the page, so no answer text can run as script.
std::string settle_script(std::uint64_t id, bool ok, std::string_view json);
// Delivers an event to the page's listeners of `event`.
std::string emit_script(std::string_view event, std::string_view payload_json);

}  // namespace qz
