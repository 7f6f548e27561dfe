/*
 * Table tests for the query-text helpers. They cover trimming punctuation off the ends of a term,
 * checking the ASCII term-character table against the general character classes, splitting a typed
 * query into lower-case terms, picking distinct words out of normalised text, and quoting words
 * into a full-text match expression. Each table pairs an input with its expected output and names
 * the input when a check fails.
 */
#include "search/query_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qz {
namespace {

using Words = std::vector<std::string>;

// Only the ends lose the characters of "-_./:", while inner ones stay, as in "a-b" and "x1.2". A
// term made only of them trims to empty, and a trailing é survives.
TEST(TrimTermTest, Table) {
    struct Case {
        const char* input;
        const char* expected;
    } cases[] = {
        {"--abc--", "abc"}, {".x1.2.", "x1.2"}, {"a-b", "a-b"}, {"-_./:", ""}, {"", ""}, {"caf\u00E9.", "caf\u00E9"},
    };
    for (const auto& c : cases) EXPECT_EQ(trim_term(c.input), c.expected) << c.input;
}

// The tokenizer reads ASCII through its table and everything else through the
// character classes; the two must agree.
TEST(TermCharacterTest, AsciiTableAgreesWithTheCharacterClasses) {
    // All 128 ASCII code points are checked, NUL included. The failure message prints the code
    // point in decimal after "U+".
    for (char32_t c = 0; c < 128; ++c) EXPECT_EQ(kAsciiTermCharacters[c], is_term_character(c)) << "U+" << int(c);
}

// Plain words and numbers ("hello", "2024", "abc" after trimming) and short pieces such as "a1"
// yield no term. Repeats collapse to one term whatever their case. In the Windows path, the
// backslashes split the text so that only the last part is kept.
TEST(SplitTermsTest, Table) {
    struct Case {
        const char* query;
        Words expected;
    } cases[] = {
        {"INV-2024-001", {"inv-2024-001"}},
        {"abc123", {"abc123"}},
        {"report_final.docx", {"report_final.docx"}},
        {"hello 2024 a1 x2 --", {}},
        {"--abc--", {}},
        {".x1.2.", {"x1.2"}},
        {"Caf\u00E9-2024", {"caf\u00E9-2024"}},                  // accents stay
        {"C:\\Users\\Q3-report.pdf", {"q3-report.pdf"}},     // a backslash ends a term
        {"docs/2024/q3.pdf, abc123 ABC123 abc123", {"docs/2024/q3.pdf", "abc123"}},
        {"\u0130D-42", {"i\u0307d-42"}},                          // full per-character mapping
        {"\u00B2ab ab\u00B2- x\u00B2-1", {"x\u00B2-1"}},          // a superscript is no ASCII digit
        {"x-y", {"x-y"}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_terms(c.query), c.expected) << c.query;
}

// One-character words are dropped and repeats keep their first place. The list stops at 16
// distinct words, so "dd" is cut even when repeats come before it.
TEST(QueryWordsTest, Table) {
    struct Case {
        const char* normalized;
        Words expected;
    } cases[] = {
        {"", {}},
        {"a e i", {}},
        {"perche l iva e al 22", {"perche", "iva", "al", "22"}},
        {"contratto 2024 contratto", {"contratto", "2024"}},
        {"ab cd ef gh ij kl mn op qr st uv wx yz aa bb cc dd", {"ab", "cd", "ef", "gh", "ij", "kl", "mn", "op", "qr",
                                                                 "st", "uv", "wx", "yz", "aa", "bb", "cc"}},
        {"ab ab ab cd ef gh ij kl mn op qr st uv wx yz aa bb cc dd", {"ab", "cd", "ef", "gh", "ij", "kl", "mn", "op",
                                                                      "qr", "st", "uv", "wx", "yz", "aa", "bb", "cc"}},
        {"\u00E9\u00E9 \u00E9", {"\u00E9\u00E9"}},  // length counts characters, not bytes
    };
    for (const auto& c : cases) EXPECT_EQ(query_words(c.normalized), c.expected) << c.normalized;
}

// Each word is double-quoted, with inner quotes doubled, and the words are joined by " OR ". An
// operator, a column filter or a prefix star therefore stays a literal word, and an empty list
// gives an empty expression.
TEST(BuildFtsMatchTest, QuotesEveryWord) {
    EXPECT_EQ(build_fts_match({}), "");
    EXPECT_EQ(build_fts_match({"contratto", "2024"}), "\"contratto\" OR \"2024\"");
    EXPECT_EQ(build_fts_match({"a\"b", "NOT", "col:x*"}), "\"a\"\"b\" OR \"NOT\" OR \"col:x*\"");
}

}  // namespace
}  // namespace qz
