#include "indexing/index_job_run.h"

#include <algorithm>
#include <set>

#include "core/document_removal.h"
#include "core/library_state.h"
#include "core/path_text.h"
#include "core/rfc3339.h"
#include "embedding/embedding_model.h"
#include "indexing/document_indexing.h"
#include "indexing/folder_scan.h"
#include "platform/file_identity.h"
#include "platform/pdf_text_extractor.h"

namespace qz {
namespace {

namespace fs = std::filesystem;

// Writes to the status cell for one short section; a poisoned cell is left
// alone and the job goes on.
template <class F>
void publish(JobStatusCell& cell, F&& write) {
    auto guard = cell.lock();
    if (guard.poisoned()) return;
    write(*guard);
}

struct Counters {
    std::uint64_t processed = 0, indexed = 0, ocr = 0, requires_ocr = 0, skipped = 0, removed = 0, chunks = 0,
                  embedded = 0;

    void add(const IndexedDocument& result) {
        if (result.left_as_it_was) return;
        if (result.status == "indexed") {
            ++indexed;
        } else if (result.status == "requires_ocr") {
            ++requires_ocr;
        } else {
            ++skipped;
        }
        if (result.ocr_pages != 0) ++ocr;
        chunks += result.chunk_count;
        embedded += result.embedded_count;
    }

    void publish_document_counts(IndexJobStatus& status) const {
        status.processed_files = processed;
        status.indexed_documents = indexed;
        status.ocr_documents = ocr;
        status.requires_ocr_documents = requires_ocr;
        status.skipped_documents = skipped;
        status.total_chunks = chunks;
        status.embedded_chunks = embedded;
    }

