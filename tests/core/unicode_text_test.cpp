#include "core/unicode_text.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include <random>
#include <string>
#include <vector>

namespace qz {
namespace {

TEST(NormalizeTextTest, Table) {
    struct Case {
        const char* input;
        const char* expected;
    } cases[] = {
        {"", ""},
        {"   \t\n ", ""},
        {"?!... -- ;", ""},
        {"Perché l'IVA è al 22%?", "perche l iva e al 22"},
        {"\u00BFQu\u00E9?", "que"},                       // ¿Qué?
        {"a - - b", "a b"},
        {"\uFB01le", "file"},                             // ligature fi
        {"x\u00B2", "x2"},                                // superscript two
        {"\u2116 5", "no 5"},                             // numero sign
        {"Caf\u00E9", "cafe"},                            // precomposed
        {"Cafe\u0301", "cafe"},                           // decomposed
        {"\uFF21\uFF22\uFF23\uFF11", "abc1"},             // full-width
        {"\u0130stanbul", "istanbul"},                    // capital I with dot: i + mark, mark dropped
        {"\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C3"},  // capital sigma never takes the final form
        {"\uD55C\uAE00", "\u1112\u1161\u11AB\u1100\u1173\u11AF"},    // Hangul decomposed to jamo
        {"INV-2024-001", "inv 2024 001"},
        {"a\u00A0b\u3000c", "a b c"},                    // non-breaking and ideographic blanks
        {"\u00BD", "1 2"},                                // vulgar half: 1, fraction slash, 2
        {"tab\there\r\nnew", "tab here new"},
        {"\xFF\xFEok", "ok"},                             // invalid UTF-8 reads as U+FFFD, a symbol
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_text(c.input), c.expected) << c.input;
}

TEST(NormalizeTextTest, OutputIsOwnFixedPoint) {
    for (const char* input : {"Perché l'IVA è al 22%?", "\uFB01\u00B2\u2116 \u0130 \u1E9E", "Stra\u00DFe \u00C6on"}) {
        const std::string once = normalize_text(input);
        EXPECT_EQ(normalize_text(once), once) << input;
    }
}

// The text in UTF-16, each ill-formed sequence read as U+FFFD.
std::u16string utf16_with_replacement(const std::string& text) {
    UErrorCode status = U_ZERO_ERROR;
    std::u16string source(text.size() + 1, u'\0');
    std::int32_t length = 0;
    u_strFromUTF8WithSub(source.data(), static_cast<std::int32_t>(source.size()), &length, text.data(),
                         static_cast<std::int32_t>(text.size()), 0xFFFD, nullptr, &status);
    EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
    source.resize(static_cast<std::size_t>(length));
    return source;
}

// normalize_text as its definition reads, decomposing the whole text at once.
std::string normalize_whole_text(const std::string& text) {
    UErrorCode status = U_ZERO_ERROR;
    const std::u16string source = utf16_with_replacement(text);
    std::int32_t length = 0;
    std::u16string decomposed(4 * source.size() + 16, u'\0');
    length = unorm2_normalize(unorm2_getNFKDInstance(&status), source.data(), static_cast<std::int32_t>(source.size()),
                              decomposed.data(), static_cast<std::int32_t>(decomposed.size()), &status);
    EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
    decomposed.resize(static_cast<std::size_t>(length));
    std::string lowered;
    for (std::size_t i = 0; i < decomposed.size();) {
        UChar32 c = 0;
        U16_NEXT(decomposed.data(), i, decomposed.size(), c);
        append_lower_char(static_cast<char32_t>(c), lowered);
    }
    std::string out;
    bool gap = false;
    for (std::size_t i = 0; i < lowered.size();) {
        const std::size_t at = i;
        const char32_t c = next_char(lowered, i);
        if (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_M_MASK) continue;
        if (!is_alphanumeric(c)) {
            gap = !out.empty();
            continue;
        }
        if (gap) out += ' ';
        gap = false;
        out.append(lowered, at, i - at);
    }
    return out;
}

TEST(NormalizeTextTest, ReorderingMovesOnlyMarks) {
    // normalize_text decomposes a text in pieces, which is exact only while
    // every character with a combining class is a mark, lower-cased or not.
    for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
        if (u_getCombiningClass(c) == 0) continue;
        EXPECT_TRUE(U_GET_GC_MASK(c) & U_GC_M_MASK) << "U+" << std::hex << c;
        EXPECT_TRUE(U_GET_GC_MASK(u_tolower(c)) & U_GC_M_MASK) << "U+" << std::hex << c;
    }
}

TEST(NormalizeTextTest, SameAsDecomposingTheWholeText) {
    // Marks after ASCII letters and in either order (canonical reordering),
    // Hangul, compatibility forms, characters that lower-case to several,
    // ill-formed sequences, between ASCII letters, digits and punctuation.
    const std::vector<std::string> pieces = {
        "a", "E", "1", " ", "-", "'", "\u0301", "\u0323", "\u0301\u0323", "\u0323\u0301", "\u00e9", "\u1e69",
        "\uac00", "\ud55c", "\ufb01", "\uff21", "\u00b2", "\u2167", "\u0130", "\u03a3", "\u00df", "\u3000",
        "\u0915\u094d", "\u0434", "\u6771", "\u03c9\u0342", "\xe2\x82", "\x80", "\xed\xa0\x80", "\xc3"};
    std::mt19937 rng(8);
    for (int round = 0; round < 5000; ++round) {
        std::string text;
        for (std::size_t k = rng() % 14; k > 0; --k) text += pieces[rng() % pieces.size()];
        EXPECT_EQ(normalize_text(text), normalize_whole_text(text)) << "round " << round;
    }
}

// The mapping of the case library applied to the whole text at once, ill-formed
// sequences read as U+FFFD: what the text is lower-cased against.
std::string lower_whole_text(const std::string& text) {
    UErrorCode status = U_ZERO_ERROR;
    const std::u16string source = utf16_with_replacement(text);
    std::int32_t length = 0;
    std::u16string lowered(3 * source.size() + 1, u'\0');
    length = u_strToLower(lowered.data(), static_cast<std::int32_t>(lowered.size()), source.data(),
                          static_cast<std::int32_t>(source.size()), "", &status);
    lowered.resize(static_cast<std::size_t>(length));
    std::string out(4 * lowered.size() + 1, '\0');
    u_strToUTF8(out.data(), static_cast<std::int32_t>(out.size()), &length, lowered.data(),
                static_cast<std::int32_t>(lowered.size()), &status);
    EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
    out.resize(static_cast<std::size_t>(length));
    return out;
}

TEST(LowerCaseTextTest, EveryCharacterAloneAsTheCaseLibraryMapsIt) {
    for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
        if (U_IS_SURROGATE(c)) continue;
        UChar source[2];
        std::int32_t length = 0;
        U16_APPEND_UNSAFE(source, length, c);
        UChar lowered[8];
        UErrorCode status = U_ZERO_ERROR;
        length = u_strToLower(lowered, 8, source, length, "", &status);
        ASSERT_TRUE(U_SUCCESS(status)) << c;
        char expected[32];
        std::int32_t bytes = 0;
        u_strToUTF8(expected, sizeof expected, &bytes, lowered, length, &status);
        std::string actual;
        append_lower_char(static_cast<char32_t>(c), actual);
        ASSERT_EQ(actual, std::string(expected, static_cast<std::size_t>(bytes))) << "U+" << std::hex << c;
    }
}

