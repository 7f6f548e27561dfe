// Index jobs over scanned PDFs, with files read ahead on other threads and
// with every file read on the job's own thread: the same rows, cache rows and
// status, also when the job fails or a file goes or changes after it was read
// ahead; and no thread of the read-ahead outlives its job.
#include "indexing/read_ahead.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sched.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "indexing/index_job_run.h"
#include "indexing/index_jobs.h"
#include "indexing_test_support.h"

namespace qz {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TestLibrary;

const fs::path kScans = fs::path(QZ_FIXTURES_DIR) / "extraction";

// Read-ahead workers in the runs that have them: fewer than the files read
// ahead, so that pages of several files share them, on any machine.
constexpr std::size_t kWorkers = 3;

// Every file's modification time, the same in every library of a test and
// with a fraction, so that a rewrite within the same second shows only there.
const fs::file_time_type kWritten =
    fs::file_time_type::clock::from_sys(std::chrono::sys_days{std::chrono::May / 1 / 2024} + 9h + 30min + 100ms);

std::size_t thread_count() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& task : fs::directory_iterator("/proc/self/task")) ++count;
    return count;
}

// One line per row of every table a job writes, in a fixed order, without the
// times of writing and with the library's folder named "<folder>", so that two
// libraries with the same files compare equal.
std::vector<std::string> stored_rows(TestLibrary& lib) {
    static const char* const kTables[] = {
        "SELECT 'documents', id, absolute_path, relative_path, filename, extension, size_bytes, modified_unix, "
        "status, error, extraction_source, ocr_pages, native_pages, text_chars FROM documents ORDER BY id",
        "SELECT 'chunks', id, document_id, chunk_index, content, token_count, hex(embedding), embedding_dim "
        "FROM chunks ORDER BY id",
        "SELECT 'chunks_fts', document_id, chunk_id, filename, relative_path, content FROM chunks_fts "
        "ORDER BY rowid",
        "SELECT 'extraction_cache', absolute_path, size_bytes, modified_unix, extractor_version, status, error, "
        "extraction_source, ocr_pages, native_pages, text, text_chars FROM extraction_cache "
        "ORDER BY absolute_path",
    };
    DbConnection db = lib.db();
    std::string rows;
    for (const char* sql : kTables) {
        auto statement = Statement::prepare(db, sql);
        EXPECT_TRUE(statement.ok());
        while (*statement->step()) {
            for (int column = 0; column < statement->column_count(); ++column) {
                if (column > 0) rows += '|';
                switch (statement->column_type(column)) {
                    case SqlType::Null: rows += "NULL"; break;
                    case SqlType::Integer: rows += std::to_string(*statement->column_int64(column)); break;
                    default: rows += *statement->column_text(column);
                }
            }
            rows += '\n';
        }
    }
    for (std::size_t at; (at = rows.find(lib.folder.string())) != std::string::npos;) {
        rows.replace(at, lib.folder.string().size(), "<folder>");
    }
    std::vector<std::string> lines;
    for (std::size_t start = 0, end; (end = rows.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(rows.substr(start, end - start));
    }
    return lines;
}

// The rows of both libraries, line by line, so that a difference shows alone.
void expect_same_rows(TestLibrary& read_ahead, TestLibrary& one_thread) {
    const std::vector<std::string> got = stored_rows(read_ahead), expected = stored_rows(one_thread);
    EXPECT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < std::min(got.size(), expected.size()); ++i) EXPECT_EQ(got[i], expected[i]);
}

// The openings and closings of the files in one folder, as the kernel
// reports them.
class FileAccessLog {
public:
    explicit FileAccessLog(const fs::path& folder) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        EXPECT_GE(fd_, 0);
        EXPECT_GE(inotify_add_watch(fd_, folder.c_str(), IN_OPEN | IN_CLOSE_NOWRITE), 0);
    }
    ~FileAccessLog() { ::close(fd_); }
    FileAccessLog(const FileAccessLog&) = delete;
    FileAccessLog& operator=(const FileAccessLog&) = delete;

    // Waits until `name` was opened and closed again after reading.
    void wait_until_read(const std::string& name) {
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        for (read_events(); closed_[name] == 0; read_events()) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << name << " was never read";
            pollfd ready{fd_, POLLIN, 0};
            ::poll(&ready, 1, 100);
        }
    }

    // How often `name` was opened so far.
    int openings(const std::string& name) {
        read_events();
        return opened_[name];
    }

