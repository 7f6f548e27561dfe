// The passage excerpt shown with a search result, and the turning of a
// candidate row into a SearchCandidate carrying it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/database.h"
#include "core/result.h"
#include "search/search_results.h"
#include "search/term_automaton.h"

namespace qz {

inline constexpr std::size_t kSnippetChars = 650;
inline constexpr std::size_t kSnippetContextChars = 90;
// Query words shorter than this never place a snippet.
inline constexpr std::size_t kSnippetMinWordChars = 3;

// The window of 650 characters of `text` that starts 90 characters before the
// character at `byte_offset`, white space collapsed after the cut, with "..."
// where text was cut away. A text of at most 650 characters is returned whole
// (collapsed). An offset beyond the text counts every character as before it.
std::string snippet_window(std::string_view text, std::size_t byte_offset);

// Byte offset, in the fully lower-cased passage, of the earliest occurrence of
// any identifier term; failing that, of any query word of at least 3
// characters; otherwise none.
std::optional<std::size_t> snippet_position(std::string_view content, const std::vector<std::string>& identifier_terms,
                                            const std::vector<std::string>& query_words);

// The snippet of a passage: the window at its position, or its beginning.
std::string passage_snippet(std::string_view content, const std::vector<std::string>& identifier_terms,
                            const std::vector<std::string>& query_words);

// What places the snippets of one search, prepared once: the identifier
// terms (an automaton the caller keeps alive) and the query words of at least
// 3 characters in an automaton of their own. A passage is lower-cased only as
// far as it must be to be sure of the earliest occurrence, and not at all
// when its bytes show that none can occur; the window reads only the
// characters up to its end.
class SnippetFinder {
public:
    SnippetFinder(const TermAutomaton& identifier_terms, const std::vector<std::string>& query_words);

    std::optional<std::size_t> position(std::string_view content) const;
    std::string snippet(std::string_view content) const;

private:
    static std::optional<std::vector<std::string_view>> fixed_runs(const TermAutomaton& automaton);
    static bool may_occur(std::string_view content, const std::optional<std::vector<std::string_view>>& runs);

    const TermAutomaton& terms_;
    TermAutomaton words_;
    // For each term, and each word, its longest run of ASCII bytes other
    // than i and k, which only the same bytes (letters in either case)
    // lower-case to; none when one has no such byte, or there are many.
    std::optional<std::vector<std::string_view>> term_runs_, word_runs_;
};

// Reads a candidate row like map_search_row but leaves the snippet empty, for
// callers that make snippets only for the candidates they keep.
Result<SearchCandidate> read_search_row(const Statement& row);

// Reads a candidate row (document id, chunk id, file name, relative path,
// passage text, embedding BLOB) into a SearchCandidate with its snippet. A
// column of another storage class than expected is a Runtime error.
Result<SearchCandidate> map_search_row(const Statement& row, const std::vector<std::string>& identifier_terms,
                                       const std::vector<std::string>& query_words);

}  // namespace qz
