// The library database: one connection per command body, job or check, the
// schema with its in-place upgrades, and a small prepared-statement wrapper
// that every subsystem uses instead of calling SQLite directly.
//
// Threading: a DbConnection and its Statements belong to the thread that
// opened them (the connection is opened without SQLite's own mutex). Several
// connections to the same file may live on different threads; writers wait up
// to 5000 ms on the database's lock and then fail with Runtime.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace qz {

// A failure reported by SQLite: its result code and its message text.
struct SqlError {
    int code = 1;  // SQLITE_ERROR
    std::string message;
};

// Runtime carrying the library's message text.
AppError runtime_error_from_sql(const SqlError& error);

// One open connection. Closing happens when the owner drops it, on every path;
// a transaction still open at that moment is rolled back by SQLite.
class DbConnection {
public:
    DbConnection() = default;
    explicit DbConnection(sqlite3* handle) : handle_(handle) {}
    ~DbConnection();
    DbConnection(DbConnection&& other) noexcept;
    DbConnection& operator=(DbConnection&& other) noexcept;
    DbConnection(const DbConnection&) = delete;
    DbConnection& operator=(const DbConnection&) = delete;

    sqlite3* handle() const { return handle_; }
    bool is_open() const { return handle_ != nullptr; }
    void close();

    // The last failure on this connection, as SQLite describes it.
    SqlError last_error() const;
    // True while a transaction is open (SQLite is not in autocommit mode).
    bool in_transaction() const;

private:
    sqlite3* handle_ = nullptr;
};

// Opens (creating when missing) the database file read-write, sets the 5000 ms
// busy timeout, enforces foreign keys, runs the schema batch, the six column
// upgrades and the full-text repair. Every failure is Runtime with SQLite's
// message; the connection is closed before a failure is returned. A file of
// a held data folder is reached as reach_data_folder_file says, its log and
// shared-memory files too: DataDirUnavailable, with nothing opened, once the
// folder is no longer at its path.
Result<DbConnection> open_database(const std::filesystem::path& path);

// The exact schema batch text run at every open.
std::string_view schema_batch_sql();

// Adds `column` with `declaration` to `table` unless the table already has a
// column of that name (compared byte for byte). Table and column names are the
// program's own constants, never outside input.
Status ensure_column(DbConnection& db, std::string_view table, std::string_view column,
                     std::string_view declaration);
// Recreates and refills chunks_fts when it is missing or was created with
// `filename` or `relative_path` unindexed.
Status migrate_fts_table(DbConnection& db);
Status create_fts_table(DbConnection& db);
// Empties chunks_fts and refills it from chunks joined with documents.
Status rebuild_fts(DbConnection& db);

// The largest row, and so the largest text or blob, in bytes, that this
// connection stores (SQLite's length limit); a larger one fails its statement.
std::int64_t max_stored_value_bytes(const DbConnection& db);

// Runs statements without parameters (for fixed texts only), one after another.
Status execute_sql(DbConnection& db, std::string_view sql);
// "BEGIN IMMEDIATE": every transaction of ours writes, and the ones that start
// by reading (the full-text deletes) could not upgrade to a write lock while
// another connection writes; SQLite then fails at once instead of waiting out
// the busy timeout.
Status begin_transaction(DbConnection& db);
// Runs COMMIT; when the connection is still inside a transaction afterwards,
// rolls back (ignoring that outcome). Returns the COMMIT's failure, if any.
// The connection is never left inside a transaction after a failure.
std::optional<SqlError> commit_or_rollback(DbConnection& db);
// Rolls back when a transaction is open; the outcome is ignored.
void rollback_quietly(DbConnection& db);

// SQLite's storage classes, as sqlite3_column_type reports them.
enum class SqlType { Integer, Real, Text, Blob, Null };
std::string_view sql_type_name(SqlType type);

// A prepared statement with positional parameters (1-based, as in SQL) and
// strictly typed column reads (0-based): reading a column whose stored value has
// another storage class is a Runtime error describing the mismatch, never a
// silent conversion. Bound texts and blobs are copied by SQLite.
class Statement {
public:
    static Result<Statement> prepare(DbConnection& db, std::string_view sql);

    Statement() = default;
    ~Statement();
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Status bind_int64(int index, std::int64_t value);
    Status bind_double(int index, double value);
    Status bind_text(int index, std::string_view value);
    Status bind_optional_text(int index, const std::optional<std::string>& value);
    Status bind_blob(int index, const void* data, std::size_t size);
    Status bind_null(int index);

    // Advances: true when a row is ready, false when the statement is done.
    Result<bool> step();
    // Steps until done, ignoring any rows (for INSERT/UPDATE/DELETE).
    Status run();
    // Makes the statement runnable again; bindings are kept.
    Status reset();
    Status clear_bindings();

    int column_count() const;
    SqlType column_type(int column) const;
    bool column_is_null(int column) const { return column_type(column) == SqlType::Null; }
    Result<std::int64_t> column_int64(int column) const;
    Result<double> column_double(int column) const;  // Real or Integer
    Result<std::string> column_text(int column) const;
    Result<std::optional<std::string>> column_optional_text(int column) const;  // text or NULL
    Result<std::vector<std::uint8_t>> column_blob(int column) const;           // Blob only
    Result<std::optional<std::int64_t>> column_optional_int64(int column) const;
    // The same reads without a copy: the views stay valid until the statement
    // steps, resets or ends, or another read of the same column converts it.
    Result<std::string_view> column_text_view(int column) const;
    Result<std::span<const std::uint8_t>> column_blob_view(int column) const;  // Blob only

    // Number of rows changed by the last completed INSERT/UPDATE/DELETE.
    std::int64_t changes() const;
    std::int64_t last_insert_rowid() const;

private:
    Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    Status check_bind(int rc);
    AppError type_mismatch(int column, SqlType found) const;

    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
};

// Runs one parameterless statement and reads column 0 of its first row as a
// signed integer (COUNT(*) and the like). No row is a Runtime error.
Result<std::int64_t> query_int64(DbConnection& db, std::string_view sql);

}  // namespace qz