private:
    void read_events() {
        alignas(inotify_event) char buffer[16 * 1024];
        for (ssize_t got; (got = ::read(fd_, buffer, sizeof buffer)) > 0;) {
            for (char* at = buffer; at < buffer + got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                if (event->len > 0) {
                    if (event->mask & IN_OPEN) ++opened_[event->name];
                    if (event->mask & IN_CLOSE_NOWRITE) ++closed_[event->name];
                }
                at += sizeof(inotify_event) + event->len;
            }
        }
    }

    int fd_;
    std::map<std::string, int> opened_, closed_;
};

// A library of the given files (name -> fixture, or text for a .txt), every
// one written at kWritten, whose model is loaded before anything is counted.
class ScanLibrary {
public:
    ScanLibrary(const std::vector<std::pair<std::string, std::string>>& files, std::size_t workers)
        : workers_(workers) {
        setenv("LANGUAGE", "it:en", 1);
        for (const auto& [name, source] : files) {
            if (name.ends_with(".txt")) {
                test::write_file(lib.folder / name, source);
            } else {
                fs::copy_file(kScans / source, lib.folder / name);
            }
            fs::last_write_time(lib.folder / name, kWritten);
        }
        auto model = ensure_embedding_model(*lib.data.embedding_slot, lib.model_source(), nullptr);
        EXPECT_TRUE(model.ok());
    }

    IndexJob job(JobOperation operation) {
        IndexJob job = make_index_job(lib.data, lib.folder, operation);
        job.read_ahead_workers = workers_;
        return job;
    }

    // Runs a job on a thread of its own as a started job runs, and answers its
    // final status once that thread has ended. With `at_first_file`, the job
    // is held in its first file's embedding (the database's write lock holds
    // it at the clearing, then the model takes over) while it runs.
    IndexJobStatus run(JobOperation operation, const std::function<void()>& at_first_file = {}) {
        DbConnection db = lib.db();
        if (at_first_file) {
            EXPECT_TRUE(execute_sql(db, "BEGIN IMMEDIATE").ok());
        }
        const std::size_t threads_before = thread_count();
        std::thread job_thread(index_job_thread, job(operation));
        if (at_first_file) {
            lib.wait_for([](const IndexJobStatus& s) { return s.phase == "clearing"; });
            auto model = lib.data.embedding_slot->lock();
            EXPECT_TRUE(execute_sql(db, "ROLLBACK").ok());
            lib.wait_for([](const IndexJobStatus& s) { return s.phase == "indexing"; });
            at_first_file();
        }
        job_thread.join();
        EXPECT_EQ(thread_count(), threads_before) << "a thread of the job outlived it";
        return lib.status();
    }

    bool reads_ahead() const { return workers_ > 0; }

    TestLibrary lib;

private:
    std::size_t workers_;
};

const std::vector<std::pair<std::string, std::string>> kMixedScans = {
    {"a-three-pages.pdf", "scan_three_pages_blank_middle.pdf"},
    {"b-italian.pdf", "scan_italian.pdf"},
    {"c-notes.txt", "plain notes between the scans"},
    {"d-blank.pdf", "scan_all_blank.pdf"},
    {"e-tiny-pages.pdf", "scan_120_tiny_pages.pdf"},
    {"f-text-layer.pdf", "text_32_alphanumerics.pdf"},
    {"g-damaged.pdf", "damaged.pdf"},
    {"h-encrypted.pdf", "encrypted.pdf"},
    {"i-italian.pdf", "scan_italian.pdf"},
};

TEST(ReadAheadTest, JobAndSyncOverScansGiveTheRowsAndStatusOfTheOneThreadPath) {
    ScanLibrary one_thread(kMixedScans, 0), read_ahead(kMixedScans, kWorkers);
    for (ScanLibrary* library : {&one_thread, &read_ahead}) {
        SCOPED_TRACE(library->reads_ahead() ? "read ahead" : "one thread");
        const IndexJobStatus full = library->run(JobOperation::Full);
        EXPECT_EQ(full.phase, "complete");
        EXPECT_EQ(full.ocr_documents, 4u);
        // A re-read scan, a scan gone and a new one.
        const fs::path& folder = library->lib.folder;
        fs::last_write_time(folder / "b-italian.pdf", kWritten + 1h);
        fs::remove(folder / "d-blank.pdf");
        fs::copy_file(kScans / "scan_three_pages_blank_middle.pdf", folder / "j-new.pdf");
        fs::last_write_time(folder / "j-new.pdf", kWritten);
        const IndexJobStatus sync = library->run(JobOperation::Sync);
        EXPECT_EQ(sync.phase, "complete");
        EXPECT_EQ(sync.total_files, 3u);
    }
    EXPECT_EQ(read_ahead.lib.status(), one_thread.lib.status());
    expect_same_rows(read_ahead.lib, one_thread.lib);
}

