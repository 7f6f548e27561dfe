/*
 * Turns a query into what search compares: identifier terms read from the typed text through
 * for_each_term_token, up to 16 distinct words split at white space of the normalised text, and an
 * FTS5 OR expression built from those words. Each function keeps only local state.
 */
#include "search/query_text.h"

#include <algorithm>
#include <unordered_set>

#include "core/unicode_text.h"

namespace qz {
namespace {

// Both the reading loop and take stop adding words once this many are held.
constexpr std::size_t kMaxQueryWords = 16;

}  // namespace

bool is_term_character(char32_t c) { return is_alphanumeric(c) || is_joiner(c); }

std::string_view trim_term(std::string_view text) {
    // Joiners are ASCII, so byte-wise trimming never splits a character.
    const auto joiner = [](char b) { return is_joiner(static_cast<unsigned char>(b)); };
    while (!text.empty() && joiner(text.front())) text.remove_prefix(1);
    while (!text.empty() && joiner(text.back())) text.remove_suffix(1);
    return text;
}

std::vector<std::string> split_terms(std::string_view query) {
    std::vector<std::string> terms;
    // A pasted query may hold a hundred thousand terms: repeats are found by
    // hash, not by reading the list.
    std::unordered_set<std::string> seen;
    std::string token;
    for_each_term_token(query, token, [&](std::string_view trimmed) {
        // Counts characters, not bytes: "é-x" has 3 characters and passes, "ab" does not.
        if (count_chars(trimmed) < 3) return;
        bool joiner = false, letter = false, digit = false;
        for (std::size_t i = 0; i < trimmed.size();) {
            const char32_t c = next_char(trimmed, i);
            joiner = joiner || is_joiner(c);
            letter = letter || is_letter(c);
            digit = digit || is_ascii_digit(c);
        }
        // Example: "foo-bar" holds a joiner and "abc123" a letter and a digit, so both stay;
        // "hello" and "12345" are dropped. emplace's second is false for a repeat, so only the
        // first occurrence enters terms.
        if ((joiner || (letter && digit)) && seen.emplace(trimmed).second) terms.emplace_back(trimmed);
    });
    return terms;
}

std::vector<std::string> query_words(std::string_view normalized_query) {
    std::vector<std::string> words;
    std::size_t start = 0;
    const auto take = [&](std::size_t end) {
        const std::string_view word = normalized_query.substr(start, end - start);
        if (words.size() < kMaxQueryWords && count_chars(word) >= 2 &&
            std::find(words.begin(), words.end(), word) == words.end())
            words.emplace_back(word);
    };
    // at is where the white-space character starts, so the word ends before it and the next begins
    // after it. Two white spaces in a row give an empty word, which the 2-character minimum drops.
    for (std::size_t i = 0; i < normalized_query.size() && words.size() < kMaxQueryWords;) {
        const std::size_t at = i;
        if (is_white_space(next_char(normalized_query, i))) {
            take(at);
            start = i;
        }
    }
    // The last word has no white space after it; take's own check still keeps the cap of 16.
    take(normalized_query.size());
    return words;
}

std::string build_fts_match(const std::vector<std::string>& words) {
    std::string match;
    for (const std::string& word : words) {
        if (!match.empty()) match += " OR ";
        match += '"';
        for (char b : word) {
            // Example: the word a"b becomes "a""b".
            if (b == '"') match += '"';
            match += b;
        }
        match += '"';
    }
    return match;
}

}  // namespace qz
