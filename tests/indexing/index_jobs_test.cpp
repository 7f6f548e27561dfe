/*
 * Tests the index job entry points on a TestLibrary: how set_directory picks and refuses folders,
 * what start_indexing needs, when start_index_sync starts, one job at a time, a poisoned status
 * lock, and a job after a failed one. Several tests lock the embedding slot so that a started job
 * waits in its "preparing_model" phase, and they act while it runs. Results are read by polling
 * the shared status through wait_for and wait_until_finished.
 */
#include "indexing/index_jobs.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

#include "indexing_test_support.h"

namespace qz {
namespace {

namespace fs = std::filesystem;
using test::TestLibrary;

// Opens a new connection on each call and unwraps get_setting's result without a check, so callers
// compare only the stored optional value.
std::optional<std::string> setting(TestLibrary& lib, std::string_view key) {
    DbConnection db = lib.db();
    return *get_setting(db, key);
}

TEST(SetDirectoryTest, StoresTheCanonicalFolderAndStartsNoJob) {
    TestLibrary lib;
    fs::create_directories(lib.folder / "inner");
    fs::create_directory_symlink(lib.folder, lib.dir / "via-link");

    // The path goes through a symlink, into a subfolder, back out with "..", and ends in a
    // separator. All of that must resolve to lib.folder itself: dir/via-link/inner/../ gives
    // dir/library.
    auto state = set_directory((lib.dir / "via-link" / "inner" / ".." / "").string(), lib.data);
    ASSERT_TRUE(state.ok()) << state.error().text;
    EXPECT_EQ(state->selected_directory, lib.folder.string());
    EXPECT_EQ(setting(lib, kSelectedDirectoryKey), lib.folder.string());
    // Choosing a folder only stores it: the job status is still the idle one.
    EXPECT_EQ(lib.status(), idle_job_status());
}

TEST(SetDirectoryTest, RefusesFilesAndMissingPathsAndKeepsTheStoredFolder) {
    TestLibrary lib;
    ASSERT_TRUE(set_directory(lib.folder.string(), lib.data).ok());
    test::write_file(lib.dir / "file.txt", "x");
    // A regular file, a path that does not exist and an empty path are each refused with the same
    // InvalidDirectory error.
    for (const fs::path& bad : {lib.dir / "file.txt", lib.dir / "absent", fs::path()}) {
        auto refused = set_directory(bad.string(), lib.data);
        ASSERT_FALSE(refused.ok()) << bad;
        EXPECT_EQ(refused.error(), make_error(ErrorKind::InvalidDirectory)) << bad;
    }
    // None of the refusals replaced the folder chosen first.
    EXPECT_EQ(setting(lib, kSelectedDirectoryKey), lib.folder.string());
}

TEST(StartIndexingTest, NeedsAnExistingChosenFolder) {
    TestLibrary lib;
    AppHandle app;
    // No folder chosen gives MissingDirectory, while a chosen folder that was then deleted gives
    // InvalidDirectory, so the two cases are told apart.
    auto missing = start_indexing(app, lib.data);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), make_error(ErrorKind::MissingDirectory));

    ASSERT_TRUE(set_directory(lib.folder.string(), lib.data).ok());
    fs::remove_all(lib.folder);
    auto gone = start_indexing(app, lib.data);
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error(), make_error(ErrorKind::InvalidDirectory));
    // Neither refused start leaves a running or finished job in the status.
    EXPECT_EQ(lib.status(), idle_job_status());
}

