/*
 * Builds the views that indexing and search take from AppData by copying its paths, download base
 * and reference-counted handles; each call adds new references to the shared objects.
 */
#include "app/app_data.h"

namespace qz {

IndexingContext indexing_context(const AppData& data) {
    return IndexingContext{data.db_path,   data.models_dir, data.embedding_slot,
                           data.index_job, data.watcher,    data.download_base};
}

SharedEmbeddingModel shared_embedding_model(const AppData& data) {
    return SharedEmbeddingModel{data.embedding_slot, EmbeddingModelSource{data.models_dir, data.download_base, {}}};
}

}  // namespace qz
