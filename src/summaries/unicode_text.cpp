/*
 * Decodes UTF-8 strictly in both directions. next_scalar rejects overlong forms, surrogates,
 * values above U+10FFFF and truncated sequences, and on any error it consumes one byte and yields
 * U+FFFD. previous_scalar finds a start by scanning back and then re-decoding forward with
 * next_scalar. Trimming and prefix cutting are built on these two functions.
 */
#include "summaries/unicode_text.h"

#include "search/query_text.h"

namespace qz {
namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

char32_t next_scalar(std::string_view text, std::size_t& pos) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    std::size_t length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    if (lead < 0x80) {
        ++pos;
        return lead;
    } else if ((lead & 0xE0) == 0xC0) {
        // For example, C3 A9 gives 0x03, then (0x03 << 6) | 0x29 = 0xE9. The minimum rejects
        // overlong forms: C0 80 decodes to 0, which is below 0x80.
        length = 2, value = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, value = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
        ++pos;
        return 0xFFFD;
    }
    // A lead byte whose sequence would run past the end is read as one bad byte.
    if (pos + length > text.size()) {
        ++pos;
        return 0xFFFD;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const auto c = static_cast<unsigned char>(text[pos + i]);
        if (!is_continuation(c)) {
            ++pos;
            return 0xFFFD;
        }
        value = (value << 6) | (c & 0x3F);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        ++pos;
        return 0xFFFD;
    }
    pos += length;
    return value;
}

// Needs end > 0. For C3 A9 with end 2, the start steps back to 0 and decodes to 0xE9 ending at 2,
// so end becomes 0. If the decode does not end exactly at end, only one byte is stepped back.
char32_t previous_scalar(std::string_view text, std::size_t& end) {
    // Step back over at most three continuation bytes and check that the
    // sequence found decodes to exactly the bytes before `end`.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && is_continuation(static_cast<unsigned char>(text[start]))) --start;
    std::size_t probe = start;
    const char32_t value = next_scalar(text, probe);
    if (probe == end) {
        end = start;
        return value;
    }
    --end;
    return 0xFFFD;
}

std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t next = begin;
        if (!is_white_space(next_scalar(text, next))) break;
        begin = next;
    }
    std::size_t end = text.size();
    // The backward scan stops at begin, so a text made only of white space trims to an empty view.
    while (end > begin) {
        std::size_t prev = end;
        if (!is_white_space(previous_scalar(text, prev))) break;
        end = prev;
    }
    return text.substr(begin, end - begin);
}

// Each invalid byte counts as one scalar. For example, "héllo" with count 2 gives "hé" (3 bytes)
// and sets *cut to true.
std::string_view first_scalars(std::string_view text, std::size_t count, bool* cut) {
    std::size_t pos = 0;
    for (std::size_t n = 0; n < count && pos < text.size(); ++n) next_scalar(text, pos);
    if (cut) *cut = pos < text.size();
    return text.substr(0, pos);
}

}  // namespace qz
