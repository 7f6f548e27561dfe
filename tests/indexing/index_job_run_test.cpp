#include "indexing/index_job_run.h"

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "core/document_lists.h"
#include "core/document_path.h"
#include "core/library_state.h"
#include "core/rfc3339.h"
#include "core/utf8.h"
#include "indexing/document_indexing.h"
#include "indexing/document_readers.h"
#include "indexing/folder_scan.h"
#include "indexing/index_jobs.h"
#include "indexing_test_support.h"
#include "support/process_support.h"

namespace qz {
namespace {

namespace fs = std::filesystem;
using test::TestLibrary;
using test::words;

IndexJob job_for(TestLibrary& lib, JobOperation operation, ChangedPaths changed = {}) {
    IndexJob job;
    job.db_path = lib.data.db_path;
    job.models_dir = lib.data.models_dir;
    job.embedding_slot = lib.data.embedding_slot;
    job.status = lib.data.index_job;
    job.folder = lib.folder;
    job.operation = operation;
    job.changed_paths = std::move(changed);
    job.download_base = lib.data.download_base;
    return job;
}

IndexJobStatus run(TestLibrary& lib, JobOperation operation, ChangedPaths changed = {}) {
    auto accepted = start_index_job(job_for(lib, operation, std::move(changed)));
    EXPECT_TRUE(accepted.ok());
    return lib.wait_until_finished();
}

// absolute_path -> document id
std::map<std::string, std::int64_t> document_ids(DbConnection& db) {
    std::map<std::string, std::int64_t> ids;
    auto s = Statement::prepare(db, "SELECT absolute_path, id FROM documents");
    while (*s->step()) ids[*s->column_text(0)] = *s->column_int64(1);
    return ids;
}

std::optional<std::string> last_indexed_at(DbConnection& db) { return *get_setting(db, kLastIndexedAtKey); }

std::int64_t count(DbConnection& db, const char* sql) { return *query_int64(db, sql); }

std::string key_of(TestLibrary& lib, const std::string& name) { return stored_path_text(lib.folder / name); }

// Keeps size and modification time (to the second) as they were, so that
// only a reported path can make the file count as changed.
void rewrite_in_place(const fs::path& file, std::string_view same_size_content) {
    auto written = fs::last_write_time(file);
    ASSERT_EQ(fs::file_size(file), same_size_content.size());
    test::write_file(file, same_size_content);
    fs::last_write_time(file, written);
}

// Every format, the awkward names, a link, and 151 supported files.
class FullJobTest : public ::testing::Test {
protected:
    void SetUp() override {
        // OCR reads the locale to pick its languages.
        setenv("LANGUAGE", "it:en", 1);
        const fs::path fixtures = fs::path(QZ_FIXTURES_DIR) / "extraction";
        for (const char* name : {"scan_italian.pdf", "scan_all_blank.pdf", "text_32_alphanumerics.pdf",
                                 "word_deflate.docx", "word_plain_text.docx"}) {
            fs::create_directories(lib_.folder / "docs");
            fs::copy_file(fixtures / name, lib_.folder / "docs" / name);
        }
        for (const char* name : {"B.txt", "a.txt", "a/z.txt", "a-b.txt", "notes/readme.md", "data/table.csv"}) {
            test::write_file(lib_.folder / name, words(40, std::string(name).substr(0, 1)));
        }
        test::write_file(lib_.folder / "empty.txt", "");
        test::write_file(lib_.folder / "archive.zip", "not indexed");
        fs::create_symlink(lib_.folder / "a.txt", lib_.folder / "link.txt");
        for (int i = 0; i < 139; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "zz/f%03d.txt", i);
            test::write_file(lib_.folder / name, words(20, "f" + std::to_string(i) + "x"));
        }
    }

