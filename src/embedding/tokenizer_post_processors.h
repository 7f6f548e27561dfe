// The post-processor stage of tokenizer.json: "TemplateProcessing" (its
// single template) or "RobertaProcessing", or null; the special tokens put
// around a text's own tokens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/result.h"
#include "embedding/tokenizer.h"
#include "embedding/tokenizer_json.h"

namespace qz::tokenization {

struct TemplatePiece {
    bool is_sequence = false;
    std::vector<std::int64_t> ids;  // the special token's ids
    std::int64_t type_id = 0;
};

struct PostProcessor {
    std::vector<TemplatePiece> single_template;  // empty: no special tokens
    std::size_t special_count = 0;               // ids the template adds

    // The encoding of a text whose own tokens are `content`: the template's
    // ids and type ids around them, or `content` alone (type 0). Leaves the
    // attention mask to the caller.
    void apply(std::vector<std::int64_t> content, Encoding& encoding) const;
};

// Reads a "post_processor"; null leaves `processor` without a template.
Status read_post_processor(const JsonValue& json, PostProcessor& processor);

}  // namespace qz::tokenization
