/*
 * Turns text into model ids by following a tokenizer.json. load_tokenizer reads the unigram model,
 * added tokens, and the optional normalizer, pre-tokenizer and post-processor into one
 * TokenizerModel that every copy of the Tokenizer shares. encode splits added tokens out of the
 * raw text, normalises the rest and splits it again on normalised added tokens, then sends
 * Metaspace words through the unigram model; content ids stop at the length left after the
 * post-processor's special tokens. encode_batch pads every encoding to the longest row with the
 * pad id.
 */
#include "embedding/tokenizer.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "core/utf8.h"
#include "embedding/tokenizer_added_tokens.h"
#include "embedding/tokenizer_json.h"
#include "embedding/tokenizer_metaspace.h"
#include "embedding/tokenizer_normalizers.h"
#include "embedding/tokenizer_post_processors.h"
#include "embedding/tokenizer_unigram.h"

namespace qz {

using tokenization::AddedToken;
using tokenization::AddedVocabulary;
using tokenization::JsonValue;
using tokenization::Metaspace;
using tokenization::NormalizerStep;
using tokenization::PostProcessor;
using tokenization::Segment;
using tokenization::UnigramModel;

// The stages of one tokenizer.json, run in the file's order: added tokens,
// normalizer, pre-tokenizer, model, post-processor.
struct TokenizerModel {
    AddedVocabulary added_tokens;
    std::vector<NormalizerStep> normalizers;
    std::optional<Metaspace> metaspace;
    UnigramModel unigram;
    PostProcessor post_processor;
    // Set by load_tokenizer from padding.pad_id, else the id of "<pad>", else 0.
    std::int64_t pad_id = 0;

    // Runs the word-level steps on one piece of normalised text; stops once
    // out holds limit ids, since truncation keeps only the first ones.
    void tokenize_piece(std::string_view text, bool at_start, std::vector<std::int64_t>& out,
                        std::size_t limit) const {
        if (text.empty()) return;
        // Without a pre-tokenizer the whole piece goes to the unigram model at once and the limit
        // is not checked here; content_ids trims the result afterwards.
        if (!metaspace) {
            unigram.tokenize(text, out);
            return;
        }
        // The first callback tells for_each_word whether there is still room below limit.
        metaspace->for_each_word(
            text, at_start, [&] { return out.size() < limit; },
            [&](std::string_view word) { unigram.tokenize(word, out); });
    }

