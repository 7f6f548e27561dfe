// "summarize_results": the prompt over the first results the page shows, the
// chat requests, and the clean-up of an answer cut off by its token limit.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.h"
#include "core/result.h"
#include "summaries/summary_server.h"

namespace qz {

struct SummaryRequestMatch {
    std::string snippet;
};

struct SummaryRequestResult {
    std::string filename;
    std::string relative_path;
    std::string snippet;
    std::vector<SummaryRequestMatch> matches;
};

struct SummaryResult {
    std::string summary;
};

// {"summary":"..."}
std::string serialize_summary_result(const SummaryResult& result);

inline constexpr std::size_t kSummaryResultLimit = 3;
inline constexpr std::size_t kSummaryMatchLimit = 3;
inline constexpr std::size_t kPassageCharLimit = 800;
inline constexpr std::uint64_t kFirstAnswerTokens = 320;
inline constexpr std::uint64_t kLongerAnswerTokens = 512;
inline constexpr char kEmptySummaryText[] = "summary_empty_output";

// Reads the value of "results" from a command's argument object. On failure
// answers the plain argument failure string (naming `results` and
// "summarize_results") as the error's text.
Result<std::vector<SummaryRequestResult>> extract_results_arg(const Json& args);
// Reads one list value; the error text is the reader's reason.
Result<std::vector<SummaryRequestResult>> read_summary_results(const Json& value);

std::string summary_passage_text(const SummaryRequestResult& result);
std::vector<std::string> summary_context_blocks(const std::vector<SummaryRequestResult>& results);
// "Rispondi in italiano." for a two-byte "it" in any letter case, else "Answer in English.".
std::string_view summary_instruction(std::string_view language);
std::string summary_system_prompt(std::string_view language);
std::string summary_user_prompt(std::string_view query, const std::vector<SummaryRequestResult>& results);

// Cuts an answer stopped by its token limit back to its last sentence end,
// unless it already ends like a finished sentence or figure.
std::string trim_unfinished_answer(std::string_view text);

Result<SummaryResult> generate_summary(std::string query, std::string language,
                                       std::vector<SummaryRequestResult> results,
                                       std::filesystem::path summary_model_dir, SharedSummaryServer state,
                                       const SummaryServerSettings& settings = {});

}  // namespace qz
