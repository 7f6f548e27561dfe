// The application data an index-job benchmark runs its jobs on.
#pragma once

#include <filesystem>
#include <memory>

#include "app/app_data.h"
#include "embedding/embedding_model.h"
#include "indexing/index_job_status.h"

namespace qz::bench {

// Data kept in `dir`, with an idle job and a model folder whose files are
// links to `model_files`, so that no job ever downloads anything.
inline AppData job_data(const std::filesystem::path& dir, const std::filesystem::path& model_files) {
    AppData data;
    data.db_path = dir / "quillmere-lite.sqlite";
    data.models_dir = dir / "models";
    const std::filesystem::path model = embedding_model_dir(data.models_dir);
    std::filesystem::create_directories(model);
    for (auto name : kEmbeddingModelFiles) std::filesystem::create_symlink(model_files / name, model / name);
    data.embedding_slot = std::make_shared<PoisonMutex<EmbeddingModelSlot>>();
    data.index_job = std::make_shared<PoisonMutex<IndexJobStatus>>(idle_job_status());
    data.download_base = "http://127.0.0.1:9/unreachable";
    return data;
}

}  // namespace qz::bench
