// A process killed in the middle of a full job: the database must still open,
// and the next sync must bring the index back in line with the folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "core/database.h"
#include "core/json_text.h"
#include "core/library_state.h"
#include "indexing_test_support.h"

// Passed to posix_spawn so that the harness inherits the test's environment.
extern char** environ;

namespace qz {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the command harness on a data folder with the given request lines as
// its standard input; its output goes to a file beside them.
class Harness {
public:
    // Standard input is the requests file, opened read-only, and standard output is a new or
    // truncated "output" file in the same work folder. Standard error is inherited. If the spawn
    // fails, pid_ is -1, which started() reports and which kill_now and wait_exit treat as nothing
    // to do.
    Harness(const fs::path& data_dir, const fs::path& work, const std::string& requests) {
        test::write_file(work / "requests", requests);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, (work / "requests").c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, (work / "output").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        const std::string program = std::string(QZ_BIN_DIR) + "/command-harness";
        std::string data = data_dir.string();
        char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("--data-dir"), data.data(), nullptr};
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    bool started() const { return pid_ > 0; }
    ~Harness() {
        if (pid_ > 0) kill_now();
    }

    // Kills the child, reaps it with waitpid, and clears pid_ so the destructor does nothing
    // afterwards.
    void kill_now() {
        if (pid_ <= 0) return;  // never signal -1: that reaches every process we may signal
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    int wait_exit() {
        if (pid_ <= 0) return -1;
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        // A child ended by a signal gives -1, the same as no child, so only a normal exit with
        // code 0 passes the check.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
};

// Gives -1 when the database cannot be opened or counted, so the polling loop keeps waiting.
std::int64_t documents_in(const fs::path& db_path) {
    auto db = open_database(db_path);
    if (!db.ok()) return -1;
    auto count = query_int64(*db, "SELECT COUNT(*) FROM documents");
    return count.ok() ? *count : -1;
}

TEST(InterruptedJobTest, KilledFullJobIsRepairedByTheNextSync) {
    test::TempDir dir;
    const fs::path data_dir = dir / "data";
    const fs::path folder = dir / "library";
    test::install_fixture_model(data_dir / "models");
    // 150 files of 1500 distinct words each. The chunk counts below expect three passages per
    // file, 450 in all.
    for (int i = 0; i < 150; ++i) {
        test::write_file(folder / ("doc" + std::to_string(1000 + i) + ".txt"),
                         test::words(1500, "d" + std::to_string(i) + "w"));
    }
    // Json(...).dump() quotes and escapes the folder path inside the request line.
    const std::string set_folder =
        R"({"command":"set_directory","args":{"path":)" + Json(folder.string()).dump() + "}}\n";
    const fs::path db_path = data_dir / "quillmere-lite.sqlite";

    {
        Harness first(data_dir, dir.path(), set_folder + R"({"command":"start_indexing"})" "\n"
                                                         R"({"wait":"index_idle"})" "\n");
        ASSERT_TRUE(first.started());
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        // The first harness is killed once 10 documents are stored, or after 120 s. The checks
        // below need between 10 and 149 documents, so a job that finished before the kill fails
        // the test.
        while (documents_in(db_path) < 10 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        first.kill_now();
    }
    const std::int64_t after_kill = documents_in(db_path);
    ASSERT_GE(after_kill, 10) << "the database opens after the kill";
    ASSERT_LT(after_kill, 150) << "the job was killed before it ended";
    {
        auto db = open_database(db_path);
        ASSERT_TRUE(db.ok());
        // The first row of integrity_check reads "ok" for a sound file.
        auto check = Statement::prepare(*db, "PRAGMA integrity_check");
        ASSERT_TRUE(check.ok() && *check->step());
        EXPECT_EQ(*check->column_text(0), "ok");
    }

    // This run sends only a sync, with no set_directory, so it relies on the folder the first run
    // stored in the data folder.
    Harness second(data_dir, dir.path(), R"({"command":"start_index_sync"})" "\n" R"({"wait":"index_idle"})" "\n");
    ASSERT_TRUE(second.started());
    ASSERT_EQ(second.wait_exit(), 0);
    const std::string output = test::read_file(dir / "output");
    EXPECT_NE(output.find(R"("operation":"sync")"), std::string::npos) << output;

    auto db = open_database(db_path);
    ASSERT_TRUE(db.ok());
    EXPECT_EQ(*query_int64(*db, "SELECT COUNT(*) FROM documents"), 150);
    // Counting distinct paths as well as all rows shows that no duplicate document row survives
    // from the killed run.
    EXPECT_EQ(*query_int64(*db, "SELECT COUNT(DISTINCT absolute_path) FROM documents"), 150);
    // Every document is whole: three passages, each with its full-text row.
    EXPECT_EQ(*query_int64(*db, "SELECT COUNT(*) FROM chunks"), 450);
    // Each passage must have its full-text row, matching chunks one for one.
    EXPECT_EQ(*query_int64(*db, "SELECT COUNT(*) FROM chunks_fts"), 450);
    // The sync that completed stored a last-indexed value.
    EXPECT_TRUE(*get_setting(*db, kLastIndexedAtKey));
}

}  // namespace
}  // namespace qz
