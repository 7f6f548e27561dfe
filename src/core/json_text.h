// Compact JSON writing in the key order records give.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace qz {

// Insertion-ordered so that a record's keys leave in the order its serialiser adds them.
using Json = nlohmann::ordered_json;

// Compact text: no blanks, only quote, backslash and control characters escaped,
// non-finite floats as null, shortest round-trip floats, invalid UTF-8 replaced
// with U+FFFD rather than failing.
std::string to_json_text(const Json& value);

template <class T>
Json optional_json(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

}  // namespace qz
