// The window executable's fatal start-up paths: report on standard error,
// exit status 101, and no window (no display is even offered to it).
#include <gtest/gtest.h>

#include <string>

#include "core/database.h"
#include "support/process_support.h"
#include "support/temp_dir.h"

namespace qz {
namespace {

namespace fs = std::filesystem;

struct Run {
    int status;
    std::string output;
};

Run run_window(const test::TempDir& home) {
    if (!fs::exists(test::window_executable())) return {-1, "not built"};
    test::Child child({test::window_executable().string()},
                      {{"HOME", home.path().string()},
                       {"XDG_DATA_HOME", (home / "share").string()},
                       {"DISPLAY", ""},
                       {"WAYLAND_DISPLAY", ""}},
                      home / "output.txt");
    const int status = child.wait();
    return {status, test::read_file(home / "output.txt")};
}

const fs::path kDataFolder = fs::path("share") / "orvandale" / "Quillmere Zaro" / "data";

TEST(AppMain, FileInPlaceOfTheDataFolderIsFatal) {
    test::TempDir home;
    test::write_file(home / kDataFolder, "not a folder");
    const auto run = run_window(home);
    if (run.status == -1) GTEST_SKIP() << "the window executable is not built";
    EXPECT_EQ(run.status, 101);
    EXPECT_EQ(run.output.rfind("local data path unavailable: Runtime(", 0), 0u) << run.output;
}

TEST(AppMain, FileThatIsNotADatabaseIsFatal) {
    test::TempDir home;
    test::write_file(home / kDataFolder / "quillmere-lite.sqlite", std::string(4096, 'x'));
    const auto run = run_window(home);
    if (run.status == -1) GTEST_SKIP() << "the window executable is not built";
    EXPECT_EQ(run.status, 101);
    EXPECT_EQ(run.output.rfind("database unavailable: Runtime(", 0), 0u) << run.output;
}

// Start-up passes and only the window fails: the database exists with its
// schema before the shell is asked for a display.
TEST(AppMain, NoDisplayFailsTheRunAfterStartUp) {
    test::TempDir home;
    const auto run = run_window(home);
    if (run.status == -1) GTEST_SKIP() << "the window executable is not built";
    EXPECT_EQ(run.status, 101);
    EXPECT_EQ(run.output.rfind("error while running Quillmere Zaro: Runtime(", 0), 0u) << run.output;
    auto db = open_database(home / kDataFolder / "quillmere-lite.sqlite");
    ASSERT_TRUE(db.ok());
    EXPECT_GE(*query_int64(*db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'documents'"), 1);
    EXPECT_TRUE(fs::is_directory(home / kDataFolder / "models" / "summary"));
}

}  // namespace
}  // namespace qz
