#include "core/utf16.h"

#include <gtest/gtest.h>

#include <string>

namespace qz {
namespace {

using namespace std::string_literals;

// Bytes as written in a test: "\xFF\xFE" "a\0" and so on.
std::string bytes(const char* text, std::size_t size) { return std::string(text, size); }

// The UTF-16 of `units` in the given order.
std::string utf16(std::u16string_view units, Utf16Order order) {
    std::string out;
    for (const char16_t unit : units) {
        const char high = static_cast<char>(unit >> 8);
        const char low = static_cast<char>(unit & 0xFF);
        out += order == Utf16Order::LittleEndian ? std::string{low, high} : std::string{high, low};
    }
    return out;
}

TEST(Utf16MarkTest, OnlyAMarkAtTheStartNamesAnOrder) {
    const struct {
        std::string bytes;
        std::optional<Utf16Order> order;
    } cases[] = {
        {"\xFF\xFE" "a\0"s, Utf16Order::LittleEndian},
        {"\xFE\xFF" "\0a"s, Utf16Order::BigEndian},
        {"\xFF\xFE"s, Utf16Order::LittleEndian},
        {"\xFE\xFF"s, Utf16Order::BigEndian},
        {"", std::nullopt},
        {"\xFF", std::nullopt},
        {"\xFE", std::nullopt},
        {"\xFF\xFF" "ab", std::nullopt},
        {"\xFE\xFE" "ab", std::nullopt},
        {"\xEF\xBB\xBF" "ab", std::nullopt},  // the UTF-8 mark
        {"a\0b\0"s, std::nullopt},            // UTF-16 without a mark is not guessed
        {"a\xFF\xFE", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(utf16_mark_order(c.bytes), c.order) << testing::PrintToString(c.bytes);
}

TEST(Utf16DecodeTest, DecodesBothOrdersAndReplacesIllFormedUnits) {
    const std::string fffd = "\xEF\xBF\xBD";
    const std::string mark = "\xEF\xBB\xBF";
    const struct {
        std::u16string units;
        std::string odd_byte;  // appended after the units
        std::string expected;
    } cases[] = {
        {u"\uFEFFhello", "", mark + "hello"},
        {u"\uFEFF", "", mark},
        {u"", "", ""},
        {u"caff\u00E8 \u20AC \u4E2D", "", "caff\xC3\xA8 \xE2\x82\xAC \xE4\xB8\xAD"},
        {u"a\U0001F600b", "", "a\xF0\x9F\x98\x80" "b"},            // a surrogate pair
        {u"\U0010FFFF", "", "\xF4\x8F\xBF\xBF"},                   // the last pair
        {u"a\xD83D" "b", "", "a" + fffd + "b"},                     // a high surrogate alone
        {u"a\xDE00" "b", "", "a" + fffd + "b"},                     // a low surrogate alone
        {u"\xDE00\xD83D", "", fffd + fffd},                         // a pair in the wrong order
        {u"\xD83D\xD83D\xDE00", "", fffd + "\xF0\x9F\x98\x80"},     // the second high one pairs
        {u"a\xD83D", "", "a" + fffd},                               // a high surrogate at the end
        {u"\xD83D", "x", fffd + fffd},                              // ... before an odd byte
        {u"ab", "x", "ab" + fffd},                                  // an odd last byte
        {u"a\0b"s, "", "a\0b"s},                                    // NUL stays, as in UTF-8 text
    };
    for (const Utf16Order order : {Utf16Order::LittleEndian, Utf16Order::BigEndian}) {
        for (const auto& c : cases) {
            const std::string in = utf16(c.units, order) + c.odd_byte;
            EXPECT_EQ(decode_utf16_lossy(in, order), c.expected)
                << testing::PrintToString(in) << (order == Utf16Order::LittleEndian ? " LE" : " BE");
        }
    }
    // The same bytes in the other order are other characters.
    EXPECT_EQ(decode_utf16_lossy(bytes("\xFF\xFE" "A\0", 4), Utf16Order::BigEndian), "\xEF\xBF\xBE\xE4\x84\x80");
}

// The limit holds the UTF-8 text: three bytes for the mark, one for each
// ASCII unit, three for each replacement.
TEST(Utf16DecodeTest, StopsOnceTheTextWouldPassTheLimit) {
    const std::string text = utf16(u"\uFEFFabc\u4E2D", Utf16Order::LittleEndian);  // 3 + 3 + 3 UTF-8 bytes
    EXPECT_EQ(decode_utf16_lossy(text, Utf16Order::LittleEndian, 9), "\xEF\xBB\xBF" "abc\xE4\xB8\xAD");
    EXPECT_EQ(decode_utf16_lossy(text, Utf16Order::LittleEndian, 8), std::nullopt);
    EXPECT_EQ(decode_utf16_lossy(text + "x", Utf16Order::LittleEndian, 11), std::nullopt);
    EXPECT_EQ(decode_utf16_lossy(text + "x", Utf16Order::LittleEndian, 12)->size(), 12u);
    EXPECT_EQ(decode_utf16_lossy("", Utf16Order::BigEndian, 0), "");
}

}  // namespace
}  // namespace qz
