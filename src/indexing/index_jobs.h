// Index job control: choosing the folder, accepting jobs one at a time and
// running each accepted job on a thread of its own.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "core/app_handle.h"
#include "core/library_state.h"
#include "core/path_text.h"
#include "core/poison_mutex.h"
#include "core/result.h"
#include "embedding/embedding_model.h"
#include "indexing/index_job_status.h"
#include "indexing/read_ahead.h"
#include "indexing/watcher_state.h"

namespace qz {

// What the indexing commands, jobs and watcher take from the program's shared
// state: copies of its paths and download address, and new references to the
// three cells they share with the rest of the program.
struct IndexingContext {
    std::filesystem::path db_path;
    std::filesystem::path models_dir;
    std::shared_ptr<PoisonMutex<EmbeddingModelSlot>> embedding_slot;
    std::shared_ptr<JobStatusCell> index_job;
    std::shared_ptr<PoisonMutex<WatcherState>> watcher;
    // Base of the model downloads, without a trailing '/'.
    std::string download_base;
};

enum class JobOperation { Full, Sync };

// Paths reported by the folder watcher, in their stored text form, kept once
// each in path order (component by component, bytes unsigned).
using ChangedPaths = std::set<std::filesystem::path, PathOrder>;

// Everything one job needs; it owns its copies and shares the two cells.
struct IndexJob {
    std::filesystem::path db_path;
    std::filesystem::path models_dir;
    std::shared_ptr<PoisonMutex<EmbeddingModelSlot>> embedding_slot;
    std::shared_ptr<JobStatusCell> status;
    std::filesystem::path folder;  // in stored text form
    JobOperation operation = JobOperation::Full;
    ChangedPaths changed_paths;
    // Set for jobs started by a command or at start-up, so that a model
    // download reports progress; absent for jobs started by the watcher.
    std::optional<AppHandle> app;
    // Where model files are downloaded from (IndexingContext::download_base).
    std::string download_base;
    // Threads that read scanned PDFs ahead of the job (read_ahead_workers());
    // 0 reads every file on the job's own thread.
    std::size_t read_ahead_workers = qz::read_ahead_workers();
    // Set for the syncs the folder watcher starts and for the one that
    // follows a folder chosen while a job ran, which nobody asked for and
    // whose failure nobody sees: such a sync that fails because the data
    // folder is unavailable is owed to the watcher of its folder (when that
    // is the active one), which runs it again once the data folder is back.
    bool owed_when_data_folder_unavailable = false;
    // The shared watcher state, through which the job learns that another
    // folder was chosen while it ran; absent, it never learns it. Not owned:
    // the watcher thread holds a job of its own, and the state holds the
    // watcher whose discarding ends that thread.
    std::weak_ptr<PoisonMutex<WatcherState>> watcher;
};

// A job over `folder` (stored text form) for the shared state's database,
// model slot and status.
IndexJob make_index_job(const IndexingContext& data, const std::filesystem::path& folder, JobOperation operation,
                        std::optional<AppHandle> app = std::nullopt);

// "set_directory": stores the canonical folder, restarts the watcher for it
// and answers the library state. InvalidDirectory when the path cannot be
// canonicalised, is not a directory or holds a NUL byte. Starts no job; a
// job that runs meanwhile is followed by a sync of the new folder when it ends.
Result<LibraryState> set_directory(const std::string& path, const IndexingContext& data);

// "start_indexing": a full job over the stored folder. MissingDirectory when
// none was chosen, InvalidDirectory when it is gone.
Result<IndexJobStatus> start_indexing(const AppHandle& app, const IndexingContext& data);

// "start_index_sync": restarts the watcher, then start_sync_if_indexed.
Result<IndexJobStatus> start_index_sync(const AppHandle& app, const IndexingContext& data);

// Starts a sync job only when the chosen folder exists and the library was
// indexed before; otherwise answers the current status.
Result<IndexJobStatus> start_sync_if_indexed(const IndexingContext& data, std::optional<AppHandle> app);

// A sync job with no reported paths.
Result<IndexJobStatus> start_sync_job(const IndexingContext& data, const std::filesystem::path& folder,
                                      std::optional<AppHandle> app);

// Accepts the job unless one is running (then answers the running job's
// record), and starts it on a detached thread. Runtime "index_job_lock_failed"
// when the status mutex is poisoned.
Result<IndexJobStatus> start_index_job(IndexJob job);

// start_index_job's answer, and whether it started the job (false: another
// job was running, or `withdrawn` was set, and this one was dropped).
struct JobOffer {
    IndexJobStatus status;
    bool accepted = false;
};
// `withdrawn`, when given, is looked at under the job-status lock, in the
// same hold that accepts the job: a flag set before that hold keeps the job
// from starting, and one set after it finds the job already running.
Result<JobOffer> offer_index_job(IndexJob job, const std::atomic<bool>* withdrawn = nullptr);

// Body of the job thread: runs the job and records its failure. When a
// folder other than the job's was chosen while it ran, a sync of the chosen
// folder follows as start_sync_if_indexed starts it, with the job's
// application handle; found the data folder unavailable, that sync is owed
// to the watcher of the chosen folder (the active one, or else the next one
// started), which runs it once the data folder is back.
void index_job_thread(IndexJob job);

}  // namespace qz
