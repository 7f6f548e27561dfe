// The "added_tokens" of tokenizer.json: texts that become one token as they
// stand, matched on the raw text before normalisation ("normalized": false)
// or on each normalised piece ("normalized": true), leftmost-longest,
// honouring "lstrip", "rstrip" and "single_word".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "embedding/tokenizer_json.h"

namespace qz::tokenization {

struct AddedToken {
    std::string content;
    std::int64_t id = 0;
    bool single_word = false;
    bool lstrip = false;
    bool rstrip = false;
    bool normalized = false;
};

// The file's added tokens, and the two kinds pointing into them. Built once
// in place and never copied: the lists point into `added`.
struct AddedVocabulary {
    std::vector<AddedToken> added;
    std::vector<const AddedToken*> raw_added;         // matched before normalisation
    std::vector<const AddedToken*> normalized_added;  // matched on normalised text
};

// A piece of the input: either text still to tokenize or an added token.
struct Segment {
    std::string_view text;
    std::int64_t added_id = -1;
    bool at_start = false;  // begins the original text
};

// Splits text around the added tokens of one kind (leftmost, longest first).
void split_added(std::string_view text, bool at_start, const std::vector<const AddedToken*>& tokens,
                 std::vector<Segment>& out);

// Reads "added_tokens" (absent or null: none); a token of empty text is skipped.
Status read_added_tokens(const JsonValue* json, AddedVocabulary& vocabulary);

}  // namespace qz::tokenization
