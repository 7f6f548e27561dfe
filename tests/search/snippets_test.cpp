#include "search/snippets.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/unicode_text.h"
#include "search/query_text.h"

namespace qz {
namespace {

// A passage of `count` characters, each told apart by its position, with
// two-byte characters mixed in so that byte and character counts differ.
struct Passage {
    std::vector<std::string> chars;
    std::string text;
    std::size_t byte_of(std::size_t index) const {
        std::size_t bytes = 0;
        for (std::size_t k = 0; k < index; ++k) bytes += chars[k].size();
        return bytes;
    }
    std::string slice(std::size_t from, std::size_t to) const {
        std::string out;
        for (std::size_t k = from; k < to; ++k) out += chars[k];
        return out;
    }
};

Passage make_passage(std::size_t count) {
    Passage p;
    for (std::size_t k = 0; k < count; ++k) {
        p.chars.push_back(k % 3 == 0 ? "\u00e9" : std::string(1, static_cast<char>('a' + k % 26)));
        p.text += p.chars.back();
    }
    return p;
}

TEST(SnippetWindowTest, WindowAroundTheMatchInALongPassage) {
    const Passage p = make_passage(2000);
    struct Case {
        std::size_t match_char, from, to;
        bool lead, trail;
    } cases[] = {
        {50, 0, 650, false, true},    {90, 0, 650, false, true},      {91, 1, 651, true, true},
        {1900, 1810, 2000, true, false}, {1440, 1350, 2000, true, false}, {1439, 1349, 1999, true, true},
    };
    for (const auto& c : cases) {
        const std::string expected = (c.lead ? "..." : "") + p.slice(c.from, c.to) + (c.trail ? "..." : "");
        EXPECT_EQ(snippet_window(p.text, p.byte_of(c.match_char)), expected) << "match at " << c.match_char;
    }
}

TEST(SnippetWindowTest, ShortPassageIsWholeAndCollapsedHoweverLateTheMatch) {
    const std::string text = "  start\t\tof \n the passage " + std::string(600, 'x') + "  end ";
    EXPECT_EQ(snippet_window(text, text.size() - 4), "start of the passage " + std::string(600, 'x') + " end");
}

TEST(SnippetWindowTest, WhiteSpaceIsCollapsedAfterTheCut) {
    // 200 blanks inside the window still count towards its 650 characters.
    const std::string text = std::string(100, 'a') + std::string(200, ' ') + std::string(700, 'b');
    EXPECT_EQ(snippet_window(text, 0), std::string(100, 'a') + " " + std::string(350, 'b') + "...");
}

TEST(SnippetWindowTest, OffsetBeyondTheTextCountsEveryCharacter) {
    const Passage p = make_passage(700);
    EXPECT_EQ(snippet_window(p.text, p.text.size() + 10), "..." + p.slice(610, 700));
}

TEST(PassageSnippetTest, WhichTermPlacesTheWindow) {
    const std::string filler(800, 'z');
    const std::string text = filler + " early " + filler + " INV-2024-001 " + filler + " ok";
    struct Case {
        const char* name;
        std::vector<std::string> terms, words;
        std::string expected_start;  // text right after the leading mark
    } cases[] = {
        // An identifier term wins even though a query word occurs earlier.
        {"identifier first", {"inv-2024-001"}, {"early"}, std::string(89, 'z') + " INV-2024-001"},
        {"word fallback", {"absent-term"}, {"early"}, std::string(89, 'z') + " early"},
        // A two-character query word never places the window.
        {"short word", {}, {"ok"}, ""},
        {"nothing found", {"abc-123"}, {"missing"}, ""},
    };
    for (const auto& c : cases) {
        const std::string snippet = passage_snippet(text, c.terms, c.words);
        if (c.expected_start.empty()) {
            EXPECT_EQ(snippet, std::string(650, 'z') + "...") << c.name;
        } else {
            EXPECT_EQ(snippet.substr(0, 3 + c.expected_start.size()), "..." + c.expected_start) << c.name;
        }
    }
}

TEST(PassageSnippetTest, MatchesTheLowerCasedPassageWithFinalSigma) {
    // Full lower-casing turns the word-final capital sigma into the final form,
    // which a term typed in lower case with a final sigma finds.
    const std::string text = std::string(700, 'y') + " \u039F\u0394\u039F\u03A3 ";
    const std::string snippet = passage_snippet(text, {"\u03bf\u03b4\u03bf\u03c2"}, {});
    EXPECT_EQ(snippet, "..." + std::string(89, 'y') + " \u039F\u0394\u039F\u03A3");
}

TEST(PassageSnippetTest, UnplacedShortPassageIsCollapsedWithoutMark) {
    EXPECT_EQ(passage_snippet(" a \n b ", {}, {}), "a b");
    EXPECT_EQ(passage_snippet(std::string(650, 'q'), {}, {"zz"}), std::string(650, 'q'));
}

TEST(SnippetWindowTest, PassagesAroundTheLengthOfTheWindow) {
    // 650 characters are shown whole; from 651 on the window applies.
    for (const std::size_t n : {649u, 650u, 651u, 652u}) {
        const Passage p = make_passage(n);
        const std::string expected = n <= 650 ? p.text : "..." + p.slice(n - 90, n);
        EXPECT_EQ(snippet_window(p.text, p.text.size()), expected) << n;
        EXPECT_EQ(snippet_window(p.text, 0), n <= 650 ? p.text : p.slice(0, 650) + "...") << n;
    }
}

// Random texts from pieces whose lower case differs in length or depends on
// the letters around them, ill-formed UTF-8, white space of every kind, and
// the terms and words searched in them.
class RandomText {
public:
    explicit RandomText(std::uint32_t seed) : rng_(seed) {}
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(rng_()) % n; }
    std::string text(std::size_t max_pieces) {
        static const std::vector<std::string> pieces = {
            "a", "b", "ab", "AB", "x1", "inv-7", "INV", "-", " ", "  ", "\n", "\t", "\u00a0", "\u3000",
            "\u03a3", "\u03c3", "\u03c2", "\u039f", "'", "\u0301", "\u0130", "\u212a", "\u1e9e", "\ufb01",
            "\u00c9", "\u00e9", "\xe2\x82", "\x80", "\xed\xa0\x80", "\xf0\x9f", "\xc3"};
        std::string out;
        for (std::size_t k = below(max_pieces + 1); k > 0; --k) out += pieces[below(pieces.size())];
        return out;
    }

private:
    std::mt19937 rng_;
};

TEST(PassageSnippetTest, PositionIsTheFirstOccurrenceInTheWholeLowerCasedPassage) {
    RandomText random(11);
    for (int round = 0; round < 4000; ++round) {
        const std::string content = random.text(40);
        std::vector<std::string> terms, words;
        for (std::size_t k = random.below(3); k > 0; --k) terms.push_back(lower_case_text(random.text(3)));
        for (std::size_t k = random.below(3); k > 0; --k) words.push_back(lower_case_text(random.text(3)));
        // A piece of the passage itself, so that something is found.
        const std::string lowered = lower_case_text(content);
        if (!lowered.empty() && random.below(2) == 0) {
            const std::size_t from = random.below(lowered.size());
            (random.below(2) == 0 ? terms : words).push_back(lowered.substr(from, 1 + random.below(6)));
        }
        const auto first_of = [&](const std::vector<std::string>& needles, std::size_t min_chars) {
            std::optional<std::size_t> best;
            for (const std::string& needle : needles) {
                if (needle.empty() || count_chars(needle) < min_chars) continue;
                const std::size_t at = lowered.find(needle);
                if (at != std::string::npos && (!best || at < *best)) best = at;
            }
            return best;
        };
        auto expected = first_of(terms, 1);
        if (!expected) expected = first_of(words, 3);
        EXPECT_EQ(snippet_position(content, terms, words), expected) << "round " << round;
    }
}

TEST(PassageSnippetTest, UnplacedSnippetIsTheBeginningOfTheCollapsedPassage) {
    RandomText random(5);
    for (int round = 0; round < 300; ++round) {
        // Around 650 characters once collapsed, with runs of white space.
        std::string content;
        while (count_chars(content) < 600) content += random.text(20);
        content += random.text(120);
        std::string expected = collapse_whitespace(content);
        if (count_chars(expected) > 650) {
            std::size_t cut = 0;
            for (int k = 0; k < 650; ++k) next_char(expected, cut);
            expected = expected.substr(0, cut) + "...";
        }
        EXPECT_EQ(passage_snippet(content, {}, {}), expected) << "round " << round;
    }
}

}  // namespace
}  // namespace qz
