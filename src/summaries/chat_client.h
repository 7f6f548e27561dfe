// The one call made to the local summary server: an OpenAI-style chat
// completion over loopback.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace qz {

struct ChatPrompt {
    std::string system;
    std::string user;
};

struct ChatAnswer {
    std::string text;                          // cleaned, possibly empty
    std::optional<std::string> finish_reason;  // the first choice's, as sent
};

inline constexpr auto kChatTimeoutSeconds = 90;

// {"max_tokens":N,"messages":[{"content":..,"role":"system"},{"content":..,"role":"user"}],
//  "model":"local","temperature":0.2}, keys in byte order, compact.
std::string chat_request_body(const ChatPrompt& prompt, std::uint64_t max_tokens);

// Reads a response body strictly (trailing text, nesting of 128 levels,
// duplicate known fields, records given as arrays) and picks the answer of
// the first choice. The error text describes what could not be read.
Result<ChatAnswer> read_chat_answer(std::string_view body);

// Trims white space, drops one leading "Riassunto:" or else "Summary:", trims again.
std::string clean_answer_text(std::string_view raw);

// POST http://127.0.0.1:<port>/v1/chat/completions with a 90-second limit.
// Every failure is SummaryGenerationFailed with the client's text.
Result<ChatAnswer> request_chat_completion(std::uint16_t port, const ChatPrompt& prompt, std::uint64_t max_tokens);

// The model stopped because it ran out of tokens: a finish reason equal to
// "length" or containing "limit", ASCII letter case ignored.
bool needs_longer_answer(const ChatAnswer& answer);

}  // namespace qz
