#include "search/search_documents.h"

#include <algorithm>
#include <unordered_map>

#include "core/unicode_text.h"
#include "embedding/embedding_model.h"
#include "embedding/embedding_runner.h"
#include "search/query_text.h"
#include "search/snippets.h"

namespace qz {
namespace {

constexpr std::string_view kFullTextSql =
    "SELECT chunk_id, bm25(chunks_fts, 0.0, 0.0, ?, ?, ?) AS rank_score\n"
    "FROM chunks_fts\n"
    "WHERE chunks_fts MATCH ?\n"
    "ORDER BY rank_score ASC\n"
    "LIMIT ?";

constexpr std::string_view kEmbeddedPassagesSql =
    "SELECT\n"
    "    d.id,\n"
    "    c.id,\n"
    "    d.filename,\n"
    "    d.relative_path,\n"
    "    c.content,\n"
    "    c.embedding\n"
    "FROM chunks c\n"
    "INNER JOIN documents d ON d.id = c.document_id\n"
    "WHERE c.embedding IS NOT NULL";

constexpr std::size_t kBatchOfOne = 1;

std::string passages_by_id_sql(std::size_t ids) {
    std::string sql(kEmbeddedPassagesSql);
    sql += "\nAND c.id IN (";
    for (std::size_t k = 0; k < ids; ++k) sql += k == 0 ? "?" : ", ?";
    sql += ")";
    return sql;
}

void keep_best(std::vector<ScoredPassage>& passages) {
    std::stable_sort(passages.begin(), passages.end(), [](const ScoredPassage& a, const ScoredPassage& b) {
        return ranks_before(a.result.rank, b.result.rank);
    });
    if (passages.size() > kKeptCandidates) passages.resize(kKeptCandidates);
}

}  // namespace

std::uint64_t clamp_search_limit(std::optional<std::uint64_t> limit) {
    const std::uint64_t value = limit.value_or(kDefaultSearchLimit);
    return value == 0 ? 1 : value > kMaxSearchLimit ? kMaxSearchLimit : value;
}

Result<std::vector<float>> embed_query(std::string_view normalized_query, const SharedEmbeddingModel& model) {
    auto slot = ensure_embedding_model(model, nullptr);
    if (!slot) return std::move(slot).error();
    auto vectors = embed_texts(*slot, {"query: " + normalize_text(normalized_query)}, kBatchOfOne);
    if (!vectors) return std::move(vectors).error();
    if (vectors->empty()) return embedding_unavailable("empty_query_embedding");
    std::vector<float> vector = std::move(vectors->back());
    l2_normalize(vector);
    return vector;
}

Result<std::pair<std::int64_t, double>> map_fts_row(const Statement& row) {
    auto chunk_id = row.column_int64(0);
    if (!chunk_id) return std::move(chunk_id).error();
    auto rank_score = row.column_double(1);
    if (!rank_score) return std::move(rank_score).error();
    // bm25 is negative, better matches more so; NaN fails the test and gives 0.
    const double g = -*rank_score > 0.0 ? -*rank_score : 0.0;
    return std::pair<std::int64_t, double>{*chunk_id, g / (4.0 + g)};
}

Result<FtsScores> full_text_scores(DbConnection& db, const std::vector<std::string>& words) {
    FtsScores scores;
    if (words.empty()) return scores;
    auto statement = Statement::prepare(db, kFullTextSql);
    if (!statement) return std::move(statement).error();
    for (const Status& bound : {statement->bind_double(1, 3.0), statement->bind_double(2, 2.0),
                                statement->bind_double(3, 1.0), statement->bind_text(4, build_fts_match(words)),
                                statement->bind_int64(5, kFullTextRowLimit)})
        if (!bound) return bound.error();
    for (;;) {
        auto has_row = statement->step();
        if (!has_row) return std::move(has_row).error();
        if (!*has_row) break;
        auto entry = map_fts_row(*statement);
        if (!entry) return std::move(entry).error();
        // Should a chunk id come twice, the later row's score stays.
        scores.insert_or_assign(entry->first, entry->second);
    }
    return scores;
}

Result<std::vector<ScoredPassage>> score_candidates(DbConnection& db, const std::vector<float>& query_vector,
                                                    const FtsScores& fts_scores, LexicalCoverage& coverage) {
    const bool fallback = fts_scores.empty();
    auto statement = Statement::prepare(db, fallback ? std::string(kEmbeddedPassagesSql)
                                                     : passages_by_id_sql(fts_scores.size()));
    if (!statement) return std::move(statement).error();
    int index = 1;
    for (const auto& entry : fts_scores) {
        if (auto bound = statement->bind_int64(index++, entry.first); !bound) return bound.error();
    }

    std::vector<ScoredPassage> passages;
    for (;;) {
        auto has_row = statement->step();
        if (!has_row) return std::move(has_row).error();
        if (!*has_row) break;
        auto candidate = read_search_row(*statement);
        if (!candidate) return std::move(candidate).error();
        auto scored = hybrid_score(*candidate, query_vector, fts_scores, coverage);
        if (!scored) continue;
        passages.push_back({std::move(*scored), std::move(candidate->content)});
        if (passages.size() > kCandidateCutAt) keep_best(passages);
    }
    keep_best(passages);
    return passages;
}

SearchPage page_of_results(std::vector<ScoredPassage> sorted, std::uint64_t limit, std::uint64_t offset,
                           const TermAutomaton& identifier_terms, const std::vector<std::string>& words) {
    // Chunk ids are the key of their table, so each names one passage.
    std::unordered_map<std::int64_t, std::string> contents;
    contents.reserve(sorted.size());
    std::vector<SearchResult> results;
    results.reserve(sorted.size());
    for (ScoredPassage& passage : sorted) {
        contents.emplace(passage.result.chunk_id, std::move(passage.content));
        results.push_back(std::move(passage.result));
    }
    SearchPage page = group_by_document(std::move(results), limit, offset);
    const SnippetFinder snippets(identifier_terms, words);
    // A result carries its best passage's snippet, which is also its first match's.
    for (SearchResult& result : page.results) {
        for (SearchMatch& match : result.matches) match.snippet = snippets.snippet(contents[match.chunk_id]);
        result.snippet = result.matches.front().snippet;
    }
    return page;
}

Result<SearchPage> search_with_vector(std::string_view query, std::string_view normalized_query,
                                      const std::vector<float>& query_vector, std::uint64_t limit,
                                      std::uint64_t offset, const std::filesystem::path& db_path) {
    LexicalCoverage coverage(split_terms(query));
    const std::vector<std::string> words = query_words(normalized_query);
    auto db = open_database(db_path);
    if (!db) return std::move(db).error();
    auto fts_scores = full_text_scores(*db, words);
    if (!fts_scores) return std::move(fts_scores).error();
    auto sorted = score_candidates(*db, query_vector, *fts_scores, coverage);
    if (!sorted) return std::move(sorted).error();
    return page_of_results(std::move(sorted).value(), limit, offset, coverage.automaton(), words);
}

Result<SearchPage> search_documents(std::string_view query, std::optional<std::uint64_t> limit,
                                    std::optional<std::uint64_t> offset, const std::filesystem::path& db_path,
                                    const SharedEmbeddingModel& model) {
    const std::string normalized = normalize_text(query);
    const std::uint64_t page_limit = clamp_search_limit(limit);
    const std::uint64_t page_offset = offset.value_or(0);
    if (normalized.empty()) return group_by_document({}, page_limit, page_offset);

    auto query_vector = embed_query(normalized, model);
    if (!query_vector) return std::move(query_vector).error();
    return search_with_vector(query, normalized, *query_vector, page_limit, page_offset, db_path);
}

}  // namespace qz
