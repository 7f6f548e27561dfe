/*
 * Reads and ends an index job through its status cell, and turns status records into JSON text.
 * Every read and write takes the cell's lock. On a poisoned lock the two writers do nothing, while
 * the snapshot answers a record it builds itself. Both serializers write the summary keys through
 * one shared helper.
 */
#include "indexing/index_job_status.h"

#include "core/json_text.h"

namespace qz {
namespace {

// Shared by serialize_job_summary and the status's "summary" key, so both write the same eight
// keys in the same order.
Json summary_json(const JobSummary& s) {
    Json out = Json::object();
    out["total_seen"] = s.total_seen;
    out["indexed_documents"] = s.indexed_documents;
    out["ocr_documents"] = s.ocr_documents;
    out["requires_ocr_documents"] = s.requires_ocr_documents;
    out["skipped_documents"] = s.skipped_documents;
    out["removed_documents"] = s.removed_documents;
    out["total_chunks"] = s.total_chunks;
    out["embedded_chunks"] = s.embedded_chunks;
    return out;
}

}  // namespace

IndexJobStatus idle_job_status() { return IndexJobStatus{}; }

IndexJobStatus index_job_snapshot(JobStatusCell& cell) {
    auto guard = cell.lock();
    // The poisoned cell is not read or repaired; a fresh idle record is changed into a failure
    // instead.
    if (guard.poisoned()) {
        IndexJobStatus failed = idle_job_status();
        failed.phase = "failed";
        failed.error_code = std::string(error_code(ErrorKind::Runtime));
        return failed;
    }
    return *guard;
}

void mark_job_failed(JobStatusCell& cell, const AppError& error) {
    auto guard = cell.lock();
    if (guard.poisoned()) return;
    guard->running = false;
    guard->phase = "failed";
    guard->error_code = std::string(error_code(error.kind));
    // Clearing the file means a finished job shows no file in progress, while its counters stay as
    // they were.
    guard->current_file.reset();
}

void mark_job_complete(JobStatusCell& cell, const JobSummary& summary) {
    auto guard = cell.lock();
    if (guard.poisoned()) return;
    guard->running = false;
    guard->phase = "complete";
    guard->current_file.reset();
    guard->summary = summary;
}

std::string serialize_job_summary(const JobSummary& summary) { return to_json_text(summary_json(summary)); }

std::string serialize_index_job_status(const IndexJobStatus& s) {
    Json out = Json::object();
    out["running"] = s.running;
    out["operation"] = s.operation;
    out["phase"] = s.phase;
    out["processed_files"] = s.processed_files;
    out["total_files"] = s.total_files;
    out["current_file"] = optional_json(s.current_file);
    out["indexed_documents"] = s.indexed_documents;
    out["ocr_documents"] = s.ocr_documents;
    out["requires_ocr_documents"] = s.requires_ocr_documents;
    out["skipped_documents"] = s.skipped_documents;
    out["removed_documents"] = s.removed_documents;
    out["total_chunks"] = s.total_chunks;
    out["embedded_chunks"] = s.embedded_chunks;
    out["error_code"] = optional_json(s.error_code);
    // A job that has not completed has no summary, which is written as JSON null.
    out["summary"] = s.summary ? summary_json(*s.summary) : Json(nullptr);
    return to_json_text(out);
}

}  // namespace qz