    TestLibrary lib_;
};

TEST_F(FullJobTest, WalksThroughItsPhasesAndIndexesTheFirst150Files) {
    DbConnection other = lib_.db();
    // Hold the model and the database's write lock so that the job can be
    // seen in each phase.
    std::optional<EmbeddingSlotGuard> model(lib_.data.embedding_slot->lock());
    ASSERT_TRUE(execute_sql(other, "BEGIN IMMEDIATE").ok());

    auto accepted = start_index_job(job_for(lib_, JobOperation::Full));
    ASSERT_TRUE(accepted.ok());
    EXPECT_TRUE(accepted->running);
    EXPECT_EQ(accepted->operation, "full");
    EXPECT_EQ(accepted->phase, "preparing_model");

    model.reset();
    auto clearing = lib_.wait_for([](auto& s) { return s.phase == "clearing"; });
    EXPECT_EQ(clearing.total_files, 150u);

    model.emplace(lib_.data.embedding_slot->lock());
    ASSERT_TRUE(execute_sql(other, "ROLLBACK").ok());
    auto first = lib_.wait_for([](auto& s) { return s.phase == "indexing" && s.current_file; });
    EXPECT_EQ(first.current_file, "B.txt");
    EXPECT_EQ(first.processed_files, 0u);
    model.reset();

    auto done = lib_.wait_until_finished();
    EXPECT_EQ(done.phase, "complete");
    EXPECT_EQ(done.error_code, std::nullopt);
    EXPECT_EQ(done.current_file, std::nullopt);
    EXPECT_EQ(done.processed_files, 150u);
    EXPECT_EQ(done.total_files, 150u);
    ASSERT_TRUE(done.summary);
    const JobSummary expected{151, 147, 1, 1, 2, 0, done.total_chunks, done.total_chunks};
    EXPECT_EQ(*done.summary, expected);
    EXPECT_EQ(done.indexed_documents, 147u);
    EXPECT_EQ(done.total_chunks, done.embedded_chunks);
    EXPECT_GE(done.total_chunks, 147u);

    auto ids = document_ids(other);
    EXPECT_EQ(ids.size(), 150u);
    EXPECT_TRUE(ids.count((lib_.folder / "zz/f137.txt").string()));
    EXPECT_FALSE(ids.count((lib_.folder / "zz/f138.txt").string())) << "the 151st file in path order";
    EXPECT_FALSE(ids.count((lib_.folder / "link.txt").string()));
    EXPECT_EQ(count(other, "SELECT COUNT(*) FROM documents WHERE filename = 'scan_italian.pdf' AND "
                           "status = 'indexed' AND extraction_source = 'ocr' AND ocr_pages = 1"),
              1);
    EXPECT_EQ(count(other, "SELECT COUNT(*) FROM documents WHERE filename = 'word_plain_text.docx' AND "
                           "status = 'skipped' AND error IS NOT NULL"),
              1);
    EXPECT_TRUE(last_indexed_at(other));
}

TEST(IndexJobRunTest, FullJobOnAFolderWithoutDocumentsEmptiesTheIndex) {
    TestLibrary lib;
    test::write_file(lib.folder / "a.txt", "old text");
    test::age_files(lib.folder);
    run(lib, JobOperation::Full);
    fs::remove(lib.folder / "a.txt");

    auto done = run(lib, JobOperation::Full);
    EXPECT_EQ(done.phase, "complete");
    EXPECT_EQ(*done.summary, JobSummary{});
    DbConnection db = lib.db();
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM documents") + count(db, "SELECT COUNT(*) FROM chunks") +
                  count(db, "SELECT COUNT(*) FROM chunks_fts"),
              0);
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM extraction_cache"), 1);
}

TEST(IndexJobRunTest, MissingModelFailsBeforeAnyRowIsDeleted) {
    TestLibrary lib;
    test::write_file(lib.folder / "a.txt", "kept");
    run(lib, JobOperation::Full);
    fs::remove_all(embedding_model_dir(lib.data.models_dir));
    lib.data.embedding_slot = std::make_shared<PoisonMutex<EmbeddingModelSlot>>();

    auto failed = run(lib, JobOperation::Full);
    EXPECT_EQ(failed.phase, "failed");
    EXPECT_EQ(failed.error_code, "embedding_unavailable");
    DbConnection db = lib.db();
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM documents"), 1);
}

TEST(IndexJobRunTest, FailureOnTheFifthFileKeepsTheFirstFourAndThePreviousTime) {
    TestLibrary lib;
    for (const char* name : {"1.txt", "2.txt", "3.txt", "4.txt", "5.txt", "6.txt"}) {
        test::write_file(lib.folder / name, std::string("text of ") + name);
    }
    DbConnection db = lib.db();
    ASSERT_TRUE(set_setting(db, kLastIndexedAtKey, "2024-05-01T09:30:00+00:00").ok());
    ASSERT_TRUE(execute_sql(db, "CREATE TRIGGER fifth BEFORE INSERT ON documents "
                                "WHEN (SELECT COUNT(*) FROM documents) >= 4 "
                                "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END")
                    .ok());

    auto failed = run(lib, JobOperation::Full);
    EXPECT_EQ(failed.phase, "failed");
    EXPECT_EQ(failed.error_code, "runtime_error");
    EXPECT_EQ(failed.processed_files, 4u);
    EXPECT_EQ(failed.indexed_documents, 4u);
    EXPECT_EQ(failed.summary, std::nullopt);
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM documents"), 4);
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM documents WHERE filename = '5.txt'"), 0);
    EXPECT_EQ(last_indexed_at(db), "2024-05-01T09:30:00+00:00");

    // The next job starts from zero.
    ASSERT_TRUE(execute_sql(db, "DROP TRIGGER fifth").ok());
    auto next = run(lib, JobOperation::Full);
    EXPECT_EQ(next.phase, "complete");
    EXPECT_EQ(next.error_code, std::nullopt);
    EXPECT_EQ(next.summary->indexed_documents, 6u);
}

TEST(IndexJobRunTest, JobGoesOnWhileItsStatusIsPoisoned) {
    TestLibrary lib;
    test::write_file(lib.folder / "a.txt", "still indexed");
    lib.data.index_job->poison();
    ASSERT_TRUE(run_index_job(job_for(lib, JobOperation::Full)).ok());
    EXPECT_EQ(*lib.data.index_job->lock(), idle_job_status());
    DbConnection db = lib.db();
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM documents"), 1);
    EXPECT_TRUE(last_indexed_at(db));
}

// A small indexed library for the sync cases.
class SyncJobTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"a.txt", "b.txt", "sub/c.txt", "sub/d.md", "e.csv"}) file(name, "one two three");
        test::age_files(lib_.folder);
        auto full = run(lib_, JobOperation::Full);
        ASSERT_EQ(full.phase, "complete");
        before_ = document_ids(db_);
        time_before_ = last_indexed_at(db_);
    }

    fs::path file(const std::string& name, std::string_view content) {
        test::write_file(lib_.folder / name, content);
        return lib_.folder / name;
    }
    std::string key(const std::string& name) { return (lib_.folder / name).string(); }

    TestLibrary lib_;
    DbConnection db_ = lib_.db();
    std::map<std::string, std::int64_t> before_;
    std::optional<std::string> time_before_;
};

