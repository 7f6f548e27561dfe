#include "platform/folder_watcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace qz {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Collects what the notification thread reports.
class Recorder {
public:
    FolderWatchHandler handler() {
        return [this](FolderWatchEvent event) {
            std::unique_lock lock(mutex_);
            released_.wait(lock, [&] { return !held_; });
            if (event.error) errors_.push_back(*event.error);
            for (auto& p : event.paths) paths_.insert(p);
            events_.insert(std::move(event.paths));
            changed_.notify_all();
        };
    }

    // Waits until `predicate(paths seen so far)` holds or `limit` passes.
    template <class Pred>
    bool wait_for(Pred predicate, std::chrono::milliseconds limit = 5s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return predicate(paths_); });
    }

    // Each notification wakes the waiter, so the look-up must not grow with
    // the thousands of events an overflow test queues.
    bool saw_event_exactly(const std::vector<fs::path>& paths, std::chrono::milliseconds limit = 5s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return events_.count(paths) > 0; });
    }

    void hold() { std::lock_guard lock(mutex_); held_ = true; }
    void release() {
        { std::lock_guard lock(mutex_); held_ = false; }
        released_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_, released_;
    bool held_ = false;
    std::set<fs::path> paths_;
    // The path lists of the events seen, each once.
    std::set<std::vector<fs::path>> events_;
    std::vector<std::string> errors_;
};

// The folders below the watched one are added by the notification thread
// just after watch_recursive returns, so a write into one of them is repeated
// until it is seen (or 5 s pass).
bool write_until_reported(Recorder& recorder, const fs::path& file) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    do {
        test::write_file(file, "x");
        if (recorder.wait_for([&](auto& seen) { return seen.count(file) > 0; }, 100ms)) return true;
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

TEST(FolderWatcherTest, ReportsFullPathsInNestedAndNewFolders) {
    test::TempDir dir;
    fs::create_directories(dir / "a/b");
    Recorder recorder;
    auto watcher = create_folder_watcher(recorder.handler());
    ASSERT_TRUE(watcher.ok()) << watcher.error().text;
    ASSERT_TRUE((*watcher)->watch_recursive(dir.path()).ok());

    EXPECT_TRUE(write_until_reported(recorder, dir / "a/b/deep.txt"));

    // A folder made after the watch started is watched too.
    fs::create_directories(dir / "new");
    EXPECT_TRUE(recorder.wait_for([&](auto& seen) { return seen.count(dir / "new"); }));
    test::write_file(dir / "new/inside.md", "y");
    EXPECT_TRUE(recorder.wait_for([&](auto& seen) { return seen.count(dir / "new/inside.md"); }));

    fs::remove(dir / "a/b/deep.txt");
    fs::rename(dir / "new/inside.md", dir / "moved.md");
    EXPECT_TRUE(recorder.wait_for([&](auto& seen) { return seen.count(dir / "moved.md"); }));
}

TEST(FolderWatcherTest, WatchesEveryFolderOfALargeTree) {
    // More folders than the notification thread walks between two looks at
    // its events, a link to a folder that must not be followed, and folders
    // that appear while the tree is still being walked.
    test::TempDir dir;
    std::vector<fs::path> folders;
    for (int i = 0; i < 12; ++i) {
        for (int j = 0; j < 12; ++j) folders.push_back(dir / ("d" + std::to_string(i)) / ("e" + std::to_string(j)));
    }
    for (const auto& folder : folders) fs::create_directories(folder);
    test::TempDir outside;
    fs::create_directory_symlink(outside.path(), dir / "link");
    Recorder recorder;
    auto watcher = create_folder_watcher(recorder.handler());
    ASSERT_TRUE(watcher.ok());
    ASSERT_TRUE((*watcher)->watch_recursive(dir.path()).ok());
    fs::create_directories(dir / "late/inner");
    folders.push_back(dir / "late/inner");

    for (const auto& folder : folders) EXPECT_TRUE(write_until_reported(recorder, folder / "f.txt")) << folder;
    test::write_file(outside / "not-watched.txt", "x");
    test::write_file(dir / "last.txt", "x");
    ASSERT_TRUE(recorder.wait_for([&](auto& seen) { return seen.count(dir / "last.txt") > 0; }));
    EXPECT_FALSE(recorder.wait_for([&](auto& seen) { return seen.count(dir / "link/not-watched.txt") > 0; }, 0ms));
}

TEST(FolderWatcherTest, MissingFolderFailsWithSystemText) {
    test::TempDir dir;
    Recorder recorder;
    auto watcher = create_folder_watcher(recorder.handler());
    ASSERT_TRUE(watcher.ok());
    auto status = (*watcher)->watch_recursive(dir / "absent");
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().kind, ErrorKind::Runtime);
    EXPECT_EQ(status.error().text, "No such file or directory");
}

TEST(FolderWatcherTest, LostEventsReportTheWatchedFolder) {
    test::TempDir dir;
    Recorder recorder;
    auto watcher = create_folder_watcher(recorder.handler());
    ASSERT_TRUE(watcher.ok());
    ASSERT_TRUE((*watcher)->watch_recursive(dir.path()).ok());

    // Hold the notification thread so that the kernel queue overflows;
    // alternating files keeps the kernel from merging repeated events.
    recorder.hold();
    test::write_file(dir / "first", "");
    std::this_thread::sleep_for(100ms);
    {
        std::ofstream a(dir / "a.txt"), b(dir / "b.txt");
        for (int i = 0; i < 20000; ++i) {
            (i % 2 ? a : b) << 'x' << std::flush;
        }
    }
    recorder.release();
    // The overflow is reported after the thousands of events queued before
    // it, each handed to the handler in turn: slow under a sanitizer on a busy
    // machine, so the wait is generous.
    EXPECT_TRUE(recorder.saw_event_exactly({dir.path()}, 60s));
}

TEST(FolderWatcherTest, DestroyingStopsDelivery) {
    test::TempDir dir;
    auto count = std::make_shared<std::atomic<int>>(0);
    auto watcher = create_folder_watcher([count](FolderWatchEvent) { ++*count; });
    ASSERT_TRUE(watcher.ok());
    ASSERT_TRUE((*watcher)->watch_recursive(dir.path()).ok());
    watcher.value().reset();
    test::write_file(dir / "after.txt", "x");
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(*count, 0);
}

}  // namespace
}  // namespace qz
