// Reading tokenizer.json: the file as a JSON tree with its vocabulary
// streamed aside, the accessors each stage's reader uses on it, and the
// errors they give.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace qz::tokenization {

using JsonValue = nlohmann::json;

// EmbeddingUnavailable "invalid tokenizer.json: <what>".
AppError bad_file(const std::string& what);
// EmbeddingUnavailable naming a component type that is not supported.
AppError unsupported(std::string_view component, std::string_view type);

// The member `key` of an object; null when absent or not an object.
const JsonValue* member(const JsonValue& object, const char* key);
// Absent or JSON null.
bool is_absent(const JsonValue* value);
// The text member `key`; bad_file naming `where` when it is missing or not text.
Result<std::string> string_member(const JsonValue& object, const char* key, std::string_view where);
// The boolean member `key`, or `fallback` when it is missing or not a boolean.
bool bool_member(const JsonValue& object, const char* key, bool fallback);
// The "type" of a component object.
Result<std::string> type_of(const JsonValue& object, std::string_view component);

// The vocabulary of the real model holds 250,000 entries; held as a JSON
// tree they would cost an allocation or three each. This reader builds the
// tree for everything else and streams model.vocab into one arena instead.
struct Vocab {
    std::string arena;                // the pieces, back to back, in id order
    std::vector<std::uint32_t> ends;  // where each piece ends in arena
    std::vector<double> scores;
    bool present = false;  // model.vocab was a list
    std::string error;     // a malformed entry

    std::string_view piece(std::size_t id) const {
        const std::size_t begin = id == 0 ? 0 : ends[id - 1];
        return std::string_view(arena).substr(begin, ends[id] - begin);
    }
};

// The parsed file: model.vocab in `vocab`, everything else in `root`, an
// object.
struct TokenizerFile {
    JsonValue root;
    Vocab vocab;
};

// Parses the text of a tokenizer.json. Errors: a malformed vocab entry, text
// that is not JSON, a top level that is not an object (bad_file).
Result<TokenizerFile> read_tokenizer_file(std::string_view json_text);

}  // namespace qz::tokenization