TEST_F(SyncJobTest, NothingChangedEndsIdleWithoutASummary) {
    auto done = run(lib_, JobOperation::Sync);
    IndexJobStatus expected = idle_job_status();
    expected.operation = "sync";
    EXPECT_EQ(done, expected);
    EXPECT_EQ(document_ids(db_), before_);
    EXPECT_EQ(last_indexed_at(db_), time_before_);
}

TEST_F(SyncJobTest, EditedFileIsTheOnlyOneIndexedAgain) {
    file("b.txt", "one two three four");
    auto done = run(lib_, JobOperation::Sync);
    EXPECT_EQ(done.phase, "complete");
    EXPECT_EQ(done.total_files, 1u);
    EXPECT_EQ(done.processed_files, 1u);
    EXPECT_EQ(done.summary->indexed_documents, 1u);
    EXPECT_EQ(done.summary->total_seen, 5u);

    auto after = document_ids(db_);
    for (const auto& [path, id] : before_) {
        if (path == key("b.txt")) {
            EXPECT_NE(after[path], id);
        } else {
            EXPECT_EQ(after[path], id) << path;
        }
    }
    EXPECT_NE(last_indexed_at(db_), time_before_);
}

TEST_F(SyncJobTest, RemovalsAndChangesAreCountedTogether) {
    fs::remove(lib_.folder / "a.txt");
    fs::remove(lib_.folder / "sub/d.md");
    file("b.txt", "changed size");
    file("new.txt", "brand new");
    fs::last_write_time(lib_.folder / "e.csv", fs::last_write_time(lib_.folder / "e.csv") + std::chrono::hours(1));

    auto done = run(lib_, JobOperation::Sync);
    EXPECT_EQ(done.phase, "complete");
    EXPECT_EQ(done.total_files, 5u);
    EXPECT_EQ(done.processed_files, 5u);
    EXPECT_EQ(done.removed_documents, 2u);
    EXPECT_EQ(done.indexed_documents, 3u);
    auto after = document_ids(db_);
    EXPECT_EQ(after.size(), 4u);
    EXPECT_FALSE(after.count(key("a.txt")));
    EXPECT_TRUE(after.count(key("new.txt")));
}

TEST_F(SyncJobTest, RemovalOnlySyncNeedsNoModelAndCountsEveryRow) {
    // A second row for the same path, as left by an interrupted older run.
    ASSERT_TRUE(execute_sql(db_, "INSERT INTO documents (absolute_path, relative_path, filename, extension, "
                                 "size_bytes, modified_unix, status, created_at) SELECT absolute_path, "
                                 "relative_path, filename, extension, size_bytes, modified_unix, status, "
                                 "created_at FROM documents WHERE filename = 'a.txt'")
                    .ok());
    fs::remove(lib_.folder / "a.txt");
    // Preparing the model would now fail with "model_lock_failed".
    lib_.data.embedding_slot->poison();

    auto done = run(lib_, JobOperation::Sync);
    EXPECT_EQ(done.phase, "complete");
    EXPECT_EQ(done.total_files, 1u);
    EXPECT_EQ(done.processed_files, 1u);
    EXPECT_EQ(done.removed_documents, 2u);
    EXPECT_EQ(done.summary->removed_documents, 2u);
    EXPECT_EQ(count(db_, "SELECT COUNT(*) FROM documents"), 4);
}

TEST_F(SyncJobTest, ReportedPathsForceReindexingOfEverythingBelowThem) {
    // Same size, same second: only a report makes these count as changed.
    rewrite_in_place(lib_.folder / "sub/c.txt", "ONE TWO THREE");
    rewrite_in_place(lib_.folder / "b.txt", "ONE TWO THREE");
    EXPECT_EQ(run(lib_, JobOperation::Sync).phase, "idle");

    fs::remove(lib_.folder / "e.csv");
    auto done = run(lib_, JobOperation::Sync, ChangedPaths{lib_.folder / "sub", lib_.folder / "e.csv"});
    EXPECT_EQ(done.phase, "complete");
    EXPECT_EQ(done.removed_documents, 1u);
    EXPECT_EQ(done.total_files, 3u);  // e.csv removed, sub/c.txt and sub/d.md indexed again
    auto after = document_ids(db_);
    EXPECT_NE(after[key("sub/c.txt")], before_[key("sub/c.txt")]);
    EXPECT_NE(after[key("sub/d.md")], before_[key("sub/d.md")]);
    EXPECT_EQ(after[key("b.txt")], before_[key("b.txt")]);
}

TEST_F(SyncJobTest, AnotherFolderReplacesEveryStoredDocument) {
    lib_.folder = lib_.dir / "other";
    test::write_file(lib_.folder / "x.txt", "elsewhere");
    auto done = run(lib_, JobOperation::Sync);
    EXPECT_EQ(done.phase, "complete");
    EXPECT_EQ(done.removed_documents, 5u);
    EXPECT_EQ(done.indexed_documents, 1u);
    EXPECT_EQ(document_ids(db_).size(), 1u);
}

