/*
 * Wraps SQLite for the library database. open_database reaches the file, through a registered file
 * layer when the data folder is held, and sets up the connection. It then brings an older file up
 * to the current schema in a fixed order: chunk columns, the schema batch, every column upgrade,
 * then the full-text check. DbConnection and Statement own the raw SQLite handles and release them
 * on destruction or move-assignment. Statement turns SQLite result codes into Status and Result
 * values and checks each column's storage class before reading it. Transactions go through
 * begin_transaction, commit_or_rollback and rollback_quietly, all built on execute_sql.
 */
#include "core/database.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "core/held_data_folder.h"
#include "core/unicode_text.h"

namespace qz {
namespace {

// SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX:
// each connection serves one thread, so SQLite's per-connection mutex is dead weight.
constexpr int kOpenFlags = 0x8046;
// Passed to sqlite3_busy_timeout in open_database. A connection blocked by another connection's
// lock retries for up to five seconds before its statement fails.
constexpr int kBusyTimeoutMs = 5000;

// SQLite's own file layer, except that a database name is taken as given.
// The standard one replaces every symbolic link in the name by its target
// before it forms the names of the log, shared-memory and journal files; a
// held data folder is reached as "/proc/self/fd/N/...", and N reads as a link
// to the folder's path, which may by then name another folder. Taken as
// given, the name goes through the held descriptor for every one of those
// files, when SQLite creates, opens and deletes them.
int name_as_given(sqlite3_vfs*, const char* name, int out_size, char* out) {
    const std::size_t length = std::strlen(name);
    // Relative names are refused, and so are names that leave no room for the terminating NUL in
    // SQLite's buffer. With out_size 512, a name of 511 bytes fits and one of 512 bytes does not.
    if (name[0] != '/' || length >= static_cast<std::size_t>(out_size)) return SQLITE_CANTOPEN;
    // Copies length + 1 bytes so the NUL terminator comes along.
    std::memcpy(out, name, length + 1);
    return SQLITE_OK;
}

// The registered name of that layer; null when it cannot be registered.
const char* held_folder_vfs() {
    // Built once on the first call, under C++'s thread-safe initialisation of function statics. A
    // failure is cached too, so later calls return null without retrying.
    static const char* const name = [] () -> const char* {
        sqlite3_vfs* standard = sqlite3_vfs_find(nullptr);
        if (!standard) return nullptr;
        // A copy of the default layer with static storage, because SQLite keeps the pointer for as
        // long as the layer stays registered. Every method except the name resolver stays the
        // standard one.
        static sqlite3_vfs layer = *standard;
        layer.zName = "qz-held-data-folder";
        layer.pNext = nullptr;
        layer.xFullPathname = name_as_given;
        // The second argument 0 registers the layer without making it the default, so only opens
        // that name it use it.
        return sqlite3_vfs_register(&layer, 0) == SQLITE_OK ? layer.zName : nullptr;
    }();
    return name;
}

// Stored in every file and compared by later opens, so the layout (a leading
// line feed, 12/16-blank indents, 12 trailing blanks) must not drift.
constexpr std::string_view kSchemaBatch =
    "\n"
    "            PRAGMA journal_mode = WAL;\n"
    "            CREATE TABLE IF NOT EXISTS settings (\n"
    "                key TEXT PRIMARY KEY,\n"
    "                value TEXT NOT NULL\n"
    "            );\n"
    "            CREATE TABLE IF NOT EXISTS documents (\n"
    "                id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "                absolute_path TEXT NOT NULL,\n"
    "                relative_path TEXT NOT NULL,\n"
    "                filename TEXT NOT NULL,\n"
    "                extension TEXT NOT NULL,\n"
    "                size_bytes INTEGER NOT NULL,\n"
    "                modified_unix INTEGER NOT NULL,\n"
    "                status TEXT NOT NULL,\n"
    "                error TEXT,\n"
    "                extraction_source TEXT NOT NULL DEFAULT 'native',\n"
    "                ocr_pages INTEGER NOT NULL DEFAULT 0,\n"
    "                native_pages INTEGER NOT NULL DEFAULT 0,\n"
    "                text_chars INTEGER NOT NULL DEFAULT 0,\n"
    "                created_at TEXT NOT NULL\n"
    "            );\n"
    "            CREATE TABLE IF NOT EXISTS chunks (\n"
    "                id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "                document_id INTEGER NOT NULL,\n"
    "                chunk_index INTEGER NOT NULL,\n"
    "                content TEXT NOT NULL,\n"
    "                token_count INTEGER NOT NULL,\n"
    "                embedding BLOB,\n"
    "                embedding_dim INTEGER NOT NULL DEFAULT 0,\n"
    "                embedded_at TEXT,\n"
    "                FOREIGN KEY(document_id) REFERENCES documents(id) ON DELETE CASCADE\n"
    "            );\n"
    "            CREATE VIRTUAL TABLE IF NOT EXISTS chunks_fts USING fts5(\n"
    "                document_id UNINDEXED,\n"
    "                chunk_id UNINDEXED,\n"
    "                filename,\n"
    "                relative_path,\n"
    "                content\n"
    "            );\n"
    "            CREATE TABLE IF NOT EXISTS extraction_cache (\n"
    "                absolute_path TEXT PRIMARY KEY,\n"
    "                size_bytes INTEGER NOT NULL,\n"
    "                modified_unix INTEGER NOT NULL,\n"
    "                extractor_version TEXT NOT NULL,\n"
    "                status TEXT NOT NULL,\n"
    "                error TEXT,\n"
    "                extraction_source TEXT NOT NULL,\n"
    "                ocr_pages INTEGER NOT NULL DEFAULT 0,\n"
    "                native_pages INTEGER NOT NULL DEFAULT 0,\n"
    "                text TEXT NOT NULL,\n"
    "                text_chars INTEGER NOT NULL DEFAULT 0,\n"
    "                updated_at TEXT NOT NULL\n"
    "            );\n"
    "            CREATE INDEX IF NOT EXISTS idx_documents_relative_path ON documents(relative_path);\n"
    "            CREATE INDEX IF NOT EXISTS idx_documents_status ON documents(status);\n"
    "            CREATE INDEX IF NOT EXISTS idx_documents_absolute_path ON documents(absolute_path);\n"
    "            CREATE INDEX IF NOT EXISTS idx_chunks_document_id ON chunks(document_id);\n"
    "            CREATE INDEX IF NOT EXISTS idx_chunks_embedding ON chunks(embedding_dim, embedded_at);\n"
    "            ";

// The same fts5 definition as in kSchemaBatch, used when migrate_fts_table creates the table
// again; the two texts have to stay in step.
constexpr std::string_view kCreateFts =
    "\n"
    "            CREATE VIRTUAL TABLE IF NOT EXISTS chunks_fts USING fts5(\n"
    "                document_id UNINDEXED,\n"
    "                chunk_id UNINDEXED,\n"
    "                filename,\n"
    "                relative_path,\n"
    "                content\n"
    "            );\n"
    "            ";

// Copies every chunk together with its document's filename and relative path. The inner join
// leaves out any chunk whose document row is gone.
constexpr std::string_view kRefillFts =
    "\n"
    "                INSERT INTO chunks_fts (document_id, chunk_id, filename, relative_path, content)\n"
    "                SELECT d.id, c.id, d.filename, d.relative_path, c.content\n"
    "                FROM chunks c\n"
    "                INNER JOIN documents d ON d.id = c.document_id\n"
    "                ";

// One column that older files may lack. ensure_column joins the three parts into "ALTER TABLE
// table ADD COLUMN column declaration".
struct ColumnUpgrade {
    std::string_view table;
    std::string_view column;
    std::string_view declaration;
};

// Each NOT NULL entry carries a DEFAULT, which SQLite requires when it adds a NOT NULL column to a
// table that may already hold rows. Existing rows receive that default.
constexpr ColumnUpgrade kColumnUpgrades[] = {
    {"documents", "extraction_source", "TEXT NOT NULL DEFAULT 'native'"},
    {"documents", "ocr_pages", "INTEGER NOT NULL DEFAULT 0"},
    {"documents", "native_pages", "INTEGER NOT NULL DEFAULT 0"},
    {"chunks", "embedding", "BLOB"},
    {"chunks", "embedding_dim", "INTEGER NOT NULL DEFAULT 0"},
    {"chunks", "embedded_at", "TEXT"},
};

// Prefers the connection's own message; without a handle, only the result code's generic text is
// available.
AppError sql_failure(sqlite3* db, int rc) {
    if (db) return runtime_error(sqlite3_errmsg(db));
    return runtime_error(sqlite3_errstr(rc));
}

// SQLITE_NULL and any code not listed map to Null.
SqlType to_sql_type(int type) {
    switch (type) {
        case SQLITE_INTEGER: return SqlType::Integer;
        case SQLITE_FLOAT: return SqlType::Real;
        case SQLITE_TEXT: return SqlType::Text;
        case SQLITE_BLOB: return SqlType::Blob;
        default: return SqlType::Null;
    }
}

// The batch ends by indexing chunks(embedding_dim, embedded_at); on a file
// whose chunks table predates those columns that statement fails and the file
// could never be opened again. Adding the missing columns of an existing
// chunks table first lets the batch run unchanged; no other statement of the
// batch names an added column, so the documents table waits for the column
// checks after it, which add its columns in the same order.
Status upgrade_existing_chunks(DbConnection& db) {
    // Column 1 of each table_info row is the column's name. An unknown table yields no rows at
    // all, which is how a missing chunks table is detected.
    auto columns = Statement::prepare(db, "PRAGMA table_info(chunks)");
    if (!columns) return std::move(columns).error();
    bool table_exists = false;
    std::vector<std::string_view> missing;
    // Starts from every chunks upgrade and strikes off the ones found. An old table with only id,
    // document_id, chunk_index, content and token_count leaves embedding, embedding_dim and
    // embedded_at.
    for (const auto& upgrade : kColumnUpgrades)
        if (upgrade.table == "chunks") missing.push_back(upgrade.column);
    for (;;) {
        auto row = columns->step();
        if (!row) return std::move(row).error();
        if (!*row) break;
        table_exists = true;
        auto name = columns->column_text_view(1);
        if (!name) return std::move(name).error();
        // The view is used before the next step, while it is still valid, and std::erase removes
        // every equal entry.
        std::erase(missing, *name);
    }
    columns = Statement();
    // A missing table is left to the batch, which creates it with every column.
    if (!table_exists) return ok_status();
    // Keeps the order of kColumnUpgrades, and ensure_column checks the table once more before each
    // ALTER.
    for (const auto& upgrade : kColumnUpgrades)
        if (upgrade.table == "chunks" && std::find(missing.begin(), missing.end(), upgrade.column) != missing.end())
            if (auto s = ensure_column(db, upgrade.table, upgrade.column, upgrade.declaration); !s) return s;
    return ok_status();
}

}  // namespace

// Keeps only the message; the SQLite code is dropped.
AppError runtime_error_from_sql(const SqlError& error) { return runtime_error(error.message); }

// ---- DbConnection ----

DbConnection::~DbConnection() { close(); }

// Leaves the source without a handle, so its destructor closes nothing.
DbConnection::DbConnection(DbConnection&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

DbConnection& DbConnection::operator=(DbConnection&& other) noexcept {
    if (this != &other) {
        // Closes the handle held so far before taking the other's. The self-check keeps a
        // self-move from closing the handle it is meant to keep.
        close();
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

// Clearing handle_ before the close makes a second call, or the destructor after an explicit
// close, do nothing.
void DbConnection::close() {
    // sqlite3_close_v2 defers the close until unfinalized statements go, so a
    // Statement that outlives its connection cannot leave a dangling handle.
    if (handle_) sqlite3_close_v2(std::exchange(handle_, nullptr));
}

// The code is the extended result code, because open_database switches extended codes on for each
// connection it opens.
SqlError DbConnection::last_error() const {
    // A closed connection reports SQLITE_MISUSE with a fixed message instead of asking SQLite.
    if (!handle_) return SqlError{SQLITE_MISUSE, "connection is closed"};
    return SqlError{sqlite3_extended_errcode(handle_), sqlite3_errmsg(handle_)};
}

// sqlite3_get_autocommit returns 0 only while a transaction is open; a closed connection counts as
// outside any transaction.
bool DbConnection::in_transaction() const { return handle_ && sqlite3_get_autocommit(handle_) == 0; }

// ---- opening and schema ----

std::string_view schema_batch_sql() { return kSchemaBatch; }

Result<DbConnection> open_database(const std::filesystem::path& path) {
    // Fails with the helper's own error before anything is opened.
    auto reached = reach_data_folder_file(path);
    if (!reached) return std::move(reached).error();
    const char* vfs = nullptr;
    // When the reached name differs from the given path, it is the held-folder form described
    // above and must be opened through the layer that keeps the name as given. Otherwise the
    // default layer (null) is used.
    if (*reached != path) {
        vfs = held_folder_vfs();
        if (!vfs) return runtime_error("the database's file system layer could not be set up");
    }
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(reached->c_str(), &raw, kOpenFlags, vfs);
    DbConnection db(raw);  // owns the handle even when the open failed
    // sql_failure reads the message before db's destructor closes the handle on return.
    if (rc != SQLITE_OK) return sql_failure(raw, rc);
    // Makes last_error and error messages carry SQLite's finer-grained extended codes.
    sqlite3_extended_result_codes(raw, 1);
    if ((rc = sqlite3_busy_timeout(raw, kBusyTimeoutMs)) != SQLITE_OK) return sql_failure(raw, rc);
    // Debian builds SQLite with foreign keys off by default; cascades from
    // documents to chunks depend on them, so switch them on per connection.
    int enabled = 0;
    // The last argument receives the setting in force after the call, so a successful call alone
    // does not prove enforcement is on; the check below does.
    if ((rc = sqlite3_db_config(raw, SQLITE_DBCONFIG_ENABLE_FKEY, 1, &enabled)) != SQLITE_OK)
        return sql_failure(raw, rc);
    if (!enabled) return runtime_error("foreign key enforcement could not be enabled");

    // Order matters. The chunk columns must exist before the batch indexes them, the batch creates
    // missing tables, the loop then adds any missing documents columns, and the full-text check
    // runs last on the finished schema.
    if (auto s = upgrade_existing_chunks(db); !s) return std::move(s).error();
    if (auto s = execute_sql(db, kSchemaBatch); !s) return std::move(s).error();
    for (const auto& upgrade : kColumnUpgrades)
        if (auto s = ensure_column(db, upgrade.table, upgrade.column, upgrade.declaration); !s)
            return std::move(s).error();
    if (auto s = migrate_fts_table(db); !s) return std::move(s).error();
    return db;
}

Status ensure_column(DbConnection& db, std::string_view table, std::string_view column,
                     std::string_view declaration) {
    auto info = Statement::prepare(db, "PRAGMA table_info(" + std::string(table) + ")");
    if (!info) return std::move(info).error();
    for (;;) {
        auto row = info->step();
        if (!row) return std::move(row).error();
        if (!*row) break;
        auto name = info->column_text(1);
        if (!name) return std::move(name).error();
        if (*name == column) return ok_status();
    }
    std::string alter = "ALTER TABLE " + std::string(table) + " ADD COLUMN " + std::string(column) + " " +
                        std::string(declaration);
    auto statement = Statement::prepare(db, alter);
    if (!statement) return std::move(statement).error();
    return statement->run();
}

Status migrate_fts_table(DbConnection& db) {
    // sqlite_master keeps each table's CREATE text, and that text is the only place that shows how
    // the columns were declared.
    auto query =
        Statement::prepare(db, "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'chunks_fts'");
    if (!query) return std::move(query).error();
    auto row = query->step();
    if (!row) return std::move(row).error();
    // No chunks_fts row: the query is ended first, then the table is created and filled from the
    // existing chunks.
    if (!*row) {
        query = Statement();
        if (auto s = create_fts_table(db); !s) return s;
        return rebuild_fts(db);
    }
    auto sql = query->column_text(0);
    if (!sql) return std::move(sql).error();
    query = Statement();  // a pending read would block the DROP below

    // Full Unicode lower-casing could only matter here if some non-ASCII
    // letter lower-cased into the ASCII needles below; the only such letter
    // (KELVIN SIGN -> 'k') cannot complete either needle, so ASCII folding
    // decides identically.
    const std::string lowered = ascii_lower_text(*sql);
    // A stored definition with "filename UNINDEXED" lowers to "filename unindexed" and forces a
    // rebuild. A definition naming neither column as unindexed is kept as it is.
    if (lowered.find("filename unindexed") == std::string::npos &&
        lowered.find("relative_path unindexed") == std::string::npos)
        return ok_status();
    // Dropping discards the old index contents; rebuild_fts then refills the new table from chunks
    // and documents.
    if (auto s = execute_sql(db, "DROP TABLE IF EXISTS chunks_fts"); !s) return s;
    if (auto s = create_fts_table(db); !s) return s;
    return rebuild_fts(db);
}

Status create_fts_table(DbConnection& db) { return execute_sql(db, kCreateFts); }

Status rebuild_fts(DbConnection& db) {
    // Emptying first keeps the refill from duplicating rows already present; on a freshly created
    // table it deletes nothing.
    if (auto s = execute_sql(db, "DELETE FROM chunks_fts"); !s) return s;
    return execute_sql(db, kRefillFts);
}

// ---- transactions ----

Status execute_sql(DbConnection& db, std::string_view sql) {
    // Checked first because sqlite3_exec needs a live handle.
    if (!db.is_open()) return runtime_error("connection is closed");
    // Copied so the text is NUL-terminated, as sqlite3_exec requires.
    const std::string text(sql);
    char* message = nullptr;
    // Runs each statement of the text in turn and stops at the first failure. Statements before it
    // stay applied unless a transaction undoes them.
    int rc = sqlite3_exec(db.handle(), text.c_str(), nullptr, nullptr, &message);
    if (rc == SQLITE_OK) return ok_status();
    // The message, when set, is allocated by SQLite and released after copying; without one, the
    // result code's generic text is used.
    std::string error = message ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    return runtime_error(std::move(error));
}

Status begin_transaction(DbConnection& db) { return execute_sql(db, "BEGIN IMMEDIATE"); }

std::optional<SqlError> commit_or_rollback(DbConnection& db) {
    if (!db.is_open()) return SqlError{SQLITE_MISUSE, "connection is closed"};
    std::optional<SqlError> failure;
    // The COMMIT's failure is captured before any rollback, which would replace the connection's
    // last error.
    int rc = sqlite3_exec(db.handle(), "COMMIT", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) failure = db.last_error();
    // A failed COMMIT, for example one that is busy, can leave the transaction open. It is rolled
    // back so the connection does not stay inside it.
    if (db.in_transaction()) rollback_quietly(db);
    return failure;
}

std::int64_t max_stored_value_bytes(const DbConnection& db) {
    // A negative new value only reads the limit without changing it.
    return sqlite3_limit(db.handle(), SQLITE_LIMIT_LENGTH, -1);
}

void rollback_quietly(DbConnection& db) {
    // The check keeps ROLLBACK from running outside a transaction, where SQLite would report an
    // error.
    if (db.in_transaction()) sqlite3_exec(db.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

// ---- Statement ----

std::string_view sql_type_name(SqlType type) {
    switch (type) {
        case SqlType::Integer: return "Integer";
        case SqlType::Real: return "Real";
        case SqlType::Text: return "Text";
        case SqlType::Blob: return "Blob";
        case SqlType::Null: return "Null";
    }
    // Reached only for values outside the enumerators, such as an integer cast to SqlType.
    return "Null";
}

Result<Statement> Statement::prepare(DbConnection& db, std::string_view sql) {
    if (!db.is_open()) return runtime_error("connection is closed");
    // sqlite3_prepare_v2 takes the length as an int, so longer text cannot be passed in one piece.
    if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return runtime_error("statement too long");
    sqlite3_stmt* stmt = nullptr;
    // The tail pointer is null, so only the first statement of the text is compiled and anything
    // after it is ignored; multi-statement text goes through execute_sql.
    int rc = sqlite3_prepare_v2(db.handle(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        // sqlite3_finalize accepts null, so this call is harmless when nothing was prepared.
        sqlite3_finalize(stmt);
        return sql_failure(db.handle(), rc);
    }
    // Text that is empty, or holds only whitespace and comments, compiles to no statement and
    // still returns SQLITE_OK.
    if (!stmt) return runtime_error("statement is empty");
    return Statement(db.handle(), stmt);
}

Statement::~Statement() {
    if (stmt_) sqlite3_finalize(stmt_);
}

// Leaves the source empty so only one object finalizes the statement.
Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        // Finalizes the statement it owned before taking over the other's.
        if (stmt_) sqlite3_finalize(stmt_);
        db_ = std::exchange(other.db_, nullptr);
        stmt_ = std::exchange(other.stmt_, nullptr);
    }
    return *this;
}

// Binding failures, such as an index out of range or a value over the length limit, take their
// message from the statement's connection.
Status Statement::check_bind(int rc) {
    if (rc == SQLITE_OK) return ok_status();
    return sql_failure(db_, rc);
}

Status Statement::bind_int64(int index, std::int64_t value) {
    return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

Status Statement::bind_double(int index, double value) { return check_bind(sqlite3_bind_double(stmt_, index, value)); }

Status Statement::bind_text(int index, std::string_view value) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes now, so the caller's buffer may go away right
    // after. The 64-bit call accepts sizes beyond int.
    return check_bind(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Status Statement::bind_optional_text(int index, const std::optional<std::string>& value) {
    // An empty optional binds SQL NULL; an empty string binds empty text.
    return value ? bind_text(index, *value) : bind_null(index);
}

Status Statement::bind_blob(int index, const void* data, std::size_t size) {
    // A null pointer would bind NULL instead of an empty blob.
    static const char empty = 0;
    return check_bind(sqlite3_bind_blob64(stmt_, index, size ? data : &empty, size, SQLITE_TRANSIENT));
}

Status Statement::bind_null(int index) { return check_bind(sqlite3_bind_null(stmt_, index)); }

Result<bool> Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // The message is taken before the reset, and the reset leaves the statement able to run again
    // after the failed step.
    AppError error = sql_failure(db_, rc);
    sqlite3_reset(stmt_);
    return error;
}

Status Statement::run() {
    // Stops at the first failing step and returns its error. Rows changed before it stay changed
    // unless a transaction rolls them back.
    for (;;) {
        auto row = step();
        if (!row) return std::move(row).error();
        if (!*row) return ok_status();
    }
}

Status Statement::reset() {
    // sqlite3_reset reports the error of the statement's most recent failed step, if any, so that
    // error can surface here too.
    int rc = sqlite3_reset(stmt_);
    if (rc != SQLITE_OK) return sql_failure(db_, rc);
    return ok_status();
}

// Sets every parameter back to NULL.
Status Statement::clear_bindings() { return check_bind(sqlite3_clear_bindings(stmt_)); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

SqlType Statement::column_type(int column) const { return to_sql_type(sqlite3_column_type(stmt_, column)); }

AppError Statement::type_mismatch(int column, SqlType found) const {
    const char* name = sqlite3_column_name(stmt_, column);
    return runtime_error("Invalid column type " + std::string(sql_type_name(found)) + " at index: " +
                         std::to_string(column) + ", name: " + (name ? name : "?"));
}

Result<std::int64_t> Statement::column_int64(int column) const {
    // The index is checked before SQLite is asked, so a negative or past-the-end index yields a
    // described error.
    if (column < 0 || column >= column_count()) return runtime_error("Invalid column index: " + std::to_string(column));
    SqlType type = column_type(column);
    // No conversion: a stored REAL 3.0 or the text '3' is a type mismatch, not 3.
    if (type != SqlType::Integer) return type_mismatch(column, type);
    return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

Result<std::optional<std::int64_t>> Statement::column_optional_int64(int column) const {
    // NULL at a valid index gives an empty optional. Everything else, including a bad index, falls
    // through to column_int64 for its checks and errors.
    if (column >= 0 && column < column_count() && column_is_null(column)) return std::optional<std::int64_t>();
    auto value = column_int64(column);
    if (!value) return std::move(value).error();
    return std::optional<std::int64_t>(*value);
}

Result<double> Statement::column_double(int column) const {
    if (column < 0 || column >= column_count()) return runtime_error("Invalid column index: " + std::to_string(column));
    SqlType type = column_type(column);
    // Integers are widened, so a stored 3 reads as 3.0.
    if (type != SqlType::Real && type != SqlType::Integer) return type_mismatch(column, type);
    return sqlite3_column_double(stmt_, column);
}

Result<std::string_view> Statement::column_text_view(int column) const {
    if (column < 0 || column >= column_count()) return runtime_error("Invalid column index: " + std::to_string(column));
    SqlType type = column_type(column);
    if (type != SqlType::Text) return type_mismatch(column, type);
    // The text first, then its size: asking for the size first could leave
    // the bytes of another encoding behind.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    const int size = sqlite3_column_bytes(stmt_, column);
    // A null pointer for a Text value gives an empty view.
    if (!text) return std::string_view();
    return std::string_view(text, static_cast<std::size_t>(size));
}

Result<std::string> Statement::column_text(int column) const {
    auto text = column_text_view(column);
    if (!text) return std::move(text).error();
    return std::string(*text);
}

Result<std::optional<std::string>> Statement::column_optional_text(int column) const {
    if (column >= 0 && column < column_count() && column_is_null(column)) return std::optional<std::string>();
    auto text = column_text(column);
    if (!text) return std::move(text).error();
    return std::optional<std::string>(std::move(text).value());
}

Result<std::span<const std::uint8_t>> Statement::column_blob_view(int column) const {
    if (column < 0 || column >= column_count()) return runtime_error("Invalid column index: " + std::to_string(column));
    SqlType type = column_type(column);
    if (type != SqlType::Blob) return type_mismatch(column, type);
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
    const int size = sqlite3_column_bytes(stmt_, column);
    // SQLite returns a null pointer for a zero-length blob; that case, and any non-positive size,
    // gives an empty span.
    if (!data || size <= 0) return std::span<const std::uint8_t>();
    return std::span<const std::uint8_t>(data, static_cast<std::size_t>(size));
}

Result<std::vector<std::uint8_t>> Statement::column_blob(int column) const {
    auto bytes = column_blob_view(column);
    if (!bytes) return std::move(bytes).error();
    return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

// Counts for the connection's most recent completed INSERT, UPDATE or DELETE, which need not be
// this statement's. A default-constructed statement reports 0.
std::int64_t Statement::changes() const { return db_ ? sqlite3_changes64(db_) : 0; }

// Also connection-wide: the rowid of the latest successful insert on the connection, whichever
// statement made it.
std::int64_t Statement::last_insert_rowid() const { return db_ ? sqlite3_last_insert_rowid(db_) : 0; }

Result<std::int64_t> query_int64(DbConnection& db, std::string_view sql) {
    auto statement = Statement::prepare(db, sql);
    if (!statement) return std::move(statement).error();
    auto row = statement->step();
    if (!row) return std::move(row).error();
    // Only the first row is read; any further rows are dropped with the statement.
    if (!*row) return runtime_error("Query returned no rows");
    // The value must be stored as Integer, which COUNT(*) is.
    return statement->column_int64(0);
}

}  // namespace qz