    std::vector<std::int64_t> content_ids(std::string_view text, std::size_t limit) const {
        std::vector<std::int64_t> ids;
        std::vector<Segment> raw;
        // Raw added tokens are matched on the original text, before normalisation can change them.
        tokenization::split_added(text, true, added_tokens.raw_added, raw);
        std::vector<Segment> pieces;
        for (const Segment& segment : raw) {
            if (ids.size() >= limit) break;
            if (segment.added_id >= 0) {
                ids.push_back(segment.added_id);
                continue;
            }
            const std::string normalized = tokenization::normalize(normalizers, segment.text);
            pieces.clear();
            // The segment's at_start carries over, so only the text's first piece counts as the
            // start for Metaspace.
            tokenization::split_added(normalized, segment.at_start, added_tokens.normalized_added, pieces);
            for (const Segment& piece : pieces) {
                if (ids.size() >= limit) break;
                if (piece.added_id >= 0) {
                    ids.push_back(piece.added_id);
                } else {
                    tokenize_piece(piece.text, piece.at_start, ids, limit);
                }
            }
        }
        // A single word can overshoot the limit: with limit 3 and two ids held, a word of four
        // pieces gives six ids, trimmed here to three.
        if (ids.size() > limit) ids.resize(limit);
        return ids;
    }
};

namespace {

// The id of a token named in the post-processor: an added token, else a piece.
std::optional<std::int64_t> token_id(const TokenizerModel& model, std::string_view name) {
    // Added tokens are searched first, so an added token wins over a vocabulary piece with the
    // same text.
    for (const AddedToken& token : model.added_tokens.added) {
        if (token.content == name) return token.id;
    }
    // A negative answer from the trie means there is no such piece.
    const std::int32_t id = model.unigram.trie.find(name);
    if (id >= 0) return id;
    return std::nullopt;
}

}  // namespace

// "model" is required and read first. "added_tokens" is passed on even when absent (as null),
// while normalizer, pre_tokenizer and post_processor are read only when present. The first failing
// step's error is returned and the partly built model is dropped.
Result<Tokenizer> load_tokenizer(std::string_view json_text) {
    using namespace tokenization;
    auto file = read_tokenizer_file(json_text);
    if (!file) return std::move(file).error();
    const JsonValue& json = file->root;
    auto model = std::make_shared<TokenizerModel>();

    const JsonValue* model_json = member(json, "model");
    if (model_json == nullptr) return bad_file("no \"model\"");
    if (auto status = read_unigram(*model_json, file->vocab, model->unigram); !status) {
        return std::move(status).error();
    }
    if (auto status = read_added_tokens(member(json, "added_tokens"), model->added_tokens); !status) {
        return std::move(status).error();
    }
    if (const JsonValue* normalizer = member(json, "normalizer")) {
        if (auto status = read_normalizer(*normalizer, model->normalizers); !status) return std::move(status).error();
    }
    if (const JsonValue* pre = member(json, "pre_tokenizer")) {
        if (auto status = read_pre_tokenizer(*pre, model->metaspace); !status) return std::move(status).error();
    }
    if (const JsonValue* post = member(json, "post_processor")) {
        if (auto status = read_post_processor(*post, model->post_processor); !status) return std::move(status).error();
    }

    const JsonValue* padding = member(json, "padding");
    const JsonValue* pad = padding == nullptr ? nullptr : member(*padding, "pad_id");
    // A pad_id that is missing or not an integer falls back to the "<pad>" token, then to 0.
    if (pad != nullptr && pad->is_number_integer()) {
        model->pad_id = pad->get<std::int64_t>();
    } else {
        model->pad_id = token_id(*model, "<pad>").value_or(0);
    }
    return Tokenizer{std::move(model)};
}

Encoding encode(const Tokenizer& tokenizer, std::string_view text, std::size_t max_length) {
    Encoding encoding;
    // A Tokenizer with no model gives an empty encoding.
    if (!tokenizer.model) return encoding;
    const TokenizerModel& model = *tokenizer.model;
    // Invalid UTF-8 is repaired into a copy; valid text is used as given.
    const auto repaired = repair_utf8(text);
    const std::string_view input = repaired ? std::string_view(*repaired) : text;
    const std::size_t special_count = model.post_processor.special_count;
    // Example: max_length 512 with 2 special tokens leaves 510 content ids, and a max_length at or
    // below special_count leaves none.
    const std::size_t limit = max_length > special_count ? max_length - special_count : 0;
    std::vector<std::int64_t> content = model.content_ids(input, limit);

    model.post_processor.apply(std::move(content), encoding);
    // Every position of an unpadded row is a real token, so the mask is all ones.
    encoding.attention_mask.assign(encoding.ids.size(), 1);
    return encoding;
}

// Example: rows of 3 and 5 ids give columns 5, and row 0's last two slots keep pad_id, mask 0 and
// type id 0. No texts gives zero rows and zero columns.
BatchEncoding encode_batch(const Tokenizer& tokenizer, const std::vector<std::string>& texts, std::size_t max_length) {
    std::vector<Encoding> rows;
    rows.reserve(texts.size());
    std::size_t columns = 0;
    for (const std::string& text : texts) {
        rows.push_back(encode(tokenizer, text, max_length));
        columns = std::max(columns, rows.back().ids.size());
    }
    BatchEncoding batch;
    batch.rows = rows.size();
    batch.columns = columns;
    batch.input_ids.assign(rows.size() * columns, pad_id(tokenizer));
    batch.attention_mask.assign(rows.size() * columns, 0);
    batch.token_type_ids.assign(rows.size() * columns, 0);
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const Encoding& row = rows[r];
        // Row r starts at r * columns in each flat row-major array.
        std::copy(row.ids.begin(), row.ids.end(), batch.input_ids.begin() + static_cast<std::ptrdiff_t>(r * columns));
        std::copy(row.attention_mask.begin(), row.attention_mask.end(),
                  batch.attention_mask.begin() + static_cast<std::ptrdiff_t>(r * columns));
        std::copy(row.type_ids.begin(), row.type_ids.end(),
                  batch.token_type_ids.begin() + static_cast<std::ptrdiff_t>(r * columns));
    }
    return batch;
}

std::int64_t pad_id(const Tokenizer& tokenizer) { return tokenizer.model ? tokenizer.model->pad_id : 0; }

}  // namespace qz
