/*
 * Tests open_database and the thin SQLite helpers built around it. Each test works on a file
 * inside a TempDir. Some first shape the file with RawDb, a bare sqlite3 connection that skips
 * open_database's set-up. The tests then check the schema of a new file, the upgrading of older
 * tables, the rebuilding of the full-text table, foreign keys, error texts, the busy timeout,
 * typed column reads and transactions. The helpers text_of, count_of and catalogue read one value
 * or the whole schema listing and report problems as non-fatal expectations, so the test
 * continues.
 */
#include "core/database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace qz {
namespace {

using test::TempDir;

// A raw connection for building old-format files and for looking behind the
// program's back, with none of open_database's set-up.
class RawDb {
public:
    explicit RawDb(const std::filesystem::path& path) {
        // A failed open is only recorded. sqlite3_close accepts a null handle, so the destructor
        // works either way.
        EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    }
    ~RawDb() { sqlite3_close(db_); }
    void exec(const std::string& sql) {
        char* message = nullptr;
        // ASSERT inside a void member function returns only from exec, not from the calling test.
        // SQLite's error text is printed with the failure.
        ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
    }

private:
    sqlite3* db_ = nullptr;
};

// Reads column 0 of the first row and returns an empty string on any failure, so the caller can go
// on comparing.
std::string text_of(DbConnection& db, const std::string& sql) {
    auto statement = Statement::prepare(db, sql);
    EXPECT_TRUE(statement.ok()) << statement.error().text;
    auto row = statement->step();
    EXPECT_TRUE(row.ok() && *row) << sql;
    auto text = statement->column_text(0);
    EXPECT_TRUE(text.ok()) << text.error().text;
    return text.ok() ? *text : std::string();
}

// Returns -1 on failure, a value no COUNT can produce.
std::int64_t count_of(DbConnection& db, const std::string& sql) {
    auto count = query_int64(db, sql);
    EXPECT_TRUE(count.ok()) << count.error().text;
    return count.ok() ? *count : -1;
}

// Lists every schema object as its type, name and CREATE text, one per line and in a fixed order.
// ifnull covers objects whose sql is NULL, such as automatic indexes. The listing is used to prove
// that reopening a file changes nothing.
std::string catalogue(DbConnection& db) {
    auto statement = Statement::prepare(db, "SELECT type || ' ' || name || ' ' || ifnull(sql, '') FROM sqlite_master "
                                            "ORDER BY type, name");
    std::string all;
    while (*statement->step()) all += *statement->column_text(0) + "\n";
    return all;
}

TEST(DatabaseTest, NewFileGetsTheSchemaInWalModeAndReopeningChangesNothing) {
    TempDir dir;
    const auto path = dir / "library.sqlite";
    std::string before;
    {
        auto db = open_database(path);
        ASSERT_TRUE(db.ok()) << db.error().text;
        // WAL mode persists in the file, but foreign_keys is set per connection, so reading 1 here
        // shows that open_database turns it on itself.
        EXPECT_EQ(text_of(*db, "PRAGMA journal_mode"), "wal");
        EXPECT_EQ(count_of(*db, "PRAGMA foreign_keys"), 1);
        // SQLite keeps each statement's own text, so the layout shows through.
        EXPECT_EQ(text_of(*db, "SELECT sql FROM sqlite_master WHERE name = 'settings'"),
                  "CREATE TABLE settings (\n"
                  "                key TEXT PRIMARY KEY,\n"
                  "                value TEXT NOT NULL\n"
                  "            )");
        EXPECT_EQ(text_of(*db, "SELECT sql FROM sqlite_master WHERE name = 'chunks_fts'"),
                  "CREATE VIRTUAL TABLE chunks_fts USING fts5(\n"
                  "                document_id UNINDEXED,\n"
                  "                chunk_id UNINDEXED,\n"
                  "                filename,\n"
                  "                relative_path,\n"
                  "                content\n"
                  "            )");
        // Only indexes named idx_ are listed, which leaves out SQLite's automatic indexes.
        EXPECT_EQ(text_of(*db, "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE type = "
                               "'index' AND name LIKE 'idx_%' ORDER BY name)"),
                  "idx_chunks_document_id,idx_chunks_embedding,idx_documents_absolute_path,"
                  "idx_documents_relative_path,idx_documents_status");
        // In a new file, text_chars comes after native_pages. In upgraded files the added columns
        // are appended at the end instead.
        EXPECT_EQ(text_of(*db, "SELECT group_concat(name, ',') FROM pragma_table_info('documents')"),
                  "id,absolute_path,relative_path,filename,extension,size_bytes,modified_unix,status,error,"
                  "extraction_source,ocr_pages,native_pages,text_chars,created_at");
        EXPECT_EQ(text_of(*db, "SELECT group_concat(name, ',') FROM pragma_table_info('extraction_cache')"),
                  "absolute_path,size_bytes,modified_unix,extractor_version,status,error,extraction_source,"
                  "ocr_pages,native_pages,text,text_chars,updated_at");
        before = catalogue(*db);
        // A row written before reopening must still be there afterwards.
        ASSERT_TRUE(execute_sql(*db, "INSERT INTO settings (key, value) VALUES ('k', 'v')").ok());
    }
    const std::string_view batch = schema_batch_sql();
    // The batch starts and ends with a newline and twelve spaces, the same indentation that shows
    // inside the stored CREATE texts.
    EXPECT_EQ(batch.substr(0, 13), "\n            ");
    EXPECT_EQ(batch.substr(batch.size() - 13), "\n            ");

    auto again = open_database(path);
    ASSERT_TRUE(again.ok()) << again.error().text;
    // Reopening an up-to-date file must leave sqlite_master exactly as it was.
    EXPECT_EQ(catalogue(*again), before);
    EXPECT_EQ(text_of(*again, "SELECT value FROM settings WHERE key = 'k'"), "v");
}

// Tables created without the newer columns gain them when the file is opened, and existing rows
// take the column defaults.
TEST(DatabaseTest, OldFilesGainMissingColumnsWithTheirDefaults) {
    TempDir dir;
    const auto path = dir / "old.sqlite";
    {
        RawDb raw(path);
        raw.exec(
            "CREATE TABLE documents (id INTEGER PRIMARY KEY AUTOINCREMENT, absolute_path TEXT NOT NULL, "
            "relative_path TEXT NOT NULL, filename TEXT NOT NULL, extension TEXT NOT NULL, size_bytes INTEGER NOT "
            "NULL, modified_unix INTEGER NOT NULL, status TEXT NOT NULL, error TEXT, text_chars INTEGER NOT NULL "
            "DEFAULT 0, created_at TEXT NOT NULL);"
            "CREATE TABLE chunks (id INTEGER PRIMARY KEY AUTOINCREMENT, document_id INTEGER NOT NULL, chunk_index "
            "INTEGER NOT NULL, content TEXT NOT NULL, token_count INTEGER NOT NULL);"
            "INSERT INTO documents (absolute_path, relative_path, filename, extension, size_bytes, modified_unix, "
            "status, created_at) VALUES ('/d/a.txt', 'a.txt', 'a.txt', 'txt', 1, 2, 'indexed', 't');"
            "INSERT INTO chunks (document_id, chunk_index, content, token_count) VALUES (1, 0, 'hello', 1);");
    }
    auto db = open_database(path);
    ASSERT_TRUE(db.ok()) << db.error().text;
    // The pre-existing document row reads native, 0 and 0, the defaults of the three added
    // columns.
    EXPECT_EQ(text_of(*db, "SELECT extraction_source || ',' || ocr_pages || ',' || native_pages FROM documents"),
              "native,0,0");
    // ifnull makes the NULLs visible as text: embedding and embedded_at are NULL, while
    // embedding_dim defaults to 0.
    EXPECT_EQ(text_of(*db, "SELECT ifnull(embedding, 'null') || ',' || embedding_dim || ',' || "
                           "ifnull(embedded_at, 'null') FROM chunks"),
              "null,0,null");
}

TEST(DatabaseTest, AnOldTableGainsItsColumnsWhateverTheOtherTables) {
    // Only the tables that exist are upgraded before the schema batch; the
    // batch creates the others whole.
    const std::string old_documents =
        "CREATE TABLE documents (id INTEGER PRIMARY KEY AUTOINCREMENT, absolute_path TEXT NOT NULL, relative_path "
        "TEXT NOT NULL, filename TEXT NOT NULL, extension TEXT NOT NULL, size_bytes INTEGER NOT NULL, modified_unix "
        "INTEGER NOT NULL, status TEXT NOT NULL, error TEXT, text_chars INTEGER NOT NULL DEFAULT 0, created_at TEXT "
        "NOT NULL);";
    // This older chunks table already has embedding, so only embedding_dim and embedded_at are
    // added.
    const std::string old_chunks =
        "CREATE TABLE chunks (id INTEGER PRIMARY KEY AUTOINCREMENT, document_id INTEGER NOT NULL, chunk_index INTEGER "
        "NOT NULL, content TEXT NOT NULL, token_count INTEGER NOT NULL, embedding BLOB);";
    const std::string documents_columns =
        "id,absolute_path,relative_path,filename,extension,size_bytes,modified_unix,status,error,text_chars,"
        "created_at,extraction_source,ocr_pages,native_pages";
    const std::string chunks_columns =
        "id,document_id,chunk_index,content,token_count,embedding,embedding_dim,embedded_at";
    struct Case {
        std::string old_tables;
        std::string documents, chunks;
    } cases[] = {
        {old_documents, documents_columns,
         "id,document_id,chunk_index,content,token_count,embedding,embedding_dim,embedded_at"},
        {old_chunks,
         "id,absolute_path,relative_path,filename,extension,size_bytes,modified_unix,status,error,"
         "extraction_source,ocr_pages,native_pages,text_chars,created_at",
         chunks_columns},
        {old_documents + old_chunks, documents_columns, chunks_columns},
    };
    for (const auto& c : cases) {
        // Each case gets its own directory, so earlier files cannot leak into the next case.
        TempDir dir;
        const auto path = dir / "old.sqlite";
        {
            RawDb raw(path);
            raw.exec(c.old_tables);
        }
        auto db = open_database(path);
        ASSERT_TRUE(db.ok()) << db.error().text;
        EXPECT_EQ(text_of(*db, "SELECT group_concat(name, ',') FROM pragma_table_info('documents')"), c.documents);
        EXPECT_EQ(text_of(*db, "SELECT group_concat(name, ',') FROM pragma_table_info('chunks')"), c.chunks);
    }
}

// If filename or relative_path is marked UNINDEXED with a single space, in any letter case, the
// full-text table is recreated and refilled from the passages. Passages whose document is missing
// are left out, and stale rows are dropped.
TEST(DatabaseTest, FullTextTableWithUnindexedNamesIsRebuiltFromPassages) {
    struct Case {
        const char* columns;
        bool rebuilt;
    } cases[] = {
        {"document_id UNINDEXED, chunk_id UNINDEXED, filename UNINDEXED, relative_path, content", true},
        {"document_id UNINDEXED, chunk_id UNINDEXED, filename, relative_path UnIndexed, content", true},
        // Two blanks do not match the repair rule, so the file is left alone.
        {"document_id UNINDEXED, chunk_id UNINDEXED, filename  UNINDEXED, relative_path, content", false},
        {"document_id UNINDEXED, chunk_id UNINDEXED, filename, relative_path, content", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.columns);
        TempDir dir;
        const auto path = dir / "fts.sqlite";
        {
            // A correct file is built first, holding one document and two passages.
            auto db = open_database(path);
            ASSERT_TRUE(db.ok());
            ASSERT_TRUE(execute_sql(*db,
                                    "INSERT INTO documents (absolute_path, relative_path, filename, extension, "
                                    "size_bytes, modified_unix, status, created_at) VALUES "
                                    "('/d/report.txt', 'sub/report.txt', 'report.txt', 'txt', 1, 2, 'indexed', 't');"
                                    "INSERT INTO chunks (document_id, chunk_index, content, token_count) VALUES "
                                    "(1, 0, 'alpha', 1), (1, 1, 'beta', 1);")
                            .ok());
        }
        {
            // An orphan passage (possible in files written without foreign
            // keys) and a stale full-text row under the old definition.
            RawDb raw(path);
            // The orphan insert succeeds because a raw connection leaves foreign keys off, which
            // is SQLite's default.
            raw.exec("INSERT INTO chunks (document_id, chunk_index, content, token_count) VALUES (99, 0, 'orphan', 1);"
                     "DROP TABLE chunks_fts;"
                     "CREATE VIRTUAL TABLE chunks_fts USING fts5(" + std::string(c.columns) + ");"
                     "INSERT INTO chunks_fts VALUES (7, 7, 'stale', 'stale', 'stale');");
        }
        auto db = open_database(path);
        ASSERT_TRUE(db.ok()) << db.error().text;
        if (c.rebuilt) {
            // Two rows remain, the two passages of document 1. The stale row and the orphan are
            // gone.
            EXPECT_EQ(count_of(*db, "SELECT COUNT(*) FROM chunks_fts"), 2);
            // A filename-scoped match finds both rows, which shows that filename is indexed again.
            EXPECT_EQ(count_of(*db, "SELECT COUNT(*) FROM chunks_fts WHERE chunks_fts MATCH 'filename:report'"), 2);
            EXPECT_EQ(count_of(*db, "SELECT COUNT(*) FROM chunks_fts WHERE chunks_fts MATCH 'orphan'"), 0);
            // chunk_id for beta is 2, the id of its row in chunks.
            EXPECT_EQ(text_of(*db, "SELECT group_concat(chunk_id, ',') FROM chunks_fts WHERE chunks_fts MATCH "
                                   "'beta'"),
                      "2");
        } else {
            // The table is left untouched: only the stale row remains, and the real passages were
            // never added.
            EXPECT_EQ(count_of(*db, "SELECT COUNT(*) FROM chunks_fts"), 1);
            EXPECT_EQ(count_of(*db, "SELECT COUNT(*) FROM chunks_fts WHERE chunks_fts MATCH 'stale'"), 1);
        }
    }
}

// Because open_database enables foreign keys, deleting a document removes its passages, and a
// passage naming an unknown document is refused.
TEST(DatabaseTest, DeletingADocumentCascadesToItsPassages) {
    TempDir dir;
    auto db = open_database(dir / "fk.sqlite");
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(execute_sql(*db,
                            "INSERT INTO documents (absolute_path, relative_path, filename, extension, size_bytes, "
                            "modified_unix, status, created_at) VALUES ('/a', 'a', 'a', 'txt', 1, 1, 'indexed', 't');"
                            "INSERT INTO chunks (document_id, chunk_index, content, token_count) VALUES (1, 0, 'x', 1);"
                            "DELETE FROM documents WHERE id = 1;")
                    .ok());
    EXPECT_EQ(count_of(*db, "SELECT COUNT(*) FROM chunks"), 0);
    auto orphan = execute_sql(*db, "INSERT INTO chunks (document_id, chunk_index, content, token_count) "
                                   "VALUES (42, 0, 'x', 1)");
    ASSERT_FALSE(orphan.ok());
    EXPECT_EQ(orphan.error().text, "FOREIGN KEY constraint failed");
}

TEST(DatabaseTest, UnusablePathsFailWithRuntimeAndOverwriteNothing) {
    TempDir dir;
    // 4096 'q' bytes do not begin with SQLite's header, so the file is refused as not being a
    // database.
    const std::string not_a_database(4096, 'q');
    test::write_file(dir / "junk.sqlite", not_a_database);
    std::filesystem::create_directories(dir / "folder.sqlite");

    struct Case {
        std::filesystem::path path;
        const char* message;
    } cases[] = {
        {dir / "junk.sqlite", "file is not a database"},
        {dir / "folder.sqlite", "unable to open database file"},
        {dir / "missing" / "db.sqlite", "unable to open database file"},
    };
    for (const auto& c : cases) {
        auto db = open_database(c.path);
        ASSERT_FALSE(db.ok()) << c.path;
        EXPECT_EQ(db.error().kind, ErrorKind::Runtime);
        EXPECT_EQ(db.error().text, c.message) << c.path;
    }
    // The junk file keeps its bytes, the folder stays empty, and the missing parent folder is not
    // created.
    EXPECT_EQ(test::read_file(dir / "junk.sqlite"), not_a_database);
    EXPECT_TRUE(std::filesystem::is_empty(dir / "folder.sqlite"));
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

TEST(DatabaseTest, WriterWaitsForTheBusyTimeoutWhileReadersProceed) {
    TempDir dir;
    const auto path = dir / "locked.sqlite";
    auto holder = open_database(path);
    ASSERT_TRUE(holder.ok());
    // The holder's IMMEDIATE transaction takes the write lock and keeps it, because it is never
    // committed.
    ASSERT_TRUE(execute_sql(*holder, "BEGIN IMMEDIATE; INSERT INTO settings (key, value) VALUES ('a', '1');").ok());

    // Opening needs no write lock on an up-to-date file.
    auto second = open_database(path);
    ASSERT_TRUE(second.ok()) << second.error().text;
    // In WAL mode the reader sees only committed data, so the uncommitted 'a' row does not count.
    EXPECT_EQ(count_of(*second, "SELECT COUNT(*) FROM settings"), 0);

    // Timing the write shows how long SQLite retried before giving up.
    const auto start = std::chrono::steady_clock::now();
    auto write = execute_sql(*second, "INSERT INTO settings (key, value) VALUES ('b', '2')");
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(write.ok());
    EXPECT_EQ(write.error().kind, ErrorKind::Runtime);
    // Once the busy timeout runs out, the write fails with SQLite's locked message, mapped to
    // Runtime.
    EXPECT_EQ(write.error().text, "database is locked");
    // Without the busy timeout the failure would be immediate.
    EXPECT_GE(waited, std::chrono::seconds(4));
}

// Each column getter accepts only its own storage type. A mismatch returns an error naming the
// type found, the index and the column name.
TEST(DatabaseTest, StatementReadsAreStrictlyTyped) {
    TempDir dir;
    auto db = open_database(dir / "types.sqlite");
    ASSERT_TRUE(db.ok());
    auto statement = Statement::prepare(*db, "SELECT 1 AS n, 'x' AS t, NULL AS z, x'0102' AS b, 2.5 AS r");
    ASSERT_TRUE(statement.ok());
    ASSERT_TRUE(*statement->step());
    EXPECT_EQ(*statement->column_int64(0), 1);
    EXPECT_EQ(*statement->column_text(1), "x");
    // column_optional_text turns NULL into nullopt, but column_int64 on the same NULL is an error.
    EXPECT_EQ(*statement->column_optional_text(2), std::nullopt);
    EXPECT_EQ(*statement->column_blob(3), (std::vector<std::uint8_t>{1, 2}));
    EXPECT_EQ(*statement->column_double(4), 2.5);
    EXPECT_EQ(statement->column_int64(1).error().text, "Invalid column type Text at index: 1, name: t");
    EXPECT_EQ(statement->column_text(0).error().text, "Invalid column type Integer at index: 0, name: n");
    EXPECT_FALSE(statement->column_int64(2).ok());
    // A blob is not accepted as text.
    EXPECT_FALSE(statement->column_text(3).ok());

    auto bad = Statement::prepare(*db, "SELECT * FROM nowhere");
    ASSERT_FALSE(bad.ok());
    // A prepare failure carries SQLite's own message.
    EXPECT_EQ(bad.error().text, "no such table: nowhere");
}

// commit_or_rollback returns an empty optional on success and the failure otherwise, and in both
// cases leaves no transaction open.
TEST(DatabaseTest, CommitOrRollbackNeverLeavesATransactionOpen) {
    TempDir dir;
    auto db = open_database(dir / "tx.sqlite");
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(begin_transaction(*db).ok());
    ASSERT_TRUE(execute_sql(*db, "INSERT INTO settings (key, value) VALUES ('a', '1')").ok());
    EXPECT_TRUE(db->in_transaction());
    // An empty optional means the commit went through.
    EXPECT_FALSE(commit_or_rollback(*db).has_value());
    EXPECT_FALSE(db->in_transaction());
    EXPECT_EQ(count_of(*db, "SELECT COUNT(*) FROM settings"), 1);

    // COMMIT outside a transaction fails and reports SQLite's own message.
    auto failure = commit_or_rollback(*db);
    ASSERT_TRUE(failure.has_value());
    // runtime_error_from_sql turns the failure into a Runtime AppError that keeps SQLite's text.
    EXPECT_EQ(runtime_error_from_sql(*failure), runtime_error("cannot commit - no transaction is active"));
}

}  // namespace
}  // namespace qz