const std::vector<std::pair<std::string, std::string>> kHeldJobFiles = {
    {"0-notes.txt", "the job is held here while the scans after it are read"},
    {"1-italian.pdf", "scan_italian.pdf"},
    {"2-three-pages.pdf", "scan_three_pages_blank_middle.pdf"},
    {"3-italian.pdf", "scan_italian.pdf"},
    {"4-three-pages.pdf", "scan_three_pages_blank_middle.pdf"},
};

// The job fails at its third file's row while the fourth and fifth are read
// ahead: it ends as it does alone, with no cache row for the files it never
// reached.
TEST(ReadAheadTest, FailedJobEndsAsAloneWithoutCacheRowsForFilesItNeverReached) {
    ScanLibrary one_thread(kHeldJobFiles, 0), read_ahead(kHeldJobFiles, kWorkers);
    for (ScanLibrary* library : {&one_thread, &read_ahead}) {
        SCOPED_TRACE(library->reads_ahead() ? "read ahead" : "one thread");
        DbConnection db = library->lib.db();
        ASSERT_TRUE(execute_sql(db, "CREATE TRIGGER third BEFORE INSERT ON documents "
                                    "WHEN (SELECT COUNT(*) FROM documents) >= 2 "
                                    "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END")
                        .ok());
        FileAccessLog files(library->lib.folder);
        const IndexJobStatus failed = library->run(JobOperation::Full, [&] {
            // The job writes its first file's cache row before it embeds.
            const auto cache_rows = [&] { return *query_int64(db, "SELECT COUNT(*) FROM extraction_cache"); };
            for (const auto deadline = std::chrono::steady_clock::now() + 60s; cache_rows() == 0;) {
                ASSERT_LT(std::chrono::steady_clock::now(), deadline);
                std::this_thread::sleep_for(5ms);
            }
            if (library->reads_ahead()) {
                for (const char* name : {"3-italian.pdf", "4-three-pages.pdf"}) files.wait_until_read(name);
            }
            // Only the job writes, and it is still at its first file.
            const IndexJobStatus held = library->lib.status();
            EXPECT_EQ(held.current_file, "0-notes.txt");
            EXPECT_EQ(held.processed_files, 0u);
            EXPECT_EQ(cache_rows(), 1);
        });
        EXPECT_EQ(failed.phase, "failed");
        EXPECT_EQ(failed.error_code, "runtime_error");
        EXPECT_EQ(failed.processed_files, 2u);
        EXPECT_EQ(*query_int64(db, "SELECT COUNT(*) FROM extraction_cache WHERE absolute_path LIKE '%/3-%' "
                                   "OR absolute_path LIKE '%/4-%'"),
                  0);
    }
    EXPECT_EQ(read_ahead.lib.status(), one_thread.lib.status());
    expect_same_rows(read_ahead.lib, one_thread.lib);
}

// After two scans were read ahead, one is removed and the other rewritten
// with another scan of the same size within the same second: the job finds
// the one gone and reads the other anew, as it would alone.
TEST(ReadAheadTest, ScanGoneOrRewrittenAfterItWasReadAheadIsTakenAsItIsAtItsTurn) {
    test::TempDir dir;
    const fs::path same_size = dir / "italian-padded.pdf";
    {
        // Trailing blank lines after the end of a PDF change nothing in it.
        std::string padded = test::read_file(kScans / "scan_italian.pdf");
        padded.resize(fs::file_size(kScans / "scan_three_pages_blank_middle.pdf"), '\n');
        test::write_file(same_size, padded);
    }
    const std::vector<std::pair<std::string, std::string>> files = {
        {"0-notes.txt", "the job is held here while the scans after it are read"},
        {"1-italian.pdf", "scan_italian.pdf"},
        {"2-gone.pdf", "scan_three_pages_blank_middle.pdf"},
        {"3-rewritten.pdf", same_size.string()},
        {"4-italian.pdf", "scan_italian.pdf"},
    };
    ScanLibrary one_thread(files, 0), read_ahead(files, kWorkers);
    for (ScanLibrary* library : {&one_thread, &read_ahead}) {
        SCOPED_TRACE(library->reads_ahead() ? "read ahead" : "one thread");
        const fs::path& folder = library->lib.folder;
        FileAccessLog log(folder);
        const IndexJobStatus done = library->run(JobOperation::Full, [&] {
            if (library->reads_ahead()) {
                for (const char* name : {"2-gone.pdf", "3-rewritten.pdf"}) log.wait_until_read(name);
            }
            fs::remove(folder / "2-gone.pdf");
            fs::copy_file(kScans / "scan_three_pages_blank_middle.pdf", folder / "3-rewritten.pdf",
                          fs::copy_options::overwrite_existing);
            fs::last_write_time(folder / "3-rewritten.pdf", kWritten + 400ms);
        });
        EXPECT_EQ(done.phase, "complete");
        EXPECT_EQ(done.processed_files, 5u);
        EXPECT_EQ(done.indexed_documents, 4u);
        DbConnection db = library->lib.db();
        EXPECT_EQ(*query_int64(db, "SELECT COUNT(*) FROM documents WHERE filename = '2-gone.pdf'"), 0);
        EXPECT_EQ(*query_int64(db, "SELECT COUNT(*) FROM documents WHERE filename = '3-rewritten.pdf' "
                                   "AND ocr_pages = 2"),
                  1);
    }
    EXPECT_EQ(read_ahead.lib.status(), one_thread.lib.status());
    expect_same_rows(read_ahead.lib, one_thread.lib);
}

