/*
 * Turns the "results" argument of summarize_results into request structs and builds the chat
 * prompts from them. Each result or match may come as an object keyed by field name or as a
 * positional array, and errors name the type or length that was wrong. At most kSummaryResultLimit
 * results become numbered context blocks. Each block's passage is the result's snippet plus up to
 * kSummaryMatchLimit distinct match snippets, cut to kPassageCharLimit scalars. generate_summary
 * makes sure the server runs, asks for one answer, asks once more with a larger token limit if
 * needed, and trims an answer that is still cut off.
 */
#include "summaries/summary_generation.h"

#include <algorithm>

#include "core/strict_json.h"
#include "core/unicode_text.h"
#include "summaries/chat_client.h"
#include "summaries/summary_model.h"

namespace qz {
namespace {

// Builds messages of the form "invalid type: <the value described>, expected <what>"; the other
// readers prefix or extend them.
std::string invalid_type(const Json& value, std::string_view expected) {
    return "invalid type: " + describe_json_value(value) + ", expected " + std::string(expected);
}

Result<std::string> read_text(const Json& value, std::string_view field) {
    if (!value.is_string())
        return runtime_error(invalid_type(value, "a string") + " for field `" + std::string(field) + "`");
    return value.get<std::string>();
}

// In object form only the `snippet` key is read and any other key is ignored. A second `snippet`
// key, if the parsed object holds one, is refused rather than one of them winning.
Result<SummaryRequestMatch> read_match(const Json& value) {
    if (value.is_object()) {
        const Json* snippet = nullptr;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (it.key() != "snippet") continue;
            if (snippet) return runtime_error("duplicate field `snippet`");
            snippet = &it.value();
        }
        if (!snippet) return runtime_error("missing field `snippet`");
        auto text = read_text(*snippet, "snippet");
        if (!text) return std::move(text).error();
        return SummaryRequestMatch{std::move(*text)};
    }
    // The array form is positional: exactly one element, the snippet.
    if (value.is_array()) {
        if (value.size() != 1)
            return runtime_error("invalid length " + std::to_string(value.size()) +
                                 ", expected struct SummaryRequestMatch with 1 element");
        auto text = read_text(value[0], "snippet");
        if (!text) return std::move(text).error();
        return SummaryRequestMatch{std::move(*text)};
    }
    return runtime_error(invalid_type(value, "struct SummaryRequestMatch"));
}

Result<std::vector<SummaryRequestMatch>> read_matches(const Json& value) {
    if (!value.is_array()) return runtime_error(invalid_type(value, "a sequence"));
    std::vector<SummaryRequestMatch> matches;
    // The reservation is capped, so a longer array grows the vector as elements are pushed instead
    // of reserving it all up front.
    matches.reserve(std::min<std::size_t>(value.size(), 43690));
    for (const auto& element : value) {
        auto match = read_match(element);
        if (!match) return std::move(match).error();
        matches.push_back(std::move(*match));
    }
    return matches;
}

Result<SummaryRequestResult> read_result(const Json& value) {
    SummaryRequestResult result;
    if (value.is_object()) {
        // found[i] holds the value of kFields[i]. The first three are required strings; "matches"
        // is optional and, when absent, leaves the list empty.
        static constexpr std::string_view kFields[] = {"filename", "relative_path", "snippet", "matches"};
        const Json* found[4] = {};
        for (auto it = value.begin(); it != value.end(); ++it) {
            for (std::size_t i = 0; i < 4; ++i) {
                if (it.key() != kFields[i]) continue;
                if (found[i]) return runtime_error("duplicate field `" + std::string(kFields[i]) + "`");
                found[i] = &it.value();
            }
        }
        std::string* texts[3] = {&result.filename, &result.relative_path, &result.snippet};
        for (std::size_t i = 0; i < 3; ++i) {
            if (!found[i]) return runtime_error("missing field `" + std::string(kFields[i]) + "`");
            auto text = read_text(*found[i], kFields[i]);
            if (!text) return std::move(text).error();
            *texts[i] = std::move(*text);
        }
        if (found[3]) {
            auto matches = read_matches(*found[3]);
            if (!matches) return std::move(matches).error();
            result.matches = std::move(*matches);
        }
        return result;
    }
    // Positional form: filename, relative_path and snippet in that order, then the matches as an
    // optional fourth element.
    if (value.is_array()) {
        if (value.size() < 3 || value.size() > 4)
            return runtime_error("invalid length " + std::to_string(value.size()) +
                                 ", expected struct SummaryRequestResult with 4 elements");
        std::string* texts[3] = {&result.filename, &result.relative_path, &result.snippet};
        static constexpr std::string_view kNames[] = {"filename", "relative_path", "snippet"};
        for (std::size_t i = 0; i < 3; ++i) {
            auto text = read_text(value[i], kNames[i]);
            if (!text) return std::move(text).error();
            *texts[i] = std::move(*text);
        }
        if (value.size() == 4) {
            auto matches = read_matches(value[3]);
            if (!matches) return std::move(matches).error();
            result.matches = std::move(*matches);
        }
        return result;
    }
    return runtime_error(invalid_type(value, "struct SummaryRequestResult"));
}

// Closing quotes and brackets are skipped when judging how an answer ends, so "(see X.)" is judged
// by its '.'.
bool is_closing(char32_t c) { return c == U'"' || c == U'\'' || c == U')' || c == U']' || c == U'}'; }

// An answer whose last real scalar is a digit, one of these punctuation marks, or the pound or
// euro sign counts as finished.
bool ends_finished(char32_t c) {
    if (c >= U'0' && c <= U'9') return true;
    switch (c) {
        case U'!': case U'$': case U'%': case U'.': case U':': case U';': case U'?':
        case 0x00A3: case 0x20AC:
            return true;
        default:
            return false;
    }
}

}  // namespace

