// UTF-8 decoding shared by the readers of files, paths and stored text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qz {

// One step of UTF-8 decoding: the code point and the bytes it spans. An
// invalid sequence spans its maximal subpart: the longest prefix that could
// still have begun a valid character, at least one byte.
struct Utf8Step {
    char32_t code_point;
    bool valid;
    std::size_t length;
};

// Decodes the character starting at byte `i` (< s.size()).
Utf8Step next_utf8(std::string_view s, std::size_t i);

// Bytes as UTF-8; every maximal invalid subpart becomes one U+FFFD (the
// WHATWG/Unicode "best practice" substitution). A byte-order mark stays.
std::string decode_utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// Bytes as text in which each byte b of an ill-formed sequence is escaped as
// the code point U+DC00 + b (U+DC80..U+DCFF), written in UTF-8's three-byte
// form (ED B2 xx or ED B3 xx), as Python's "surrogateescape" does. Valid
// UTF-8 never holds those sequences, so the escape is reversible and leaves
// valid UTF-8 unchanged; the result is not valid UTF-8 when anything was
// escaped.
std::string escape_ill_formed_utf8(std::string_view bytes);
// The bytes an escaped text stands for; the inverse of escape_ill_formed_utf8.
std::string unescape_ill_formed_utf8(std::string_view text);

}  // namespace qz
