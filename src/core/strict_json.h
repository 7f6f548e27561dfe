// Strict JSON reading for documents from the network (update manifest, chat
// responses) and for records the page sends back (result lists).
//
// Parsing (`parse_strict_json`):
//   - 128 or more levels of nested arrays/objects is an error;
//   - anything but white space (space, tab, CR, LF) after the value is an error;
//   - comments, invalid UTF-8 and other non-JSON text are errors;
//   - duplicate keys are kept: every member stays in the object, in document
//     order. Json's own lookups (`find`, `at`, `contains`) see the first one;
//     iterate `items()` to see all. Pass `reject_duplicate_keys` to refuse them
//     anywhere in the document, or let `JsonRecord` refuse a known field given
//     twice (the usual rule for records).
//
// Record reading (`JsonRecord::read`), the rule for every record read from JSON:
//   - from an object by field name: unknown keys are skipped, a known key given
//     twice is an error ("duplicate field `x`");
//   - or from an array holding the field values in declaration order, exactly
//     one element per field;
//   - a missing field or a null value reads as absent: `optional_*` answer
//     nullopt, required reads fail ("missing field `x`" / "invalid type: null,
//     expected a string").
// Error texts name the problem, not the position; callers wrap them into their
// own error kind (e.g. UpdateCheckFailed, SummaryGenerationFailed).
//
// Example:
//   auto doc = parse_strict_json(body);                       // Result<Json>
//   auto rec = JsonRecord::read(*doc, "UpdateManifest", {"version", "url"});
//   auto version = rec->text("version");                      // Result<std::string>
//   auto url = rec->optional_text("url");                     // Result<optional<string>>
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_text.h"
#include "core/result.h"

namespace qz {

// Nesting depth at which parsing fails (the outermost array/object is level 1).
inline constexpr int kMaxJsonDepth = 128;

struct JsonParseOptions {
    bool reject_duplicate_keys = false;
};

// Parses one whole JSON text. Failures are Runtime carrying a description of the
// problem (callers re-wrap `error().text`).
Result<Json> parse_strict_json(std::string_view text, JsonParseOptions options = {});

// The first key that occurs twice among `object`'s own members, if any.
std::optional<std::string> duplicate_key(const Json& object);

// A short description of a JSON value's type for error texts ("integer `3`").
std::string describe_json_value(const Json& value);

class JsonRecord {
public:
    // `fields` are the record's field names in declaration order.
    static Result<JsonRecord> read(const Json& value, std::string_view record_name,
                                   std::initializer_list<std::string_view> fields);
    static Result<JsonRecord> read(const Json& value, std::string_view record_name,
                                   const std::vector<std::string_view>& fields);
    // The record points into `value`, so a temporary would leave it dangling.
    static Result<JsonRecord> read(Json&&, std::string_view, std::initializer_list<std::string_view>) = delete;
    static Result<JsonRecord> read(Json&&, std::string_view, const std::vector<std::string_view>&) = delete;

    // The field's value; nullptr when the field is missing or null. `name` must
    // be one of the declared fields.
    const Json* get(std::string_view name) const;
    bool has(std::string_view name) const { return get(name) != nullptr; }

    Result<std::string> text(std::string_view name) const;
    Result<std::optional<std::string>> optional_text(std::string_view name) const;
    Result<bool> boolean(std::string_view name) const;
    Result<std::optional<bool>> optional_boolean(std::string_view name) const;
    // Integers only (no fraction or exponent form).
    Result<std::optional<std::int64_t>> optional_int64(std::string_view name) const;
    Result<std::optional<std::uint64_t>> optional_uint64(std::string_view name) const;
    // Any JSON number.
    Result<std::optional<double>> optional_number(std::string_view name) const;
    // A required array or object; the pointer stays valid as long as the value read.
    Result<const Json*> array(std::string_view name) const;
    Result<const Json*> optional_array(std::string_view name) const;  // nullptr when absent
    Result<const Json*> object(std::string_view name) const;

private:
    std::vector<std::pair<std::string, const Json*>> fields_;
};

}  // namespace qz