TEST(IndexJobRunTest, NamesThatAreNotUtf8StayApartAndInSync) {
    // Two names that differ only in a byte that is not UTF-8, in a folder
    // whose own name is not UTF-8 either.
    TestLibrary lib;
    lib.folder = lib.dir / "docs\xE9";
    const fs::path e9 = lib.folder / "caf\xE9.txt", e8 = lib.folder / "caf\xE8.txt";
    test::write_file(e9, "first file words");
    test::write_file(e8, "second file words");
    test::age_files(lib.folder);
    auto chosen = set_directory(lib.folder.string(), lib.data);
    ASSERT_TRUE(chosen.ok()) << chosen.error().text;
    EXPECT_NE(serialize_library_state(*chosen).find(R"("selected_directory":")" + (lib.dir / "docs\xEF\xBF\xBD").string() + '"'),
              std::string::npos) << serialize_library_state(*chosen);
    ASSERT_TRUE(start_indexing(AppHandle{}, lib.data).ok());
    EXPECT_EQ(lib.wait_until_finished().indexed_documents, 2u);
    lib.data.watcher->lock()->active.reset();  // only the jobs below touch the index

    DbConnection db = lib.db();
    const auto ids = document_ids(db);
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM extraction_cache"), 2);
    for (const auto& [key, id] : ids) EXPECT_EQ(*document_path_by_id(db, id), key == ids.begin()->first ? e8 : e9);
    // What the page is shown is readable text.
    auto page = list_documents(std::nullopt, std::nullopt, lib.data.db_path);
    ASSERT_TRUE(page.ok());
    const std::string json = serialize_document_page(*page);
    EXPECT_TRUE(is_valid_utf8(json));
    EXPECT_NE(json.find("\"filename\":\"document\",\"relative_path\":\"caf\xEF\xBF\xBD.txt\""), std::string::npos) << json;

    EXPECT_EQ(run(lib, JobOperation::Sync).phase, "idle");
    EXPECT_EQ(document_ids(db), ids);

    test::write_file(e8, "second file words, edited");
    test::age_files(e8);
    EXPECT_EQ(run(lib, JobOperation::Sync).total_files, 1u);
    auto after_edit = document_ids(db);
    EXPECT_EQ(after_edit[stored_path_text(e9)], ids.at(stored_path_text(e9)));
    EXPECT_NE(after_edit[stored_path_text(e8)], ids.at(stored_path_text(e8)));

    auto reported = run(lib, JobOperation::Sync, ChangedPaths{e9});
    EXPECT_EQ(reported.total_files, 1u);
    EXPECT_EQ(document_ids(db)[stored_path_text(e8)], after_edit[stored_path_text(e8)]);

    fs::remove(e9);
    auto removed = run(lib, JobOperation::Sync);
    EXPECT_EQ(removed.removed_documents, 1u);
    EXPECT_EQ(removed.current_file, std::nullopt);
    EXPECT_EQ(document_ids(db), (std::map<std::string, std::int64_t>{{stored_path_text(e8), after_edit[stored_path_text(e8)]}}));
}

// absolute_path -> status and error ("<null>" when absent) of every document.
std::map<std::string, std::string> document_states(DbConnection& db) {
    std::map<std::string, std::string> states;
    auto s = Statement::prepare(db, "SELECT absolute_path, status, error FROM documents");
    while (*s->step()) {
        states[*s->column_text(0)] = *s->column_text(1) + " " + s->column_optional_text(2)->value_or("<null>");
    }
    return states;
}

