// The one shared state, built once at start-up and handed to every command.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "core/held_data_folder.h"
#include "core/poison_mutex.h"
#include "embedding/embedding_model.h"
#include "indexing/index_job_status.h"
#include "indexing/index_jobs.h"
#include "indexing/watcher_state.h"
#include "platform/data_folder_lock.h"
#include "summaries/summary_server.h"

namespace qz {

struct AppData {
    std::filesystem::path db_path;
    std::filesystem::path models_dir;
    std::filesystem::path summary_model_dir;

    // Each member is reference counted so that threads started by a command
    // (index job, watcher, blocking workers) keep it alive after the call.
    std::shared_ptr<PoisonMutex<EmbeddingModelSlot>> embedding_slot;
    std::shared_ptr<PoisonMutex<IndexJobStatus>> index_job;
    std::shared_ptr<PoisonMutex<SummaryServerState>> summary_server;
    std::shared_ptr<PoisonMutex<WatcherState>> watcher;

    // Build settings, never changed after start-up. Tests and the command
    // harness point them at loopback servers.
    // Base of the model downloads, without a trailing '/':
    // "<origin>/wp-content/uploads/downloads/quillmere-lite".
    std::string download_base;
    // Full address of the update manifest.
    std::string manifest_url;
    // Folder of the running executable; "llama-server" is looked for beside it.
    std::filesystem::path executable_dir;
    // This process's hold on the data folder, kept until the last copy of the
    // shared state goes (in the programs: until the process ends).
    std::shared_ptr<const DataFolderLock> data_folder_lock;
    // The data folder's registration as held, through which its files are
    // reached (core/held_data_folder.h); it keeps the lock alive with it.
    std::shared_ptr<const HeldDataFolder> held_data_folder;
};

// What the indexing takes from the shared state: its paths, its download
// address and new references to the model slot, the job status and the
// watcher.
IndexingContext indexing_context(const AppData& data);

// The shared embedding model as the search reaches it.
SharedEmbeddingModel shared_embedding_model(const AppData& data);

}  // namespace qz
