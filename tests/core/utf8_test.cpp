#include "core/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/unicode_text.h"

namespace qz {
namespace {

std::vector<char32_t> read_all(std::string_view text, char32_t (*next)(std::string_view, std::size_t&)) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < text.size();) out.push_back(next(text, i));
    return out;
}

// The two readings of ill-formed text differ on purpose (see utf8.h): the
// search and the files read count a maximal subpart as one character, the
// summaries and the tokenizer count every byte. Well-formed text reads alike.
TEST(Utf8ReadersTest, IllFormedTextIsOneReplacementPerSubpartOrPerByte) {
    constexpr char32_t R = kReplacementCharacter;
    struct Case {
        const char* text;
        std::vector<char32_t> per_subpart;
        std::vector<char32_t> per_byte;
    } cases[] = {
        {"a\u00E9\U0001F600", {U'a', 0xE9, 0x1F600}, {U'a', 0xE9, 0x1F600}},
        {"\xE2\x82" "x", {R, U'x'}, {R, R, U'x'}},        // truncated three-byte form
        {"\xF0\x9F\x98", {R}, {R, R, R}},                  // truncated four-byte form
        {"\xED\xA0\x80", {R, R, R}, {R, R, R}},            // surrogate: no valid prefix
        {"\xC0\xAF", {R, R}, {R, R}},                      // overlong lead
        {"\xFF" "b\x80", {R, U'b', R}, {R, U'b', R}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_all(c.text, next_char), c.per_subpart) << c.text;
        EXPECT_EQ(count_chars(c.text), c.per_subpart.size()) << c.text;
        EXPECT_EQ(read_all(c.text, next_scalar), c.per_byte) << c.text;
        std::vector<char32_t> backwards;
        for (std::size_t end = std::string_view(c.text).size(); end > 0;)
            backwards.insert(backwards.begin(), previous_scalar(c.text, end));
        EXPECT_EQ(backwards, c.per_byte) << c.text;
    }
    EXPECT_EQ(decode_utf8_lossy("\xE2\x82x"), "\uFFFDx");
    EXPECT_EQ(repair_utf8("\xE2\x82x"), "\uFFFD\uFFFDx");
    EXPECT_EQ(repair_utf8("caf\u00E9"), std::nullopt);
    EXPECT_EQ(first_scalars("\xE2\x82xyz", 3), "\xE2\x82x");
}

}  // namespace
}  // namespace qz
