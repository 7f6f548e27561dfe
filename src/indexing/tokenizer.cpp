#include "indexing/tokenizer.h"

namespace qz {

struct TokenizerModel {
    std::int64_t pad_id = 0;
};

Result<Tokenizer> load_tokenizer(std::string_view /*json_text*/) {
    return embedding_unavailable("tokenizer loading is not available yet");
}

Encoding encode(const Tokenizer& /*tokenizer*/, std::string_view /*text*/, std::size_t /*max_length*/) {
    return {};
}

BatchEncoding encode_batch(const Tokenizer& /*tokenizer*/, const std::vector<std::string>& /*texts*/,
                           std::size_t /*max_length*/) {
    return {};
}

std::int64_t pad_id(const Tokenizer& tokenizer) { return tokenizer.model ? tokenizer.model->pad_id : 0; }

}  // namespace qz
