/*
 * Tests start-up on a given data folder and on one found through environment variables.
 * build_app_data and start_up_in create the nested folders, the database with five tables, and the
 * shared state, and rerunning them leaves existing files alone. Each start-up failure maps to a
 * fixed report text. resolve_data_dir uses XDG_DATA_HOME only when it is absolute, falls back to
 * HOME, and fails with neither.
 */
#include "app/startup.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/build_settings.h"
#include "core/database.h"
#include "platform/data_folders.h"
#include "support/temp_dir.h"

namespace qz {
namespace {

using test::TempDir;

TEST(StartupTest, FirstRunCreatesTheFoldersAndTheDatabase) {
    TempDir dir;
    const auto data_dir = dir / "deep" / "data";
    auto data = build_app_data(data_dir);
    ASSERT_TRUE(data.ok()) << data.error().text;
    // Every path is derived from the given data folder.
    EXPECT_EQ(data->db_path, data_dir / "quillmere-lite.sqlite");
    EXPECT_EQ(data->models_dir, data_dir / "models");
    EXPECT_EQ(data->summary_model_dir, data_dir / "models" / "summary");
    EXPECT_TRUE(std::filesystem::is_directory(data->summary_model_dir));
    EXPECT_EQ(data->download_base, std::string(download_origin()) + "/wp-content/uploads/downloads/quillmere-lite");
    EXPECT_EQ(data->manifest_url,
              std::string(download_origin()) + "/wp-content/uploads/updates/quillmere-lite/update.json");
    // executable_dir is the running test binary's folder, which is why main_tests is found there.
    EXPECT_TRUE(std::filesystem::exists(data->executable_dir / "main_tests"));
    ASSERT_TRUE(data->embedding_slot && data->index_job && data->summary_server && data->watcher);
    // A fresh index job starts in the idle status.
    EXPECT_EQ(*data->index_job->lock(), idle_job_status());

    auto db = open_database(data->db_path);
    ASSERT_TRUE(db.ok());
    // The query counts sqlite_master rows with these five names, so 5 means each table exists.
    EXPECT_EQ(*query_int64(*db, "SELECT COUNT(*) FROM sqlite_master WHERE name IN "
                                "('settings','documents','chunks','chunks_fts','extraction_cache')"),
              5);
}

TEST(StartupTest, ExistingFoldersAndFilesAreLeftAsTheyAre) {
    TempDir dir;
    test::write_file(dir / "models" / "summary" / "model.gguf", "weights");
    ASSERT_TRUE(build_app_data(dir.path()).ok());
    // A second start on the same folder answers AppData, not a failure.
    auto again = start_up_in(dir.path());
    ASSERT_TRUE(std::holds_alternative<AppData>(again));
    EXPECT_EQ(test::read_file(dir / "models" / "summary" / "model.gguf"), "weights");
}

TEST(StartupTest, FailuresCarryTheirFatalTexts) {
    TempDir dir;
    test::write_file(dir / "file-as-data", "x");
    test::write_file(dir / "models-blocked" / "models", "x");
    test::write_file(dir / "bad-db" / "quillmere-lite.sqlite", std::string(2048, 'z'));

    // The cases: the data path is a file, `models` is a file, and the database file holds only
    // filler bytes.
    struct Case {
        std::filesystem::path data_dir;
        const char* report;
    } cases[] = {
        {dir / "file-as-data", "local data path unavailable: Runtime(\"Not a directory\")"},
        {dir / "models-blocked", "local data path unavailable: Runtime(\"Not a directory\")"},
        {dir / "bad-db", "database unavailable: Runtime(\"file is not a database\")"},
    };
    for (const auto& c : cases) {
        auto outcome = start_up_in(c.data_dir);
        ASSERT_TRUE(std::holds_alternative<StartupFailure>(outcome)) << c.data_dir;
        EXPECT_EQ(startup_failure_report(std::get<StartupFailure>(outcome)), c.report);
    }
    // A blocked models folder stops creation before summary is made. The bad database file is left
    // byte for byte.
    EXPECT_FALSE(std::filesystem::exists(dir / "models-blocked" / "models" / "summary"));
    EXPECT_EQ(test::read_file(dir / "bad-db" / "quillmere-lite.sqlite"), std::string(2048, 'z'));
}

TEST(StartupTest, DataFolderComesFromTheXdgVariables) {
    // Each test runs in its own process under ctest, so changing the
    // environment here touches no other test.
    ::setenv("XDG_DATA_HOME", "/xdg/data", 1);
    ::setenv("HOME", "/home/someone", 1);
    // An absolute XDG_DATA_HOME is used directly as the base.
    EXPECT_EQ(*resolve_data_dir(), std::filesystem::path("/xdg/data/orvandale/Quillmere Zaro/data"));
    ::setenv("XDG_DATA_HOME", "relative/data", 1);
    // A relative XDG_DATA_HOME is ignored in favour of HOME/.local/share.
    EXPECT_EQ(*resolve_data_dir(), std::filesystem::path("/home/someone/.local/share/orvandale/Quillmere Zaro/data"));
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("HOME");
    auto none = resolve_data_dir();
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().kind, ErrorKind::DataDirUnavailable);
    // start_up resolves the folder the same way, so it fails with the same kind, shown in its
    // report.
    auto outcome = start_up();
    ASSERT_TRUE(std::holds_alternative<StartupFailure>(outcome));
    EXPECT_EQ(startup_failure_report(std::get<StartupFailure>(outcome)),
              "local data path unavailable: DataDirUnavailable");
}

}  // namespace
}  // namespace qz
