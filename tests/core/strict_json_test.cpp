/*
 * Tests parse_strict_json, which accepts exactly one JSON value with optional whitespace around it
 * and keeps duplicate keys in order. It refuses nesting 128 levels deep, comments, trailing commas
 * and invalid UTF-8. Also tests JsonRecord, which reads a named struct from an object by field
 * name or from an array by position and words each error by field and expected type.
 */
#include "core/strict_json.h"

#include <gtest/gtest.h>

namespace qz {
namespace {

// nested(2, '[', ']', "x") gives "[[x]]".
std::string nested(int levels, char open, char close, const std::string& inner) {
    return std::string(levels, open) + inner + std::string(levels, close);
}

TEST(StrictJsonTest, RefusesDeepNestingTrailingTextAndNonJson) {
    std::string objects;
    // 128 objects nested around 1, which is one level past the limit, just like 128 arrays.
    for (int i = 0; i < 128; ++i) objects += R"({"a":)";
    objects += "1" + std::string(128, '}');

    // 127 arrays pass, but 127 arrays around {} make 128 levels and fail, so objects and arrays
    // count toward the same limit.
    struct Case {
        std::string text;
        bool ok;
    } cases[] = {
        {nested(127, '[', ']', ""), true},
        {nested(128, '[', ']', ""), false},
        {nested(127, '[', ']', "{}"), false},
        {objects, false},
        {" {\"a\": [1, 2]} \r\n\t ", true},
        {"{} x", false},
        {"1 2", false},
        {"{}{}", false},
        {"", false},
        {"   ", false},
        {"{\"a\":1,}", false},
        {"/* c */ {}", false},
        {"\"\xff\"", false},
        {"18446744073709551616", true},  // beyond u64: read as a floating number
    };
    for (const auto& c : cases) {
        auto parsed = parse_strict_json(c.text);
        EXPECT_EQ(parsed.ok(), c.ok) << c.text.substr(0, 40);
        if (!parsed.ok()) {
            // Every refusal carries a non-empty message.
            EXPECT_FALSE(parsed.error().text.empty());
        }
    }
    EXPECT_EQ(parse_strict_json(nested(128, '[', ']', "")).error().text, "recursion limit exceeded");
}

TEST(StrictJsonTest, DuplicateKeysAreKeptInOrderAndCanBeRefused) {
    auto parsed = parse_strict_json(R"({"a":1,"b":{"c":1,"c":2},"a":3})");
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->size(), 3u);
    // Duplicates are kept rather than merged: the top object has 3 members and writes back
    // unchanged, and duplicate_key names "a" on it and "c" on the inner object.
    EXPECT_EQ(duplicate_key(*parsed), "a");
    EXPECT_EQ(duplicate_key((*parsed)["b"]), "c");
    EXPECT_EQ((*parsed)["a"], 1);  // lookups see the first member
    EXPECT_EQ(to_json_text(*parsed), R"({"a":1,"b":{"c":1,"c":2},"a":3})");

    // With reject_duplicate_keys the parse itself fails, even when the duplicate sits in an object
    // inside an object inside an array.
    auto refused = parse_strict_json(R"([{"x":{"c":1,"c":2}}])", {.reject_duplicate_keys = true});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text, "duplicate key `c`");
}

// An object is read by name: unknown fields, even repeated ones, are ignored, and missing or null
// fields read as absent, but a repeated known field fails. An array needs exactly one element per
// field, in field order.
TEST(StrictJsonTest, RecordsReadByNameOrByPosition) {
    const auto fields = {std::string_view("name"), std::string_view("count"), std::string_view("tags")};
    struct Case {
        const char* json;
        const char* name;  // nullptr: the read fails
        std::optional<std::uint64_t> count;
        const char* error;
    } cases[] = {
        {R"({"name":"a","count":2,"other":1,"other":2})", "a", 2, nullptr},
        {R"({"count":null,"name":"b"})", "b", std::nullopt, nullptr},
        {R"({"name":"c"})", "c", std::nullopt, nullptr},
        {R"(["d",5,null])", "d", 5, nullptr},
        {R"(["d",5])", nullptr, std::nullopt, "invalid length 2, expected struct Item with 3 elements"},
        {R"({"name":"a","name":"b"})", nullptr, std::nullopt, "duplicate field `name`"},
        {R"("text")", nullptr, std::nullopt, R"(invalid type: string "text", expected struct Item)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const Json value = *parse_strict_json(c.json);
        auto record = JsonRecord::read(value, "Item", fields);
        if (!c.name) {
            ASSERT_FALSE(record.ok());
            EXPECT_EQ(record.error().text, c.error);
            continue;
        }
        ASSERT_TRUE(record.ok()) << record.error().text;
        EXPECT_EQ(*record->text("name"), c.name);
        EXPECT_EQ(*record->optional_uint64("count"), c.count);
        // A tags field that is absent or null reads as nullptr.
        EXPECT_EQ(*record->optional_array("tags"), nullptr);
    }
}

TEST(StrictJsonTest, FieldReadsNameTheProblem) {
    const Json value = Json::parse(R"({"n":-1,"s":3,"f":1.5,"b":"yes"})");
    auto record = JsonRecord::read(value, "R", {"n", "s", "f", "b", "m"});
    ASSERT_TRUE(record.ok());
    // Each read checks the type it asks for: -1 fails as u64 but reads as i64, 1.5 fails as i64
    // but reads as a number, and a missing field fails for text and array reads alike.
    EXPECT_EQ(record->optional_uint64("n").error().text, "invalid value: integer `-1`, expected u64");
    EXPECT_EQ(*record->optional_int64("n"), -1);
    EXPECT_EQ(record->text("s").error().text, "invalid type: integer `3`, expected a string");
    EXPECT_EQ(record->optional_int64("f").error().text, "invalid type: floating point `1.5`, expected i64");
    EXPECT_EQ(*record->optional_number("f"), 1.5);
    EXPECT_EQ(record->boolean("b").error().text, R"(invalid type: string "yes", expected a boolean)");
    EXPECT_EQ(record->text("m").error().text, "missing field `m`");
    EXPECT_EQ(record->array("m").error().text, "missing field `m`");
}

}  // namespace
}  // namespace qz