TEST(StartIndexSyncTest, StartsOnlyForAnIndexedLibrary) {
    TestLibrary lib;
    AppHandle app;
    test::write_file(lib.folder / "a.txt", "some text");
    // Ages the file so that the full job treats a.txt as settled and the later sync does not read
    // it again.
    test::age_files(lib.folder);

    // No folder chosen, then chosen but never indexed: nothing starts.
    EXPECT_EQ(*start_index_sync(app, lib.data), idle_job_status());
    ASSERT_TRUE(set_directory(lib.folder.string(), lib.data).ok());
    EXPECT_EQ(*start_index_sync(app, lib.data), idle_job_status());

    auto full = start_indexing(app, lib.data);
    ASSERT_TRUE(full.ok());
    EXPECT_TRUE(full->running);
    EXPECT_EQ(full->operation, "full");
    EXPECT_EQ(lib.wait_until_finished().phase, "complete");

    // b.txt is the only change since the full job, so the sync indexes exactly one document.
    test::write_file(lib.folder / "b.txt", "more text");
    auto sync = start_index_sync(app, lib.data);
    ASSERT_TRUE(sync.ok());
    EXPECT_EQ(sync->operation, "sync");
    auto done = lib.wait_until_finished();
    EXPECT_EQ(done.phase, "complete");
    EXPECT_EQ(done.indexed_documents, 1u);
}

TEST(StartIndexSyncTest, RowsWithoutATimeCountAsIndexedBefore) {
    TestLibrary lib;
    ASSERT_TRUE(set_directory(lib.folder.string(), lib.data).ok());
    DbConnection db = lib.db();
    // Only a document row is stored here and no job has run. Its file does not exist, so a sync
    // that starts must remove it.
    ASSERT_TRUE(execute_sql(db, "INSERT INTO documents (absolute_path, relative_path, filename, extension, "
                                "size_bytes, modified_unix, status, created_at) VALUES ('/gone/x.txt', 'x.txt', "
                                "'x.txt', 'txt', 1, 1, 'indexed', '2024-01-01T00:00:00+00:00')")
                    .ok());
    auto sync = start_sync_if_indexed(lib.data, std::nullopt);
    ASSERT_TRUE(sync.ok());
    EXPECT_EQ(sync->operation, "sync");
    auto done = lib.wait_until_finished();
    // removed_documents of 1 in both the live counter and the summary shows that the sync started
    // and went over the stored row.
    EXPECT_EQ(done.removed_documents, 1u);
    EXPECT_EQ(done.summary->removed_documents, 1u);
}

