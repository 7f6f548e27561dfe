/*
 * Tests setup_app, the hook that restores watching and syncing for a saved folder. The fixture
 * builds app data, points downloads at a local closed port, and creates an empty library folder.
 * Each test writes settings through its own connection, calls setup_app, then checks the watcher
 * and the index job's operation. TearDown waits for any running job, then drops the watcher so
 * nothing keeps using the folder.
 */
#include "app/setup_app.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/startup.h"
#include "core/database.h"
#include "core/library_state.h"
#include "indexing/index_job_status.h"
#include "support/temp_dir.h"

namespace qz {
namespace {

class SetupAppTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto started = build_app_data(dir / "data");
        ASSERT_TRUE(started.ok());
        data = std::move(*started);
        // Nothing may leave the machine should a job want the model.
        data.download_base = "http://127.0.0.1:1/models";
        std::filesystem::create_directories(dir / "library");
    }
    void TearDown() override {
        while (index_job_snapshot(*data.index_job).running) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // A poisoned watcher mutex is left alone rather than reset.
        if (auto watcher = data.watcher->lock(); !watcher.poisoned()) watcher->active.reset();
    }

    // Opens a fresh connection for each write, separate from anything setup_app holds.
    void set(std::string_view key, const std::string& value) {
        auto db = open_database(data.db_path);
        ASSERT_TRUE(db.ok());
        ASSERT_TRUE(set_setting(*db, key, value).ok());
    }
    bool watching() {
        auto watcher = data.watcher->lock();
        return watcher->active.has_value();
    }

    test::TempDir dir;
    AppData data;
};

TEST_F(SetupAppTest, IndexedFolderGetsItsWatcherAndOneSync) {
    set(kSelectedDirectoryKey, (dir / "library").string());
    set(kLastIndexedAtKey, "2024-05-01T10:00:00+00:00");
    // A selected folder plus a last-indexed time gives an active watcher and a single "sync" job.
    setup_app(data, AppHandle{});
    EXPECT_TRUE(watching());
    EXPECT_EQ(index_job_snapshot(*data.index_job).operation, "sync");
}

TEST_F(SetupAppTest, NoFolderStartsNothingAndFailuresAreDropped) {
    setup_app(data, AppHandle{});
    EXPECT_FALSE(watching());
    EXPECT_EQ(index_job_snapshot(*data.index_job).operation, "idle");

    // A database that cannot be read fails both calls; the hook still returns.
    data.db_path = dir / "data";
    // The second call must return without starting a job, even though its database reads fail.
    setup_app(data, AppHandle{});
    EXPECT_EQ(index_job_snapshot(*data.index_job).operation, "idle");
}

}  // namespace
}  // namespace qz
