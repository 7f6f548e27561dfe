/*
 * Detects a UTF-16 byte-order mark and decodes UTF-16 bytes of a given order into UTF-8. Paired
 * surrogates are combined into one code point. Unpaired surrogates and a trailing odd byte become
 * U+FFFD. Decoding gives up with nullopt as soon as the UTF-8 output exceeds `limit` bytes.
 */
#include "core/utf16.h"

#include <algorithm>

namespace qz {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Encodes in one to four bytes chosen by range; for example, U+00E9 gives 0xC3 (0xC0 | 0xE9 >> 6)
// then 0xA9 (0x80 | 0x29).
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

bool is_high_surrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

// Only reports the order. The two mark bytes stay in `bytes`, and if they are passed to
// decode_utf16_lossy they decode as U+FEFF.
std::optional<Utf16Order> utf16_mark_order(std::string_view bytes) {
    if (bytes.starts_with("\xFF\xFE")) return Utf16Order::LittleEndian;
    if (bytes.starts_with("\xFE\xFF")) return Utf16Order::BigEndian;
    return std::nullopt;
}

std::optional<std::string> decode_utf16_lossy(std::string_view bytes, Utf16Order order, std::uint64_t limit) {
    const auto byte = [&](std::size_t i) { return static_cast<char16_t>(static_cast<unsigned char>(bytes[i])); };
    const auto unit = [&](std::size_t i) {
        return order == Utf16Order::LittleEndian ? static_cast<char16_t>(byte(i) | (byte(i + 1) << 8))
                                                 : static_cast<char16_t>((byte(i) << 8) | byte(i + 1));
    };
    std::string out;
    // Most text is ASCII or Latin, a byte or two of UTF-8 per unit; other
    // scripts grow the text once or twice more.
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), limit)));
    // An odd last byte is not read as a unit; it becomes one replacement after the loop.
    const std::size_t whole_units = bytes.size() - bytes.size() % 2;
    for (std::size_t i = 0; i < whole_units;) {
        const char16_t first = unit(i);
        i += 2;
        char32_t c = first;
        // For example, the pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
        if (is_high_surrogate(first) && i < whole_units && is_low_surrogate(unit(i))) {
            c = 0x10000 + ((static_cast<char32_t>(first) - 0xD800) << 10) + (unit(i) - 0xDC00);
            i += 2;
        } else if (is_high_surrogate(first) || is_low_surrogate(first)) {
            c = kReplacement;
        }
        append_utf8(out, c);
        // The limit counts output UTF-8 bytes and is checked after each character, so at most four
        // bytes past it are built before giving up.
        if (out.size() > limit) return std::nullopt;
    }
    if (whole_units < bytes.size()) {
        append_utf8(out, kReplacement);
        if (out.size() > limit) return std::nullopt;
    }
    return out;
}

}  // namespace qz
