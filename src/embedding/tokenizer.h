// The sentence-embedding runner's tokenizer: reads a HuggingFace
// "tokenizer.json" of the SentencePiece/Unigram family (the kind the
// multilingual MiniLM embedding model ships) and turns texts into the
// rectangular int64 arrays ONNX Runtime takes.
//
// Supported components (anything else is refused at load time, naming it):
// - added tokens: matched on the raw text before normalisation (those with
//   "normalized": false) or on each normalised piece ("normalized": true),
//   leftmost-longest, honouring "lstrip", "rstrip" and "single_word";
// - normalizer: "Sequence", "Precompiled" (a SentencePiece charsmap),
//   "Replace" with a "String" or "Regex" pattern (Oniguruma), or null;
// - pre_tokenizer: "Metaspace" in its older form ("add_prefix_space") and its
//   newer one ("prepend_scheme" always/first/never, "split"), or null;
// - model: "Unigram" ("vocab" of [piece, score] pairs, "unk_id",
//   "byte_fallback");
// - post_processor: "TemplateProcessing" (single template), or
//   "RobertaProcessing", or null.
// The file's own "truncation" and "padding" blocks and its "decoder" are not
// used: the caller's maximum length and padding to the longest text apply.
//
// Token ids agree with the HuggingFace reference implementation (checked on
// golden files); texts are tokenised with special tokens, like its
// encode(text, add_special_tokens = true).
//
// A loaded Tokenizer is immutable; it may be shared and used from several
// threads at once. Loading a 250,000-piece vocabulary takes about a third of
// a second.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace qz {

// The embedding model's input limit, special tokens included.
inline constexpr std::size_t kMaxModelTokens = 512;

struct TokenizerModel;  // the parsed file; defined in tokenizer.cpp

struct Tokenizer {
    std::shared_ptr<const TokenizerModel> model;
};

// One text's tokens, special tokens included. All three have the same length.
struct Encoding {
    std::vector<std::int64_t> ids;
    std::vector<std::int64_t> attention_mask;  // all 1
    std::vector<std::int64_t> type_ids;        // from the template (0 here)
};

// Row-major [rows, columns] arrays, padded on the right with the pad id
// (attention 0, type 0) up to the longest row.
struct BatchEncoding {
    std::size_t rows = 0;
    std::size_t columns = 0;
    std::vector<std::int64_t> input_ids;
    std::vector<std::int64_t> attention_mask;
    std::vector<std::int64_t> token_type_ids;
};

// Parses the text of a tokenizer.json. Errors are EmbeddingUnavailable with
// a text that names the offending component or field.
Result<Tokenizer> load_tokenizer(std::string_view json_text);

// Tokenises one text. Invalid UTF-8 sequences are read as U+FFFD. When the
// result would exceed max_length, the text's own tokens are cut from the end
// so that the special tokens still fit (a max_length smaller than the
// special tokens keeps only them).
Encoding encode(const Tokenizer& tokenizer, std::string_view text,
                std::size_t max_length = kMaxModelTokens);

// Tokenises each text like encode and pads every row to the longest one.
// An empty list gives 0 rows and 0 columns.
BatchEncoding encode_batch(const Tokenizer& tokenizer, const std::vector<std::string>& texts,
                           std::size_t max_length = kMaxModelTokens);

// The id used for padding: the file's padding "pad_id" when it has one,
// else the id of "<pad>", else 0.
std::int64_t pad_id(const Tokenizer& tokenizer);

}  // namespace qz
