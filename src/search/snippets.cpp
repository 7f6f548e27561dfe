#include "search/snippets.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <utility>

#include "core/unicode_text.h"
#include "search/byte_scan.h"
#include "search/query_text.h"

namespace qz {
namespace {

constexpr std::string_view kCutMark = "...";

// Steps over characters from byte `at`, counting them in `chars`, until
// `stop_at` bytes or `most_chars` characters are reached; ASCII, a byte a
// character, is stepped over without decoding.
void step_chars(std::string_view text, std::size_t& at, std::size_t& chars, std::size_t stop_at,
                std::size_t most_chars) {
    stop_at = std::min(stop_at, text.size());
    while (at < stop_at && chars < most_chars) {
        if (static_cast<unsigned char>(text[at]) < 0x80) {
            const std::size_t run_end = at + std::min(stop_at - at, most_chars - chars);
            const std::size_t start = at;
            while (at < run_end && static_cast<unsigned char>(text[at]) < 0x80) ++at;
            chars += at - start;
            continue;
        }
        next_char(text, at);
        ++chars;
    }
}

// Byte index at which the character numbered `chars` begins (text.size() when
// the text is shorter), counting on from byte `from`, character `from_chars`.
std::size_t byte_of_char(std::string_view text, std::size_t chars, std::size_t from = 0, std::size_t from_chars = 0) {
    step_chars(text, from, from_chars, text.size(), chars);
    return from;
}

std::vector<std::string> snippet_words(const std::vector<std::string>& query_words) {
    std::vector<std::string> words;
    for (const std::string& word : query_words)
        if (count_chars(word) >= kSnippetMinWordChars) words.push_back(word);
    return words;
}

// The earliest occurrence so far of a term of one automaton in the bytes fed to it.
struct EarliestMatch {
    const TermAutomaton& automaton;
    TermAutomaton::Node node = TermAutomaton::kRoot;
    std::optional<std::size_t> best;

