#include "core/utf8.h"

namespace qz {

Utf8Step next_utf8(std::string_view s, std::size_t i) {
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

namespace {

// Copies the well-formed characters and lets `on_ill_formed(out, part)`
// write something for each maximal ill-formed subpart.
template <class F>
std::string rewrite_ill_formed(std::string_view bytes, F&& on_ill_formed) {
    std::string out;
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

std::string decode_utf8_lossy(std::string_view bytes) {
    return rewrite_ill_formed(bytes, [](std::string& out, std::string_view) { out.append("\xEF\xBF\xBD"); });
}

std::string escape_ill_formed_utf8(std::string_view bytes) {
    return rewrite_ill_formed(bytes, [](std::string& out, std::string_view part) {
        // Every byte of an ill-formed sequence is 0x80 or above (ASCII is
        // always well-formed): U+DC00 + byte in UTF-8's three-byte form.
        for (const char c : part) {
            const auto byte = static_cast<unsigned char>(c);
            out += static_cast<char>(0xED);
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
        if (byte(i) == 0xED && i + 2 < text.size() && (byte(i + 1) == 0xB2 || byte(i + 1) == 0xB3) &&
            (byte(i + 2) & 0xC0) == 0x80) {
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
        if (!step.valid) return false;
        i += step.length;
    }
    return true;
}

}  // namespace qz
