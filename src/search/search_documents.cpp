/*
 * Runs one search: normalise the query, embed it, score passages by a full-text match on the query
 * words, then score each embedded passage (all of them when nothing matched, else only the matched
 * chunks) with hybrid_rank, keep the best 512 in bounded memory and page them by document with
 * snippets. full_text_scores must run before score_candidates, since its hits both choose the SQL
 * and give each passage its full-text score. One LexicalCoverage, built from the typed query's
 * terms, serves the whole scoring loop, and its automaton then finds the snippets.
 */
#include "search/search_documents.h"

#include <algorithm>
#include <optional>

#include "core/unicode_text.h"
#include "embedding/embedding_model.h"
#include "embedding/embedding_runner.h"
#include "search/query_text.h"
#include "search/snippets.h"

namespace qz {
namespace {

// bm25 gives the first two columns a weight of 0 and the next three the weights bound as
// parameters 1 to 3; ascending order puts the most negative, best-matching rows first.
constexpr std::string_view kFullTextSql =
    "SELECT chunk_id, bm25(chunks_fts, 0.0, 0.0, ?, ?, ?) AS rank_score\n"
    "FROM chunks_fts\n"
    "WHERE chunks_fts MATCH ?\n"
    "ORDER BY rank_score ASC\n"
    "LIMIT ?";

// Column indexes as score_candidates reads them: 0 document id, 1 chunk id, 2 filename, 3 relative
// path, 4 content, 5 embedding. Passages without an embedding are never read.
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

// One placeholder per id: for 3 ids the tail is "AND c.id IN (?, ?, ?)", bound from parameter 1
// on.
std::string passages_by_id_sql(std::size_t ids) {
    std::string sql(kEmbeddedPassagesSql);
    sql += "\nAND c.id IN (";
    for (std::size_t k = 0; k < ids; ++k) sql += k == 0 ? "?" : ", ?";
    sql += ")";
    return sql;
}

// The best candidates so far, in bounded memory: whenever more than 1,024
// are held, the best 512 stay. Cutting keeps exactly the first 512 that one
// stable sort of every candidate by rank would give, because a candidate cut
// away has 512 better ones, which only better ones can replace; and so does
// turning away, unread, a candidate that ranks no higher than the worst one
// kept by the last cut, as it arrives after all of them. Only the keys and
// arrival numbers are sorted; the passages stay in their slots, and a slot
// freed by a cut keeps its strings' storage for the next one.
class KeptPassages {
public:
    // Before the first cut every key may enter; after it, a key equal to the floor is turned away
    // as well, since a later arrival loses that tie.
    bool may_enter(std::int64_t key) const { return !floor_ || key > *floor_; }

    // The slot of a candidate with this key, to be filled by the caller.
    ScoredPassage& enter(std::int64_t key) {
        // With more than kCandidateCutAt entries held, the cut drops them to kKeptCandidates
        // before the new one is added.
        if (entries_.size() > kCandidateCutAt) cut();
        std::uint32_t slot;
        if (free_.empty()) {
            slot = static_cast<std::uint32_t>(slots_.size());
            slots_.emplace_back();
        } else {
            slot = free_.back();
            free_.pop_back();
        }
        // The arrival number settles ties between equal keys in favour of the earlier candidate.
        entries_.push_back({key, arrivals_++, slot});
        return slots_[slot];
    }

    // The kept passages, best first, at most 512.
    std::vector<ScoredPassage> take_sorted() {
        // A full sort is needed here: the entries a cut keeps are in no order.
        std::sort(entries_.begin(), entries_.end(), before);
        if (entries_.size() > kKeptCandidates) entries_.resize(kKeptCandidates);
        std::vector<ScoredPassage> sorted;
        sorted.reserve(entries_.size());
        // Each passage is moved out of its slot, leaving the slot emptied.
        for (const Entry& entry : entries_) sorted.push_back(std::move(slots_[entry.slot]));
        return sorted;
    }

private:
    struct Entry {
        std::int64_t key;  // rank_order_key of the rank
        std::uint32_t arrival;
        std::uint32_t slot;
    };
    static bool before(const Entry& a, const Entry& b) {
        // Higher key first; for equal keys the earlier arrival first, the order a stable sort
        // would give.
        return a.key != b.key ? a.key > b.key : a.arrival < b.arrival;
    }

    void cut() {
        const auto kept_end = entries_.begin() + static_cast<std::ptrdiff_t>(kKeptCandidates);
        // Puts the best kKeptCandidates entries by before in front, in no particular order, and
        // the rest after them.
        std::nth_element(entries_.begin(), kept_end, entries_.end(), before);
        for (auto it = kept_end; it != entries_.end(); ++it) free_.push_back(it->slot);
        entries_.erase(kept_end, entries_.end());
        // The lowest key kept becomes the floor that may_enter compares against.
        floor_ = std::min_element(entries_.begin(), entries_.end(),
                                  [](const Entry& a, const Entry& b) { return a.key < b.key; })->key;
    }

