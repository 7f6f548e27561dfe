// How a query becomes the pieces search compares: the identifier terms of a
// typed query, the query words and the FTS5 expression. (The normalised text
// itself, normalize_text, is shared with indexing: core/unicode_text.h.)
//
// Every function here is pure, never fails and may run on any thread at the
// same time. Texts are UTF-8; invalid sequences are read as U+FFFD. Lengths
// count Unicode scalar values.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qz {

// The characters of identifier terms besides letters and digits.
bool is_joiner(char32_t c);        // - . / : _
bool is_term_character(char32_t c);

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

}  // namespace qz
