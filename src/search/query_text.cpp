#include "search/query_text.h"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <unordered_set>

namespace qz {
namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr std::size_t kMaxQueryWords = 16;

void append_utf8(char32_t c, std::string& out) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
        return;
    }
    char buffer[U8_MAX_LENGTH];
    std::int32_t length = 0;
    U8_APPEND_UNSAFE(buffer, length, static_cast<UChar32>(c));
    out.append(buffer, static_cast<std::size_t>(length));
}

std::u16string to_utf16(std::string_view text) {
    std::u16string out;
    if (text.empty()) return out;
    out.resize(text.size());  // UTF-16 never needs more units than UTF-8 has bytes
    std::int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(out.data(), static_cast<std::int32_t>(out.size()), &length, text.data(),
                         static_cast<std::int32_t>(text.size()), static_cast<UChar32>(kReplacement), nullptr,
                         &status);
    out.resize(U_SUCCESS(status) ? static_cast<std::size_t>(length) : 0);
    return out;
}

std::string to_utf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        UChar32 c = 0;
        U16_NEXT(text.data(), i, text.size(), c);
        append_utf8(U_IS_SURROGATE(c) ? kReplacement : static_cast<char32_t>(c), out);
    }
    return out;
}

// Calls an ICU function that writes UTF-16 into a buffer, growing it once when
// the first guess was short.
template <class Fn>
std::u16string icu_transform(std::u16string_view input, Fn fn) {
    std::u16string out(input.size() + 8, u'\0');
    UErrorCode status = U_ZERO_ERROR;
    std::int32_t length = fn(out.data(), static_cast<std::int32_t>(out.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        out.assign(static_cast<std::size_t>(length), u'\0');
        status = U_ZERO_ERROR;
        length = fn(out.data(), static_cast<std::int32_t>(out.size()), &status);
    }
    if (U_FAILURE(status)) return std::u16string(input);
    out.resize(static_cast<std::size_t>(length));
    return out;
}

// The per-character lower-case mapping, as code points. The root locale keeps
// the result independent of the user's language (no Turkish dotless i).
template <class Emit>
void for_each_lower(char32_t c, Emit emit) {
    if (c < 0x80) {
        emit(c >= U'A' && c <= U'Z' ? c + 32 : c);
        return;
    }
    UChar source[2];
    std::int32_t source_length = 0;
    U16_APPEND_UNSAFE(source, source_length, static_cast<UChar32>(c));
    UChar lowered[8];
    UErrorCode status = U_ZERO_ERROR;
    // A lone character has no cased letter before it, so the final-sigma
    // context can never apply: this is the mapping without context.
    const std::int32_t length = u_strToLower(lowered, 8, source, source_length, "", &status);
    if (U_FAILURE(status) || length > 8) {
        emit(c);
        return;
    }
    std::int32_t i = 0;
    while (i < length) {
        UChar32 out = 0;
        U16_NEXT(lowered, i, length, out);
        emit(static_cast<char32_t>(out));
    }
}

bool is_mark(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_M_MASK) != 0; }

bool is_ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

char ascii_lower(char b) { return b >= 'A' && b <= 'Z' ? static_cast<char>(b + 32) : b; }

bool is_ascii_alphanumeric(char b) {
    return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9');
}

bool is_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char b) { return static_cast<unsigned char>(b) < 0x80; });
}

// Collects alphanumeric characters, turning each run of anything else into
// one blank that is written only when another alphanumeric follows it.
class WordWriter {
public:
    explicit WordWriter(std::size_t reserve) { out_.reserve(reserve); }
    void put(char32_t c) {
        if (!is_alphanumeric(c)) {
            gap_ = !out_.empty();
            return;
        }
        if (gap_) out_.push_back(' ');
        gap_ = false;
        append_utf8(c, out_);
    }
    void put_ascii(char b) {
        if (!is_ascii_alphanumeric(b)) {
            gap_ = !out_.empty();
            return;
        }
        if (gap_) out_.push_back(' ');
        gap_ = false;
        out_.push_back(b);
    }
    std::string take() { return std::move(out_); }

private:
    std::string out_;
    bool gap_ = false;
};

}  // namespace

char32_t next_char(std::string_view text, std::size_t& i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
        ++i;
        return byte;
    }
    UChar32 c = 0;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    auto index = static_cast<std::int32_t>(i);
    U8_NEXT_OR_FFFD(bytes, index, length, c);
    i = static_cast<std::size_t>(index);
    return static_cast<char32_t>(c);
}

