#include "indexing/index_jobs.h"

#include <utility>

#include "core/database.h"
#include "core/library_state.h"
#include "indexing/folder_watcher.h"
#include "indexing/index_job_run.h"
#include "platform/detached_thread.h"

namespace qz {
namespace {

namespace fs = std::filesystem;

bool is_existing_directory(const fs::path& folder) {
    std::error_code ec;
    return fs::is_directory(folder, ec);
}

// Marks a running job to be followed by a sync of the folder just stored.
// The mark is made while the job-status lock shows the job running, so the
// job ends only after it; a job that has ended is not marked, and nothing
// follows it.
void note_folder_chosen(const IndexingContext& data) {
    auto status = data.index_job->lock();
    if (status.poisoned() || !status->running) return;
    auto watcher = data.watcher->lock();
    if (!watcher.poisoned()) watcher->folder_chosen_during_job = true;
}

bool data_folder_unavailable(const AppError& error) { return error.kind == ErrorKind::DataDirUnavailable; }

// A sync owed to `folder` goes to the active watcher when it watches that
// folder; any other watcher's paths name other files, and its folder is
// synced by whoever chose it.
void owe_to_watcher_of(PoisonMutex<WatcherState>& state, const fs::path& folder, OwedSync owed) {
    auto watcher = state.lock();
    if (watcher.poisoned() || !watcher->active || !watcher->active->pending) return;
    if (watcher->active->pending->folder().native() == folder.native()) watcher->active->pending->owe(std::move(owed));
}

// The follow-up of `job` could not tell the chosen folder, or sync it, while
// the data folder was unavailable. The active watcher watches the folder
// chosen last (set_directory restarts it for that folder), so the sync is
// owed to it, unless it watches the job's own folder, which the library
// holds already. With no watcher yet (one is being started, or could not
// be), the next one started takes it.
void owe_follow_up(PoisonMutex<WatcherState>& state, const fs::path& job_folder, const std::optional<AppHandle>& app) {
    auto watcher = state.lock();
    if (watcher.poisoned()) return;
    if (!watcher->active || !watcher->active->pending) {
        watcher->owed_follow_up = OwedFollowUp{job_folder, app};
        return;
    }
    if (watcher->active->pending->folder().native() != job_folder.native()) {
        watcher->active->pending->owe(OwedSync{{}, app});
    }
}

Result<IndexJobStatus> sync_if_indexed(const IndexingContext& data, std::optional<AppHandle> app,
                                       bool owed_when_data_folder_unavailable) {
    IndexJobStatus current = index_job_snapshot(*data.index_job);
    if (current.running) return current;
    fs::path folder;
    {
        auto db = open_database(data.db_path);
        if (!db.ok()) return std::move(db).error();
        auto selected = get_setting(*db, kSelectedDirectoryKey);
        if (!selected.ok()) return std::move(selected).error();
        if (!*selected) return index_job_snapshot(*data.index_job);
        folder = path_from_stored_text(**selected);
        if (!is_existing_directory(folder)) return index_job_snapshot(*data.index_job);
        auto last = get_setting(*db, kLastIndexedAtKey);
        if (!last.ok()) return std::move(last).error();
        if (!*last) {
            auto count = count_documents(*db, std::nullopt);
            if (!count.ok()) return std::move(count).error();
            if (*count == 0) return index_job_snapshot(*data.index_job);
        }
    }
    IndexJob job = make_index_job(data, folder, JobOperation::Sync, std::move(app));
    job.owed_when_data_folder_unavailable = owed_when_data_folder_unavailable;
    return start_index_job(std::move(job));
}

// A folder chosen while the job ran leaves the library holding the job's
// folder; a sync of the chosen folder, started as "start_index_sync" starts
// it, brings the library to it at once rather than at the user's next
// request.
void follow_the_chosen_folder(const IndexJob& job) {
    auto watcher_state = job.watcher.lock();
    if (!watcher_state) return;
    {
        auto watcher = watcher_state->lock();
        if (watcher.poisoned() || !std::exchange(watcher->folder_chosen_during_job, false)) return;
    }
    std::optional<std::string> selected;
    {
        auto db = open_database(job.db_path);
        if (!db.ok()) {
            if (data_folder_unavailable(db.error())) owe_follow_up(*watcher_state, job.folder, job.app);
            return;
        }
        auto setting = get_setting(*db, kSelectedDirectoryKey);
        if (!setting.ok()) return;
        selected = std::move(*setting);
    }
    if (!selected || path_from_stored_text(*selected).native() == job.folder.native()) return;
    IndexingContext data;
    data.db_path = job.db_path;
    data.models_dir = job.models_dir;
    data.embedding_slot = job.embedding_slot;
    data.index_job = job.status;
    data.watcher = watcher_state;
    data.download_base = job.download_base;
    auto started = sync_if_indexed(data, job.app, true);
    if (!started.ok() && data_folder_unavailable(started.error())) owe_follow_up(*watcher_state, job.folder, job.app);
}

}  // namespace

Result<LibraryState> set_directory(const std::string& path, const IndexingContext& data) {
    // The system reads a path only up to its first NUL byte, so such a text
    // would name another folder than the one written.
    if (path.find('\0') != std::string::npos) return make_error(ErrorKind::InvalidDirectory);
    std::error_code ec;
    const fs::path canonical = fs::canonical(path, ec);
    if (ec) return make_error(ErrorKind::InvalidDirectory);
    const std::string folder_text = stored_path_text(canonical);
    if (!is_existing_directory(path_from_stored_text(folder_text))) return make_error(ErrorKind::InvalidDirectory);

    auto db = open_database(data.db_path);
    if (!db.ok()) return std::move(db).error();
    if (auto stored = set_setting(*db, kSelectedDirectoryKey, folder_text); !stored.ok()) {
        return std::move(stored).error();
    }
    note_folder_chosen(data);
    if (auto watching = restart_watcher(data); !watching.ok()) return std::move(watching).error();
    return read_library_state(*db);
}

Result<IndexJobStatus> start_indexing(const AppHandle& app, const IndexingContext& data) {
    fs::path folder;
    {
        auto db = open_database(data.db_path);
        if (!db.ok()) return std::move(db).error();
        auto selected = get_setting(*db, kSelectedDirectoryKey);
        if (!selected.ok()) return std::move(selected).error();
        if (!*selected) return make_error(ErrorKind::MissingDirectory);
        folder = path_from_stored_text(**selected);
    }
    if (!is_existing_directory(folder)) return make_error(ErrorKind::InvalidDirectory);
    if (auto watching = restart_watcher(data); !watching.ok()) return std::move(watching).error();
    return start_index_job(make_index_job(data, folder, JobOperation::Full, app));
}

Result<IndexJobStatus> start_index_sync(const AppHandle& app, const IndexingContext& data) {
    if (auto watching = restart_watcher(data); !watching.ok()) return std::move(watching).error();
    return start_sync_if_indexed(data, app);
}

Result<IndexJobStatus> start_sync_if_indexed(const IndexingContext& data, std::optional<AppHandle> app) {
    return sync_if_indexed(data, std::move(app), false);
}

Result<IndexJobStatus> start_sync_job(const IndexingContext& data, const fs::path& folder,
                                      std::optional<AppHandle> app) {
    return start_index_job(make_index_job(data, folder, JobOperation::Sync, std::move(app)));
}

Result<IndexJobStatus> start_index_job(IndexJob job) {
    auto offer = offer_index_job(std::move(job));
    if (!offer.ok()) return std::move(offer).error();
    return std::move(offer->status);
}

Result<JobOffer> offer_index_job(IndexJob job, const std::atomic<bool>* withdrawn) {
    {
        auto status = job.status->lock();
        if (status.poisoned()) return runtime_error("index_job_lock_failed");
        // The test and the switch to running share one hold of the lock, so
        // two requests can never both start a job.
        if (status->running || (withdrawn && withdrawn->load())) return JobOffer{IndexJobStatus(*status), false};
        *status = idle_job_status();
        status->running = true;
        status->operation = job.operation == JobOperation::Full ? "full" : "sync";
        status->phase = job.operation == JobOperation::Full ? "preparing_model" : "scanning";
    }
    auto cell = job.status;
    start_detached_thread([job = std::move(job)]() mutable { index_job_thread(std::move(job)); });
    return JobOffer{index_job_snapshot(*cell), true};
}

void index_job_thread(IndexJob job) {
    Status outcome = ok_status();
    try {
        outcome = run_index_job(job);
    } catch (const std::exception& error) {
        // An escaping exception would end the whole program; the job ends
        // as failed instead, like any other error.
        outcome = runtime_error(error.what());
    }
    if (!outcome.ok()) mark_job_failed(*job.status, outcome.error());
    try {
        // Whatever the sync did before it failed, running it again from the
        // start brings the library in line all the same.
        if (!outcome.ok() && data_folder_unavailable(outcome.error()) && job.owed_when_data_folder_unavailable &&
            job.operation == JobOperation::Sync) {
            if (auto watcher_state = job.watcher.lock()) {
                owe_to_watcher_of(*watcher_state, job.folder, OwedSync{job.changed_paths, job.app});
            }
        }
        follow_the_chosen_folder(job);
    } catch (const std::exception&) {
        // The follow-up is a courtesy; the job itself has ended as it did.
    }
}

IndexJob make_index_job(const IndexingContext& data, const fs::path& folder, JobOperation operation,
                        std::optional<AppHandle> app) {
    IndexJob job;
    job.db_path = data.db_path;
    job.models_dir = data.models_dir;
    job.embedding_slot = data.embedding_slot;
    job.status = data.index_job;
    job.folder = folder;
    job.operation = operation;
    job.app = std::move(app);
    job.download_base = data.download_base;
    job.watcher = data.watcher;
    return job;
}

}  // namespace qz
