// UTF-8 decoding: the one reader of UTF-8 (next_utf8) and the ways the
// program reads text through it.
//
// Two policies for ill-formed sequences live side by side, because their
// callers count characters differently and must keep doing so:
// - one U+FFFD per maximal subpart (next_char, count_chars,
//   decode_utf8_lossy): the WHATWG/Unicode "best practice", used by the files
//   read, the search and the shared text functions;
// - one U+FFFD per byte (next_scalar, previous_scalar, repair_utf8): used by
//   the summaries' character counts and by the tokenizer.
// Both read well-formed text alike.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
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
inline Utf8Step next_utf8(std::string_view s, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) return {lead, true, 1};
    std::size_t need;
    unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
    char32_t cp;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1; cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2; cp = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;       // no overlong forms
        if (lead == 0xED) high = 0x9F;      // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3; cp = lead & 0x07;
        if (lead == 0xF0) low = 0x90;       // no overlong forms
        if (lead == 0xF4) high = 0x8F;      // nothing above U+10FFFF
    } else {
        return {0, false, 1};
    }
    std::size_t k = 1;
    for (; k <= need; ++k) {
        if (i + k >= s.size()) return {0, false, k};
        const unsigned char b = byte(i + k);
        const unsigned char lo = k == 1 ? low : 0x80;
        const unsigned char hi = k == 1 ? high : 0xBF;
        if (b < lo || b > hi) return {0, false, k};
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, true, k};
}

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

inline bool is_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char b) { return static_cast<unsigned char>(b) < 0x80; });
}

// Reads the scalar value starting at byte `i` (U+FFFD for an ill-formed
// sequence, its maximal subpart) and advances `i` past it. `i` must be below
// text.size().
inline char32_t next_char(std::string_view text, std::size_t& i) {
    const Utf8Step step = next_utf8(text, i);
    i += step.length;
    return step.valid ? step.code_point : kReplacementCharacter;
}

// Number of Unicode scalar values in a UTF-8 text, as next_char reads them.
std::size_t count_chars(std::string_view text);

// Decodes the scalar value at `pos` and advances `pos` past it; an ill-formed
// sequence reads as U+FFFD one byte at a time.
char32_t next_scalar(std::string_view text, std::size_t& pos);
// Decodes the scalar value that ends at `end` and moves `end` to its start;
// where no well-formed character ends there, U+FFFD and one byte back.
char32_t previous_scalar(std::string_view text, std::size_t& end);

// Bytes as UTF-8; every maximal invalid subpart becomes one U+FFFD (the
// WHATWG/Unicode "best practice" substitution). A byte-order mark stays.
std::string decode_utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// The text with every byte of an ill-formed sequence replaced by one U+FFFD;
// nullopt when the text is valid UTF-8 already (nothing to copy).
std::optional<std::string> repair_utf8(std::string_view text);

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