// Scans removed while they are read ahead (eighty pages each) keep no worker
// from the file the job reads once it has passed them: no page of theirs is
// begun after that, and the file reads as alone.
TEST(ReadAheadTest, ScansThePassedJobLeftBehindAreNotRecognisedBeforeItsFile) {
    setenv("LANGUAGE", "it:en", 1);
    TestLibrary lib;
    const std::vector<std::string> names = {"0-notes.txt", "1-pages.pdf", "2-pages.pdf", "3-pages.pdf",
                                            "4-three-pages.pdf"};
    test::write_file(lib.folder / names[0], "the job is here while the scans after it are read");
    for (const char* name : {"1-pages.pdf", "2-pages.pdf", "3-pages.pdf"}) {
        fs::copy_file(kScans / "scan_120_tiny_pages.pdf", lib.folder / name);
    }
    fs::copy_file(kScans / "scan_three_pages_blank_middle.pdf", lib.folder / names[4]);
    std::vector<fs::path> files;
    for (const auto& name : names) {
        fs::last_write_time(lib.folder / name, kWritten);
        files.push_back(lib.folder / name);
    }
    const DocumentRead alone = read_document(files[4], "pdf");
    ASSERT_TRUE(alone.result.ok());

    ReadAhead ahead(lib.data.db_path, lib.folder, files, kWorkers);
    ahead.reach(0);
    // Every worker is at the pages of the scans before the job's next file.
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (ahead.ocr_pages_begun() < kWorkers) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the scans were never read ahead";
        std::this_thread::sleep_for(1ms);
    }
    for (std::size_t i = 1; i <= 3; ++i) fs::remove(files[i]);
    // The job finds them gone, one after the other, and comes to its file.
    ahead.reach(4);
    const std::uint64_t begun_when_passed = ahead.ocr_pages_begun();
    auto facts = read_file_facts(lib.folder, files[4]);
    ASSERT_TRUE(facts.ok());
    const DocumentRead read = ahead.extract(4, *facts);
    ASSERT_TRUE(read.result.ok()) << read.result.error();
    EXPECT_EQ(read.result.value(), alone.result.value());
    EXPECT_EQ(read.file, alone.file);
    // At most the three pages of the job's file since.
    EXPECT_LE(ahead.ocr_pages_begun() - begun_when_passed, 3u);
}

TEST(ReadAheadTest, ScansTheCacheHoldsAreNotOpenedAgain) {
    ScanLibrary library(kMixedScans, kWorkers);
    ASSERT_EQ(library.run(JobOperation::Full).phase, "complete");
    FileAccessLog log(library.lib.folder);
    ASSERT_EQ(library.run(JobOperation::Full).phase, "complete");
    for (const auto& [name, source] : kMixedScans) EXPECT_EQ(log.openings(name), 0) << name;
}

// On a machine of n processors (this thread's affinity narrowed to n of the
// ones it may use), the processors the embedding's two threads leave, at
// least one.
TEST(ReadAheadTest, WorkersAreTheProcessorsTheEmbeddingLeavesAndAtLeastOne) {
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    const struct {
        int processors;
        std::size_t workers;
    } cases[] = {{1, 1}, {2, 1}, {3, 1}, {4, 2}, {8, 6}};
    for (const auto& c : cases) {
        if (c.processors > CPU_COUNT(&allowed)) continue;
        cpu_set_t narrowed;
        CPU_ZERO(&narrowed);
        for (int cpu = 0, taken = 0; taken < c.processors; ++cpu) {
            if (CPU_ISSET(cpu, &allowed)) {
                CPU_SET(cpu, &narrowed);
                ++taken;
            }
        }
        ASSERT_EQ(sched_setaffinity(0, sizeof narrowed, &narrowed), 0);
        EXPECT_EQ(read_ahead_workers(), c.workers) << c.processors << " processors";
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof allowed, &allowed), 0);
}

}  // namespace
}  // namespace qz
