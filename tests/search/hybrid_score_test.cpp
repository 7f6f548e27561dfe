#include "search/hybrid_score.h"

#include <gtest/gtest.h>

#include <bit>
#include <cctype>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/unicode_text.h"
#include "search/query_text.h"

namespace qz {
namespace {

std::vector<std::uint8_t> little_endian(const std::vector<float>& values) {
    std::vector<std::uint8_t> bytes;
    for (float v : values) {
        const auto bits = std::bit_cast<std::uint32_t>(v);
        for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<std::uint8_t>(bits >> shift));
    }
    return bytes;
}

SearchCandidate candidate(std::vector<float> embedding, std::string content, std::string filename = "notes.txt",
                          std::string relative_path = "work/notes.txt") {
    SearchCandidate c;
    c.result.document_id = 1;
    c.result.chunk_id = 42;
    c.result.filename = std::move(filename);
    c.result.relative_path = std::move(relative_path);
    c.embedding = little_endian(embedding);
    c.content = std::move(content);
    return c;
}

const std::vector<float> kQuery = {1.0f, 0.0f};

TEST(HybridScoreTest, LexicalCreditsAndTheUncoveredFactor) {
    // Similarity 0.5 against the query, no full-text score: rank is
    // 0.5 + 0.7 * coverage, or 0.35 * 0.5 when no term earns a credit.
    struct Case {
        std::vector<std::string> terms;
        const char* content;
        const char* filename;
        double rank;
    } cases[] = {
        {{}, "anything", "notes.txt", 0.5},
        {{"abc123"}, "see ABC123 here", "notes.txt", 0.5 + 0.7 * 1.0},
        {{"abc123"}, "see xabc1234 here", "notes.txt", 0.5 + 0.7 * 0.85},
        {{"abc123"}, "nothing of the sort", "notes.txt", 0.35 * 0.5},
        {{"inv-2024"}, "invoice INV 2024 paid", "notes.txt", 0.5 + 0.7 * 0.6},
        {{"inv-2024"}, "invoice INV 2025 paid", "notes.txt", 0.35 * 0.5},
        // The piece keeps its accent while the normalised words lose theirs.
        {{"caf\u00e9-2024"}, "caf\u00e9 2024", "notes.txt", 0.35 * 0.5},
        // One-character pieces do not count: only "2024" must be a word.
        {{"a-2024"}, "year 2024", "notes.txt", 0.5 + 0.7 * 0.6},
        {{"abc123", "zz-top"}, "ABC123", "notes.txt", 0.5 + 0.7 * 0.5},
        // The file name as written, lower-cased, is a token of the lexical text.
        {{"q3-report.pdf"}, "quarterly figures", "Q3-Report.pdf", 0.5 + 0.7 * 1.0},
        // A relative path written with solidus separators is one token.
        {{"work/notes.txt"}, "body", "notes.txt", 0.5 + 0.7 * 1.0},
        // A word right after ASCII punctuation is a word like any other,
        // also when the pieces looked for hold many distinct letters.
        {{"7:la", "mm-1", "vv-1"}, "x_la", "notes.txt", 0.5 + 0.7 * (0.6 / 3)},
        {split_terms("v1.2.3:x-1, 7:La, the 2024 marzo._is EVERY"), "at example.com_la", "notes.txt",
         0.5 + 0.7 * (0.6 / 3)},
    };
    for (const auto& c : cases) {
        const auto scored = hybrid_score(candidate({0.5f, 0.25f}, c.content, c.filename), kQuery, {}, c.terms);
        ASSERT_TRUE(scored) << c.content;
        EXPECT_DOUBLE_EQ(scored->rank, c.rank) << c.content << " / " << (c.terms.empty() ? "" : c.terms[0]);
    }
}

// The coverage as its definition reads, term by term over the token list
// and the word list: the yardstick for the prepared form.
// The words of normalize_text of `text`.
std::vector<std::string> normalized_words(const std::string& text) {
    std::vector<std::string> words;
    const std::string normalized = normalize_text(text);
    for (std::size_t start = 0; start < normalized.size();) {
        std::size_t end = normalized.find(' ', start);
        if (end == std::string::npos) end = normalized.size();
        words.push_back(normalized.substr(start, end - start));
        start = end + 1;
    }
    return words;
}

double coverage_term_by_term(const std::vector<std::string>& terms, const std::string& filename,
                             const std::string& relative_path, const std::string& content) {
    if (terms.empty()) return 0.0;
    const std::string text = filename + " " + relative_path + " " + content;
    const std::vector<std::string> tokens = lexical_tokens(text);
    const std::vector<std::string> words = normalized_words(text);
    double credits = 0.0;
    for (const std::string& term : terms) {
        double credit = 0.0;
        std::vector<std::string> pieces;
        std::string piece;
        for (const char b : term + "-") {
            if (!is_joiner(static_cast<unsigned char>(b))) {
                piece += b;
                continue;
            }
            if (count_chars(piece) >= 2) pieces.push_back(piece);
            piece.clear();
        }
        const auto is_word = [&](const std::string& p) { return std::count(words.begin(), words.end(), p) > 0; };
        if (std::count(tokens.begin(), tokens.end(), term) > 0)
            credit = 1.0;
        else if (std::any_of(tokens.begin(), tokens.end(),
                             [&](const std::string& token) { return token.find(term) != std::string::npos; }))
            credit = 0.85;
        else if (!pieces.empty() && !words.empty() && std::all_of(pieces.begin(), pieces.end(), is_word))
            credit = 0.6;
        credits += credit;
    }
    return credits / static_cast<double>(terms.size());
}

TEST(LexicalCoverageTest, PreparedTermsGiveTheCoverageOfTheDefinition) {
    // Texts and terms from a small alphabet of letters, digits, joiners,
    // separators and characters whose lower case or normal form differs, so
    // that terms overlap, nest, repeat and split into pieces in every way.
    const std::vector<std::string> parts = {
        "a", "b", "ab", "x1", "2024", "inv", "-", ".", "/", "_", ":", " ", "\\", ",", "A", "B1",
        "\u00e9", "\u00c9", "e\u0301", "\u03a3", "\u03c3", "\u03c2", "\u0130", "\ufb01", "\u00b2", "\u6771"};
    std::mt19937 rng(2024);
    const auto below = [&](std::size_t n) { return static_cast<std::size_t>(rng()) % n; };
    const auto random_text = [&](std::size_t max_parts) {
        std::string text;
        for (std::size_t k = below(max_parts + 1); k > 0; --k) text += parts[below(parts.size())];
        return text;
    };
    for (int round = 0; round < 3000; ++round) {
        const std::string filename = random_text(3), relative_path = random_text(4), content = random_text(30);
        // Terms as split_terms makes them, texts of the passage itself (which
        // are then found), and any text at all, repeats and the empty text included.
        std::vector<std::string> terms = split_terms(random_text(12));
        const std::vector<std::string> tokens = lexical_tokens(content);
        for (std::size_t k = below(4); k > 0; --k) {
            if (!tokens.empty()) {
                const std::string& token = tokens[below(tokens.size())];
                const std::size_t from = below(token.size());
                terms.push_back(token.substr(from, 1 + below(token.size() - from)));
            }
            terms.push_back(random_text(4));
            if (!terms.empty() && below(4) == 0) terms.push_back(terms[below(terms.size())]);
        }
        const double expected = coverage_term_by_term(terms, filename, relative_path, content);
        LexicalCoverage coverage(terms);
        // Twice: what one passage leaves behind must not count for the next.
        for (int pass = 0; pass < 2; ++pass) {
            EXPECT_EQ(coverage(filename, relative_path, content), expected)
                << "round " << round << " content " << content;
            coverage("", "", random_text(10));
        }
    }
}

TEST(LexicalCoverageTest, PastedQueryOfManyTermsIsCreditedTermByTerm) {
    // Thousands of terms sharing pieces and prefixes; the passage holds a few
    // of them whole, inside longer tokens and as separate words.
    std::vector<std::string> terms;
    for (int k = 0; k < 3000; ++k) {
        terms.push_back("inv-2024-" + std::to_string(k));
        terms.push_back("ab" + std::to_string(k) + "c");
    }
    const std::string content = "INV-2024-7 xab12cx inv 2024 1234 ab99c INV-2024-100.pdf";
    const double expected = coverage_term_by_term(terms, "notes.txt", "a/notes.txt", content);
    // Equal to a token: inv-2024-7, ab99c. Inside one: inv-2024-1, -10 and
    // -100, ab12c. Every piece a word: inv-2024-0, 2 to 6, 8, 9 (the digit
    // alone is too short to be a piece), 1234 and 2024.
    EXPECT_DOUBLE_EQ(expected, (2 * 1.0 + 4 * 0.85 + 10 * 0.6) / 6000.0);
    LexicalCoverage coverage(terms);
    EXPECT_EQ(coverage("notes.txt", "a/notes.txt", content), expected);
}

// Every ASCII character but the letters and digits, NUL aside: each one ends a
// word of normalised text, and some end a token too.
std::vector<std::string> ascii_separators() {
    std::vector<std::string> separators;
    for (int c = 1; c < 0x80; ++c)
        if (!std::isalnum(c)) separators.emplace_back(1, static_cast<char>(c));
    return separators;
}

TEST(LexicalCoverageTest, TypedQueryTermsOverManyPassagesGiveTheCoverageOfTheDefinition) {
    // A typed query's few terms are searched for in each passage: texts of
    // several blocks of 16 bytes holding the terms whole, inside longer
    // tokens, split into words, in upper case, next to separators. One
    // coverage reads many passages, as in a search.
    struct Alphabet {
        const char* about;
        std::vector<std::string> parts;
        unsigned seed;
        int queries;
        // The most terms made of the words of a passage, joined.
        std::size_t joined_terms;
    };
    std::vector<std::string> many_makers = {
        "la", "LA", "mm", "vv", "Vv", "q7", "zx", "b2", "hj", "wk", "9g", "ty", "Ou", "3e", "PS",
        "nd", "c4", "x", "7", "0", "1", "22", "\u00e9", "\u00a0", "\u0301", "\u03a3", "\u6771", "\uff4c\uff41", "\u212a"};
    for (const std::string& separator : ascii_separators()) many_makers.push_back(separator);
    const Alphabet alphabets[] = {
        {"characters that lower-case or normalise into ASCII letters and digits (Kelvin sign, dotted capital I, "
         "full-width and superscript forms, a ligature, combining marks), separators other than ASCII, "
         "ill-formed bytes",
         {"inv", "INV", "2024", "001", "-", "_", ".", "/", ":", " ", "  ", ",", "\n", "\\", "report", "Final",
          "docx", "q3", "Q3", "x", "k", "i", "\u212a", "\u0130", "\uff29\uff2e\uff36", "\uff12\uff10\uff12\uff14",
          "\u00b2", "\ufb01", "\u0301", "\u00e9", "\u00c9", "\u00a0", "\u2019", "\u00ab", "\u03a3", "\u6771",
          "\xc3", "\x80", "\xe2\x82"},
         23, 400, 2},
        // Pieces over many letters and digits, so that the words a round
        // reads for may hold more than eight distinct bytes, with every
        // ASCII separator inside and around the words.
        {"short words of many letters and digits between every ASCII separator", many_makers, 28, 400, 10},
    };
    for (const Alphabet& alphabet : alphabets) {
        const std::vector<std::string>& parts = alphabet.parts;
        std::mt19937 rng(alphabet.seed);
        const auto below = [&](std::size_t n) { return static_cast<std::size_t>(rng()) % n; };
        const auto random_text = [&](std::size_t max_parts) {
            std::string text;
            for (std::size_t k = below(max_parts + 1); k > 0; --k) text += parts[below(parts.size())];
            return text;
        };
        for (int query = 0; query < alphabet.queries; ++query) {
            // Terms as a typed query gives them, and taken from a passage: a
            // token, a run of its bytes, and words joined into a term of
            // pieces (a one-character part is no piece).
            const std::string seed = random_text(60);
            std::vector<std::string> terms = split_terms(random_text(10));
            const std::vector<std::string> tokens = lexical_tokens(seed);
            const std::vector<std::string> words = normalized_words(seed);
            for (std::size_t k = below(3); k > 0 && !tokens.empty(); --k) {
                const std::string& token = tokens[below(tokens.size())];
                const std::size_t from = below(token.size());
                terms.push_back(below(2) == 0 ? token : token.substr(from, 1 + below(token.size() - from)));
            }
            for (std::size_t k = below(alphabet.joined_terms + 1); k > 0 && !words.empty(); --k) {
                std::string term = words[below(words.size())];
                for (std::size_t more = 1 + below(2); more > 0; --more)
                    term += std::string(1, "-._:/"[below(5)]) + words[below(words.size())];
                terms.push_back(std::move(term));
            }
            if (terms.size() > 16) terms.resize(16);

            LexicalCoverage coverage(terms);
            for (int passage = 0; passage < 12; ++passage) {
                const std::string filename = random_text(3), relative_path = random_text(4);
                const std::string content = passage == 0 ? seed : random_text(60);
                EXPECT_EQ(coverage(filename, relative_path, content),
                          coverage_term_by_term(terms, filename, relative_path, content))
                    << alphabet.about << ": query " << query << " passage " << passage << " content " << content;
            }
        }
    }
}

TEST(LexicalCoverageTest, LongPiecesAreWordsToo) {
    // A piece of 70 letters, longer than any the quick length test knows.
    const std::string long_piece(70, 'q');
    const std::vector<std::string> terms = {long_piece + "-2024"};
    struct Case {
        std::string content;
        double coverage;
    } cases[] = {
        {"x " + long_piece + " y 2024", 0.6},
        {"x " + long_piece + "r 2024", 0.0},
        {"\u00e9" + long_piece + "\u0301 2024", 0.0},  // the accent joins the word as an e
        {"\u00a0" + long_piece + "\u0301 2024", 0.6},  // the mark drops, the blank parts
    };
    LexicalCoverage coverage(terms);
    for (const auto& c : cases) {
        EXPECT_EQ(coverage("notes.txt", "notes.txt", c.content), c.coverage) << c.content;
        EXPECT_EQ(coverage_term_by_term(terms, "notes.txt", "notes.txt", c.content), c.coverage) << c.content;
    }
}

TEST(HybridScoreTest, FullTextPartAndTheLimitedScore) {
    const FtsScores fts = {{42, 0.8}, {7, 0.1}};
    struct Case {
        std::vector<float> embedding;
        FtsScores fts;
        double rank, score;
    } cases[] = {
        {{0.9f, 0.0f}, fts, 0.9f + 0.35 * 0.8, 1.0},     // above 1: rank keeps the sum
        {{0.5f, 0.0f}, {{7, 0.9}}, 0.5, 0.5},            // another chunk's score does not count
        {{-0.25f, 0.0f}, {}, -0.25, 0.0},                // negative similarity
        {{1.0f, 0.0f, 0.0f}, fts, 0.35 * 0.8, 0.35 * 0.8},  // other length: similarity 0
        {{}, {}, 0.0, 0.0},                              // no floats at all
    };
    for (const auto& c : cases) {
        const auto scored = hybrid_score(candidate(c.embedding, "text"), kQuery, c.fts, {});
        ASSERT_TRUE(scored);
        EXPECT_DOUBLE_EQ(scored->rank, c.rank);
        EXPECT_DOUBLE_EQ(scored->score, c.score);
    }
}

TEST(HybridScoreTest, NotANumberStaysInScoreAndRank) {
    const auto scored =
        hybrid_score(candidate({std::numeric_limits<float>::quiet_NaN(), 0.0f}, "text"), kQuery, {}, {});
    ASSERT_TRUE(scored);
    EXPECT_TRUE(std::isnan(scored->rank));
    EXPECT_TRUE(std::isnan(scored->score));
}

TEST(HybridScoreTest, EmbeddingMustBeWholeFloats) {
    std::vector<float> query(384, 0.0f);
    query[0] = 1.0f;
    SearchCandidate c = candidate(query, "text");
    ASSERT_EQ(c.embedding.size(), 1536u);
    const auto whole = hybrid_score(c, query, {}, {});
    ASSERT_TRUE(whole);
    EXPECT_DOUBLE_EQ(whole->rank, 1.0);
    c.embedding.pop_back();
    EXPECT_FALSE(hybrid_score(c, query, {}, {}));
}

TEST(HybridScoreTest, SimilarityIsASinglePrecisionSumInElementOrder) {
    // 1 + 2^-24 rounds back to 1 in single precision before -1 is added; a
    // double sum would keep the small part.
    const std::vector<float> query = {1.0f, 1.0f, 1.0f};
    const auto scored = hybrid_score(candidate({1.0f, 0x1p-24f, -1.0f}, "text"), query, {}, {});
    ASSERT_TRUE(scored);
    EXPECT_EQ(scored->rank, 0.0);
}

TEST(LexicalTokensTest, Table) {
    struct Case {
        const char* text;
        std::vector<std::string> tokens;
    } cases[] = {
        {"Q3-report.pdf", {"q3-report.pdf"}},
        {"docs/2024/Q3.pdf C:\\Users\\Me", {"docs/2024/q3.pdf", "c", "users", "me"}},
        {"-- a, a. \u00C9t\u00E9!", {"a", "a", "\u00e9t\u00e9"}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(lexical_tokens(c.text), c.tokens) << c.text;
}

TEST(SortByRankTest, DescendingTotalOrderAndStable) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Entry {
        double rank;
        std::int64_t id;
    } entries[] = {{0.5, 1}, {-nan, 2}, {-0.0, 3}, {nan, 4}, {0.5, 5}, {0.0, 6}, {-inf, 7}, {inf, 8}, {0.5, 9}};
    std::vector<SearchResult> results;
    for (const auto& e : entries) {
        SearchResult r;
        r.rank = e.rank;
        r.chunk_id = e.id;
        results.push_back(r);
    }
    sort_by_rank(results);
    std::vector<std::int64_t> order;
    for (const auto& r : results) order.push_back(r.chunk_id);
    EXPECT_EQ(order, (std::vector<std::int64_t>{4, 8, 1, 5, 9, 6, 3, 7, 2}));
}

}  // namespace
}  // namespace qz