// The job that runs while another folder is chosen ends on its own folder;
// a sync of the chosen one follows at once, so the library comes to hold the
// chosen folder without being asked again.
TEST(SetDirectoryTest, FolderChosenWhileAJobRunsIsSyncedOnceItEnds) {
    // Each case starts the job that is running when the other folder is chosen. The sync case
    // first adds an aged new file so that the sync has work to do.
    const struct {
        const char* name;
        std::function<Result<IndexJobStatus>(TestLibrary&)> start;
    } cases[] = {
        {"full job", [](TestLibrary& lib) { return start_indexing(AppHandle{}, lib.data); }},
        {"sync job",
         [](TestLibrary& lib) {
             test::write_file(lib.folder / "new.txt", "one more file");
             test::age_files(lib.folder / "new.txt");
             return start_index_sync(AppHandle{}, lib.data);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestLibrary lib;
        const fs::path other = lib.dir / "other";
        for (const char* name : {"a.txt", "b.txt"}) test::write_file(lib.folder / name, "first folder's words");
        // The chosen folder has a nested file, d/e.txt, so the follow-up sync must walk into
        // subfolders.
        for (const char* name : {"c.txt", "d/e.txt"}) test::write_file(other / name, "chosen folder's words");
        test::age_files(lib.dir.path());
        ASSERT_TRUE(set_directory(lib.folder.string(), lib.data).ok());
        // Index the first folder completely so that both cases begin from an indexed library.
        ASSERT_TRUE(start_indexing(AppHandle{}, lib.data).ok());
        ASSERT_EQ(lib.wait_until_finished().phase, "complete");
        {
            // The held model keeps the job in its first phase meanwhile.
            auto model = lib.data.embedding_slot->lock();
            auto started = c.start(lib);
            ASSERT_TRUE(started.ok());
            ASSERT_TRUE(started->running);
            lib.wait_for([](const IndexJobStatus& s) { return s.phase == "preparing_model"; });
            // The folder is switched while the model lock is still held, so the running job has
            // not yet gone past its first phase. It is freed when the block ends.
            ASSERT_TRUE(set_directory(other.string(), lib.data).ok());
        }
        // Expected paths in byte order, as document_paths sorts them: "c.txt" comes before
        // "d/e.txt".
        const std::vector<std::string> chosen{stored_path_text(other / "c.txt"), stored_path_text(other / "d/e.txt")};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Polls for up to 60 s, because the sync of the chosen folder only starts after the first
        // job has ended.
        while (lib.document_paths() != chosen && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(lib.document_paths(), chosen);
        auto done = lib.wait_until_finished();
        EXPECT_EQ(done.operation, "sync");
        EXPECT_EQ(done.phase, "complete");
        // Only the two files of the chosen folder were indexed by the last sync.
        EXPECT_EQ(done.summary->indexed_documents, 2u);
        // Nothing follows that sync: its folder is the chosen one.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(lib.status(), done);
    }
}

TEST(StartIndexJobTest, OneJobAtATime) {
    TestLibrary lib;
    AppHandle app;
    test::write_file(lib.folder / "a.txt", "some text");
    ASSERT_TRUE(set_directory(lib.folder.string(), lib.data).ok());

    IndexJobStatus first;
    {
        // The held model keeps the job in its first phase.
        auto model = lib.data.embedding_slot->lock();
        first = *start_indexing(app, lib.data);
        EXPECT_TRUE(first.running);
        // While a job runs, another start of either kind answers the running job's status instead
        // of starting a second job.
        EXPECT_EQ(*start_indexing(app, lib.data), first);
        EXPECT_EQ(*start_index_sync(app, lib.data), first);
    }
    auto done = lib.wait_until_finished();
    EXPECT_EQ(done.operation, "full");
    EXPECT_EQ(done.summary->indexed_documents, 1u);
    // Only the one job ran: its run is the one stored.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The status is still the finished full job 200 ms later, so no second start was queued.
    EXPECT_EQ(lib.status(), done);
}

TEST(StartIndexJobTest, PoisonedStatusIsRefused) {
    TestLibrary lib;
    test::write_file(lib.folder / "a.txt", "some text");
    ASSERT_TRUE(set_directory(lib.folder.string(), lib.data).ok());
    // With the status mutex poisoned, a start is refused with index_job_lock_failed and no job
    // starts.
    lib.data.index_job->poison();
    auto refused = start_indexing(AppHandle{}, lib.data);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), runtime_error("index_job_lock_failed"));
}

TEST(StartIndexJobTest, NextJobAfterAFailureStartsFromZero) {
    TestLibrary lib;
    AppHandle app;
    test::write_file(lib.folder / "a.txt", "some text");
    ASSERT_TRUE(set_directory(lib.folder.string(), lib.data).ok());
    // A poisoned embedding slot makes the job end in "failed" with embedding_unavailable.
    lib.data.embedding_slot->poison();
    ASSERT_TRUE(start_indexing(app, lib.data).ok());
    auto failed = lib.wait_until_finished();
    EXPECT_EQ(failed.phase, "failed");
    EXPECT_EQ(failed.error_code, "embedding_unavailable");

    // A fresh slot replaces the poisoned one. The next job's first status must carry no error_code
    // from the failed run.
    lib.data.embedding_slot = std::make_shared<PoisonMutex<EmbeddingModelSlot>>();
    auto next = start_indexing(app, lib.data);
    ASSERT_TRUE(next.ok());
    EXPECT_EQ(next->error_code, std::nullopt);
    auto done = lib.wait_until_finished();
    EXPECT_EQ(done.phase, "complete");
    EXPECT_EQ(done.error_code, std::nullopt);
}

}  // namespace
}  // namespace qz
