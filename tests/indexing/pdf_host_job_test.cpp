// Index jobs whose PDF text host ends without an answer. A job finds the host
// beside its own executable, so each job runs in a copy of this program put
// beside the stand-in host (tools/pdf-text-stand-in) or the real one.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/database.h"
#include "indexing/document_readers.h"
#include "indexing/index_job_run.h"
#include "indexing/index_jobs.h"
#include "indexing_test_support.h"
#include "platform/pdf_text_extractor.h"

extern char** environ;

namespace qz {
namespace {

namespace fs = std::filesystem;

const fs::path kFixtures = fs::path(QZ_FIXTURES_DIR) / "extraction";

// The job a copy of this program runs for PdfHostJobTest: the data folder and
// the library folder come from the environment.
TEST(PdfHostJobChild, RunsTheJobItIsGiven) {
    const char* data = std::getenv("QZ_HOST_JOB_DATA");
    const char* folder = std::getenv("QZ_HOST_JOB_FOLDER");
    if (!data || !folder) GTEST_SKIP() << "run by PdfHostJobTest, in a copy of this program";
    IndexJob job;
    job.db_path = fs::path(data) / "quillmere-lite.sqlite";
    job.models_dir = fs::path(data) / "models";
    job.embedding_slot = std::make_shared<PoisonMutex<EmbeddingModelSlot>>();
    job.status = std::make_shared<PoisonMutex<IndexJobStatus>>(idle_job_status());
    job.folder = folder;
    job.operation = std::getenv("QZ_HOST_JOB_SYNC") ? JobOperation::Sync : JobOperation::Full;
    job.download_base = "http://127.0.0.1:9/unreachable";
    const Status done = run_index_job(job);
    ASSERT_TRUE(done.ok()) << done.error().text;
}

using Rows = std::vector<std::vector<std::string>>;

class PdfHostJobTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(bin);
        fs::create_directories(folder);
        fs::copy_file(fs::read_symlink("/proc/self/exe"), bin / "indexing_tests");
        // The embedding runtime, which a program finds beside itself.
        fs::create_directory_symlink(fs::path(QZ_BIN_DIR) / "lib", bin / "lib");
        ASSERT_EQ(mkfifo((bin / "host-pid").c_str(), 0600), 0);
    }

    void use_stand_in() { use_host(fs::path(QZ_BIN_DIR) / "pdf-text-stand-in"); }
    void use_real_host() { use_host(fs::path(QZ_BIN_DIR) / std::string(kPdfTextHostName)); }

    void use_host(const fs::path& program) {
        fs::remove(host);
        fs::create_symlink(program, host);
    }

    void add(const std::string& name, const std::string& fixture) {
        fs::copy_file(kFixtures / fixture, folder / name);
        test::age_files(folder / name);
    }

    // Starts a job over the library in a copy of this program, with the data
    // folder `data` (the library's own unless given); answers its pid.
    pid_t start_job(bool sync, const fs::path& data = {}) {
        const fs::path data_dir = data.empty() ? dir / "data" : data;
        if (!fs::exists(data_dir / "models")) test::install_fixture_model(data_dir / "models");
        std::vector<std::string> settings = {"QZ_HOST_JOB_DATA=" + data_dir.string(),
                                             "QZ_HOST_JOB_FOLDER=" + folder.string()};
        if (sync) settings.push_back("QZ_HOST_JOB_SYNC=1");
        std::vector<char*> env;
        for (char** e = environ; *e; ++e) env.push_back(*e);
        for (auto& setting : settings) env.push_back(setting.data());
        env.push_back(nullptr);
        const std::string program = (bin / "indexing_tests").string();
        std::string filter = "--gtest_filter=PdfHostJobChild.*";
        char* argv[] = {const_cast<char*>(program.c_str()), filter.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = -1;
        const int started = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, env.data());
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(started, 0);
        return pid;
    }

    // Runs a job as start_job does; `meanwhile` runs while it does.
    void run_job(bool sync, const std::function<void()>& meanwhile = {}, const fs::path& data = {}) {
        const pid_t pid = start_job(sync, data);
        ASSERT_GT(pid, 0);
        if (meanwhile) meanwhile();
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << test::read_file(log);
    }

    // Waits for the stand-in to pause on its file; answers its pid.
    int paused_host() {
        std::ifstream fifo(bin / "host-pid");
        int pid = 0;
        EXPECT_TRUE(fifo >> pid);
        return pid;
    }

    void kill_paused_host(int signal) { ASSERT_EQ(kill(paused_host(), signal), 0); }

    static Rows rows(const fs::path& data, const std::string& sql) {
        auto db = open_database(data / "quillmere-lite.sqlite");
        EXPECT_TRUE(db.ok());
        Rows out;
        auto statement = Statement::prepare(*db, sql);
        EXPECT_TRUE(statement.ok());
        while (*statement->step()) {
            std::vector<std::string> row;
            for (int i = 0; i < 10; ++i) {
                auto value = statement->column_text(i);
                row.push_back(value.ok() ? *value : std::string("NULL"));
            }
            out.push_back(std::move(row));
        }
        return out;
    }

