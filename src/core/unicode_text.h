// The Unicode text functions several subsystems share: character classes,
// lower case, the normalised text that indexing embeds and search compares,
// white space collapsed and trimmed.
//
// Every function here is pure, never fails and may run on any thread at the
// same time (indexing and search normalise concurrently). Texts are UTF-8;
// invalid sequences are read as U+FFFD (core/utf8.h says how many). Lengths
// count Unicode scalar values.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/utf8.h"

namespace qz {

// ASCII letters lower-cased, every other byte as it is: for texts that are
// compared in ASCII only (no locale is involved).
constexpr char ascii_lower(char b) { return b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b; }
std::string ascii_lower_text(std::string_view text);

constexpr bool is_ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
// The White_Space characters within ASCII: blank, tab, line feed, vertical
// tab, form feed and carriage return.
constexpr bool is_ascii_white_space(char32_t c) { return c == U' ' || (c >= U'\t' && c <= U'\r'); }

// Character classes shared by the query text, the lexical tokens of the
// hybrid score, the snippet search and the text extraction.
bool is_letter(char32_t c);        // ASCII letters, and Alphabetic from U+00AA up
bool is_alphanumeric(char32_t c);  // letter, ASCII digit, or General Category N from U+00B2 up
bool is_white_space(char32_t c);   // Unicode White_Space

// Appends the per-character lower-case mapping of `c` as UTF-8: the full
// mapping without context (U+0130 gives "i" + U+0307, capital sigma always
// gives U+03C3, never the final form).
void append_lower_char(char32_t c, std::string& out);

// The whole text lower-cased with the full mapping for texts, context
// included (a word-final capital sigma becomes U+03C2).
std::string lower_case_text(std::string_view text);

// The same mapping one character at a time, for readers that stop as soon as
// they have what they need. Only a capital sigma looks at its neighbours: it
// takes the final form after a cased letter (case-ignorable characters
// between them skipped) and not before one.
class LowerCaseReader {
public:
    explicit LowerCaseReader(std::string_view text) : text_(text) {}
    bool at_end() const { return at_ >= text_.size(); }
    // Appends the lower case of the next character to `out`; not at the end.
    void read_next(std::string& out);
    // read_next for each of the ASCII characters from here on, up to the
    // first other one or `most` of them; none when the next is not ASCII.
    void read_ascii(std::string& out, std::size_t most);

private:
    std::string_view text_;
    std::size_t at_ = 0;
    bool after_cased_ = false;  // the last character not case-ignorable was cased
};

// NFKD, per-character lower case, marks removed, every run of characters that
// are neither letters nor digits made one blank, ends trimmed. The result holds
// only alphanumeric characters and single blanks; empty when the input has no
// alphanumeric character.
std::string normalize_text(std::string_view text);

// Calls `on_char(begin, end, is_space)` for every character, `begin` and
// `end` its bytes; an invalid byte sequence (its maximal subpart) is passed
// on as one character that is not white space.
template <class F>
void for_each_char(std::string_view text, F&& on_char) {
    for (std::size_t i = 0; i < text.size();) {
        const Utf8Step step = next_utf8(text, i);
        on_char(i, i + step.length, step.valid && is_white_space(step.code_point));
        i += step.length;
    }
}

// Every run of Unicode white space becomes one blank; both ends trimmed.
// Invalid sequences are kept as they are.
std::string collapse_whitespace(std::string_view text);

// `text` without Unicode White_Space at both ends.
std::string_view trim_white_space(std::string_view text);

// The first `count` scalar values of `text` (ill-formed bytes counted one by
// one, as next_scalar reads them); `text` whole when shorter.
std::string_view first_scalars(std::string_view text, std::size_t count, bool* cut = nullptr);

}  // namespace qz
