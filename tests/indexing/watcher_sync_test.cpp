// The folder watcher end to end: real files, real inotify events, real time.
#include "indexing/folder_watcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "core/library_state.h"
#include "core/path_text.h"
#include "indexing_test_support.h"

namespace qz {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TestLibrary;

// Keeps size and modification second, so only the watcher's report can make
// the next sync take the file.
void touch_in_place(const fs::path& file) {
    auto written = fs::last_write_time(file);
    std::string content = test::read_file(file);
    test::write_file(file, content);
    fs::last_write_time(file, written);
}

class WatcherSyncTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"a.txt", "b.txt", "c.txt"}) test::write_file(lib_.folder / name, "three plain words");
        test::age_files(lib_.folder);
        ASSERT_TRUE(set_directory(lib_.folder.string(), lib_.data).ok());
    }

    void index_fully() {
        ASSERT_TRUE(start_indexing(AppHandle{}, lib_.data).ok());
        ASSERT_EQ(lib_.wait_until_finished().phase, "complete");
    }

    // Long enough for a burst to be answered (2 s of quiet plus slack).
    static void let_burst_settle() { std::this_thread::sleep_for(3500ms); }

    TestLibrary lib_;
};

TEST_F(WatcherSyncTest, ChangesOneSecondApartGiveOneSyncWithBothPaths) {
    index_fully();
    touch_in_place(lib_.folder / "a.txt");
    std::this_thread::sleep_for(1s);
    touch_in_place(lib_.folder / "c.txt");

    auto done = lib_.wait_for([](auto& s) { return s.operation == "sync" && !s.running; }, 30s);
    EXPECT_EQ(done.phase, "complete");
    EXPECT_EQ(done.total_files, 2u);
    EXPECT_EQ(done.indexed_documents, 2u);
    // The burst was answered once: nothing runs after it.
    let_burst_settle();
    EXPECT_EQ(lib_.status(), done);
}

TEST_F(WatcherSyncTest, NeverIndexedLibraryStartsNothing) {
    test::write_file(lib_.folder / "new.txt", "fresh");
    let_burst_settle();
    EXPECT_EQ(lib_.status(), idle_job_status());
}

TEST_F(WatcherSyncTest, ChangesDuringAJobAreSyncedOnceItEnds) {
    index_fully();
    {
        // Hold the model so that the sync below is still running when the
        // next burst ends.
        auto model = lib_.data.embedding_slot->lock();
        test::write_file(lib_.folder / "d.txt", "one more");
        test::age_files(lib_.folder / "d.txt");
        lib_.wait_for([](auto& s) { return s.operation == "sync" && s.phase == "preparing_model"; }, 30s);
        test::write_file(lib_.folder / "a.txt", "different size now");
        test::age_files(lib_.folder / "a.txt");
        let_burst_settle();
    }
    auto first = lib_.wait_until_finished();
    EXPECT_EQ(first.phase, "complete");
    EXPECT_EQ(first.total_files, 1u);  // a.txt changed after this sync's scan

    // The burst that ended while the job ran is answered once it has ended.
    DbConnection db = lib_.db();
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (*query_int64(db, "SELECT COUNT(*) FROM chunks WHERE content = 'different size now'") == 0) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "a.txt was never indexed again";
        std::this_thread::sleep_for(20ms);
    }
    auto second = lib_.wait_until_finished();
    EXPECT_EQ(second.phase, "complete");
    EXPECT_EQ(second.total_files, 1u);
    EXPECT_EQ(second.indexed_documents, 1u);
    EXPECT_EQ(*query_int64(db, "SELECT COUNT(*) FROM documents"), 4);
    EXPECT_EQ(*query_int64(db, "SELECT COUNT(*) FROM chunks WHERE content = 'one more'"), 1);
    // By one sync only: a.txt is not indexed yet again.
    const char* a_id = "SELECT id FROM documents WHERE filename = 'a.txt'";
    const auto id = *query_int64(db, a_id);
    let_burst_settle();
    EXPECT_EQ(*query_int64(db, a_id), id);
    EXPECT_EQ(lib_.status(), second);
}

TEST_F(WatcherSyncTest, ChoosingAnotherFolderStopsTheOldWatcher) {
    index_fully();
    const fs::path old_folder = lib_.folder;
    const fs::path other = lib_.dir / "other";
    fs::create_directories(other);
    ASSERT_TRUE(set_directory(other.string(), lib_.data).ok());
    const IndexJobStatus before = lib_.status();
    test::write_file(old_folder / "a.txt", "changed in the old folder");
    let_burst_settle();
    EXPECT_EQ(lib_.status(), before);
}

