/*
 * Every function here walks the bytes with next_utf8; they differ only in how far they advance
 * past an ill-formed step and what they write for it. rewrite_ill_formed skips a whole maximal
 * subpart, for decode_utf8_lossy and escape_ill_formed_utf8, while next_scalar, previous_scalar
 * and repair_utf8 move on by one byte after a failure. No state is shared between calls.
 */
#include "core/utf8.h"

namespace qz {

namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Copies the well-formed characters and lets `on_ill_formed(out, part)`
// write something for each maximal ill-formed subpart.
template <class F>
std::string rewrite_ill_formed(std::string_view bytes, F&& on_ill_formed) {
    std::string out;
    // The reservation fits well-formed input exactly; replacements can outgrow it, since one stray
    // byte becomes three bytes of U+FFFD.
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const Utf8Step step = next_utf8(bytes, i);
        if (step.valid) {
            out.append(bytes.substr(i, step.length));
        } else {
            on_ill_formed(out, bytes.substr(i, step.length));
        }
        i += step.length;
    }
    return out;
}

}  // namespace

std::size_t count_chars(std::string_view text) {
    // ASCII bytes are one character each, so the size is the count without decoding.
    if (is_ascii(text)) return text.size();
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++count) next_char(text, i);
    return count;
}

char32_t next_scalar(std::string_view text, std::size_t& pos) {
    const Utf8Step step = next_utf8(text, pos);
    if (!step.valid) {
        // Only one byte is skipped, not the step's length, so E2 82 41 reads as U+FFFD, U+FFFD,
        // 'A'.
        ++pos;
        return kReplacementCharacter;
    }
    pos += step.length;
    return step.code_point;
}

char32_t previous_scalar(std::string_view text, std::size_t& end) {
    // Step back over at most three continuation bytes and check that the
    // sequence found decodes to exactly the bytes before `end`.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && is_continuation(static_cast<unsigned char>(text[start]))) --start;
    // Decoding forward from the candidate start must land exactly on `end`, which must be above 0.
    // For "a\x80" with end 2, start backs up to 0 and 'a' ends at 1, so the result is U+FFFD and
    // end becomes 1.
    std::size_t probe = start;
    const char32_t value = next_scalar(text, probe);
    if (probe == end) {
        end = start;
        return value;
    }
    --end;
    return 0xFFFD;
}

std::string decode_utf8_lossy(std::string_view bytes) {
    return rewrite_ill_formed(bytes, [](std::string& out, std::string_view) { out.append("\xEF\xBF\xBD"); });
}

std::optional<std::string> repair_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const Utf8Step step = next_utf8(text, i);
        if (!step.valid) break;
        i += step.length;
    }
    // Valid text returns before anything is copied; otherwise `i` stops at the first ill-formed
    // byte, and the valid prefix is copied in one go.
    if (i == text.size()) return std::nullopt;
    std::string repaired(text.substr(0, i));
    while (i < text.size()) {
        const Utf8Step step = next_utf8(text, i);
        if (!step.valid) {
            repaired += "\xEF\xBF\xBD";
            // Advancing a single byte makes each byte of a maximal subpart its own U+FFFD.
            ++i;
        } else {
            repaired.append(text.substr(i, step.length));
            i += step.length;
        }
    }
    return repaired;
}

std::string escape_ill_formed_utf8(std::string_view bytes) {
    return rewrite_ill_formed(bytes, [](std::string& out, std::string_view part) {
        // Every byte of an ill-formed sequence is 0x80 or above (ASCII is
        // always well-formed): U+DC00 + byte in UTF-8's three-byte form.
        for (const char c : part) {
            const auto byte = static_cast<unsigned char>(c);
            out += static_cast<char>(0xED);
            // Bytes 80..BF map to ED B2 80..BF and C0..FF to ED B3 80..BF; for example, FF becomes
            // ED B3 BF.
            out += static_cast<char>(byte < 0xC0 ? 0xB2 : 0xB3);
            out += static_cast<char>(0x80 | (byte & 0x3F));
        }
    });
}

std::string unescape_ill_formed_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Only the exact escape form is undone; any other ED sequence, including one cut off at
        // the end, is copied byte for byte.
        if (byte(i) == 0xED && i + 2 < text.size() && (byte(i + 1) == 0xB2 || byte(i + 1) == 0xB3) &&
            (byte(i + 2) & 0xC0) == 0x80) {
            // ED B3 BF gives 0xC0 | 0x3F = 0xFF, the byte that was escaped.
            out += static_cast<char>((byte(i + 1) == 0xB2 ? 0x80 : 0xC0) | (byte(i + 2) & 0x3F));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const Utf8Step step = next_utf8(bytes, i);
        // Stops at the first ill-formed step; empty input counts as valid.
        if (!step.valid) return false;
        i += step.length;
    }
    return true;
}

}  // namespace qz