std::string serialize_summary_result(const SummaryResult& result) {
    Json out = Json::object();
    out["summary"] = result.summary;
    return to_json_text(out);
}

Result<std::vector<SummaryRequestResult>> read_summary_results(const Json& value) {
    if (!value.is_array()) return runtime_error(invalid_type(value, "a sequence"));
    std::vector<SummaryRequestResult> results;
    results.reserve(std::min<std::size_t>(value.size(), 10922));
    for (const auto& element : value) {
        auto result = read_result(element);
        if (!result) return std::move(result).error();
        results.push_back(std::move(*result));
    }
    return results;
}

// Any failure from the reader is rewrapped behind the same prefix, so every error names the
// `results` argument and the command.
Result<std::vector<SummaryRequestResult>> extract_results_arg(const Json& args) {
    const std::string prefix = "invalid args `results` for command `summarize_results`: ";
    if (!args.is_object())
        return runtime_error(prefix +
                             "command summarize_results expected a value for key results but the IPC call used a "
                             "bytes payload");
    auto it = args.find("results");
    if (it == args.end()) return runtime_error(prefix + "command summarize_results missing required key results");
    auto results = read_summary_results(*it);
    if (!results) return runtime_error(prefix + results.error().text);
    return results;
}

// Example: snippet "A" with matches " A ", "", "B", "C". Only the first three matches are looked
// at. " A " trims to "A", which is already present; "" is empty; "B" is added. The text joined
// before collapsing is "A\nB". The snippet itself is kept untrimmed.
std::string summary_passage_text(const SummaryRequestResult& result) {
    std::vector<std::string> parts{result.snippet};
    const std::size_t count = std::min(result.matches.size(), kSummaryMatchLimit);
    for (std::size_t i = 0; i < count; ++i) {
        const std::string trimmed(trim_white_space(result.matches[i].snippet));
        if (trimmed.empty()) continue;
        if (std::find(parts.begin(), parts.end(), trimmed) != parts.end()) continue;
        parts.push_back(trimmed);
    }
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) joined += '\n';
        joined += parts[i];
    }
    const std::string collapsed = collapse_whitespace(joined);
    bool cut = false;
    // first_scalars keeps at most kPassageCharLimit scalars and sets `cut` when it drops some. The
    // "..." added after that can make the passage three scalars longer than the limit.
    std::string passage(first_scalars(collapsed, kPassageCharLimit, &cut));
    if (cut) passage += "...";
    return passage;
}

