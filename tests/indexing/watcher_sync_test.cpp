// The folder watcher end to end: real files, real inotify events, real time.
#include "indexing/folder_watcher.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include "core/held_data_folder.h"
#include "core/library_state.h"
#include "core/path_text.h"
#include "platform/data_folder_lock.h"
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

// The data folder held as the program holds it, so that renamed away it is
// unavailable (every open of the database refused) and renamed back it is
// used again; the library folder beside it is watched.
class DataFolderAwayTest : public WatcherSyncTest {
protected:
    void SetUp() override {
        auto locked = lock_data_folder(data_dir(), "quillmere-lite.lock");
        ASSERT_TRUE(locked.ok());
        ASSERT_TRUE(std::holds_alternative<DataFolderLock>(*locked));
        lock_ = std::make_shared<const DataFolderLock>(std::move(std::get<DataFolderLock>(*locked)));
        held_ = std::make_unique<HeldDataFolder>(data_dir(), lock_->through_holder(),
                                                 [lock = lock_, dir = data_dir()] { return lock->still_named_by(dir); });
        WatcherSyncTest::SetUp();
    }

    fs::path data_dir() const { return lib_.dir / "data"; }
    void rename_away() { fs::rename(data_dir(), lib_.dir / "aside"); }
    void rename_back() { fs::rename(lib_.dir / "aside", data_dir()); }

    // What the active watcher owes its folder.
    std::optional<OwedSync> owed() {
        auto state = lib_.data.watcher->lock();
        if (!state->active || !state->active->pending) return std::nullopt;
        return state->active->pending->owed();
    }
    // Waits (bounded) until the watcher owes a sync whose paths include
    // `paths` (or, `exactly`, are `paths`); fails the test otherwise. While
    // the data folder is away the watcher takes what it owes at each slice
    // and owes it again, so a single look may find nothing owed.
    void wait_until_owed(const std::vector<fs::path>& paths = {}, bool exactly = false) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        for (;;) {
            const auto now = owed();
            if (now && std::all_of(paths.begin(), paths.end(),
                                   [&](const fs::path& path) { return now->paths.count(stored(path)) != 0; }) &&
                (!exactly || now->paths.size() == paths.size())) {
                return;
            }
            if (std::chrono::steady_clock::now() > deadline) return ADD_FAILURE() << "no sync was owed";
            std::this_thread::sleep_for(5ms);
        }
    }
    void wait_until_documents(const std::vector<fs::path>& files) {
        std::vector<std::string> expected;
        for (const auto& file : files) expected.push_back(stored_path_text(file));
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (lib_.document_paths() != expected) {
            if (std::chrono::steady_clock::now() > deadline) {
                return ADD_FAILURE() << "the library never came to the folder's documents";
            }
            std::this_thread::sleep_for(10ms);
        }
    }
    std::int64_t document_id(const char* name) {
        DbConnection db = lib_.db();
        return *query_int64(db, std::string("SELECT id FROM documents WHERE filename = '") + name + "'");
    }
    static fs::path stored(const fs::path& path) { return path_from_stored_text(stored_path_text(path)); }

    std::shared_ptr<const DataFolderLock> lock_;
    std::unique_ptr<HeldDataFolder> held_;
};

// Files opened in `folder` (the folder itself included) from construction
// to the call of opened().
class OpensIn {
public:
    explicit OpensIn(const fs::path& folder) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        inotify_add_watch(fd_, folder.c_str(), IN_OPEN);
    }
    ~OpensIn() { close(fd_); }
    OpensIn(const OpensIn&) = delete;
    OpensIn& operator=(const OpensIn&) = delete;
    std::vector<std::string> opened() {
        std::vector<std::string> names;
        alignas(inotify_event) char buffer[4096];
        ssize_t length;
        while ((length = read(fd_, buffer, sizeof buffer)) > 0) {
            for (char* at = buffer; at < buffer + length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                names.emplace_back(event->len ? event->name : ".");
                at += sizeof(inotify_event) + event->len;
            }
        }
        return names;
    }

private:
    int fd_;
};