    JobSummary summary(std::uint64_t total_seen) const {
        return JobSummary{total_seen, indexed, ocr, requires_ocr, skipped, removed, chunks, embedded};
    }
};

EmbeddingModelSource model_source(const IndexJob& job) { return {job.models_dir, job.download_base, {}}; }

// Loads the model (downloading it when needed) and lets go of the slot at once.
Status prepare_model(const IndexJob& job) {
    auto slot = ensure_embedding_model(*job.embedding_slot, model_source(job), job.app ? &*job.app : nullptr);
    if (!slot.ok()) return std::move(slot).error();
    if (!(*slot)->runner) return model_not_initialized_error();
    return ok_status();
}

// Indexes one file in its turn; a sync replaces the file's stored rows.
// A path whose metadata can no longer be read (gone since the scan) is left
// as it is, as the scan and the sync's comparison leave such a path: nothing
// is written or removed, and only the processed count moves.
Status index_one(const IndexJob& job, DbConnection& db, const fs::path& file, Counters& counters,
                 ReadAhead& read_ahead, std::size_t position) {
    publish(*job.status, [&](IndexJobStatus& s) {
        s.phase = "indexing";
        s.processed_files = counters.processed;
        s.current_file = display_path(job.folder, file);
    });
    read_ahead.reach(position);
    if (auto facts = read_file_facts(job.folder, file); facts.ok()) {
        auto result = index_document(db, *facts, file, *job.embedding_slot, model_source(job),
                                     [&](const FileFacts& read, const fs::path&) {
                                         return read_ahead.extract(position, read);
                                     },
                                     job.operation == JobOperation::Sync);
        if (!result.ok()) return std::move(result).error();
        counters.add(*result);
    }
    ++counters.processed;
    publish(*job.status, [&](IndexJobStatus& s) { counters.publish_document_counts(s); });
    return ok_status();
}

// Indexes the files in their order while the ones after the current file are
// read ahead; every thread of the read-ahead has ended when this returns.
Status index_files(const IndexJob& job, DbConnection& db, const std::vector<fs::path>& files, Counters& counters) {
    ReadAhead read_ahead(job.db_path, job.folder, files, job.read_ahead_workers);
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (auto done = index_one(job, db, files[i], counters, read_ahead, i); !done.ok()) return done;
    }
    return ok_status();
}

Status store_last_indexed_at(DbConnection& db) { return set_setting(db, kLastIndexedAtKey, now_rfc3339()); }

Status clear_index(DbConnection& db) {
    auto fail = [&](const AppError& error) {
        rollback_quietly(db);
        return Status(error);
    };
    // IMMEDIATE, not DEFERRED: the first statement deletes from the FTS5
    // table, which reads before it writes, and SQLite refuses to upgrade a
    // read to a write lock without waiting. Taking the write lock up front
    // lets the job wait out another writer like every other write does.
    if (auto begun = execute_sql(db, "BEGIN IMMEDIATE"); !begun.ok()) return fail(begun.error());
    for (const char* sql : {"DELETE FROM chunks_fts", "DELETE FROM chunks", "DELETE FROM documents"}) {
        if (auto done = execute_sql(db, sql); !done.ok()) return fail(done.error());
    }
    if (auto failed = commit_or_rollback(db)) return runtime_error_from_sql(*failed);
    return ok_status();
}

// The documents a sync works on. A folder that could not be read tells
// nothing of what it holds: the stored documents under it are held as they
// are (neither removed nor indexed again) and keep their places in path
// order, so that the files after them do not move up into the first 150.
struct SyncScope {
    std::vector<fs::path> kept;           // the first 150 of the scanned and the held paths
    std::vector<fs::path> readable_kept;  // those of them not under an unreadable folder
    std::set<std::string> held;           // stored keys under an unreadable folder
};

SyncScope sync_scope(const FolderScan& scan, const StoredMap& stored) {
    const auto unreadable = [&](const fs::path& path) {
        return std::any_of(scan.unreadable_folders.begin(), scan.unreadable_folders.end(),
                           [&](const fs::path& folder) { return path_starts_with(path, folder); });
    };
    SyncScope scope;
    std::vector<fs::path> listed = scan.files;
    if (!scan.unreadable_folders.empty()) {
        std::set<std::string> listed_keys;
        for (const auto& path : listed) listed_keys.insert(stored_path_text(path));
        for (const auto& [key, file] : stored) {
            fs::path path = path_from_stored_text(key);
            if (!unreadable(path)) continue;
            scope.held.insert(key);
            if (!listed_keys.count(key)) listed.push_back(std::move(path));
        }
        std::stable_sort(listed.begin(), listed.end(), PathOrder{});
    }
    listed.resize(std::min(listed.size(), static_cast<std::size_t>(kMaxFiles)));
    scope.kept = std::move(listed);
    for (const auto& path : scope.kept) {
        if (!unreadable(path)) scope.readable_kept.push_back(path);
    }
    return scope;
}

// The scan read the folder it opened, wherever that went meanwhile; what it
// found tells nothing about a folder put at the path since (or about no
// folder there at all), so a sync whose chosen folder is no longer the one
// it scanned removes and reads nothing. A folder that could not be opened
// was not scanned: the scan already holds everything under it.
bool still_the_scanned_folder(const fs::path& folder, const FolderScan& scan) {
    return !scan.folder_identity || file_identity(folder) == scan.folder_identity;
}

Status run_full_job(const IndexJob& job) {
    publish(*job.status, [](IndexJobStatus& s) { s.phase = "preparing_model"; });
    if (auto ready = prepare_model(job); !ready.ok()) return ready;

    publish(*job.status, [](IndexJobStatus& s) { s.phase = "scanning"; });
    std::vector<fs::path> scanned = scan_directory(job.folder);
    const std::size_t limit = std::min(scanned.size(), static_cast<std::size_t>(kMaxFiles));
    publish(*job.status, [&](IndexJobStatus& s) { s.total_files = limit; });

    publish(*job.status, [](IndexJobStatus& s) { s.phase = "clearing"; });
    auto db = open_database(job.db_path);
    if (!db.ok()) return std::move(db).error();
    if (auto cleared = clear_index(*db); !cleared.ok()) return cleared;

    Counters counters;
    const std::vector<fs::path> files(scanned.begin(), scanned.begin() + static_cast<std::ptrdiff_t>(limit));
    if (auto done = index_files(job, *db, files, counters); !done.ok()) return done;
    if (auto stored = store_last_indexed_at(*db); !stored.ok()) return stored;
    mark_job_complete(*job.status, counters.summary(scanned.size()));
    return ok_status();
}

Status run_sync_job(const IndexJob& job) {
    publish(*job.status, [](IndexJobStatus& s) { s.phase = "scanning"; });
    const FolderScan scan = scan_folder(job.folder);

    auto db = open_database(job.db_path);
    if (!db.ok()) return std::move(db).error();
    auto stored = read_stored_map(*db);
    if (!stored.ok()) return std::move(stored).error();
    if (auto marked = mark_unsettled_documents(*db, *stored); !marked.ok()) return marked;

    const SyncScope scope = sync_scope(scan, *stored);
    std::set<std::string> scanned_set;
    for (const auto& path : scope.kept) scanned_set.insert(stored_path_text(path));

    std::vector<std::string> removed;
    for (const auto& [key, file] : *stored) {
        if (!scanned_set.count(key) && !scope.held.count(key)) removed.push_back(key);
    }
    std::vector<fs::path> changed = select_changed_files(scope.readable_kept, *stored, job.changed_paths);
    if (!still_the_scanned_folder(job.folder, scan)) {
        removed.clear();
        changed.clear();
    }

    if (removed.empty() && changed.empty()) {
        publish(*job.status, [](IndexJobStatus& s) {
            s.running = false;
            s.phase = "idle";
            s.current_file.reset();
        });
        return ok_status();
    }

    publish(*job.status, [&](IndexJobStatus& s) {
        s.phase = "syncing";
        s.total_files = removed.size() + changed.size();
    });

    Counters counters;
    for (const auto& key : removed) {
        publish(*job.status, [&](IndexJobStatus& s) { s.current_file = display_path(job.folder, path_from_stored_text(key)); });
        auto deleted = delete_document_by_path(*db, key);
        if (!deleted.ok()) return std::move(deleted).error();
        counters.removed += *deleted;
        ++counters.processed;
        publish(*job.status, [&](IndexJobStatus& s) {
            s.processed_files = counters.processed;
            s.removed_documents = counters.removed;
        });
    }

    if (!changed.empty()) {
        publish(*job.status, [](IndexJobStatus& s) { s.phase = "preparing_model"; });
        if (auto ready = prepare_model(job); !ready.ok()) return ready;
        if (auto done = index_files(job, *db, changed, counters); !done.ok()) return done;
    }

    if (auto stored_time = store_last_indexed_at(*db); !stored_time.ok()) return stored_time;
    mark_job_complete(*job.status, counters.summary(scan.files.size()));
    return ok_status();
}

}  // namespace

