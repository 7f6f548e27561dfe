// The hybrid value of one candidate passage: vector similarity, full-text
// score and the lexical coverage of the query's identifier terms.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "search/lexical_coverage.h"
#include "search/search_results.h"

namespace qz {

inline constexpr double kFullTextWeight = 0.35;
inline constexpr double kLexicalWeight = 0.7;
inline constexpr double kUncoveredFactor = 0.35;
inline constexpr double kNoCoverage = 0x1p-52;

// Chunk id to full-text score in [0, 1), ascending ids.
using FtsScores = std::map<std::int64_t, double>;

// The unlimited hybrid value of a candidate passage from its stored
// embedding bytes, its full-text score (none when it is no hit) and its
// lexical text, read where they lie; none when the bytes are not a whole
// number of 32-bit floats.
std::optional<double> hybrid_rank(std::span<const std::uint8_t> embedding, std::optional<double> fts_score,
                                  std::string_view filename, std::string_view relative_path, std::string_view content,
                                  const std::vector<float>& query_vector, LexicalCoverage& coverage);
// The rank limited to 0..1 for display; NaN stays NaN.
double limited_score(double rank);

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

// An integer whose signed order is the IEEE 754 total order of `rank`.
std::int64_t rank_order_key(double rank);
// True when rank `a` sorts before rank `b`: higher first by the IEEE 754
// total order.
bool ranks_before(double a, double b);

// Orders by rank, highest first, keeping the arrival order of equal ranks;
// ranks compare by the IEEE 754 total order (+0 above -0, NaN with its sign
// bit clear above every number, with it set below every number).
void sort_by_rank(std::vector<SearchResult>& results);

}  // namespace qz
