// The hybrid value of one candidate passage: vector similarity, full-text
// score and the lexical coverage of the query's identifier terms.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "search/search_results.h"
#include "search/term_automaton.h"

namespace qz {

inline constexpr double kFullTextWeight = 0.35;
inline constexpr double kLexicalWeight = 0.7;
inline constexpr double kCreditEqualToken = 1.0;
inline constexpr double kCreditContainingToken = 0.85;
inline constexpr double kCreditPiecesAreWords = 0.6;
inline constexpr double kUncoveredFactor = 0.35;
inline constexpr double kNoCoverage = 0x1p-52;

// Chunk id to full-text score in [0, 1), ascending ids.
using FtsScores = std::map<std::int64_t, double>;

// The identifier terms of one query, prepared for the lexical coverage of many
// passages: one automaton over all terms and an index from each piece (a part
// between joiners) to the terms that hold it. A passage then costs one
// tokenisation, one normalisation when a term is left uncredited by the
// tokens, and work in proportion to the terms it holds, never to all terms.
// Keeps scratch space between calls: one per search, used by one thread.
class LexicalCoverage {
public:
    explicit LexicalCoverage(std::vector<std::string> identifier_terms);
    LexicalCoverage(const LexicalCoverage&) = delete;
    LexicalCoverage& operator=(const LexicalCoverage&) = delete;

    const std::vector<std::string>& terms() const { return terms_; }
    const TermAutomaton& automaton() const { return automaton_; }

    // The coverage l of the lexical text "<filename> <relative_path> <content>":
    // each term's credit (1.0, 0.85, 0.6 or 0) summed in term order, divided by
    // the number of terms; 0 without terms.
    double operator()(std::string_view filename, std::string_view relative_path, std::string_view content);

private:
    void match_token(std::string_view token);
    void credit_pieces(std::string_view filename, std::string_view relative_path, std::string_view content);

    std::vector<std::string> terms_;
    TermAutomaton automaton_;
    // Piece text (viewing into terms_) to its number, the distinct terms
    // holding each piece, and the number of distinct pieces of each term.
    std::unordered_map<std::string_view, std::uint32_t> piece_numbers_;
    std::vector<std::vector<std::uint32_t>> terms_of_piece_;
    std::vector<std::uint32_t> pieces_needed_;
    std::size_t terms_with_pieces_ = 0;

    // Scratch, valid for the passage whose stamp is `passage_`.
    std::uint32_t passage_ = 0;
    bool any_token_ = false;
    std::string token_;
    std::vector<std::uint32_t> node_found_, node_equal_;  // stamps per automaton node
    std::vector<TermAutomaton::Node> found_nodes_;
    std::vector<std::uint32_t> term_credited_, piece_seen_, pieces_stamp_, pieces_found_;
    std::vector<std::pair<std::uint32_t, double>> credits_;  // term index, credit
};

// The candidate's result with `rank` (unlimited) and `score` (limited to
// 0..1, NaN kept) set; no value when the embedding bytes are not a whole
// number of 32-bit floats. A vector of another length than the query's gets
// similarity 0 and can still score through the other parts.
std::optional<SearchResult> hybrid_score(const SearchCandidate& candidate, const std::vector<float>& query_vector,
                                         const FtsScores& fts_scores, LexicalCoverage& coverage);
// The same for a single candidate, preparing the terms on the spot.
std::optional<SearchResult> hybrid_score(const SearchCandidate& candidate, const std::vector<float>& query_vector,
                                         const FtsScores& fts_scores, const std::vector<std::string>& identifier_terms);

// Lower-cased runs of term characters, each trimmed of joiners at its ends;
// empty tokens dropped, duplicates kept, in text order.
std::vector<std::string> lexical_tokens(std::string_view text);

// True when rank `a` sorts before rank `b`: higher first by the IEEE 754
// total order.
bool ranks_before(double a, double b);

// Orders by rank, highest first, keeping the arrival order of equal ranks;
// ranks compare by the IEEE 754 total order (+0 above -0, NaN with its sign
// bit clear above every number, with it set below every number).
void sort_by_rank(std::vector<SearchResult>& results);

}  // namespace qz