Result<StoredMap> read_stored_map(DbConnection& db) {
    auto statement = Statement::prepare(db, "SELECT absolute_path, size_bytes, modified_unix\nFROM documents");
    if (!statement.ok()) return std::move(statement).error();
    StoredMap stored;
    for (;;) {
        auto row = statement->step();
        if (!row.ok()) return std::move(row).error();
        if (!*row) break;
        auto path = statement->column_text(0);
        if (!path.ok()) return std::move(path).error();
        auto size = statement->column_int64(1);
        if (!size.ok()) return std::move(size).error();
        auto modified = statement->column_int64(2);
        if (!modified.ok()) return std::move(modified).error();
        stored.emplace(std::move(*path), StoredFile{*size, *modified});
    }
    return stored;
}

Status mark_unsettled_documents(DbConnection& db, StoredMap& stored) {
    auto statement = Statement::prepare(
        db, "SELECT d.absolute_path FROM documents d WHERE NOT EXISTS (SELECT 1 FROM extraction_cache c "
            "WHERE c.absolute_path = d.absolute_path AND c.size_bytes = d.size_bytes "
            "AND c.modified_unix = d.modified_unix)");
    if (!statement.ok()) return std::move(statement).error();
    for (;;) {
        auto row = statement->step();
        if (!row.ok()) return std::move(row).error();
        if (!*row) break;
        auto path = statement->column_text(0);
        if (!path.ok()) return std::move(path).error();
        if (auto found = stored.find(*path); found != stored.end()) found->second.settled = false;
    }
    // Rows of UTF-16 text read as UTF-8 by an earlier version: so the
    // library mends itself at the next sync.
    auto misread = documents_read_before_utf16_marks(db);
    if (!misread.ok()) return std::move(misread).error();
    for (const auto& path : *misread) {
        if (auto found = stored.find(path); found != stored.end()) found->second.settled = false;
    }
    return ok_status();
}

bool is_under_changed_path(const fs::path& path, const ChangedPaths& changed_paths) {
    return std::any_of(changed_paths.begin(), changed_paths.end(),
                       [&](const fs::path& changed) { return path_starts_with(path, changed); });
}

std::vector<fs::path> select_changed_files(const std::vector<fs::path>& candidates, const StoredMap& stored,
                                           const ChangedPaths& changed_paths) {
    std::vector<fs::path> changed;
    for (const auto& path : candidates) {
        std::error_code ec;
        const auto size = fs::file_size(path, ec);
        if (ec) continue;
        const auto written = fs::last_write_time(path, ec);
        if (ec) continue;
        const auto found = stored.find(stored_path_text(path));
        if (found == stored.end() || found->second.size_bytes != static_cast<std::int64_t>(size) ||
            is_under_changed_path(path, changed_paths) || found->second.modified_unix != unix_seconds(written) ||
            !found->second.settled) {
            changed.push_back(path);
        }
    }
    return changed;
}

Status run_index_job(const IndexJob& job) {
    Status done = job.operation == JobOperation::Full ? run_full_job(job) : run_sync_job(job);
    // The PDF text hosts served this job; the next one starts its own.
    end_idle_pdf_text_hosts();
    return done;
}

}  // namespace qz
