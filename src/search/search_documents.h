// The "search_documents" command: normalise the query, embed it, find the
// candidate passages (full-text hits that carry an embedding, or every
// embedded passage as a fallback), score, sort and page them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/database.h"
#include "core/result.h"
#include "embedding/embedding_model.h"
#include "search/hybrid_score.h"
#include "search/search_results.h"

namespace qz {

inline constexpr std::uint64_t kDefaultSearchLimit = 8;
inline constexpr std::uint64_t kMaxSearchLimit = 12;
inline constexpr std::int64_t kFullTextRowLimit = 512;
// The candidate list is cut back to kKeptCandidates whenever it grows past
// kCandidateCutAt, so a library of any size is scored in bounded memory.
inline constexpr std::size_t kKeptCandidates = 512;
inline constexpr std::size_t kCandidateCutAt = 1024;

// The page size actually used: absent gives 8, 0 gives 1, above 12 gives 12.
std::uint64_t clamp_search_limit(std::optional<std::uint64_t> limit);

// The whole command. An empty normalised query answers an empty page at once,
// without touching the model or the database. Errors: the model's errors
// unchanged (EmbeddingUnavailable), open_database's unchanged, Runtime with
// SQLite's message for any statement or column failure. Reads only.
// Runs on the caller's thread; holds the embedding model's lock only while the
// query is embedded, never while the database file `db_path` is open.
Result<SearchPage> search_documents(std::string_view query, std::optional<std::uint64_t> limit,
                                    std::optional<std::uint64_t> offset, const std::filesystem::path& db_path,
                                    const SharedEmbeddingModel& model);

// The search after its query embedding: the query's terms, the database, the
// candidates with their scores and the page. `normalized_query` is
// normalize_text(query) and not empty. Errors as for search_documents.
Result<SearchPage> search_with_vector(std::string_view query, std::string_view normalized_query,
                                      const std::vector<float>& query_vector, std::uint64_t limit,
                                      std::uint64_t offset, const std::filesystem::path& db_path);

// The L2-normalised vector of "query: " + normalize_text(normalized_query),
// embedded as a batch of one under the model's lock, released on return.
Result<std::vector<float>> embed_query(std::string_view normalized_query, const SharedEmbeddingModel& model);

// A row of the full-text statement: chunk id and g / (4 + g) with g the
// negated bm25 value when positive, else 0.
Result<std::pair<std::int64_t, double>> map_fts_row(const Statement& row);

// bm25-weighted full-text hits (file name 3, relative path 2, content 1) for
// the query words, at most 512; empty without words, and then nothing runs.
Result<FtsScores> full_text_scores(DbConnection& db, const std::vector<std::string>& words);

// A scored candidate passage (its snippet still empty) with the text its
// snippet is cut from, should it land on the page.
struct ScoredPassage {
    SearchResult result;
    std::string content;
};

// Reads and scores the candidates: the passages of `fts_scores` that carry an
// embedding or, when it is empty, every embedded passage. Answers at most 512
// passages, best first (stable, IEEE 754 total order of `rank`).
Result<std::vector<ScoredPassage>> score_candidates(DbConnection& db, const std::vector<float>& query_vector,
                                                    const FtsScores& fts_scores, LexicalCoverage& coverage);

// Groups the sorted passages per document and cuts the page; then makes the
// snippets of the passages the page carries, its results and their matches,
// and of no other: a page shows a handful of the up to 512 passages, and the
// snippet, with its lower-casing of the whole passage, is the costly part.
SearchPage page_of_results(std::vector<ScoredPassage> sorted, std::uint64_t limit, std::uint64_t offset,
                           const TermAutomaton& identifier_terms, const std::vector<std::string>& words);

}  // namespace qz