// A watcher holding a burst that ended while a job ran offers it again at
// each idle slice. Replaced by another folder's watcher (its stop flag set)
// at any point of that slice, it starts no sync of its old folder: the
// library settles on the chosen folder, through the sync that follows the
// job, and stays there.
TEST_F(WatcherSyncTest, WatcherReplacedInItsIdleSliceStartsNoSyncOfItsOldFolder) {
    index_fully();
    // The flag is looked at again when the job would be accepted: raised
    // while the sync is already on its way (here while it waits for the
    // status), it still starts nothing.
    {
        std::atomic<bool> stopped = false;
        IndexJob burst = make_index_job(lib_.data, lib_.folder, JobOperation::Sync);
        burst.changed_paths = {lib_.folder / "a.txt"};
        std::optional<Result<BurstAnswer>> answer;
        std::thread watcher_thread;
        {
            auto status = lib_.data.index_job->lock();
            watcher_thread = std::thread([&] { answer.emplace(sync_after_change(burst, &stopped)); });
            std::this_thread::sleep_for(100ms);
            stopped = true;
        }
        watcher_thread.join();
        ASSERT_TRUE(answer && answer->ok());
        EXPECT_FALSE((*answer)->job_was_running);
        EXPECT_FALSE(lib_.status().running);
        EXPECT_EQ(lib_.status().operation, "full");
    }

    const fs::path other = lib_.dir / "other";
    test::write_file(other / "x.txt", "the chosen folder");
    test::age_files(other);
    const std::vector<std::string> chosen{stored_path_text(other / "x.txt")};
    int round = 0;
    for (auto delay : {0ms, 350ms, 700ms, 1050ms}) {
        SCOPED_TRACE(delay.count());
        ASSERT_TRUE(set_directory(lib_.folder.string(), lib_.data).ok());
        {
            auto model = lib_.data.embedding_slot->lock();
            test::write_file(lib_.folder / "d.txt", "round " + std::to_string(++round));
            test::age_files(lib_.folder / "d.txt");
            ASSERT_TRUE(start_index_sync(AppHandle{}, lib_.data).ok());
            lib_.wait_for([](auto& s) { return s.phase == "preparing_model"; }, 30s);
            // A burst that ends while the sync waits: the watcher keeps it.
            test::write_file(lib_.folder / "a.txt", "a different size " + std::to_string(round));
            test::age_files(lib_.folder / "a.txt");
            let_burst_settle();
            ASSERT_TRUE(set_directory(other.string(), lib_.data).ok());
            std::this_thread::sleep_for(delay);
        }
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (lib_.document_paths() != chosen && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        lib_.wait_until_finished();
        let_burst_settle();
        EXPECT_EQ(lib_.document_paths(), chosen);
    }
}

// The program's own data folder changes whenever the database is opened or
// closed. A library that holds it answers its first job with no sync and
// stays quiet, however the data folder was named; a change to a document
// in it is still answered.
TEST(WatcherQuietTest, LibraryHoldingTheDataFolderGoesQuietAfterItsFirstJob) {
    const struct {
        const char* name;
        std::function<fs::path(TestLibrary&)> data_folder;
    } cases[] = {
        {"as it is", [](TestLibrary& lib) { return lib.dir / "data"; }},
        {"through a link",
         [](TestLibrary& lib) {
             fs::create_directory_symlink(lib.dir / "data", lib.dir / "data-link");
             return lib.dir / "data-link";
         }},
        {"not canonical", [](TestLibrary& lib) { return lib.dir / "library" / ".." / "data" / "."; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestLibrary lib;
        const fs::path data = c.data_folder(lib);
        lib.data.db_path = data / lib.data.db_path.filename();
        lib.data.models_dir = data / "models";
        test::write_file(lib.folder / "a.txt", "three plain words");
        test::age_files(lib.folder);
        ASSERT_TRUE(set_directory(lib.dir.path().string(), lib.data).ok());
        ASSERT_TRUE(start_indexing(AppHandle{}, lib.data).ok());
        const IndexJobStatus first = lib.wait_until_finished();
        ASSERT_EQ(first.phase, "complete");
        ASSERT_EQ(first.summary->indexed_documents, 1u);
        std::optional<std::string> indexed_at;
        {
            DbConnection db = lib.db();
            indexed_at = *get_setting(db, kLastIndexedAtKey);
        }
        // Time enough for several rounds of a sync answering the last one.
        std::this_thread::sleep_for(7s);
        EXPECT_EQ(serialize_index_job_status(lib.status()), serialize_index_job_status(first));
        {
            DbConnection db = lib.db();
            EXPECT_EQ(*get_setting(db, kLastIndexedAtKey), indexed_at);
        }

        test::write_file(lib.folder / "b.txt", "two more");
        test::age_files(lib.folder / "b.txt");
        auto synced = lib.wait_for([](auto& s) { return s.operation == "sync" && s.phase == "complete"; }, 30s);
        EXPECT_EQ(synced.indexed_documents, 1u);
    }
}

TEST_F(WatcherSyncTest, DeletedFolderLeavesNoWatcher) {
    fs::remove_all(lib_.folder);
    EXPECT_TRUE(restart_watcher(lib_.data).ok());
    EXPECT_FALSE(lib_.data.watcher->lock()->active);
}

TEST_F(WatcherSyncTest, PoisonedStateIsRefused) {
    lib_.data.watcher->poison();
    auto refused = restart_watcher(lib_.data);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), runtime_error("watcher_lock_failed"));
    auto via_command = set_directory(lib_.folder.string(), lib_.data);
    ASSERT_FALSE(via_command.ok());
    EXPECT_EQ(via_command.error(), runtime_error("watcher_lock_failed"));
}

}  // namespace
}  // namespace qz