bool is_letter(char32_t c) {
    if (c < 0x80) return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z');
    return c >= 0xAA && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool is_alphanumeric(char32_t c) {
    if (c < 0x80) return is_letter(c) || is_ascii_digit(c);
    if (is_letter(c)) return true;
    return c >= 0xB2 && (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_N_MASK) != 0;
}

bool is_joiner(char32_t c) { return c == U'-' || c == U'.' || c == U'/' || c == U':' || c == U'_'; }

bool is_term_character(char32_t c) { return is_alphanumeric(c) || is_joiner(c); }

bool is_white_space(char32_t c) {
    if (c < 0x80) return c == U' ' || (c >= U'\t' && c <= U'\r');
    return u_isUWhiteSpace(static_cast<UChar32>(c));
}

void append_lower_char(char32_t c, std::string& out) {
    for_each_lower(c, [&](char32_t lowered) { append_utf8(lowered, out); });
}

std::string lower_case_text(std::string_view text) {
    if (is_ascii(text)) {
        std::string out(text);
        for (char& b : out) b = ascii_lower(b);
        return out;
    }
    const std::u16string source = to_utf16(text);
    return to_utf8(icu_transform(source, [&](UChar* dest, std::int32_t capacity, UErrorCode* status) {
        return u_strToLower(dest, capacity, source.data(), static_cast<std::int32_t>(source.size()), "", status);
    }));
}

std::string normalize_text(std::string_view text) {
    WordWriter writer(text.size());
    if (is_ascii(text)) {
        // ASCII is its own NFKD form and holds no marks.
        for (char b : text) writer.put_ascii(ascii_lower(b));
        return writer.take();
    }
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* nfkd = unorm2_getNFKDInstance(&status);
    const std::u16string source = to_utf16(text);
    std::u16string decomposed = source;
    if (U_SUCCESS(status)) {
        decomposed = icu_transform(source, [&](UChar* dest, std::int32_t capacity, UErrorCode* error) {
            return unorm2_normalize(nfkd, source.data(), static_cast<std::int32_t>(source.size()), dest, capacity,
                                    error);
        });
    }
    std::size_t i = 0;
    while (i < decomposed.size()) {
        UChar32 c = 0;
        U16_NEXT(decomposed.data(), i, decomposed.size(), c);
        for_each_lower(static_cast<char32_t>(c), [&](char32_t lowered) {
            if (!is_mark(lowered)) writer.put(lowered);
        });
    }
    return writer.take();
}

std::string_view trim_term(std::string_view text) {
    // Joiners are ASCII, so byte-wise trimming never splits a character.
    const auto joiner = [](char b) { return is_joiner(static_cast<unsigned char>(b)); };
    while (!text.empty() && joiner(text.front())) text.remove_prefix(1);
    while (!text.empty() && joiner(text.back())) text.remove_suffix(1);
    return text;
}

std::size_t count_chars(std::string_view text) {
    if (is_ascii(text)) return text.size();
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++count) next_char(text, i);
    return count;
}

std::vector<std::string> split_terms(std::string_view query) {
    std::vector<std::string> terms;
    // A pasted query may hold a hundred thousand terms: repeats are found by
    // hash, not by reading the list.
    std::unordered_set<std::string> seen;
    std::string token;
    const auto offer = [&] {
        const std::string_view trimmed = trim_term(token);
        if (count_chars(trimmed) >= 3) {
            bool joiner = false, letter = false, digit = false;
            for (std::size_t i = 0; i < trimmed.size();) {
                const char32_t c = next_char(trimmed, i);
                joiner = joiner || is_joiner(c);
                letter = letter || is_letter(c);
                digit = digit || is_ascii_digit(c);
            }
            if ((joiner || (letter && digit)) && seen.emplace(trimmed).second) terms.emplace_back(trimmed);
        }
        token.clear();
    };
    for (std::size_t i = 0; i < query.size();) {
        const char32_t c = next_char(query, i);
        if (is_term_character(c))
            append_lower_char(c, token);
        else
            offer();
    }
    offer();
    return terms;
}

std::vector<std::string> query_words(std::string_view normalized_query) {
    std::vector<std::string> words;
    std::size_t start = 0;
    const auto take = [&](std::size_t end) {
        const std::string_view word = normalized_query.substr(start, end - start);
        if (words.size() < kMaxQueryWords && count_chars(word) >= 2 &&
            std::find(words.begin(), words.end(), word) == words.end())
            words.emplace_back(word);
    };
    for (std::size_t i = 0; i < normalized_query.size() && words.size() < kMaxQueryWords;) {
        const std::size_t at = i;
        if (is_white_space(next_char(normalized_query, i))) {
            take(at);
            start = i;
        }
    }
    take(normalized_query.size());
    return words;
}

std::string build_fts_match(const std::vector<std::string>& words) {
    std::string match;
    for (const std::string& word : words) {
        if (!match.empty()) match += " OR ";
        match += '"';
        for (char b : word) {
            if (b == '"') match += '"';
            match += b;
        }
        match += '"';
    }
    return match;
}

}  // namespace qz
