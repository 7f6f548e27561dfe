/*
 * Tests the stages of a document search one by one: the page-size clamp, the early answers for
 * empty queries and model failure, mapping full-text rows to scores, the full-text lookup,
 * candidate scoring with its cut to the best 512, and building a page with snippets. Library makes
 * a database in a temporary directory and writes documents, chunks and full-text rows straight
 * into it with SQL. Each test therefore decides which passages carry embeddings and how similar
 * they are to the query {1, 0}. The scoring tests pass no lexical terms, so a rank comes only from
 * similarity plus any full-text score.
 */
#include "search/search_documents.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/database.h"
#include "search/snippets.h"
#include "support/temp_dir.h"

namespace qz {
namespace {

// Writes each float as its four IEEE-754 bytes, least significant first, which is how add_passage
// stores embeddings. A 384-float vector becomes 1,536 bytes.
std::vector<std::uint8_t> little_endian(const std::vector<float>& values) {
    std::vector<std::uint8_t> bytes;
    for (float v : values) {
        const auto bits = std::bit_cast<std::uint32_t>(v);
        for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<std::uint8_t>(bits >> shift));
    }
    return bytes;
}

// A unit vector whose dot product with {1, 0} is `similarity`.
std::vector<float> at_similarity(float similarity) {
    // The second component makes the vector unit length, so its dot product with kQuery is the
    // first component: 0.6 gives {0.6, 0.8}. A similarity outside [-1, 1] would take the root of a
    // negative number.
    return {similarity, std::sqrt(1.0f - similarity * similarity)};
}

const std::vector<float> kQuery = {1.0f, 0.0f};

// A library file with rows written straight into the schema.
class Library {
public:
    // The inserts below depend on the documents, chunks and chunks_fts tables being present once
    // the database is open. An open failure throws, so no test runs without a database.
    Library() {
        auto opened = open_database(dir_ / "library.db");
        if (!opened) throw std::runtime_error(opened.error().text);
        db_ = std::move(opened).value();
    }

    DbConnection& db() { return db_; }
    const std::filesystem::path& path() const { return path_; }

    // Gives the document the absolute path /lib/ followed by the name, and uses the name as both
    // relative path and file name. Size, times and status are fixed values. Returns the new row
    // id.
    std::int64_t add_document(const std::string& filename) {
        auto insert = prepare(
            "INSERT INTO documents (absolute_path, relative_path, filename, extension, size_bytes, modified_unix, "
            "status, created_at) VALUES (?, ?, ?, 'txt', 1, 1, 'indexed', '2026-01-01T00:00:00+00:00')");
        check(insert.bind_text(1, "/lib/" + filename));
        check(insert.bind_text(2, filename));
        check(insert.bind_text(3, filename));
        check(insert.run());
        return insert.last_insert_rowid();
    }

    // `embedding` as bytes (BLOB), or none (NULL). Every passage gets its full-text row.
    std::int64_t add_passage(std::int64_t document_id, const std::string& content,
                             const std::optional<std::vector<std::uint8_t>>& embedding) {
        // Every chunk gets index 0 and token count 1. embedding_dim is the byte count divided by 4
        // with truncation, so a 1,535-byte blob records 383, and a NULL embedding records 0.
        auto insert = prepare(
            "INSERT INTO chunks (document_id, chunk_index, content, token_count, embedding, embedding_dim) "
            "VALUES (?, 0, ?, 1, ?, ?)");
        check(insert.bind_int64(1, document_id));
        check(insert.bind_text(2, content));
        if (embedding) {
            check(insert.bind_blob(3, embedding->data(), embedding->size()));
        } else {
            check(insert.bind_null(3));
        }
        check(insert.bind_int64(4, embedding ? static_cast<std::int64_t>(embedding->size() / 4) : 0));
        check(insert.run());
        const std::int64_t chunk_id = insert.last_insert_rowid();
        // The SELECT copies the file name and relative path from the document row and stores the
        // new chunk id beside them. This is what lets a full-text hit map back to a chunk.
        auto fts = prepare(
            "INSERT INTO chunks_fts (document_id, chunk_id, filename, relative_path, content) "
            "SELECT d.id, ?, d.filename, d.relative_path, ? FROM documents d WHERE d.id = ?");
        check(fts.bind_int64(1, chunk_id));
        check(fts.bind_text(2, content));
        check(fts.bind_int64(3, document_id));
        check(fts.run());
        return chunk_id;
    }

