// The sentence-embedding model: its files on disk, their download, the runner
// (tokenizer + ONNX Runtime session) and the shared slot that keeps it loaded
// for the life of the process.
//
// Typical use, on a thread that may block:
//
//     auto slot = ensure_embedding_model(app_data, nullptr);
//     if (!slot) return std::move(slot).error();
//     auto vectors = embed_texts(*slot, texts, 8);   // still under the lock
//     // the lock is released when `slot` goes out of scope
//
// Locking: the slot's mutex is held for a whole preparation, downloads
// included, and for every embedding. Never call `ensure_embedding_model`
// again on a thread that still holds the guard it returned.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/poison_mutex.h"
#include "core/result.h"

namespace qz {

struct AppData;
struct AppHandle;
class MappedFile;

inline constexpr std::size_t kEmbeddingDimension = 384;
inline constexpr std::size_t kEmbeddingMaxTokens = 512;

inline constexpr std::string_view kEmbeddingModelFolder =
    "02-embedding-model-qdrant-paraphrase-multilingual-minilm-l12-v2-onnx-q";
// In the order in which missing files are probed and downloaded.
inline constexpr std::array<std::string_view, 5> kEmbeddingModelFiles = {
    "model_optimized.onnx", "tokenizer.json", "config.json", "special_tokens_map.json", "tokenizer_config.json",
};
inline constexpr std::string_view kEmbeddingProgressEvent = "embedding-download-progress";

// The bytes a runner is built from.
struct EmbeddingModelFiles {
    std::string tokenizer_json;
    std::string config_json;
    std::string special_tokens_map_json;
    std::string tokenizer_config_json;
    std::string model_onnx;
};

// Tokenizer plus ONNX Runtime session. Not copyable; shared by reference.
class EmbeddingRunner {
public:
    // `runtime_dirs`: folders searched for the ONNX Runtime library; empty means
    // the default places (beside the executable, then the development copy).
    // The tokenizer loads on a thread of its own while the session is created.
    // Failure: EmbeddingUnavailable with the runner's error text (the
    // tokenizer's when both fail).
    static Result<std::shared_ptr<EmbeddingRunner>> create(
        const EmbeddingModelFiles& files, const std::vector<std::filesystem::path>& runtime_dirs = {});
    // The same with the model mapped from its file, as the preparation reads
    // it; the mapping ends as soon as the session exists.
    static Result<std::shared_ptr<EmbeddingRunner>> create(std::string_view tokenizer_json, MappedFile model_onnx,
                                                           const std::vector<std::filesystem::path>& runtime_dirs);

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
                                                          const std::vector<std::filesystem::path>& runtime_dirs);
    std::unique_ptr<Impl> impl_;
};

// Empty at start-up; filled once by ensure_embedding_model and kept.
struct EmbeddingModelSlot {
    std::shared_ptr<EmbeddingRunner> runner;
};

using EmbeddingSlotGuard = PoisonMutex<EmbeddingModelSlot>::Guard;

// Where the model comes from.
struct EmbeddingModelSource {
    std::filesystem::path models_dir;
    // "<origin>/wp-content/uploads/downloads/quillmere-lite", no trailing '/'.
    std::string download_base;
    // Folders searched for the ONNX Runtime library; empty: the default places.
    std::vector<std::filesystem::path> runtime_dirs;
};

// Locks the slot and makes sure it holds the model, downloading missing files
// and building the runner on first need. Answers the still-locked slot.
// `app` (may be null) receives "embedding-download-progress" events; only the
// index job passes one. Failures (EmbeddingUnavailable) release the lock and
// leave the slot empty; a poisoned slot gives "model_lock_failed".
Result<EmbeddingSlotGuard> ensure_embedding_model(PoisonMutex<EmbeddingModelSlot>& slot,
                                                  const EmbeddingModelSource& source, const AppHandle* app);
// The same for the program's shared state (`embedding_slot`, `models_dir`, `download_base`).
Result<EmbeddingSlotGuard> ensure_embedding_model(const AppData& data, const AppHandle* app);

// Embeds with the model held by a locked slot; "model_not_initialized" when
// the slot is empty.
Result<std::vector<std::vector<float>>> embed_texts(EmbeddingSlotGuard& slot, const std::vector<std::string>& texts,
                                                    std::size_t batch_size);

// <models_dir>/orvandale/<kEmbeddingModelFolder>
std::filesystem::path embedding_model_dir(const std::filesystem::path& models_dir);
// <download_base>/<kEmbeddingModelFolder>/<file_name>
std::string embedding_model_file_url(std::string_view download_base, std::string_view file_name);
// True unless the path names a regular file of more than 0 bytes.
bool model_file_missing(const std::filesystem::path& model_dir, std::string_view file_name);
// The file's bytes, or EmbeddingUnavailable with the I/O error's text.
Result<std::string> read_model_file(const std::filesystem::path& model_dir, std::string_view file_name);

AppError model_not_initialized_error();
AppError embedding_error(std::string text);

}  // namespace qz
