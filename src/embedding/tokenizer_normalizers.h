// The normalizer stage of tokenizer.json: "Sequence", "Precompiled" (a
// SentencePiece charsmap) and "Replace" (a "String" pattern, or a "Regex"
// one run by Oniguruma), or null. Each piece of text between added tokens is
// normalised before it is pre-tokenized.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "embedding/tokenizer_json.h"

namespace qz::tokenization {

// SentencePiece's compiled normalisation rules: a double-array trie over the
// UTF-8 bytes of the source strings whose values are offsets of the
// replacement strings (each ended by a NUL) in the pool that follows it.
class CharsMap {
public:
    // The rules of a charsmap's bytes; empty bytes: no rules.
    static Result<CharsMap> parse(std::string_view blob);

    // The replacement of the shortest rule matching a prefix of chunk. The
    // shortest, not the longest, is what the reference tokenizer does, and
    // token ids must agree with it.
    std::optional<std::string_view> transform(std::string_view chunk) const;

private:
    static std::size_t offset(std::uint32_t unit) { return (unit >> 10) << ((unit & (1u << 9)) >> 6); }
    static std::uint32_t label(std::uint32_t unit) { return unit & ((1u << 31) | 0xFFu); }
    static bool has_leaf(std::uint32_t unit) { return ((unit >> 8) & 1u) != 0; }

    std::vector<std::uint32_t> units_;
    std::string pool_;
};

class CompiledRegex;

struct ReplaceRule {
    std::string pattern;  // the literal text when regex is empty
    std::shared_ptr<const CompiledRegex> regex;
    std::string content;

    // Every occurrence of the pattern (left to right, not overlapping)
    // replaced by the content.
    std::string apply(std::string_view text) const;
};

struct NormalizerStep {
    std::optional<CharsMap> charsmap;  // set for Precompiled, else a Replace
    ReplaceRule replace;
};

// Appends the steps of a normalizer (a Sequence's in order); null adds none.
Status read_normalizer(const JsonValue& json, std::vector<NormalizerStep>& steps);

// The text after every step in order.
std::string normalize(const std::vector<NormalizerStep>& steps, std::string_view text);

}  // namespace qz::tokenization