    void feed(unsigned char byte, std::size_t end) {
        node = automaton.step(node, byte);
        if (const auto m = automaton.longest_match(node); m != TermAutomaton::kNone) {
            const std::size_t start = end - automaton.depth(m);
            if (!best || start < *best) best = start;
        }
    }
    // No term ending at `end` or later can begin before the best one.
    bool settled(std::size_t end) const { return best && end >= *best + automaton.longest_term(); }
};

// The passage's beginning, white space collapsed, cut at 650 characters.
std::string unplaced_snippet(std::string_view content) {
    // Only the beginning can show: collapsing a prefix that ends with the
    // 652nd character other than white space gives the same first 650
    // characters as collapsing the whole passage, and more than 650 of them.
    std::size_t prefix = 0;
    for (std::size_t solid = 0; prefix < content.size();) {
        const auto byte = static_cast<unsigned char>(content[prefix]);
        const bool space = byte < 0x80 ? is_ascii_white_space(byte) : is_white_space(next_char(content, prefix));
        if (byte < 0x80) ++prefix;
        if (!space && ++solid == kSnippetChars + 2) break;
    }
    std::string collapsed = collapse_whitespace(content.substr(0, prefix));
    const std::size_t cut = byte_of_char(collapsed, kSnippetChars);
    if (cut == collapsed.size()) return collapsed;
    collapsed.resize(cut);
    collapsed += kCutMark;
    return collapsed;
}

}  // namespace

std::string snippet_window(std::string_view text, std::size_t byte_offset) {
    if (byte_of_char(text, kSnippetChars) == text.size()) return collapse_whitespace(text);

    // The offset came from the lower-cased text; applied unchanged here it
    // may fall inside a character or past the end, and still counts the
    // characters that begin before it.
    std::size_t i = 0, at = 0;
    step_chars(text, at, i, byte_offset, SIZE_MAX);

    const std::size_t start = i < kSnippetContextChars ? 0 : i - kSnippetContextChars;
    const std::size_t start_byte = byte_of_char(text, start);
    // Characters beyond the window's end exist exactly when counting stops
    // before the end of the text.
    const std::size_t end_byte = byte_of_char(text, start + kSnippetChars, start_byte, start);

    std::string snippet;
    if (i > kSnippetContextChars) snippet += kCutMark;
    snippet += collapse_whitespace(text.substr(start_byte, end_byte - start_byte));
    if (end_byte < text.size()) snippet += kCutMark;
    return snippet;
}

SnippetFinder::SnippetFinder(const TermAutomaton& identifier_terms, const std::vector<std::string>& query_words)
    : terms_(identifier_terms), words_(snippet_words(query_words)), term_runs_(fixed_runs(terms_)),
      word_runs_(fixed_runs(words_)) {}

// A typed query's terms and words are checked one by one, a pasted text's never.
std::optional<std::vector<std::string_view>> SnippetFinder::fixed_runs(const TermAutomaton& automaton) {
    constexpr std::size_t kMostChecked = 32;
    const auto is_fixed = [](unsigned char b) { return b < 0x80 && b != 'i' && b != 'k'; };
    std::vector<std::string_view> runs;
    for (const std::string& needle : automaton.terms()) {
        if (needle.empty()) continue;
        const std::string_view best = longest_run(needle, is_fixed);
        if (best.empty() || runs.size() == kMostChecked) return std::nullopt;
        runs.push_back(best);
    }
    return runs;
}

// Each lower-cased ASCII byte other than i and k comes from the same byte of
// the text, a letter in either case, and consecutive ones from consecutive
// ones: a term or word whose run of them the text lacks cannot occur.
bool SnippetFinder::may_occur(std::string_view content, const std::optional<std::vector<std::string_view>>& runs) {
    if (!runs) return true;
    for (const std::string_view run : *runs)
        if (scan_byte_pairs(content, folded_pair(run), [&](std::size_t at) { return fits_folded(content, at, run); }))
            return true;
    return false;
}

std::optional<std::size_t> SnippetFinder::position(std::string_view content) const {
    // Empty terms and short words never place a snippet.
    const bool any_term = terms_.node_count() > 1 && may_occur(content, term_runs_);
    const bool any_word = words_.node_count() > 1 && may_occur(content, word_runs_);
    if (!any_term && !any_word) return std::nullopt;

    // Lower-cased character by character and fed to the automata as it goes,
    // until the earliest occurrence is certain: an identifier term wins
    // wherever it is, so without one found the whole passage is read.
    EarliestMatch term{terms_, TermAutomaton::kRoot, std::nullopt}, word{words_, TermAutomaton::kRoot, std::nullopt};
    std::size_t lowered = 0;
    std::string piece;
    for (LowerCaseReader reader(content); !reader.at_end();) {
        // ASCII a run at a time: the earliest occurrence, once certain, stays so.
        piece.clear();
        reader.read_ascii(piece, 64);
        if (piece.empty()) reader.read_next(piece);
        for (const char b : piece) {
            ++lowered;
            if (any_term) term.feed(static_cast<unsigned char>(b), lowered);
            if (any_word && !term.best) word.feed(static_cast<unsigned char>(b), lowered);
        }
        if (term.settled(lowered)) return term.best;
        if (!any_term && word.settled(lowered)) return word.best;
    }
    return term.best ? term.best : word.best;
}

std::string SnippetFinder::snippet(std::string_view content) const {
    if (auto at = position(content)) return snippet_window(content, *at);
    return unplaced_snippet(content);
}

std::optional<std::size_t> snippet_position(std::string_view content, const std::vector<std::string>& identifier_terms,
                                            const std::vector<std::string>& query_words) {
    const TermAutomaton terms(identifier_terms);
    return SnippetFinder(terms, query_words).position(content);
}

std::string passage_snippet(std::string_view content, const std::vector<std::string>& identifier_terms,
                            const std::vector<std::string>& query_words) {
    const TermAutomaton terms(identifier_terms);
    return SnippetFinder(terms, query_words).snippet(content);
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
