// The hybrid value of one candidate passage: vector similarity, full-text
// score and the lexical coverage of the query's identifier terms.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "search/search_results.h"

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

// The candidate's result with `rank` (unlimited) and `score` (limited to
// 0..1, NaN kept) set; no value when the embedding bytes are not a whole
// number of 32-bit floats. A vector of another length than the query's gets
// similarity 0 and can still score through the other parts.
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
