// How a query becomes the pieces search compares: the identifier terms of a
// typed query, the query words and the FTS5 expression. (The normalised text
// itself, normalize_text, is shared with indexing: core/unicode_text.h.)
//
// Every function here is pure, never fails and may run on any thread at the
// same time. Texts are UTF-8; invalid sequences are read as U+FFFD. Lengths
// count Unicode scalar values.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "core/unicode_text.h"

namespace qz {

// The characters of identifier terms besides letters and digits.
constexpr bool is_joiner(char32_t c) { return c == U'-' || c == U'.' || c == U'/' || c == U':' || c == U'_'; }
// Letters, digits and joiners.
bool is_term_character(char32_t c);

// is_term_character for the ASCII characters, read without a call: most
// passages are mostly ASCII.
inline constexpr std::array<bool, 128> kAsciiTermCharacters = [] {
    std::array<bool, 128> table{};
    for (char32_t c = 0; c < 128; ++c)
        table[c] = (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || is_ascii_digit(c) || is_joiner(c);
    return table;
}();

// `text` without the joiner characters at its start and at its end.
std::string_view trim_term(std::string_view text);

// Reads `text` as identifier terms and lexical texts are read: runs of term
// characters, lower-cased, with the joiners at both ends trimmed. Calls
// `on_token(token)` for each such token that is not empty; the view is valid
// during the call only. `token` is scratch space the caller may reuse.
template <class OnToken>
void for_each_term_token(std::string_view text, std::string& token, OnToken&& on_token) {
    token.clear();
    const auto finish = [&] {
        const std::string_view trimmed = trim_term(token);
        if (!trimmed.empty()) on_token(trimmed);
        token.clear();
    };
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            ++i;
            if (kAsciiTermCharacters[byte])
                token.push_back(ascii_lower(static_cast<char>(byte)));
            else if (!token.empty())
                finish();
            continue;
        }
        const char32_t c = next_char(text, i);
        if (is_term_character(c))
            append_lower_char(c, token);
        else if (!token.empty())
            finish();
    }
    finish();
}

// Identifier terms of the query as typed: lower-cased runs of term characters,
// trimmed, at least 3 characters, holding a joiner or both a letter and an
// ASCII digit; distinct, in order of first appearance. Accents are kept.
std::vector<std::string> split_terms(std::string_view query);

// Up to 16 distinct words of at least 2 characters of a normalised query, in
// order of first appearance.
std::vector<std::string> query_words(std::string_view normalized_query);

// The words as FTS5 strings (double quotes doubled, each word quoted) joined
// with " OR "; empty for no words. Quoting keeps every word a literal, so no
// text can add operators, column filters or prefixes to the expression.
std::string build_fts_match(const std::vector<std::string>& words);

}  // namespace qz