// A full job and a sync, each stopped after its scan (the sync also after its
// comparison) while the paths are swapped for what the table names: a path
// that the file system can still describe is recorded with the reason its
// extraction failed; one it cannot is left as it is; the job goes on.
TEST(IndexJobRunTest, PathsSwappedBeforeTheirTurnDoNotStopTheJob) {
    const struct {
        const char* name;
        std::function<void(const fs::path&)> swap;
        const char* recorded;  // status and error of its row; nullptr: left as it was
    } cases[] = {
        {"2-folder.txt", [](const fs::path& p) { fs::remove(p); fs::create_directory(p); }, "skipped Is a directory"},
        {"3-gone.txt", [](const fs::path& p) { fs::remove(p); }, nullptr},
        {"4-pipe.txt", [](const fs::path& p) { fs::remove(p); ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); },
         "skipped not a regular file"},
        {"5-dangling.txt",
         [](const fs::path& p) {
             fs::remove(p);
             fs::create_symlink(p.parent_path() / "nowhere", p);
         },
         nullptr},
        // Links are not followed: the scan lists none, so one found at a
        // file's turn was put in its place.
        {"5-link-to-file.txt",
         [](const fs::path& p) {
             fs::remove(p);
             fs::create_symlink(p.parent_path() / "1-first.txt", p);
         },
         "skipped not a regular file"},
        {"5-link-to-zero.txt", [](const fs::path& p) { fs::remove(p); fs::create_symlink("/dev/zero", p); },
         "skipped not a regular file"},
    };
    for (const JobOperation operation : {JobOperation::Full, JobOperation::Sync}) {
        SCOPED_TRACE(operation == JobOperation::Full ? "full" : "sync");
        TestLibrary lib;
        test::write_file(lib.folder / "1-first.txt", words(30, "a"));
        test::write_file(lib.folder / "6-last.txt", words(30, "z"));
        for (const auto& c : cases) test::write_file(lib.folder / c.name, words(30, c.name));
        ASSERT_EQ(run(lib, JobOperation::Full).phase, "complete");
        DbConnection db = lib.db();
        const auto before = document_states(db);
        ASSERT_EQ(before.size(), 8u);
        // Changed sizes, so that the sync takes up every file again.
        for (const auto& entry : fs::directory_iterator(lib.folder)) test::write_file(entry.path(), words(31, "b"));

        std::optional<EmbeddingSlotGuard> model;
        if (operation == JobOperation::Full) {
            // Held at the clearing by the database's write lock, then at the
            // first file's embeddings by the model.
            ASSERT_TRUE(execute_sql(db, "BEGIN IMMEDIATE").ok());
            ASSERT_TRUE(start_index_job(job_for(lib, operation)).ok());
            lib.wait_for([](auto& s) { return s.phase == "clearing"; });
            model.emplace(lib.data.embedding_slot->lock());
            ASSERT_TRUE(execute_sql(db, "ROLLBACK").ok());
            lib.wait_for([](auto& s) { return s.phase == "indexing" && s.current_file == "1-first.txt"; });
        } else {
            // Held at the model's preparation, after the comparison.
            model.emplace(lib.data.embedding_slot->lock());
            ASSERT_TRUE(start_index_job(job_for(lib, operation)).ok());
            lib.wait_for([](auto& s) { return s.phase == "preparing_model"; });
        }
        for (const auto& c : cases) c.swap(lib.folder / c.name);
        model.reset();

        auto done = lib.wait_until_finished();
        EXPECT_EQ(done.phase, "complete");
        EXPECT_EQ(done.error_code, std::nullopt);
        EXPECT_EQ(done.total_files, 8u);
        EXPECT_EQ(done.processed_files, 8u);
        EXPECT_EQ(done.indexed_documents, 2u);
        EXPECT_EQ(done.skipped_documents, 4u);
        auto after = document_states(db);
        EXPECT_EQ(after[key_of(lib, "1-first.txt")], "indexed <null>");
        EXPECT_EQ(after[key_of(lib, "6-last.txt")], "indexed <null>");
        for (const auto& c : cases) {
            const std::string key = key_of(lib, c.name);
            if (c.recorded) {
                EXPECT_EQ(after[key], c.recorded) << c.name;
            } else if (operation == JobOperation::Full) {
                EXPECT_FALSE(after.count(key)) << c.name;
            } else {
                EXPECT_EQ(after[key], before.at(key)) << c.name << ": a sync neither indexes nor removes it";
            }
        }
        EXPECT_EQ(count(db, "SELECT COUNT(*) FROM documents WHERE size_bytes = 0"), 3)
            << "the folder, the pipe and the device";
    }
}

// A file that grows while it is read (a log being written) is read as it was
// when opened: its row holds the size its open descriptor gave and the text
// of exactly those bytes, however much the writer adds meanwhile.
TEST(IndexJobRunTest, FileGrowingWhileReadIsReadAsItWasWhenOpened) {
    TestLibrary lib;
    test::write_file(lib.folder / "a.txt", words(30, "a"));
    ASSERT_EQ(run(lib, JobOperation::Full).phase, "complete");  // the model is loaded from here on
    const fs::path log = lib.folder / "b-growing.txt";
    test::write_file(log, std::string(256 << 10, 'x'));
    test::Child writer({"/bin/sh", "-c",
                        "chunk=$(head -c 65536 /dev/zero | tr '\\0' x); "
                        "while :; do printf %s \"$chunk\"; sleep 0.01; done >> \"$0\"",
                        log.string()},
                       {});
    ASSERT_TRUE(test::eventually([&] { return fs::file_size(log) > (512u << 10); }));

    auto done = run(lib, JobOperation::Full);
    EXPECT_EQ(done.phase, "complete");
    EXPECT_EQ(done.indexed_documents, 2u);
    DbConnection db = lib.db();
    auto row = Statement::prepare(db, "SELECT d.size_bytes, d.text_chars, SUM(LENGTH(c.content)) FROM documents d "
                                      "JOIN chunks c ON c.document_id = d.id WHERE d.filename = 'b-growing.txt'");
    ASSERT_TRUE(*row->step());
    const std::int64_t size = *row->column_int64(0);
    EXPECT_EQ(*row->column_int64(1), size) << "the text holds the bytes the descriptor gave, no more";
    EXPECT_EQ(*row->column_int64(2), size) << "cut into whole passages of 'x', without overlap";
    EXPECT_LT(static_cast<std::uintmax_t>(size), fs::file_size(log)) << "the writer went on";
    writer.stop();
}

// Every connection of the process opened from now on takes `limit` as its
// length limit, as a build of SQLite with a smaller limit would.
class LengthLimitForNewConnections {
public:
    explicit LengthLimitForNewConnections(int limit) {
        limit_ = limit;
        sqlite3_auto_extension(reinterpret_cast<void (*)()>(&apply));
    }
    ~LengthLimitForNewConnections() { sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&apply)); }

private:
    static int apply(sqlite3* db, char**, const struct sqlite3_api_routines*) {
        sqlite3_limit(db, SQLITE_LIMIT_LENGTH, limit_);
        return SQLITE_OK;
    }
    static inline int limit_ = 0;
};

