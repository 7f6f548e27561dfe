// The sentence-embedding model: its files on disk, their download, and the
// shared slot that keeps its runner (embedding/embedding_runner.h) loaded for
// the life of the process.
//
// Typical use, on a thread that may block:
//
//     auto slot = ensure_embedding_model(model, nullptr);
//     if (!slot) return std::move(slot).error();
//     auto vectors = embed_texts(*slot, texts, 8);   // still under the lock
//     // the lock is released when `slot` goes out of scope
//
// Locking: the slot's mutex is held for a whole preparation, downloads
// included, and for every embedding. Never call `ensure_embedding_model`
// again on a thread that still holds the guard it returned. Long work (a
// document's passages) takes the model in turns of one batch
// (`embed_texts_in_turns`), and waiters get the lock in the order they
// came, so a search waits for one batch at most, not for a whole document.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/poison_mutex.h"
#include "core/result.h"
#include "core/turn_mutex.h"
#include "embedding/embedding_runner.h"
#include "platform/http_client.h"

namespace qz {

struct AppHandle;

inline constexpr std::string_view kEmbeddingModelFolder =
    "02-embedding-model-qdrant-paraphrase-multilingual-minilm-l12-v2-onnx-q";
// In the order in which missing files are probed and downloaded.
inline constexpr std::array<std::string_view, 5> kEmbeddingModelFiles = {
    "model_optimized.onnx", "tokenizer.json", "config.json", "special_tokens_map.json", "tokenizer_config.json",
};
inline constexpr std::string_view kEmbeddingProgressEvent = "embedding-download-progress";

// Empty at start-up; filled once by ensure_embedding_model and kept.
struct EmbeddingModelSlot {
    // A search that waits while a job embeds in turns gets the model at the
    // end of the job's current turn, not whenever the job happens not to
    // hold it.
    using mutex_type = TurnMutex;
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
    // A download that receives nothing for this long fails.
    std::chrono::milliseconds stall_timeout = kDownloadStallTimeout;
};

// Locks the slot and makes sure it holds the model, downloading missing files
// and building the runner on first need. Answers the still-locked slot.
// `app` (may be null) receives "embedding-download-progress" events; only the
// index job passes one. Failures (EmbeddingUnavailable) release the lock and
// leave the slot empty; a poisoned slot gives "model_lock_failed". A failed
// download leaves no ".part" file, and a tokenizer or model file the runner
// cannot load is removed, so that the next call fetches it again. Probes and
// downloads follow redirects (HttpClientOptions::follow_redirects). The
// slot's lock makes the preparation, downloads included, one at a time.
Result<EmbeddingSlotGuard> ensure_embedding_model(PoisonMutex<EmbeddingModelSlot>& slot,
                                                  const EmbeddingModelSource& source, const AppHandle* app);

// The program's one model as its users reach it: the shared slot and where
// its files come from.
struct SharedEmbeddingModel {
    std::shared_ptr<PoisonMutex<EmbeddingModelSlot>> slot;
    EmbeddingModelSource source;
};

// The same for the shared model; "model_not_initialized" when it has no slot.
Result<EmbeddingSlotGuard> ensure_embedding_model(const SharedEmbeddingModel& model, const AppHandle* app);

// Embeds with the model held by a locked slot; "model_not_initialized" when
// the slot is empty.
Result<std::vector<std::vector<float>>> embed_texts(EmbeddingSlotGuard& slot, const std::vector<std::string>& texts,
                                                    std::size_t batch_size);

// The vectors of `texts`, as embed_texts gives them with `batch_size`, with
// the slot locked anew for each batch: whoever waits for the model (a
// search) gets it between two batches. The first turn is an
// ensure_embedding_model without a handle and fails as it does; every later
// one runs the model the first one found (the slot keeps its model once
// loaded) and fails with "model_lock_failed" when the lock was poisoned
// meanwhile. No text: the model is prepared all the same, and no vector.
Result<std::vector<std::vector<float>>> embed_texts_in_turns(PoisonMutex<EmbeddingModelSlot>& slot,
                                                             const EmbeddingModelSource& source,
                                                             std::vector<std::string> texts, std::size_t batch_size);

// <models_dir>/orvandale/<kEmbeddingModelFolder>
std::filesystem::path embedding_model_dir(const std::filesystem::path& models_dir);
// <download_base>/<kEmbeddingModelFolder>/<file_name>
std::string embedding_model_file_url(std::string_view download_base, std::string_view file_name);
// True unless the path names a regular file of more than 0 bytes.
bool model_file_missing(const std::filesystem::path& model_dir, std::string_view file_name);
// The file's bytes, or EmbeddingUnavailable with the I/O error's text.
Result<std::string> read_model_file(const std::filesystem::path& model_dir, std::string_view file_name);

AppError model_not_initialized_error();

}  // namespace qz
