// The folder watcher end to end: real files, real inotify events, real time.
#include "indexing/folder_watcher.h"

#include <gtest/gtest.h>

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