    std::vector<ScoredPassage> slots_;
    std::vector<std::uint32_t> free_;
    std::vector<Entry> entries_;
    std::optional<std::int64_t> floor_;  // key of the worst passage kept by the last cut
    std::uint32_t arrivals_ = 0;
};

// Copies the viewed bytes into the passage's own string, reusing its storage from an earlier
// candidate.
void assign(std::string& to, std::string_view from) { to.assign(from.data(), from.size()); }

}  // namespace

std::uint64_t clamp_search_limit(std::optional<std::uint64_t> limit) {
    const std::uint64_t value = limit.value_or(kDefaultSearchLimit);
    // Examples: 0 becomes 1, a value above kMaxSearchLimit becomes kMaxSearchLimit, no value gives
    // kDefaultSearchLimit.
    return value == 0 ? 1 : value > kMaxSearchLimit ? kMaxSearchLimit : value;
}

Result<std::vector<float>> embed_query(std::string_view normalized_query, const SharedEmbeddingModel& model) {
    auto slot = ensure_embedding_model(model, nullptr);
    if (!slot) return std::move(slot).error();
    // One text with the "query: " prefix in a batch of one; the text is normalised again here.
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
    // Every bind runs while the list is built; the first failure in list order is returned.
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
    // No full-text hit means no IN list: every embedded passage is scored.
    const bool fallback = fts_scores.empty();
    auto statement = Statement::prepare(db, fallback ? std::string(kEmbeddedPassagesSql)
                                                     : passages_by_id_sql(fts_scores.size()));
    if (!statement) return std::move(statement).error();
    int index = 1;
    // Parameter k holds the k-th chunk id of fts_scores, matching the placeholders of
    // passages_by_id_sql.
    for (const auto& entry : fts_scores) {
        if (auto bound = statement->bind_int64(index++, entry.first); !bound) return bound.error();
    }

    // Each row is scored where SQLite holds it; only a passage that can
    // still be among the best 512 is copied. The scores are looked up in a
    // sorted array rather than the tree.
    const std::vector<std::pair<std::int64_t, double>> hits(fts_scores.begin(), fts_scores.end());
    // Binary search over hits, which needs them sorted by chunk id as copied from fts_scores; a
    // chunk without a hit gets no full-text score.
    const auto fts_score = [&](std::int64_t chunk_id) -> std::optional<double> {
        const auto it = std::lower_bound(hits.begin(), hits.end(), chunk_id,
                                         [](const auto& hit, std::int64_t id) { return hit.first < id; });
        if (it == hits.end() || it->first != chunk_id) return std::nullopt;
        return it->second;
    };
    KeptPassages kept;
    for (;;) {
        auto has_row = statement->step();
        if (!has_row) return std::move(has_row).error();
        if (!*has_row) break;
        // These views point into the current row; only a passage that is kept has them copied.
        auto content = statement->column_text_view(4);
        if (!content) return std::move(content).error();
        auto embedding = statement->column_blob_view(5);
        if (!embedding) return std::move(embedding).error();
        auto document_id = statement->column_int64(0);
        if (!document_id) return std::move(document_id).error();
        auto chunk_id = statement->column_int64(1);
        if (!chunk_id) return std::move(chunk_id).error();
        auto filename = statement->column_text_view(2);
        if (!filename) return std::move(filename).error();
        auto relative_path = statement->column_text_view(3);
        if (!relative_path) return std::move(relative_path).error();

        const auto rank =
            hybrid_rank(*embedding, fts_score(*chunk_id), *filename, *relative_path, *content, query_vector, coverage);
        // A passage to which hybrid_rank gives no rank is left out.
        if (!rank) continue;
        const std::int64_t key = rank_order_key(*rank);
        // Checked before enter, so a passage that cannot be among the kept is never copied.
        if (!kept.may_enter(key)) continue;
        ScoredPassage& passage = kept.enter(key);
        passage.result.document_id = *document_id;
        passage.result.chunk_id = *chunk_id;
        assign(passage.result.filename, *filename);
        assign(passage.result.relative_path, *relative_path);
        passage.result.rank = *rank;
        passage.result.score = limited_score(*rank);
        assign(passage.content, *content);
    }
    // At most 512 passages, best first.
    return kept.take_sorted();
}

SearchPage page_of_results(std::vector<ScoredPassage> sorted, std::uint64_t limit, std::uint64_t offset,
                           const TermAutomaton& identifier_terms, const std::vector<std::string>& words) {
    // document_ids runs parallel to sorted: index k names the same passage in both, which the
    // callbacks rely on.
    std::vector<std::int64_t> document_ids;
    document_ids.reserve(sorted.size());
    for (const ScoredPassage& passage : sorted) document_ids.push_back(passage.result.document_id);
    const SnippetFinder snippets(identifier_terms, words);
    return page_by_document(
        document_ids, limit, offset,
        [&](std::size_t k) {
            const SearchResult& passage = sorted[k].result;
            // The first callback builds a match with a snippet of the passage content; the second
            // moves the passage's result out.
            return SearchMatch{passage.chunk_id, snippets.snippet(sorted[k].content), passage.score, passage.rank};
        },
        [&](std::size_t k) { return std::move(sorted[k].result); });
}

Result<SearchPage> search_with_vector(std::string_view query, std::string_view normalized_query,
                                      const std::vector<float>& query_vector, std::uint64_t limit,
                                      std::uint64_t offset, const std::filesystem::path& db_path) {
    // The terms come from the typed query, the words from the normalised one.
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
    // An empty normalised query returns an empty page without embedding it or opening the
    // database.
    if (normalized.empty()) return group_by_document({}, page_limit, page_offset);

    // The vector is embedded before the database is opened, so an embedding failure ends the
    // search first.
    auto query_vector = embed_query(normalized, model);
    if (!query_vector) return std::move(query_vector).error();
    return search_with_vector(query, normalized, *query_vector, page_limit, page_offset, db_path);
}

}  // namespace qz
