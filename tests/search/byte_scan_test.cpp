#include "search/byte_scan.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/unicode_text.h"

namespace qz {
namespace {

// The search reads ASCII bytes of a passage as the bytes of its lower-cased
// form: that holds only if no other character lower-cases to an ASCII byte,
// but for the two that make an i and a k.
TEST(RawAsciiBytesTest, OnlyDottedCapitalIAndKelvinSignLowerCaseToAscii) {
    std::set<std::pair<char32_t, char>> found;
    for (char32_t c = 0x80; c <= 0x10FFFF; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        std::string utf8;
        append_lower_char(c, utf8);  // the mapping of tokens, without context
        std::string alone;
        if (c < 0x800) {
            alone = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
        } else if (c < 0x10000) {
            alone = {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                     static_cast<char>(0x80 | (c & 0x3F))};
        } else {
            alone = {static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
                     static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
        }
        utf8 += lower_case_text(alone);  // the mapping of snippets, with context
        for (const char b : utf8)
            if (static_cast<unsigned char>(b) < 0x80) found.insert({c, b});
    }
    EXPECT_EQ(found, (std::set<std::pair<char32_t, char>>{{0x130, 'i'}, {0x212A, 'k'}}));
}

std::vector<std::size_t> pair_positions(std::string_view text, const BytePair& pair) {
    std::vector<std::size_t> positions;
    scan_byte_pairs(text, pair, [&](std::size_t at) {
        positions.push_back(at);
        return false;
    });
    return positions;
}

std::vector<std::size_t> set_positions(std::string_view text, const ByteSet& set) {
    std::vector<std::size_t> positions;
    scan_byte_set(text, set, [&](std::size_t at) {
        positions.push_back(at);
        return at + 1;
    });
    return positions;
}

TEST(ByteScanTest, FindsWhatAByteByByteReadingFinds) {
    // Texts across several blocks of 16 bytes, from bytes that test the
    // folds and the unsigned range (letters in both cases, DEL, control
    // characters, bytes from 0x80 up).
    const std::string alphabet = std::string("aAbB_-19 ") + "\x7f\x01\x11\x80\xc3\xcb\xe0\xef\xff";
    std::mt19937 rng(16);
    const auto below = [&](std::size_t n) { return static_cast<std::size_t>(rng()) % n; };
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        for (std::size_t k = below(70); k > 0; --k) text += alphabet[below(alphabet.size())];
        const auto byte = [&] { return static_cast<unsigned char>(alphabet[below(alphabet.size())]); };

        const unsigned char first = byte(), last = byte();
        const BytePair pair{first, case_fold_bit(first), below(20), last, case_fold_bit(last)};
        std::vector<std::size_t> expected;
        for (std::size_t at = 0; at + pair.gap < text.size(); ++at)
            if ((static_cast<unsigned char>(text[at]) | pair.first_fold) == pair.first &&
                (static_cast<unsigned char>(text[at + pair.gap]) | pair.last_fold) == pair.last)
                expected.push_back(at);
        EXPECT_EQ(pair_positions(text, pair), expected) << "round " << round;

        ByteSet set;
        for (std::size_t k = below(ByteSet::kMostBytes + 1); k > 0; --k) set.bytes[set.count++] = byte();
        set.from = below(3) == 0 ? 0 : byte();
        expected.clear();
        for (std::size_t at = 0; at < text.size(); ++at) {
            const auto b = static_cast<unsigned char>(text[at]);
            bool in = set.from != 0 && b >= set.from;
            for (std::size_t k = 0; k < set.count; ++k) in = in || b == set.bytes[k];
            if (in) expected.push_back(at);
        }
        EXPECT_EQ(set_positions(text, set), expected) << "round " << round;
    }
}

TEST(ByteScanTest, FoldedRunsFitEitherCaseOfTheirLettersOnly) {
    struct Case {
        const char* text;
        const char* fixed;
        std::vector<std::size_t> at;
    } cases[] = {
        {"Qx-1 qX-1 qx-1 QX-1", "qx-1", {0, 5, 10, 15}},
        {"_a_ _A_ \x7f" "a\x7f", "_a_", {0, 4}},  // '_' | 0x20 is DEL: '_' is matched as itself
        {"x19 \x11" "9 19", "19", {1, 7}},
        {"ab", "abc", {}},
    };
    for (const auto& c : cases) {
        std::vector<std::size_t> at;
        scan_byte_pairs(c.text, folded_pair(c.fixed), [&](std::size_t p) {
            if (fits_folded(c.text, p, c.fixed)) at.push_back(p);
            return false;
        });
        EXPECT_EQ(at, c.at) << c.text;
    }
}

}  // namespace
}  // namespace qz