TEST(LowerCaseTextTest, CharacterByCharacterAsTheWholeText) {
    // Capital sigma between, before and after cased, uncased and
    // case-ignorable characters (apostrophe, full stop, combining marks,
    // modifier letters), characters whose lower case is longer or shorter,
    // and ill-formed sequences.
    const std::vector<std::string> pieces = {
        "\u03a3", "\u03a3", "\u03c3", "\u039f", "\u03bf", "A", "a", "1", " ", "'", ".", ":", "\u0301", "\u02b0",
        "\u00ad", "\u2019", "\u0130", "\u212a", "\u1e9e", "\u00c9", "\u01c5", "\u10a0", "\U0001d400",
        "\U00010400", "\xe2\x82", "\x80", "\xed\xa0\x80", "\xf0\x9f", "\xc3", "\xff"};
    std::mt19937 rng(3);
    for (int round = 0; round < 5000; ++round) {
        std::string text;
        for (std::size_t k = rng() % 12; k > 0; --k) text += pieces[rng() % pieces.size()];
        EXPECT_EQ(lower_case_text(text), lower_whole_text(text)) << "round " << round;
    }
    EXPECT_EQ(lower_case_text("\u039f\u0394\u039f\u03a3 \u03a3 A\u03a3'.x \u03a3\u0301"),
              "\u03bf\u03b4\u03bf\u03c2 \u03c3 a\u03c3'.x \u03c3\u0301");
}

TEST(CollapseWhitespaceTest, EveryUnicodeSpaceRunBecomesOneBlank) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""},
        {" \t\n ", ""},
        {"a\r\n\tb", "a b"},
        {"  lead and trail  ", "lead and trail"},
        {"a\u00A0\u3000\u2029b\u0085c", "a b c"},
        {"zero\u200Bwidth", "zero\u200Bwidth"},  // not White_Space: kept
        {"\u00E9t\u00E9  x", "\u00E9t\u00E9 x"},
    };
    for (const auto& c : cases) EXPECT_EQ(collapse_whitespace(c.in), c.out) << c.in;
}

TEST(CharacterClassTest, WhiteSpaceIsTheUnicodeProperty) {
    for (UChar32 c = 0; c <= 0x10FFFF; ++c)
        ASSERT_EQ(is_white_space(static_cast<char32_t>(c)), static_cast<bool>(u_isUWhiteSpace(c))) << "U+" << std::hex << c;
}

TEST(CollapseWhitespaceTest, SameAsCollapsingCharacterByCharacter) {
    // Every White_Space character, neighbours that are not, and ill-formed
    // sequences (which are kept and are not white space).
    const std::vector<std::string> pieces = {
        " ", "\t", "\n", "\v", "\f", "\r", "\u0085", "\u00a0", "\u1680", "\u2000", "\u200a", "\u2028", "\u2029",
        "\u202f", "\u205f", "\u3000", "\u200b", "a", "Z", "1", "\u00e9", "\u6771", "\U0001d400", "\xe2\x80",
        "\x80", "\xc2", "\xed\xa0\x80", "\xff"};
    const auto by_character = [](std::string_view text) {
        std::string out;
        bool pending_blank = false;
        for_each_char(text, [&](std::size_t begin, std::size_t end, bool space) {
            if (space) {
                pending_blank = !out.empty();
                return;
            }
            if (pending_blank) out += ' ';
            pending_blank = false;
            out.append(text.data() + begin, end - begin);
        });
        return out;
    };
    std::mt19937 rng(29);
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        for (std::size_t k = rng() % 16; k > 0; --k) text += pieces[rng() % pieces.size()];
        EXPECT_EQ(collapse_whitespace(text), by_character(text)) << "round " << round;
    }
}

}  // namespace
}  // namespace qz
