// The one visible record of the index job: what the page polls while a job runs.
//
// Only the job thread and the command that accepts a job write it, always under
// the cell's mutex and never while doing database, file or network work.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/app_error.h"
#include "core/poison_mutex.h"

namespace qz {

// Final counters of a completed job. `total_seen` is the scan's count before
// the 150-file cut, so it may exceed the status's `total_files`.
struct JobSummary {
    std::uint64_t total_seen = 0;
    std::uint64_t indexed_documents = 0;
    std::uint64_t ocr_documents = 0;
    std::uint64_t requires_ocr_documents = 0;
    std::uint64_t skipped_documents = 0;
    std::uint64_t removed_documents = 0;
    std::uint64_t total_chunks = 0;
    std::uint64_t embedded_chunks = 0;

    bool operator==(const JobSummary&) const = default;
};

struct IndexJobStatus {
    bool running = false;
    std::string operation = "idle";  // "idle", "full" or "sync"
    std::string phase = "idle";      // "idle", "preparing_model", "scanning", "clearing",
                                     // "syncing", "indexing", "complete", "failed"
    std::uint64_t processed_files = 0;
    std::uint64_t total_files = 0;
    std::optional<std::string> current_file;  // display path, '/' separators
    std::uint64_t indexed_documents = 0;
    std::uint64_t ocr_documents = 0;
    std::uint64_t requires_ocr_documents = 0;
    std::uint64_t skipped_documents = 0;
    std::uint64_t removed_documents = 0;
    std::uint64_t total_chunks = 0;
    std::uint64_t embedded_chunks = 0;
    std::optional<std::string> error_code;  // code of the AppError that ended the job
    std::optional<JobSummary> summary;      // present once the job completed

    bool operator==(const IndexJobStatus&) const = default;
};

using JobStatusCell = PoisonMutex<IndexJobStatus>;

// No job since start-up: not running, "idle"/"idle", every count 0.
IndexJobStatus idle_job_status();

// A copy of the cell. Never fails: a poisoned mutex answers the idle record
// with phase "failed" and error_code "runtime_error", leaving the cell as it is.
IndexJobStatus index_job_snapshot(JobStatusCell& cell);

// Ends the job as failed, keeping operation, counts and summary; the error's
// text is not stored, only its code. Skipped silently on a poisoned mutex.
void mark_job_failed(JobStatusCell& cell, const AppError& error);

// Ends the job as complete with its summary, keeping operation, counts and
// error_code. Skipped silently on a poisoned mutex.
void mark_job_complete(JobStatusCell& cell, const JobSummary& summary);

// Compact JSON, fifteen keys in field order, absent optionals as null.
std::string serialize_index_job_status(const IndexJobStatus& status);
std::string serialize_job_summary(const JobSummary& summary);

}  // namespace qz
