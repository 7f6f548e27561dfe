// How free text becomes the pieces search compares: the normalised text, the
// identifier terms of a typed query, the query words and the FTS5 expression.
//
// Every function here is pure, never fails and may run on any thread at the
// same time (indexing and search normalise concurrently). Texts are UTF-8;
// invalid sequences are read as U+FFFD. Lengths count Unicode scalar values.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qz {

// Character classes shared by the query text, the lexical tokens of the
// hybrid score and the snippet search.
bool is_letter(char32_t c);        // ASCII letters, and Alphabetic from U+00AA up
bool is_alphanumeric(char32_t c);  // letter, ASCII digit, or General Category N from U+00B2 up
bool is_joiner(char32_t c);        // - . / : _
bool is_term_character(char32_t c);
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

// `text` without the joiner characters at its start and at its end.
std::string_view trim_term(std::string_view text);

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

// Number of Unicode scalar values in a UTF-8 text.
std::size_t count_chars(std::string_view text);

// Reads the scalar value starting at byte `i` (U+FFFD for an ill-formed
// sequence) and advances `i` past it. `i` must be below text.size().
char32_t next_char(std::string_view text, std::size_t& i);

}  // namespace qz
