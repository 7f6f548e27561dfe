// The work of one index job: a full rebuild of the chosen folder's index, or a
// sync that touches only what was removed, added or changed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/database.h"
#include "core/result.h"
#include "indexing/index_jobs.h"

namespace qz {

struct StoredFile {
    std::int64_t size_bytes = 0;
    std::int64_t modified_unix = 0;
    // False when the extraction cache does not hold what this row was made
    // from (the reading failed in the system, or was racily clean): the file
    // is read again even though its size and time are unchanged.
    bool settled = true;

    bool operator==(const StoredFile&) const = default;
};

// absolute_path -> (size, modification time) of every documents row, keys in
// byte order; a path held by several rows occurs once.
using StoredMap = std::map<std::string, StoredFile>;

Result<StoredMap> read_stored_map(DbConnection& db);

// Marks the stored documents whose extraction cache row does not match their
// size and modification time as not settled, and those whose text was read
// as UTF-8 behind a UTF-16 byte-order mark (documents_read_before_utf16_marks).
Status mark_unsettled_documents(DbConnection& db, StoredMap& stored);

// True when some reported path equals `path` or is one of its leading folders,
// component by component.
bool is_under_changed_path(const std::filesystem::path& path, const ChangedPaths& changed_paths);

// The files among `candidates` (kept in their order) that are new, differ in
// size or modification time from their stored row, lie under a reported path,
// or whose row is not settled. A file whose metadata cannot be read is left out.
std::vector<std::filesystem::path> select_changed_files(const std::vector<std::filesystem::path>& candidates,
                                                        const StoredMap& stored, const ChangedPaths& changed_paths);

// Runs the job to its end, publishing each step in the job's status cell
// (publishes are skipped while the cell is poisoned). On success the final
// status is written; an error ends the run at once and is the caller's to record.
Status run_index_job(const IndexJob& job);

}  // namespace qz