// Bursts that end while the data folder is away are owed, merged, and synced
// by one job once it is back, with nobody asking: the deleted document goes,
// the new one comes, and a file reported in place is read again. Then the
// watcher goes quiet: no sync, and no look at the data folder.
TEST_F(DataFolderAwayTest, ChangesWhileTheDataFolderIsAwayAreSyncedOnceItIsBack) {
    index_fully();
    const IndexJobStatus indexed = lib_.status();
    const auto b_id = document_id("b.txt");

    rename_away();
    fs::remove(lib_.folder / "a.txt");
    test::write_file(lib_.folder / "d.txt", "one more");
    test::age_files(lib_.folder / "d.txt");
    wait_until_owed({lib_.folder / "a.txt", lib_.folder / "d.txt"});
    // A later burst joins the owed one.
    touch_in_place(lib_.folder / "b.txt");
    wait_until_owed({lib_.folder / "a.txt", lib_.folder / "b.txt", lib_.folder / "d.txt"});
    EXPECT_EQ(lib_.status(), indexed);

    rename_back();
    wait_until_documents({lib_.folder / "b.txt", lib_.folder / "c.txt", lib_.folder / "d.txt"});
    const IndexJobStatus synced = lib_.wait_until_finished();
    EXPECT_EQ(synced.operation, "sync");
    EXPECT_EQ(synced.phase, "complete");
    EXPECT_EQ(synced.total_files, 3u);
    EXPECT_EQ(synced.removed_documents, 1u);
    EXPECT_EQ(synced.indexed_documents, 2u);
    EXPECT_NE(document_id("b.txt"), b_id);

    OpensIn opens(data_dir());
    let_burst_settle();
    EXPECT_EQ(lib_.status(), synced);
    EXPECT_FALSE(owed());
    EXPECT_EQ(opens.opened(), std::vector<std::string>{});
}

// A library never indexed owes a burst while the data folder is away (it
// cannot tell), and once it is back starts nothing.
TEST_F(DataFolderAwayTest, NeverIndexedLibraryStartsNothingOnceTheDataFolderIsBack) {
    rename_away();
    test::write_file(lib_.folder / "new.txt", "fresh");
    wait_until_owed({lib_.folder / "new.txt"});
    rename_back();
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (owed() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(owed());
    let_burst_settle();
    EXPECT_EQ(lib_.status(), idle_job_status());
    EXPECT_EQ(lib_.document_paths(), std::vector<std::string>{});
}

// A sync the watcher started that fails because the data folder is away
// hands its paths back to the watcher; a sync the user asked for reports its
// failure and hands nothing back.
TEST_F(DataFolderAwayTest, AWatcherSyncThatFoundTheDataFolderAwayIsRunAgain) {
    index_fully();
    const auto b_id = document_id("b.txt");
    const auto c_id = document_id("c.txt");

    rename_away();
    const struct {
        const char* file;
        bool from_the_watcher;
    } syncs[] = {{"c.txt", false}, {"b.txt", true}};
    for (const auto& sync : syncs) {
        IndexJob job = make_index_job(lib_.data, lib_.folder, JobOperation::Sync);
        job.changed_paths = {stored(lib_.folder / sync.file)};
        job.owed_when_data_folder_unavailable = sync.from_the_watcher;
        ASSERT_TRUE(start_index_job(std::move(job)).ok());
        const IndexJobStatus failed = lib_.wait_until_finished();
        EXPECT_EQ(failed.phase, "failed");
        EXPECT_EQ(failed.error_code, "data_dir_unavailable");
    }
    wait_until_owed({lib_.folder / "b.txt"}, true);

    rename_back();
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (lib_.status().phase != "complete" && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    const IndexJobStatus synced = lib_.wait_until_finished();
    EXPECT_EQ(synced.phase, "complete");
    EXPECT_EQ(synced.total_files, 1u);
    EXPECT_NE(document_id("b.txt"), b_id);
    EXPECT_EQ(document_id("c.txt"), c_id);
}

// A folder chosen while a job runs is followed by a sync of it when the job
// ends; the data folder away at that moment, the follow-up is owed to the
// chosen folder's watcher and runs once it is back: the library comes to
// the chosen folder's documents with nobody asking, and stays there.
TEST_F(DataFolderAwayTest, AFolderChosenDuringAJobIsFollowedOnceTheDataFolderIsBack) {
    index_fully();
    const fs::path other = lib_.dir / "other";
    test::write_file(other / "x.txt", "the chosen folder");
    test::age_files(other);
    {
        // The full job waits for the model while another folder is chosen
        // and the data folder goes; it fails when it opens the database.
        auto model = lib_.data.embedding_slot->lock();
        ASSERT_TRUE(start_indexing(AppHandle{}, lib_.data).ok());
        ASSERT_TRUE(set_directory(other.string(), lib_.data).ok());
        rename_away();
    }
    const IndexJobStatus failed = lib_.wait_until_finished();
    EXPECT_EQ(failed.phase, "failed");
    EXPECT_EQ(failed.error_code, "data_dir_unavailable");
    wait_until_owed();

    rename_back();
    wait_until_documents({other / "x.txt"});
    const IndexJobStatus synced = lib_.wait_until_finished();
    EXPECT_EQ(synced.operation, "sync");
    EXPECT_EQ(synced.phase, "complete");
    EXPECT_EQ(synced.removed_documents, 3u);
    EXPECT_EQ(synced.indexed_documents, 1u);
    let_burst_settle();
    EXPECT_EQ(lib_.status(), synced);
    EXPECT_FALSE(owed());
}

}  // namespace
}  // namespace qz
