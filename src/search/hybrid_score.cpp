/*
 * Scores one candidate passage by adding the dot product of its stored embedding with the query
 * vector, a weighted full-text score and a weighted lexical coverage, then shrinks the sum when
 * the passage covers none of the identifier terms. hybrid_score looks up the full-text score by
 * chunk id, calls hybrid_rank and stores both the unlimited rank and its 0..1 limit on a copy of
 * the result. The LexicalCoverage passed in carries state from passage to passage, so one instance
 * serves many candidates in turn. Results are sorted by an integer key taken from each rank's
 * bits, so that NaN and signed zeros get a fixed place.
 */
#include "search/hybrid_score.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "core/unicode_text.h"
#include "search/query_text.h"

namespace qz {
namespace {

// The dot product with the little-endian 32-bit floats of the stored bytes,
// whatever the host's byte order: products and sum in single precision, in
// element order. A vector of another length gives 0.
double similarity(std::span<const std::uint8_t> bytes, const std::vector<float>& query) {
    // hybrid_rank has already rejected sizes that are not multiples of 4, so the division is
    // exact: 12 bytes pair with a 3-float query, while 16 bytes against 3 floats give 0.
    if (bytes.size() / 4 != query.size()) return 0.0;
    float sum = 0.0f;
    for (std::size_t k = 0; k < query.size(); ++k) {
        const std::uint8_t* b = bytes.data() + 4 * k;
        // Byte 0 goes to the lowest bits, so the value read is the same on any host.
        const std::uint32_t bits = std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 |
                                   std::uint32_t{b[3]} << 24;
        const float product = std::bit_cast<float>(bits) * query[k];
        sum += product;
    }
    return static_cast<double>(sum);
}

}  // namespace

std::vector<std::string> lexical_tokens(std::string_view text) {
    std::vector<std::string> tokens;
    std::string token;
    for_each_term_token(text, token, [&](std::string_view trimmed) { tokens.emplace_back(trimmed); });
    return tokens;
}

std::optional<double> hybrid_rank(std::span<const std::uint8_t> embedding, std::optional<double> fts_score,
                                  std::string_view filename, std::string_view relative_path, std::string_view content,
                                  const std::vector<float>& query_vector, LexicalCoverage& coverage) {
    if (embedding.size() % 4 != 0) return std::nullopt;
    const double cosine = similarity(embedding, query_vector);
    const double full_text = fts_score ? kFullTextWeight * *fts_score : 0.0;
    const double lexical = coverage(filename, relative_path, content);

    double raw = (cosine + full_text) + kLexicalWeight * lexical;
    // Applies only when there are terms: lexical at or below 2^-52 counts as none, and a raw 0.8
    // becomes 0.28.
    if (!coverage.terms().empty() && lexical <= kNoCoverage) raw = kUncoveredFactor * raw;
    return raw;
}

double limited_score(double rank) {
    return rank < 0.0 ? 0.0 : rank > 1.0 ? 1.0 : rank;  // NaN fails both tests and stays NaN
}

std::optional<SearchResult> hybrid_score(const SearchCandidate& candidate, const std::vector<float>& query_vector,
                                         const FtsScores& fts_scores, LexicalCoverage& coverage) {
    const auto fts = fts_scores.find(candidate.result.chunk_id);
    const auto rank = hybrid_rank(candidate.embedding,
                                  fts == fts_scores.end() ? std::nullopt : std::optional<double>(fts->second),
                                  candidate.result.filename, candidate.result.relative_path, candidate.content,
                                  query_vector, coverage);
    if (!rank) return std::nullopt;
    SearchResult result = candidate.result;
    result.rank = *rank;
    result.score = limited_score(*rank);
    return result;
}

std::optional<SearchResult> hybrid_score(const SearchCandidate& candidate, const std::vector<float>& query_vector,
                                         const FtsScores& fts_scores, const std::vector<std::string>& identifier_terms) {
    // Each call builds a new coverage, with all of its term preparation.
    LexicalCoverage coverage(identifier_terms);
    return hybrid_score(candidate, query_vector, fts_scores, coverage);
}

std::int64_t rank_order_key(double rank) {
    const auto bits = std::bit_cast<std::int64_t>(rank);
    // For a negative double the arithmetic shift gives all ones, and the unsigned shift clears the
    // top bit, so the XOR flips every bit but the sign. -0.0 (0x8000...) becomes -1, just below
    // the key 0 of +0.0; positive values keep their bits.
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

bool ranks_before(double a, double b) { return rank_order_key(a) > rank_order_key(b); }

void sort_by_rank(std::vector<SearchResult>& results) {
    // The stable sort keeps the arrival order of equal keys.
    std::stable_sort(results.begin(), results.end(),
                     [](const SearchResult& a, const SearchResult& b) { return ranks_before(a.rank, b.rank); });
}

}  // namespace qz
