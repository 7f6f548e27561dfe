#include "search/term_automaton.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

namespace qz {
namespace {

std::optional<std::size_t> first_of_any(std::string_view text, const std::vector<std::string>& terms) {
    std::optional<std::size_t> best;
    for (const std::string& term : terms) {
        if (term.empty()) continue;
        const std::size_t at = text.find(term);
        if (at != std::string_view::npos && (!best || at < *best)) best = at;
    }
    return best;
}

TEST(TermAutomatonTest, EarliestIsTheFirstOccurrenceOfAnyTerm) {
    struct Case {
        std::vector<std::string> terms;
        const char* text;
        std::optional<std::size_t> at;
    } cases[] = {
        {{}, "abc", std::nullopt},
        {{""}, "abc", std::nullopt},  // the empty text places nothing
        {{"bcd", "abcx"}, "abcd", 1},
        // A long term that begins earlier but ends later than a short one.
        {{"cd", "abcde"}, "xabcde", 1},
        {{"aab", "ab"}, "aaab", 1},
        {{"\u03c3\u03c2", "\u00e9t\u00e9"}, "x\u00e9t\u00e9 \u03c3\u03c2", 1},
        {{"abc", "abc"}, "zzabc", 2},
    };
    for (const auto& c : cases) EXPECT_EQ(TermAutomaton(c.terms).earliest(c.text), c.at) << c.text;

    // Over two letters every term overlaps, nests in or shares failure links
    // with another.
    std::mt19937 rng(17);
    const auto random_text = [&](std::size_t max) {
        std::string text(static_cast<std::size_t>(rng()) % (max + 1), 'a');
        for (char& b : text) b = rng() % 2 ? 'a' : 'b';
        return text;
    };
    for (int round = 0; round < 2000; ++round) {
        std::vector<std::string> terms;
        for (std::size_t k = rng() % 6; k > 0; --k) terms.push_back(random_text(5));
        // Every eighth round, terms that never occur push the automaton past
        // the size kept in a transition table.
        if (round % 8 == 0)
            for (int k = 0; k < 150; ++k) terms.push_back("c" + std::to_string(k * 7919) + "d" + random_text(2));
        const std::string text = random_text(40);
        EXPECT_EQ(TermAutomaton(terms).earliest(text), first_of_any(text, terms)) << text;
    }
}

TEST(TermAutomatonTest, RepeatedTermsKeepEveryIndex) {
    const TermAutomaton automaton({"ab", "x", "ab", "", "ab"});
    EXPECT_TRUE(automaton.has_empty_term());
    TermAutomaton::Node node = TermAutomaton::kRoot;
    for (char b : std::string("ab")) node = automaton.step(node, static_cast<unsigned char>(b));
    ASSERT_EQ(automaton.longest_match(node), node);
    std::vector<std::int32_t> indices;
    for (auto t = automaton.first_term(node); t != TermAutomaton::kNoTerm; t = automaton.next_same_term(t))
        indices.push_back(t);
    EXPECT_EQ(indices, (std::vector<std::int32_t>{0, 2, 4}));
    EXPECT_EQ(automaton.first_term(TermAutomaton::kRoot), 3);
}

}  // namespace
}  // namespace qz
