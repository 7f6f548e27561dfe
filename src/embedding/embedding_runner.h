// The sentence-embedding runner: the tokenizer and the ONNX Runtime session
// built from the model's files, and the mean-pooled vectors it answers.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace qz {

class MappedFile;

inline constexpr std::size_t kEmbeddingDimension = 384;
inline constexpr std::size_t kEmbeddingMaxTokens = 512;

// The bytes a runner is built from.
struct EmbeddingModelFiles {
    std::string tokenizer_json;
    std::string config_json;
    std::string special_tokens_map_json;
    std::string tokenizer_config_json;
    std::string model_onnx;
};

// Which of its files a build that failed could not load. A failure that says
// nothing about the files (the ONNX Runtime library cannot be loaded, say)
// names neither.
struct EmbeddingFileFaults {
    bool tokenizer_json = false;
    bool model_onnx = false;
};

// Tokenizer plus ONNX Runtime session. Not copyable; shared by reference.
class EmbeddingRunner {
public:
    // `runtime_dirs`: folders searched for the ONNX Runtime library; empty means
    // the default places (beside the executable).
    // The tokenizer loads on a thread of its own while the session is created.
    // Failure: EmbeddingUnavailable with the runner's error text (the
    // tokenizer's when both fail).
    static Result<std::shared_ptr<EmbeddingRunner>> create(
        const EmbeddingModelFiles& files, const std::vector<std::filesystem::path>& runtime_dirs = {});
    // The same with the model mapped from its file, as the preparation reads
    // it; the mapping ends as soon as the session exists. On failure,
    // `faults` (when given) tells which files were at fault.
    static Result<std::shared_ptr<EmbeddingRunner>> create(std::string_view tokenizer_json, MappedFile model_onnx,
                                                           const std::vector<std::filesystem::path>& runtime_dirs,
                                                           EmbeddingFileFaults* faults = nullptr);

    ~EmbeddingRunner();
    EmbeddingRunner(const EmbeddingRunner&) = delete;
    EmbeddingRunner& operator=(const EmbeddingRunner&) = delete;

    // One mean-pooled vector of kEmbeddingDimension floats per text, in input
    // order, not normalised. Texts run through the model in groups of at most
    // `batch_size` (0 counts as 1); each text is cut to its first 512 tokens.
    // Failure: EmbeddingUnavailable with the error text.
    Result<std::vector<std::vector<float>>> embed(const std::vector<std::string>& texts, std::size_t batch_size);

    struct Impl;

private:
    explicit EmbeddingRunner(std::unique_ptr<Impl> impl);
    template <class ModelBytes>
    static Result<std::shared_ptr<EmbeddingRunner>> build(std::string_view tokenizer_json, ModelBytes model_onnx,
                                                          const std::vector<std::filesystem::path>& runtime_dirs,
                                                          EmbeddingFileFaults& faults);
    std::unique_ptr<Impl> impl_;
};

// Scales to length 1 unless the length (summed in single precision) is
// 2^-23 or less, in which case the vector is left as the model gave it.
void l2_normalize(std::vector<float>& vector);

AppError embedding_error(std::string text);

}  // namespace qz