std::vector<std::string> summary_context_blocks(const std::vector<SummaryRequestResult>& results) {
    std::vector<std::string> blocks;
    const std::size_t count = std::min(results.size(), kSummaryResultLimit);
    for (std::size_t i = 0; i < count; ++i) {
        const auto& r = results[i];
        // Block shape: "[1] name (relative/path)" on one line, then the passage. Numbering starts
        // at 1.
        blocks.push_back("[" + std::to_string(i + 1) + "] " + r.filename + " (" + r.relative_path + ")\n" +
                         summary_passage_text(r));
    }
    return blocks;
}

std::string_view summary_instruction(std::string_view language) {
    // Only an exact two-letter "it" in any case picks Italian; "it-IT" or "ita" get English.
    const bool italian = language.size() == 2 && (language[0] == 'i' || language[0] == 'I') &&
                         (language[1] == 't' || language[1] == 'T');
    return italian ? "Rispondi in italiano." : "Answer in English.";
}

std::string summary_system_prompt(std::string_view language) {
    return "Sei Quillmere Zaro. Usa solo i passaggi forniti. " + std::string(summary_instruction(language)) +
           " Fai un riassunto di massimo 150 parole. Usa frasi complete e non interrompere una frase a metà. "
           "Mostra solo la risposta o il riassunto, senza prefissi. Se i passaggi non bastano, dillo chiaramente "
           "senza inventare.";
}

std::string summary_user_prompt(std::string_view query, const std::vector<SummaryRequestResult>& results) {
    std::string context;
    const auto blocks = summary_context_blocks(results);
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        if (i) context += "\n\n";
        context += blocks[i];
    }
    // The query, a blank line, then blocks separated by blank lines. With no results the query is
    // simply followed by "\n\n".
    return std::string(query) + "\n\n" + context;
}

std::string trim_unfinished_answer(std::string_view text) {
    const std::string_view trimmed = trim_white_space(text);
    if (trimmed.empty()) return {};
    std::size_t end = trimmed.size();
    char32_t last = 0;
    bool found = false;
    // Walks back from the end over closing quotes and brackets. `found` stays false only if every
    // scalar is one of them, and such text is returned unchanged.
    while (end > 0) {
        last = previous_scalar(trimmed, end);
        if (!is_closing(last)) {
            found = true;
            break;
        }
    }
    if (!found || ends_finished(last)) return std::string(trimmed);
    // Example: "Parla di X. Poi descrive" ends in 'e', which is not finished, so the text is cut
    // after '.' to give "Parla di X.". The searched bytes are ASCII, so a cut never falls inside a
    // multi-byte UTF-8 scalar.
    const std::size_t cut = trimmed.find_last_of(".!?\n");
    // Without any sentence end the whole text is kept rather than emptied.
    if (cut == std::string_view::npos) return std::string(trimmed);
    return std::string(trim_white_space(trimmed.substr(0, cut + 1)));
}

Result<SummaryResult> generate_summary(std::string query, std::string language,
                                       std::vector<SummaryRequestResult> results,
                                       std::filesystem::path summary_model_dir, SharedSummaryServer state,
                                       const SummaryServerSettings& settings) {
    auto status = ensure_summary_server(summary_model_dir, state, settings);
    if (!status) return std::move(status).error();
    if (!status->server_ready) return make_error(ErrorKind::SummaryRuntimeUnavailable);
    std::optional<std::uint16_t> port;
    {
        auto guard = state->lock();
        port = guard->port;
    }
    if (!port) return make_error(ErrorKind::SummaryRuntimeUnavailable);

    const ChatPrompt prompt{summary_system_prompt(language), summary_user_prompt(query, results)};
    auto answer = request_chat_completion(*port, prompt, kFirstAnswerTokens);
    if (!answer) return std::move(answer).error();
    // The retry starts over with the same prompt and discards the first answer, rather than
    // continuing it.
    if (needs_longer_answer(*answer)) {
        answer = request_chat_completion(*port, prompt, kLongerAnswerTokens);
        if (!answer) return std::move(answer).error();
    }
    // Only an answer that is still too short after the retry is trimmed. If trimming, or the
    // server, leaves nothing, the call reports kEmptySummaryText instead of an empty summary.
    std::string text = needs_longer_answer(*answer) ? trim_unfinished_answer(answer->text) : answer->text;
    if (text.empty()) return make_error(ErrorKind::SummaryGenerationFailed, kEmptySummaryText);
    return SummaryResult{std::move(text)};
}

}  // namespace qz
