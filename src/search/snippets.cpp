#include "search/snippets.h"

#include <algorithm>
#include <utility>

#include "indexing/document_indexing.h"
#include "search/query_text.h"

namespace qz {
namespace {

constexpr std::string_view kCutMark = "...";

// Byte index at which the character numbered `chars` begins (text.size() when
// the text is shorter), counting on from byte `from`, character `from_chars`.
std::size_t byte_of_char(std::string_view text, std::size_t chars, std::size_t from = 0, std::size_t from_chars = 0) {
    std::size_t i = from;
    for (std::size_t k = from_chars; k < chars && i < text.size(); ++k) next_char(text, i);
    return i;
}

bool is_snippet_word(const std::string& word) { return count_chars(word) >= kSnippetMinWordChars; }

std::optional<std::size_t> earliest_word(std::string_view lowered, const std::vector<std::string>& words) {
    std::optional<std::size_t> best;
    for (const std::string& word : words) {
        if (!is_snippet_word(word)) continue;
        const std::size_t at = lowered.find(word);
        if (at != std::string_view::npos && (!best || at < *best)) best = at;
    }
    return best;
}

}  // namespace

std::string snippet_window(std::string_view text, std::size_t byte_offset) {
    const std::size_t n = count_chars(text);
    if (n <= kSnippetChars) return collapse_whitespace(text);

    // The offset came from the lower-cased text; applied unchanged here it
    // may fall inside a character or past the end, and still counts the
    // characters that begin before it.
    std::size_t i = 0;
    for (std::size_t at = 0; at < text.size() && at < byte_offset; ++i) next_char(text, at);

    const std::size_t start = i < kSnippetContextChars ? 0 : i - kSnippetContextChars;
    const std::size_t end = std::min(start + kSnippetChars, n);
    const std::size_t start_byte = byte_of_char(text, start);
    const std::size_t end_byte = byte_of_char(text, end, start_byte, start);

    std::string snippet;
    if (i > kSnippetContextChars) snippet += kCutMark;
    snippet += collapse_whitespace(text.substr(start_byte, end_byte - start_byte));
    if (start + kSnippetChars < n) snippet += kCutMark;
    return snippet;
}

std::optional<std::size_t> snippet_position(std::string_view content, const std::vector<std::string>& identifier_terms,
                                            const std::vector<std::string>& query_words) {
    return snippet_position(content, TermAutomaton(identifier_terms), query_words);
}

std::optional<std::size_t> snippet_position(std::string_view content, const TermAutomaton& identifier_terms,
                                            const std::vector<std::string>& query_words) {
    // Empty terms and short words never place a snippet; without anything
    // else to look for, the passage need not be lower-cased.
    const bool any_term = identifier_terms.node_count() > 1;
    if (!any_term && std::none_of(query_words.begin(), query_words.end(), is_snippet_word)) return std::nullopt;
    const std::string lowered = lower_case_text(content);
    if (auto at = identifier_terms.earliest(lowered)) return at;
    return earliest_word(lowered, query_words);
}

std::string passage_snippet(std::string_view content, const std::vector<std::string>& identifier_terms,
                            const std::vector<std::string>& query_words) {
    return passage_snippet(content, TermAutomaton(identifier_terms), query_words);
}

std::string passage_snippet(std::string_view content, const TermAutomaton& identifier_terms,
                            const std::vector<std::string>& query_words) {
    if (auto position = snippet_position(content, identifier_terms, query_words))
        return snippet_window(content, *position);
    std::string collapsed = collapse_whitespace(content);
    if (count_chars(collapsed) <= kSnippetChars) return collapsed;
    collapsed.resize(byte_of_char(collapsed, kSnippetChars));
    collapsed += kCutMark;
    return collapsed;
}

Result<SearchCandidate> read_search_row(const Statement& row) {
    SearchCandidate candidate;
    auto content = row.column_text(4);
    if (!content) return std::move(content).error();
    auto embedding = row.column_blob(5);
    if (!embedding) return std::move(embedding).error();
    auto document_id = row.column_int64(0);
    if (!document_id) return std::move(document_id).error();
    auto chunk_id = row.column_int64(1);
    if (!chunk_id) return std::move(chunk_id).error();
    auto filename = row.column_text(2);
    if (!filename) return std::move(filename).error();
    auto relative_path = row.column_text(3);
    if (!relative_path) return std::move(relative_path).error();
    candidate.content = std::move(content).value();
    candidate.embedding = std::move(embedding).value();
    candidate.result.document_id = *document_id;
    candidate.result.chunk_id = *chunk_id;
    candidate.result.filename = std::move(filename).value();
    candidate.result.relative_path = std::move(relative_path).value();
    return candidate;
}

Result<SearchCandidate> map_search_row(const Statement& row, const std::vector<std::string>& identifier_terms,
                                       const std::vector<std::string>& query_words) {
    auto candidate = read_search_row(row);
    if (candidate) candidate->result.snippet = passage_snippet(candidate->content, identifier_terms, query_words);
    return candidate;
}

}  // namespace qz