// A text file over the size cap is refused unread, and a text no row can hold
// is not stored; both are recorded as skipped with their reason, cached, and
// the files after them are indexed.
TEST(IndexJobRunTest, HugeFilesAreSkippedWithTheirReasonAndTheJobGoesOn) {
    TestLibrary lib;
    test::write_file(lib.folder / "a.txt", words(30, "a"));
    {
        std::ofstream(lib.folder / "b-server.log.txt").put('x');
        fs::resize_file(lib.folder / "b-server.log.txt", kMaxTextFileBytes + 1);  // sparse: nothing to write
    }
    test::write_file(lib.folder / "c-export.csv", words(25'000, "c"));  // about 160 KB of text
    test::write_file(lib.folder / "d.txt", words(30, "d"));
    test::age_files(lib.folder);
    const std::string c_key = key_of(lib, "c-export.csv");
    const std::map<std::string, std::string> expected = {
        {key_of(lib, "a.txt"), "indexed <null>"},
        {key_of(lib, "b-server.log.txt"), "skipped file is larger than 64 MiB"},
        {c_key, "skipped text is larger than the database can store"},
        {key_of(lib, "d.txt"), "indexed <null>"},
    };
    {
        LengthLimitForNewConnections limit(128 * 1024);
        auto done = run(lib, JobOperation::Full);
        EXPECT_EQ(done.phase, "complete");
        EXPECT_EQ(done.error_code, std::nullopt);
        EXPECT_EQ(done.indexed_documents, 2u);
        EXPECT_EQ(done.skipped_documents, 2u);
        DbConnection db = lib.db();
        EXPECT_EQ(document_states(db), expected);
        EXPECT_EQ(count(db, "SELECT COUNT(*) FROM extraction_cache WHERE status = 'skipped' AND text = '' AND "
                            "text_chars = 0 AND extraction_source = 'native' AND error IN ('file is larger than 64 "
                            "MiB', 'text is larger than the database can store')"),
                  2);
        EXPECT_EQ(count(db, "SELECT COUNT(*) FROM documents WHERE text_chars = 0"), 2);
    }

    // The cache rows keep both files from being read again, now that a row
    // could hold the text, until the file changes.
    EXPECT_EQ(run(lib, JobOperation::Full).phase, "complete");
    DbConnection db = lib.db();
    EXPECT_EQ(document_states(db), expected);
    const fs::path c = lib.folder / "c-export.csv";
    fs::last_write_time(c, fs::last_write_time(c) + std::chrono::seconds(10));
    auto synced = run(lib, JobOperation::Sync);
    EXPECT_EQ(synced.phase, "complete");
    EXPECT_EQ(document_states(db)[c_key], "indexed <null>");
}

std::int64_t cache_rows(DbConnection& db, const std::string& key) {
    auto s = Statement::prepare(db, "SELECT COUNT(*) FROM extraction_cache WHERE absolute_path = ?");
    EXPECT_TRUE(s->bind_text(1, key).ok());
    EXPECT_TRUE(*s->step());
    return *s->column_int64(0);
}

// A file the system refused to read for a while (its permission taken away
// and given back) is recorded with the system's reason as before, but that
// reason is not remembered: the next sync and the next full job read it
// again. What a file's content fails with (a damaged Word file) stays cached.
TEST(IndexJobRunTest, PassingReadFailuresAreReadAgainNextTime) {
    TestLibrary lib;
    test::write_file(lib.folder / "a.txt", words(30, "a"));
    test::write_file(lib.folder / "b-locked.txt", words(30, "b"));
    test::write_file(lib.folder / "c-broken.docx", "not a ZIP archive");
    test::age_files(lib.folder);
    const fs::path locked = lib.folder / "b-locked.txt";
    const std::string b = key_of(lib, "b-locked.txt"), c = key_of(lib, "c-broken.docx");
    const auto lock = [&] { fs::permissions(locked, fs::perms::none); };
    const auto unlock = [&] { fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_write); };
    DbConnection db = lib.db();

    lock();
    {
        test::WithoutPermissionOverride as_a_user;
        ASSERT_EQ(run(lib, JobOperation::Full).phase, "complete");
        EXPECT_EQ(document_states(db)[b], "skipped Permission denied");
        EXPECT_EQ(cache_rows(db, b), 0);
        EXPECT_EQ(document_states(db)[c], "skipped Unrecognized archive format");
        EXPECT_EQ(cache_rows(db, c), 1);

        // Still refused: the sync takes it up again, and nothing else.
        auto again = run(lib, JobOperation::Sync);
        EXPECT_EQ(again.total_files, 1u);
        EXPECT_EQ(document_states(db)[b], "skipped Permission denied");
    }
    unlock();
    {
        test::WithoutPermissionOverride as_a_user;
        auto full = run(lib, JobOperation::Full);
        EXPECT_EQ(full.indexed_documents, 2u);
        EXPECT_EQ(document_states(db)[b], "indexed <null>");
        EXPECT_EQ(run(lib, JobOperation::Sync).phase, "idle");

        // The same by a sync: refused once, read once it may be.
        fs::last_write_time(locked, fs::last_write_time(locked) + std::chrono::seconds(10));
        lock();
        EXPECT_EQ(run(lib, JobOperation::Sync).total_files, 1u);
        EXPECT_EQ(document_states(db)[b], "skipped Permission denied");
        unlock();
        auto synced = run(lib, JobOperation::Sync);
        EXPECT_EQ(synced.total_files, 1u);
        EXPECT_EQ(synced.indexed_documents, 1u);
        EXPECT_EQ(document_states(db)[b], "indexed <null>");
        EXPECT_EQ(run(lib, JobOperation::Sync).phase, "idle");
    }
}

std::string chunk_text(DbConnection& db, const std::string& filename) {
    auto s = Statement::prepare(db, "SELECT group_concat(c.content, ' ') FROM chunks c JOIN documents d "
                                    "ON d.id = c.document_id WHERE d.filename = ?");
    EXPECT_TRUE(s->bind_text(1, filename).ok());
    EXPECT_TRUE(*s->step());
    return s->column_optional_text(0)->value_or("");
}

// When the document row of `file_name` was written, to the second.
std::string row_written_second(DbConnection& db, const std::string& file_name) {
    auto s = Statement::prepare(db, "SELECT created_at FROM documents WHERE filename = ?");
    EXPECT_TRUE(s->bind_text(1, file_name).ok());
    if (!*s->step()) return "";
    return s->column_text(0)->substr(0, 19);
}

// Writes `file` and dates it to the current second, then has a sync read it.
// The reading began in that second for certain when the sync also wrote the
// file's row within it (the file was dated before the sync began, and read
// before its row was written): then it answers whether the reading was kept
// in the extraction cache. On a machine too slow to do that within the
// second it answers nothing, and the round may be tried again.
std::optional<bool> kept_after_reading_in_the_second_of_its_change(TestLibrary& lib, DbConnection& db,
                                                                  const fs::path& file, std::string_view text) {
    using namespace std::chrono;
    test::write_file(file, text);
    std::this_thread::sleep_until(ceil<seconds>(system_clock::now()));
    const auto second = floor<seconds>(system_clock::now());
    const timespec times[2] = {{static_cast<time_t>(second.time_since_epoch().count()), 0},
                               {static_cast<time_t>(second.time_since_epoch().count()), 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    if (run(lib, JobOperation::Sync).phase != "complete") return std::nullopt;
    if (row_written_second(db, file.filename().string()) != format_rfc3339_utc(second).substr(0, 19)) {
        return std::nullopt;
    }
    return cache_rows(db, stored_path_text(file)) != 0;
}

// A file read within the second of its last change may change again within
// that second, keeping its size and stored time; such a reading is not
// trusted to stay, so an edit of that kind is seen by the next sync and by
// the next full job.
TEST(IndexJobRunTest, FileReadInTheSecondOfItsLastChangeIsReadAgain) {
    TestLibrary lib;
    test::write_file(lib.folder / "a.txt", words(30, "a"));
    test::age_files(lib.folder);
    ASSERT_EQ(run(lib, JobOperation::Full).phase, "complete");  // the model is loaded from here on
    DbConnection db = lib.db();
    const fs::path file = lib.folder / "b.txt";

    const struct {
        const char* version;
        const char* edit;  // same size, same second
        JobOperation next;
    } cases[] = {
        {"first version", "FIRST VERSION", JobOperation::Sync},
        {"other version", "OTHER VERSION", JobOperation::Full},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        std::optional<bool> kept;
        for (int round = 0; round < 10 && !kept; ++round) {
            kept = kept_after_reading_in_the_second_of_its_change(lib, db, file, c.version);
        }
        if (!kept) GTEST_SKIP() << "no sync ran within one second on this machine in 10 rounds";
        EXPECT_FALSE(*kept);
        ASSERT_EQ(chunk_text(db, "b.txt"), c.version);
        rewrite_in_place(file, c.edit);
        auto next = run(lib, c.next);
        EXPECT_EQ(next.phase, "complete");
        if (c.next == JobOperation::Sync) {
            EXPECT_EQ(next.total_files, 1u);
        }
        EXPECT_EQ(chunk_text(db, "b.txt"), c.edit);
    }
}

TEST(RacilyCleanTest, OnlyAReadingInTheSecondOfTheChangeIsUntrusted) {
    using namespace std::chrono;
    const sys_time<nanoseconds> second{seconds(1'700'000'000)};
    const FileStamp file{10, 1'700'000'000};
    const struct {
        sys_time<nanoseconds> began;
        bool racy;
    } cases[] = {
        {second, true},
        {second + milliseconds(999), true},
        {second + seconds(1) + milliseconds(5), true},  // the file clock may lag a tick behind
        {second + seconds(1) + milliseconds(500), false},
        {second + seconds(30), false},
        {second - milliseconds(1), false},  // a file dated ahead: an edit would date it now
        {second - hours(24), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_racily_clean(file, c.began), c.racy) << (c.began - second).count() << " ns";
    }
}

// A folder that cannot be read tells nothing of what it holds: a sync
// neither removes nor indexes again the documents stored under it, which keep
// their places among the first 150, and they are there unchanged once it can
// be read again. The same when the chosen folder itself cannot be read or is
// missing (a drive not mounted). A full job indexes what it can see, as ever.
TEST(IndexJobRunTest, SyncHoldsWhatLiesUnderFoldersItCannotRead) {
    TestLibrary lib;
    for (const char* name : {"a.txt", "sub/b.txt", "sub/deep/c.txt"}) test::write_file(lib.folder / name, words(20, name));
    for (int i = 0; i < 148; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "z/f%03d.txt", i);
        test::write_file(lib.folder / name, words(20, "f" + std::to_string(i) + "x"));
    }
    test::age_files(lib.folder);
    ASSERT_EQ(run(lib, JobOperation::Full).summary->indexed_documents, 150u);
    DbConnection db = lib.db();
    const auto indexed = document_ids(db);
    const fs::path sub = lib.folder / "sub";
    const fs::path away = lib.dir / "library-away";
    const auto readable = fs::perms::owner_all;

    const struct {
        const char* name;
        std::function<void()> hide, restore;
    } cases[] = {
        {"unreadable subfolder", [&] { fs::permissions(sub, fs::perms::none); }, [&] { fs::permissions(sub, readable); }},
        {"unreadable chosen folder", [&] { fs::permissions(lib.folder, fs::perms::none); },
         [&] { fs::permissions(lib.folder, readable); }},
        {"missing chosen folder", [&] { fs::rename(lib.folder, away); }, [&] { fs::rename(away, lib.folder); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::WithoutPermissionOverride as_a_user;
        c.hide();
        auto held = run(lib, JobOperation::Sync);
        c.restore();
        EXPECT_EQ(held.phase, "idle");
        EXPECT_EQ(document_ids(db), indexed);
        EXPECT_EQ(run(lib, JobOperation::Sync).phase, "idle");
        EXPECT_EQ(document_ids(db), indexed);
    }

    // What can be read is still synced meanwhile.
    {
        test::WithoutPermissionOverride as_a_user;
        fs::permissions(sub, fs::perms::none);
        test::write_file(lib.folder / "a.txt", words(25, "edited"));
        auto synced = run(lib, JobOperation::Sync);
        EXPECT_EQ(synced.total_files, 1u);
        EXPECT_EQ(synced.removed_documents, 0u);
        EXPECT_EQ(document_ids(db).size(), 150u);

        auto full = run(lib, JobOperation::Full);
        fs::permissions(sub, readable);
        EXPECT_EQ(full.summary->total_seen, 149u);
        EXPECT_EQ(full.summary->indexed_documents, 149u);
        EXPECT_FALSE(document_ids(db).count(key_of(lib, "sub/b.txt")));
    }
}

// The chosen folder moved, deleted or replaced while a sync scans it: the
// sync removes nothing and reads nothing (the scan read a folder the path no
// longer names, or read it whole under a path that names it again), and ends.
// Once the folder is back, the next sync finds it as it was.
TEST(IndexJobRunTest, SyncKeepsEveryRowWhenTheChosenFolderChangesDuringItsScan) {
    TestLibrary lib;
    for (const char* name : {"a.txt", "b.txt", "sub/c.txt", "sub/deep/d.txt", "z/e.txt"}) {
        test::write_file(lib.folder / name, words(20, name));
    }
    test::age_files(lib.folder);
    ASSERT_EQ(run(lib, JobOperation::Full).summary->indexed_documents, 5u);
    DbConnection db = lib.db();
    const auto indexed = document_ids(db);
    const fs::path away = lib.dir / "library-away";
    const fs::path kept = lib.dir / "library-kept";

    const struct {
        const char* name;
        // Called at the first entry the scan meets, and at the second.
        std::function<void()> first, second, restore;
    } cases[] = {
        {"renamed away", [&] { fs::rename(lib.folder, away); }, [] {}, [&] { fs::rename(away, lib.folder); }},
        {"renamed away and back", [&] { fs::rename(lib.folder, away); }, [&] { fs::rename(away, lib.folder); },
         [] {}},
        {"replaced by another folder",
         [&] {
             fs::rename(lib.folder, away);
             test::write_file(lib.folder / "a.txt", "another folder's a, of another size");
             test::write_file(lib.folder / "new.txt", "only in the other folder");
             test::age_files(lib.folder);
         },
         [] {},
         [&] {
             fs::remove_all(lib.folder);
             fs::rename(away, lib.folder);
         }},
        {"deleted",
         // Its files live on through links made beforehand, so that the
         // same files, times and all, can be put back.
         [&] { fs::remove_all(lib.folder); }, [] {}, [&] { fs::rename(kept, lib.folder); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::copy(lib.folder, kept, fs::copy_options::recursive | fs::copy_options::create_hard_links);
        int met = 0;
        set_folder_scan_observer([&](const fs::path&) {
            if (++met == 1) c.first();
            if (met == 2) c.second();
        });
        auto held = run(lib, JobOperation::Sync);
        set_folder_scan_observer({});
        c.restore();
        fs::remove_all(kept);
        EXPECT_EQ(held.phase, "idle");
        EXPECT_FALSE(held.running);
        EXPECT_EQ(document_ids(db), indexed);
        EXPECT_EQ(run(lib, JobOperation::Sync).phase, "idle");
        EXPECT_EQ(document_ids(db), indexed);
    }
}

TEST(IsUnderChangedPathTest, ComparesWholeComponents) {
    const ChangedPaths changed{"/lib/sub", "/lib/x.txt"};
    EXPECT_TRUE(is_under_changed_path("/lib/sub", changed));
    EXPECT_TRUE(is_under_changed_path("/lib/sub/deep/a.txt", changed));
    EXPECT_TRUE(is_under_changed_path("/lib/x.txt", changed));
    EXPECT_FALSE(is_under_changed_path("/lib/sub2/a.txt", changed));
    EXPECT_FALSE(is_under_changed_path("/lib/x.txt.bak", changed));
    EXPECT_FALSE(is_under_changed_path("/lib/a.txt", ChangedPaths{}));
}

}  // namespace
}  // namespace qz