    // Every stored row but ids and times of writing.
    static std::vector<Rows> library(const fs::path& data) {
        return {rows(data, "SELECT relative_path, status, error, extraction_source, CAST(ocr_pages AS TEXT), "
                           "CAST(native_pages AS TEXT), CAST(text_chars AS TEXT), CAST(size_bytes AS TEXT), "
                           "CAST(modified_unix AS TEXT), filename FROM documents ORDER BY absolute_path"),
                rows(data, "SELECT absolute_path, status, error, extraction_source, CAST(ocr_pages AS TEXT), "
                           "CAST(native_pages AS TEXT), text, CAST(size_bytes AS TEXT), CAST(modified_unix AS TEXT), "
                           "CAST(text_chars AS TEXT) FROM extraction_cache ORDER BY absolute_path"),
                rows(data, "SELECT d.relative_path, CAST(c.chunk_index AS TEXT), c.content, "
                           "CAST(c.token_count AS TEXT), CAST(c.embedding_dim AS TEXT), hex(c.embedding), '', '', '', "
                           "'' FROM chunks c JOIN documents d ON d.id = c.document_id "
                           "ORDER BY d.absolute_path, c.chunk_index")};
    }

    // The library as a full job with the real host stores it.
    std::vector<Rows> clean_library() {
        use_real_host();
        const fs::path data = dir / "clean";
        run_job(false, {}, data);
        return library(data);
    }

    test::TempDir dir;
    fs::path bin = dir / "bin";
    fs::path host = bin / std::string(kPdfTextHostName);
    fs::path folder = dir / "library";
    fs::path log = dir / "job.log";
};

// A host killed from outside while it reads leaves the document as it was
// (none for a new file), caches nothing, and lets the job go on; the next
// sync reads the file as a clean index does.
TEST_F(PdfHostJobTest, HostKilledFromOutsideLeavesTheFileToTheNextSync) {
    add("notes host-pause.pdf", "text_32_alphanumerics.pdf");
    add("other.pdf", "text_32_alphanumerics.pdf");
    test::write_file(folder / "plain.txt", "plain text beside the PDFs");
    test::age_files(folder / "plain.txt");
    const std::vector<Rows> clean = clean_library();
    const std::string paused = (folder / "notes host-pause.pdf").string();

    // A new file, in a full job.
    use_stand_in();
    run_job(false, [&] { kill_paused_host(SIGKILL); });
    std::vector<Rows> stored = library(dir / "data");
    EXPECT_EQ(stored[0].size(), 2u);
    for (const auto& row : stored[0]) EXPECT_EQ(row[1], "indexed") << row[0];
    for (const auto& row : stored[1]) EXPECT_NE(row[0], paused);
    use_real_host();
    run_job(true);
    EXPECT_EQ(library(dir / "data"), clean);

    // A stored file read again by a sync.
    fs::last_write_time(paused, fs::last_write_time(paused) - std::chrono::minutes(1));
    const std::vector<Rows> before = library(dir / "data");
    use_stand_in();
    run_job(true, [&] { kill_paused_host(SIGTERM); });
    EXPECT_EQ(library(dir / "data"), before);
    use_real_host();
    run_job(true);
    fs::remove_all(dir / "clean");
    EXPECT_EQ(library(dir / "data"), clean_library());
}

// A host that crashes on a file, ends without an answer or answers garbage
// has the file skipped with the reason, without OCR, until it changes; the
// job's other files are indexed.
TEST_F(PdfHostJobTest, HostFailingOnAFileSkipsItUntilItChanges) {
    add("a host-segv.pdf", "scan_a4_text.pdf");  // OCR would read it
    add("b host-exit1.pdf", "text_32_alphanumerics.pdf");
    add("c host-garbage.pdf", "text_32_alphanumerics.pdf");
    add("d.pdf", "text_32_alphanumerics.pdf");
    test::write_file(folder / "e.txt", "plain text beside the PDFs");
    test::age_files(folder / "e.txt");
    use_stand_in();
    run_job(false);
    const std::vector<Rows> stored = library(dir / "data");
    ASSERT_EQ(stored[0].size(), 5u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(stored[0][i][1], "skipped") << stored[0][i][0];
        EXPECT_EQ(stored[0][i][2], kPdfReaderEndedText) << stored[0][i][0];
        EXPECT_EQ(stored[0][i][3], "native") << stored[0][i][0];
        EXPECT_EQ(stored[0][i][4], "0") << stored[0][i][0];
    }
    EXPECT_EQ(stored[0][3][1], "indexed");
    EXPECT_EQ(stored[0][4][1], "indexed");
    ASSERT_EQ(stored[1].size(), 5u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(stored[1][i][1], "skipped") << stored[1][i][0];
    // Kept: a sync does not hand those files to a reader again.
    use_real_host();
    run_job(true);
    EXPECT_EQ(library(dir / "data"), stored);
}

// A host never outlives the program that started it, however that ends.
TEST_F(PdfHostJobTest, HostEndsWithTheProgram) {
    add("notes host-pause.pdf", "text_32_alphanumerics.pdf");
    use_stand_in();
    const pid_t job = start_job(false);
    ASSERT_GT(job, 0);
    const int host_pid = paused_host();
    const int host_end = static_cast<int>(syscall(SYS_pidfd_open, host_pid, 0));
    ASSERT_GE(host_end, 0);
    ASSERT_EQ(kill(job, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(job, &status, 0), job);
    pollfd ended{host_end, POLLIN, 0};
    // Bounded only so that a host left running fails the test instead of
    // holding it.
    EXPECT_EQ(poll(&ended, 1, 120'000), 1);
    close(host_end);
}

}  // namespace
}  // namespace qz
