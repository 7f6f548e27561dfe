/*
 * Builds the JSON body of a chat completion, posts it to the local server and reads the reply
 * strictly into a ChatAnswer. request_chat_completion runs this path: chat_request_body, the post,
 * then read_chat_answer. read_chat_answer parses the body, checks every choice through
 * read_choices, and cleans the first choice's text with clean_answer_text. A client failure, a
 * status from 400 through 599 and an unreadable body all become SummaryGenerationFailed errors.
 * needs_longer_answer then judges the returned finish reason.
 */
#include "summaries/chat_client.h"

#include <chrono>

#include "core/json_text.h"
#include "core/strict_json.h"
#include "core/unicode_text.h"
#include "platform/http_client.h"
#include "summaries/summary_server.h"

namespace qz {
namespace {

AppError generation_failed(std::string text) {
    return make_error(ErrorKind::SummaryGenerationFailed, std::move(text));
}

// The choice's own `text` field: a missing one reads as empty, a null one
// (which the record reader would take as missing) is refused.
Result<std::string> choice_text(const Json& choice, const JsonRecord& record) {
    // The raw value is looked up only to tell a null text from a missing one; a choice given as an
    // array holds text as its first field, matching the order of the field list read below.
    const Json* raw = nullptr;
    if (choice.is_array()) {
        raw = &choice[0];
    } else {
        auto it = choice.find("text");
        if (it != choice.end()) raw = &*it;
    }
    if (raw && raw->is_null()) return runtime_error("invalid type: null, expected a string");
    if (!record.has("text")) return std::string();
    return record.text("text");
}

struct FirstChoice {
    std::optional<std::string> raw_text;
    std::optional<std::string> finish_reason;
};

// Reads every choice (each must be well formed) and keeps the first.
Result<std::optional<FirstChoice>> read_choices(const Json& choices) {
    // Later choices are still read and checked after the first is kept, so one malformed choice
    // anywhere fails the whole reply.
    std::optional<FirstChoice> first;
    for (const auto& choice : choices) {
        auto record = JsonRecord::read(choice, "SummaryCompletionChoice", {"text", "message", "finish_reason"});
        if (!record) return std::move(record).error();
        auto text = choice_text(choice, *record);
        if (!text) return std::move(text).error();
        std::optional<std::string> content;
        if (const Json* message = record->get("message")) {
            auto message_record = JsonRecord::read(*message, "SummaryCompletionMessage", {"content"});
            if (!message_record) return std::move(message_record).error();
            auto c = message_record->optional_text("content");
            if (!c) return std::move(c).error();
            content = std::move(*c);
        }
        auto finish = record->optional_text("finish_reason");
        if (!finish) return std::move(finish).error();
        // A message's content, when it is given, takes the place of the choice's own text, even if
        // that content is empty.
        if (!first) first = FirstChoice{content ? std::move(content) : std::move(*text), std::move(*finish)};
    }
    return first;
}

}  // namespace

std::string chat_request_body(const ChatPrompt& prompt, std::uint64_t max_tokens) {
    Json body = Json::object();
    body["max_tokens"] = max_tokens;
    Json system = Json::object();
    system["content"] = prompt.system;
    system["role"] = "system";
    Json user = Json::object();
    user["content"] = prompt.user;
    user["role"] = "user";
    body["messages"] = Json::array({system, user});
    body["model"] = "local";
    body["temperature"] = 0.2;
    return to_json_text(body);
}

std::string clean_answer_text(std::string_view raw) {
    std::string_view text = trim_white_space(raw);
    // The counts are the prefix lengths: "Riassunto:" is 10 bytes and "Summary:" is 8. Only one
    // prefix is dropped, so "  Summary: Summary: x " becomes "Summary: x".
    if (text.starts_with("Riassunto:"))
        text.remove_prefix(10);
    else if (text.starts_with("Summary:"))
        text.remove_prefix(8);
    return std::string(trim_white_space(text));
}

Result<ChatAnswer> read_chat_answer(std::string_view body) {
    auto document = parse_strict_json(body);
    if (!document) return std::move(document).error();
    auto response = JsonRecord::read(*document, "SummaryCompletionResponse", {"choices"});
    if (!response) return std::move(response).error();
    auto choices = response->array("choices");
    if (!choices) return std::move(choices).error();
    auto first = read_choices(**choices);
    if (!first) return std::move(first).error();
    ChatAnswer answer;
    // With no choices at all, the answer keeps an empty text and no finish reason rather than
    // failing.
    if (*first) {
        answer.text = clean_answer_text((*first)->raw_text.value_or(""));
        answer.finish_reason = std::move((*first)->finish_reason);
    }
    return answer;
}

Result<ChatAnswer> request_chat_completion(std::uint16_t port, const ChatPrompt& prompt, std::uint64_t max_tokens) {
    HttpClientOptions options;
    options.total_timeout = std::chrono::seconds(kChatTimeoutSeconds);
    auto client = HttpClient::create(options);
    if (!client) return generation_failed(client.error().text);
    const std::string url =
        std::string("http://") + kLoopbackHost + ":" + std::to_string(port) + "/v1/chat/completions";
    auto response = client->post_json(url, chat_request_body(prompt, max_tokens));
    if (!response) return generation_failed(response.error().text);
    // Any status outside 400 to 599, redirects included, goes on to body decoding.
    if (response->status >= 400 && response->status <= 599)
        return generation_failed(http_status_error_text(response->status, url));
    auto answer = read_chat_answer(response->body);
    // The decoding error's text is kept, prefixed, so the caller sees which field could not be
    // read.
    if (!answer) return generation_failed("error decoding response body: " + answer.error().text);
    return answer;
}

bool needs_longer_answer(const ChatAnswer& answer) {
    if (!answer.finish_reason) return false;
    // A copy is lowercased so the answer keeps the reason as sent; "Length" matches,
    // "max_tokens_limit" matches by containing "limit", and "stop" does not.
    std::string reason = *answer.finish_reason;
    for (char& c : reason)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return reason == "length" || reason.find("limit") != std::string::npos;
}

}  // namespace qz
