/*
 * Tests how index job status records are serialised to JSON and how a JobStatusCell changes state.
 * Each test starts from a running job, applies mark_job_complete or mark_job_failed, then reads
 * the result back through index_job_snapshot. Results are checked against whole structs or exact
 * JSON strings. A poisoned cell reads as failed and keeps its stored record unchanged.
 */
#include "indexing/index_job_status.h"

#include <gtest/gtest.h>

namespace qz {
namespace {

// Key order and the null written for each unset optional field are compared verbatim, so
// reordering the serialiser's fields breaks this test.
constexpr const char* kIdleJson =
    R"({"running":false,"operation":"idle","phase":"idle","processed_files":0,"total_files":0,)"
    R"("current_file":null,"indexed_documents":0,"ocr_documents":0,"requires_ocr_documents":0,)"
    R"("skipped_documents":0,"removed_documents":0,"total_chunks":0,"embedded_chunks":0,)"
    R"("error_code":null,"summary":null})";

// Sets current_file so the later tests can show that completion and failure clear it while keeping
// every counter.
IndexJobStatus running_job() {
    IndexJobStatus s = idle_job_status();
    s.running = true;
    s.operation = "full";
    s.phase = "indexing";
    s.processed_files = 3;
    s.total_files = 150;
    s.current_file = "sub/a.pdf";
    s.indexed_documents = 2;
    s.ocr_documents = 1;
    s.requires_ocr_documents = 1;
    s.total_chunks = 7;
    s.embedded_chunks = 7;
    return s;
}

TEST(IndexJobStatusTest, IdleRecordSerialisesEveryKeyInOrder) {
    EXPECT_EQ(serialize_index_job_status(idle_job_status()), kIdleJson);
}

TEST(IndexJobStatusTest, CompleteJobCarriesItsSummary) {
    JobStatusCell cell(running_job());
    // total_seen is 151 while total_files stays 150, so the summary is stored as given rather than
    // derived from the counters.
    mark_job_complete(cell, JobSummary{151, 2, 1, 1, 0, 0, 7, 7});
    EXPECT_EQ(serialize_index_job_status(index_job_snapshot(cell)),
              R"({"running":false,"operation":"full","phase":"complete","processed_files":3,"total_files":150,)"
              R"("current_file":null,"indexed_documents":2,"ocr_documents":1,"requires_ocr_documents":1,)"
              R"("skipped_documents":0,"removed_documents":0,"total_chunks":7,"embedded_chunks":7,)"
              R"("error_code":null,"summary":{"total_seen":151,"indexed_documents":2,"ocr_documents":1,)"
              R"("requires_ocr_documents":1,"skipped_documents":0,"removed_documents":0,"total_chunks":7,)"
              R"("embedded_chunks":7}})");
}

TEST(IndexJobStatusTest, FailureKeepsCountsAndOnlyTheCode) {
    JobStatusCell cell(running_job());
    mark_job_failed(cell, embedding_unavailable("model_not_initialized"));
    IndexJobStatus expected = running_job();
    expected.running = false;
    expected.phase = "failed";
    expected.current_file.reset();
    expected.error_code = "embedding_unavailable";
    EXPECT_EQ(index_job_snapshot(cell), expected);
    // The detail text passed in must never reach the JSON; only the error code is exposed.
    EXPECT_EQ(serialize_index_job_status(expected).find("model_not_initialized"), std::string::npos);
}

TEST(IndexJobStatusTest, PoisonedCellReadsAsFailedAndIsNotWritten) {
    JobStatusCell cell(running_job());
    cell.poison();
    // A poisoned cell reports the idle record marked failed, not its stored running state.
    IndexJobStatus seen = index_job_snapshot(cell);
    IndexJobStatus expected = idle_job_status();
    expected.phase = "failed";
    expected.error_code = "runtime_error";
    EXPECT_EQ(seen, expected);

    mark_job_complete(cell, JobSummary{});
    mark_job_failed(cell, runtime_error("x"));
    // Both writes were ignored, so the cell still holds the original running record.
    EXPECT_EQ(*cell.lock(), running_job());
}

}  // namespace
}  // namespace qz