    // One document per passage, with an embedding at the given similarity to kQuery.
    std::int64_t add(const std::string& filename, const std::string& content, float similarity) {
        return add_passage(add_document(filename), content, little_endian(at_similarity(similarity)));
    }

    void execute(const std::string& sql) { check(execute_sql(db_, sql)); }

private:
    // Turns a failed prepare into an exception, so a setup error stops the test with the
    // database's own message.
    Statement prepare(const std::string& sql) {
        auto statement = Statement::prepare(db_, sql);
        if (!statement) throw std::runtime_error(statement.error().text);
        return std::move(statement).value();
    }
    static void check(const Status& status) {
        if (!status) throw std::runtime_error(status.error().text);
    }

    // Declared first, so the directory exists before path_ is built and the database opened in it.
    // Members are destroyed in reverse order, so the connection closes before the directory goes
    // away.
    test::TempDir dir_;
    std::filesystem::path path_ = dir_ / "library.db";
    DbConnection db_;
};

std::vector<std::int64_t> chunk_ids(const std::vector<ScoredPassage>& passages) {
    std::vector<std::int64_t> ids;
    for (const auto& p : passages) ids.push_back(p.result.chunk_id);
    return ids;
}

// An empty LexicalCoverage credits nothing. The ranks below are then similarity plus 0.35 times
// the chunk's full-text score.
Result<std::vector<ScoredPassage>> score_without_terms(DbConnection& db, const FtsScores& fts) {
    LexicalCoverage no_terms({});
    return score_candidates(db, kQuery, fts, no_terms);
}

// No limit gives 8 and zero rises to 1. Anything above 12 falls to 12, the largest uint64
// included.
TEST(SearchDocumentsTest, PageSizeDefaultsAndClamps) {
    struct Case {
        std::optional<std::uint64_t> limit;
        std::uint64_t used;
    } cases[] = {{std::nullopt, 8}, {0, 1}, {5, 5}, {12, 12}, {13, 12}, {std::numeric_limits<std::uint64_t>::max(), 12}};
    for (const auto& c : cases) EXPECT_EQ(clamp_search_limit(c.limit), c.used);
}

// Empty, blank and punctuation-only queries get an empty page before the model or the database is
// touched. The poisoned slot would fail on any use, and the database's parent directory is never
// created. The limit is still clamped, and the offset is given back as passed.
TEST(SearchDocumentsTest, EmptyQueryAnswersWithoutModelOrDatabase) {
    test::TempDir dir;
    const std::filesystem::path db_path = dir / "missing" / "library.db";
    SharedEmbeddingModel model;
    model.source.models_dir = dir / "models";
    // A poisoned model slot would fail any attempt to reach the model.
    model.slot = std::make_shared<PoisonMutex<EmbeddingModelSlot>>();
    model.slot->poison();
    struct Case {
        const char* query;
        std::optional<std::uint64_t> limit, offset;
        const char* page;
    } cases[] = {
        {"", std::nullopt, std::nullopt, R"({"results":[],"total":0,"limit":8,"offset":0,"has_more":false})"},
        {"   \t ", 0, 4, R"({"results":[],"total":0,"limit":1,"offset":4,"has_more":false})"},
        {"?! -- \u00BF...", 40, std::nullopt, R"({"results":[],"total":0,"limit":12,"offset":0,"has_more":false})"},
    };
    for (const auto& c : cases) {
        auto page = search_documents(c.query, c.limit, c.offset, db_path, model);
        ASSERT_TRUE(page) << c.query << ": " << page.error().text;
        EXPECT_EQ(serialize_search_page(*page), c.page);
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
    EXPECT_FALSE(std::filesystem::exists(model.source.models_dir));
}

// A query with words needs its embedding first. The poisoned slot's lock failure becomes the whole
// answer, and because the database directory is never created, the embedding must come before the
// database is opened.
TEST(SearchDocumentsTest, ModelFailureIsTheAnswerAndTheDatabaseIsNotOpened) {
    test::TempDir dir;
    const std::filesystem::path db_path = dir / "missing" / "library.db";
    SharedEmbeddingModel model;
    model.slot = std::make_shared<PoisonMutex<EmbeddingModelSlot>>();
    model.slot->poison();
    auto page = search_documents("contract", std::nullopt, std::nullopt, db_path, model);
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error(), embedding_unavailable("model_lock_failed"));
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

// Each row is a chunk id and a bm25 value. A bm25 of zero or more scores 0, and more negative
// values score higher: -4 gives 0.5 and -12 gives 0.75. An integer bm25 is accepted as well.
TEST(MapFtsRowTest, ScoreFromBm25) {
    Library library;
    struct Case {
        const char* row;
        double score;
    } cases[] = {
        {"SELECT 5, -4.0", 0.5},         {"SELECT 5, -4", 0.5},  // an integer value is converted
        {"SELECT 5, -12.0", 0.75},       {"SELECT 5, 3.0", 0.0},
        {"SELECT 5, 0.0", 0.0},
    };
    for (const auto& c : cases) {
        auto statement = Statement::prepare(library.db(), c.row);
        ASSERT_TRUE(statement);
        ASSERT_TRUE(statement->step().value());
        auto entry = map_fts_row(*statement);
        ASSERT_TRUE(entry) << c.row;
        EXPECT_EQ(entry->first, 5);
        EXPECT_DOUBLE_EQ(entry->second, c.score) << c.row;
    }
    // A text or NULL bm25, or an id that is not an integer, is a Runtime error rather than a zero
    // score.
    for (const char* bad : {"SELECT 5, 'x'", "SELECT 5, NULL", "SELECT 'a', -1.0"}) {
        auto statement = Statement::prepare(library.db(), bad);
        ASSERT_TRUE(statement->step().value());
        auto entry = map_fts_row(*statement);
        ASSERT_FALSE(entry) << bad;
        EXPECT_EQ(entry.error().kind, ErrorKind::Runtime);
    }
}

// The words are joined with OR, so the missing "2024" does not exclude the two passages that hold
// "contratto". Each of them scores strictly between 0 and 1, and the match in the file name scores
// above the match in the content. An empty word list yields an empty map.
TEST(FullTextScoresTest, HitsScoredAndFileNameWeighedAboveContent) {
    Library library;
    const auto by_name = library.add("contratto.txt", "terms and conditions", 0.1f);
    const auto by_content = library.add("notes.txt", "the contratto was signed", 0.1f);
    library.add("other.txt", "nothing here", 0.1f);

    auto scores = full_text_scores(library.db(), {"contratto", "2024"});
    ASSERT_TRUE(scores) << scores.error().text;
    ASSERT_EQ(scores->size(), 2u);
    for (const auto& [id, score] : *scores) {
        EXPECT_GT(score, 0.0) << id;
        EXPECT_LT(score, 1.0) << id;
    }
    EXPECT_GT(scores->at(by_name), scores->at(by_content));

    auto none = full_text_scores(library.db(), {});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

// Every list must run without an error from the full-text engine. The passage's content does
// contain "notes", so an empty result for "content:notes" shows that no column filter was applied.
TEST(FullTextScoresTest, WordsCannotChangeTheMatchExpression) {
    Library library;
    library.add("a.txt", "near the notes", 0.1f);
    // Operators, column filters, prefixes and quotes are searched as plain words.
    for (const std::vector<std::string>& words :
         std::vector<std::vector<std::string>>{{"NOT"}, {"near", "AND"}, {"content:notes"}, {"not*"}, {"\"", "a\"b"},
                                               {"NEAR(", ")"}, {"^near"}}) {
        auto scores = full_text_scores(library.db(), words);
        ASSERT_TRUE(scores) << words[0] << ": " << scores.error().text;
    }
    auto notes_filter = full_text_scores(library.db(), {"content:notes"});
    EXPECT_EQ(notes_filter->size(), 0u);  // the phrase "content notes" does not occur
}

// Without full-text scores, every passage with an embedding is a candidate, in descending
// similarity. The passage with a NULL embedding is left out.
TEST(ScoreCandidatesTest, WithoutHitsEveryEmbeddedPassageIsACandidate) {
    Library library;
    const auto low = library.add("low.txt", "alpha", 0.2f);
    const auto high = library.add("high.txt", "beta", 0.9f);
    library.add_passage(library.add_document("plain.txt"), "no vector", std::nullopt);
    const auto mid = library.add("mid.txt", "gamma", 0.5f);

    auto results = score_without_terms(library.db(), {});
    ASSERT_TRUE(results) << results.error().text;
    EXPECT_EQ(chunk_ids(*results), (std::vector<std::int64_t>{high, mid, low}));
}

// Once there are hits, only hits with embeddings are candidates. c.txt is the most similar but is
// no hit, and the bare hit has no vector. better_hit comes first: 0.6 + 0.35 × 0.1 = 0.635 against
// 0.3 + 0.35 × 0.5 = 0.475. The tolerance absorbs the rounding of the float similarity.
TEST(ScoreCandidatesTest, HitsAreReRankedAndOnlyEmbeddedHitsCount) {
    Library library;
    const auto hit = library.add("a.txt", "contratto firmato", 0.3f);
    const auto better_hit = library.add("b.txt", "contratto nuovo", 0.6f);
    library.add("c.txt", "altro", 0.99f);  // no hit: not a candidate while there are hits
    const auto bare = library.add_passage(library.add_document("d.txt"), "contratto vecchio", std::nullopt);

    const FtsScores fts = {{hit, 0.5}, {better_hit, 0.1}, {bare, 0.9}};
    auto results = score_without_terms(library.db(), fts);
    ASSERT_TRUE(results) << results.error().text;
    ASSERT_EQ(chunk_ids(*results), (std::vector<std::int64_t>{better_hit, hit}));
    EXPECT_NEAR((*results)[1].result.rank, 0.3 + 0.35 * 0.5, 1e-6);
    EXPECT_EQ((*results)[0].content, "contratto nuovo");

    // Hits of which none carries an embedding give no candidates and no fallback.
    auto only_bare = score_without_terms(library.db(), {{bare, 0.9}});
    ASSERT_TRUE(only_bare);
    EXPECT_TRUE(only_bare->empty());
}

// 1,535 bytes are not a whole number of floats, so that passage is dropped without failing the
// search. The two passages tied at 0.5 keep their insertion order.
TEST(ScoreCandidatesTest, PartialEmbeddingIsDroppedAndEqualRanksKeepRowOrder) {
    Library library;
    const auto first = library.add("first.txt", "one", 0.5f);
    auto broken = little_endian(std::vector<float>(384, 0.05f));
    broken.pop_back();  // 1,535 bytes
    library.add_passage(library.add_document("broken.txt"), "broken", broken);
    const auto second = library.add("second.txt", "two", 0.5f);

    auto results = score_without_terms(library.db(), {});
    ASSERT_TRUE(results) << results.error().text;
    EXPECT_EQ(chunk_ids(*results), (std::vector<std::int64_t>{first, second}));
}

// With no hits and 1,500 embedded passages, only the best 512 come back, in descending similarity.
TEST(ScoreCandidatesTest, LargeLibraryKeepsTheBest512) {
    Library library;
    library.execute("BEGIN");
    const auto document = library.add_document("big.txt");
    // 1,500 passages whose similarities are a shuffled 0..1,499 scale.
    std::vector<std::pair<float, std::int64_t>> expected;
    for (int k = 0; k < 1500; ++k) {
        const int step = (k * 733) % 1500;  // 733 is coprime with 1,500: a permutation
        const float similarity = static_cast<float>(step) / 1500.0f;
        expected.emplace_back(similarity, library.add_passage(document, "p", little_endian(at_similarity(similarity))));
    }
    library.execute("COMMIT");
    // The similarities are all distinct, so even an unstable sort gives a single expected order.
    std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) { return a.first > b.first; });

    auto results = score_without_terms(library.db(), {});
    ASSERT_TRUE(results) << results.error().text;
    ASSERT_EQ(results->size(), 512u);
    for (std::size_t k = 0; k < 512; ++k) ASSERT_EQ((*results)[k].result.chunk_id, expected[k].second) << k;
}

TEST(ScoreCandidatesTest, TiesAroundTheCutKeepTheEarliestRows) {
    // 1,500 passages, so that the list is cut when it passes 1,024 and the
    // later ones meet the worst rank kept so far; equal ranks keep row order.
    struct Case {
        const char* name;
        float (*similarity)(int row);
    } cases[] = {
        {"all equal", [](int) { return 0.5f; }},
        {"a third better", [](int row) { return row % 3 == 0 ? 0.9f : 0.5f; }},
        {"equal to the worst kept after the cut", [](int row) { return row < 1100 ? 0.5f : 0.5f - (row % 2) * 0.25f; }},
        {"better after the cut", [](int row) { return row < 1100 ? 0.5f : 0.6f; }},
        {"rising", [](int row) { return static_cast<float>(row / 100) / 20.0f; }},
    };
    // The expected list is a stable sort of the rows in insertion order, so among equal
    // similarities the earlier row wins. The candidate cut must keep the same rule.
    for (const auto& c : cases) {
        Library library;
        library.execute("BEGIN");
        const auto document = library.add_document("big.txt");
        std::vector<std::pair<float, std::int64_t>> rows;
        for (int row = 0; row < 1500; ++row) {
            const float similarity = c.similarity(row);
            rows.emplace_back(similarity, library.add_passage(document, "p", little_endian(at_similarity(similarity))));
        }
        library.execute("COMMIT");
        std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
        std::vector<std::int64_t> expected;
        for (std::size_t k = 0; k < 512; ++k) expected.push_back(rows[k].second);

        auto results = score_without_terms(library.db(), {});
        ASSERT_TRUE(results) << results.error().text;
        EXPECT_EQ(chunk_ids(*results), expected) << c.name;
    }
}

// A column of the wrong storage type fails the whole search with a Runtime error and a non-empty
// message. A short embedding blob, by contrast, only drops its row.
TEST(ScoreCandidatesTest, ColumnOfTheWrongTypeFailsTheSearch) {
    struct Case {
        const char* name;
        const char* corrupt;
    } cases[] = {
        {"embedding stored as text", "UPDATE chunks SET embedding = 'not bytes'"},
        {"relative path stored as bytes", "UPDATE documents SET relative_path = x'41'"},
    };
    for (const auto& c : cases) {
        Library library;
        library.add("a.txt", "alpha", 0.5f);
        library.execute(c.corrupt);
        auto results = score_without_terms(library.db(), {});
        ASSERT_FALSE(results) << c.name;
        EXPECT_EQ(results.error().kind, ErrorKind::Runtime) << c.name;
        EXPECT_FALSE(results.error().text.empty()) << c.name;
    }
}

TEST(PageOfResultsTest, PagePassagesGetTheSnippetsOfTheirOwnText) {
    // Long passages whose windows fall at different places: a snippet cut
    // from another passage's text, or at another passage's position, shows.
    const auto text = [](std::int64_t chunk_id, std::size_t filler) {
        // The filler length moves the chunk marker and INV-7 to a different offset in each
        // passage. The 900 y's after them make the text long enough that a snippet window taken
        // from the wrong position would differ.
        return std::string(filler, 'x') + " chunk" + std::to_string(chunk_id) + " INV-7 " + std::string(900, 'y');
    };
    const auto passage = [&](std::int64_t document_id, std::int64_t chunk_id, double rank, std::size_t filler) {
        ScoredPassage p;
        p.result.document_id = document_id;
        p.result.chunk_id = chunk_id;
        p.result.filename = "doc" + std::to_string(document_id) + ".txt";
        p.result.rank = p.result.score = rank;
        p.content = text(chunk_id, filler);
        return p;
    };
    // A1, B1, A2, C1 as they come out of the sort.
    const std::vector<ScoredPassage> sorted = {passage(1, 11, 0.9, 100), passage(2, 21, 0.8, 300),
                                               passage(1, 12, 0.7, 500), passage(3, 31, 0.6, 700)};
    // page_of_results receives the term automaton, while the expected snippets come from
    // passage_snippet with the plain terms and the same words.
    const std::vector<std::string> terms = {"inv-7"}, words = {"chunk"};
    const TermAutomaton automaton(terms);
    const auto expected = [&](std::int64_t chunk_id) {
        for (const auto& p : sorted)
            if (p.result.chunk_id == chunk_id) return passage_snippet(p.content, terms, words);
        return std::string();
    };

    // Passages of the same document form one result, so A1 and A2 make a single result with two
    // matches and the total is 3. Limit and offset count results rather than passages, so offset 3
    // gives an empty page.
    struct Case {
        std::uint64_t limit, offset;
        std::vector<std::vector<std::int64_t>> matches;  // per result on the page
    } cases[] = {
        {8, 0, {{11, 12}, {21}, {31}}},
        {1, 1, {{21}}},
        {2, 1, {{21}, {31}}},
        {8, 3, {}},
    };
    for (const auto& c : cases) {
        const SearchPage page = page_of_results(sorted, c.limit, c.offset, automaton, words);
        EXPECT_EQ(page.total, 3u);
        ASSERT_EQ(page.results.size(), c.matches.size()) << c.offset;
        for (std::size_t r = 0; r < c.matches.size(); ++r) {
            const SearchResult& result = page.results[r];
            ASSERT_EQ(result.matches.size(), c.matches[r].size());
            // Each result's snippet, and the snippet of each of its matches, must be cut from that
            // chunk's own text.
            EXPECT_EQ(result.snippet, expected(result.chunk_id));
            for (std::size_t m = 0; m < c.matches[r].size(); ++m) {
                EXPECT_EQ(result.matches[m].chunk_id, c.matches[r][m]);
                EXPECT_EQ(result.matches[m].snippet, expected(c.matches[r][m])) << c.matches[r][m];
            }
        }
    }
}

}  // namespace
}  // namespace qz
