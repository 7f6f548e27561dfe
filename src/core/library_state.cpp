/*
 * Reads and writes the settings table and gathers the library summary. read_library_state first
 * reads both settings, re-saving the selected directory when normalising changes it. It then runs
 * the document and chunk counts one statement at a time and derives the skipped count from them.
 * serialize_library_state turns the result into the page's JSON, and load_state wraps the whole
 * read in a connection of its own.
 */
#include "core/library_state.h"

#include "core/json_text.h"
#include "core/path_text.h"

namespace qz {
namespace {

// COUNT(*) never yields a negative number, so the cast keeps the value.
std::uint64_t as_count(std::int64_t value) { return static_cast<std::uint64_t>(value); }

}  // namespace

Result<std::optional<std::string>> get_setting(DbConnection& db, std::string_view key) {
    auto statement = Statement::prepare(db, "SELECT value FROM settings WHERE key = ?");
    if (!statement) return std::move(statement).error();
    if (auto s = statement->bind_text(1, key); !s) return std::move(s).error();
    auto row = statement->step();
    if (!row) return std::move(row).error();
    // A missing key is an empty optional, not an error.
    if (!*row) return std::optional<std::string>();
    auto value = statement->column_text(0);
    if (!value) return std::move(value).error();
    return std::optional<std::string>(std::move(value).value());
}

Status set_setting(DbConnection& db, std::string_view key, std::string_view value) {
    auto statement = Statement::prepare(
        db, "INSERT INTO settings (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    if (!statement) return std::move(statement).error();
    if (auto s = statement->bind_text(1, key); !s) return s;
    if (auto s = statement->bind_text(2, value); !s) return s;
    return statement->run();
}

Result<std::int64_t> count_documents(DbConnection& db, std::optional<std::string_view> status) {
    // Without a status the query needs no parameter and goes through query_int64.
    if (!status) return query_int64(db, "SELECT COUNT(*) FROM documents");
    auto statement = Statement::prepare(db, "SELECT COUNT(*) FROM documents WHERE status = ?");
    if (!statement) return std::move(statement).error();
    if (auto s = statement->bind_text(1, *status); !s) return std::move(s).error();
    auto row = statement->step();
    if (!row) return std::move(row).error();
    // COUNT(*) always returns one row; a step with none is reported as an error rather than read.
    if (!*row) return runtime_error("Query returned no rows");
    return statement->column_int64(0);
}

Result<std::int64_t> count_ocr_documents(DbConnection& db) {
    return query_int64(db, "SELECT COUNT(*) FROM documents WHERE ocr_pages > 0");
}

Result<std::int64_t> count_chunks(DbConnection& db) { return query_int64(db, "SELECT COUNT(*) FROM chunks"); }

Result<std::int64_t> count_embedded_chunks(DbConnection& db) {
    return query_int64(db, "SELECT COUNT(*) FROM chunks WHERE embedding IS NOT NULL AND embedding_dim > 0");
}

std::string serialize_library_state(const LibraryState& state) {
    Json out = Json::object();
    // The stored text of a folder whose name is not UTF-8 holds escapes; the
    // page is shown its readable form.
    out["selected_directory"] =
        state.selected_directory ? Json(readable_stored_path_text(*state.selected_directory)) : Json(nullptr);
    out["max_files"] = state.max_files;
    out["total_documents"] = state.total_documents;
    out["indexed_documents"] = state.indexed_documents;
    out["ocr_documents"] = state.ocr_documents;
    out["requires_ocr_documents"] = state.requires_ocr_documents;
    out["skipped_documents"] = state.skipped_documents;
    out["total_chunks"] = state.total_chunks;
    out["embedded_chunks"] = state.embedded_chunks;
    out["embedding_model"] = state.embedding_model;
    out["embedding_dimensions"] = state.embedding_dimensions;
    out["last_indexed_at"] = optional_json(state.last_indexed_at);
    return to_json_text(out);
}

Result<LibraryState> read_library_state(DbConnection& db) {
    LibraryState state;

    auto selected = get_setting(db, kSelectedDirectoryKey);
    if (!selected) return std::move(selected).error();
    if (*selected) {
        // Only a stored value that differs from its normalised form is written back, so a read
        // normally writes nothing; the state always carries the normalised text.
        std::string normalized = normalize_path_text(**selected);
        if (normalized != **selected)
            if (auto s = set_setting(db, kSelectedDirectoryKey, normalized); !s) return std::move(s).error();
        state.selected_directory = std::move(normalized);
    }

    auto last = get_setting(db, kLastIndexedAtKey);
    if (!last) return std::move(last).error();
    // An absent last_indexed_at stays empty and is serialised as null.
    state.last_indexed_at = std::move(last).value();

    auto total = count_documents(db);
    if (!total) return std::move(total).error();
    auto indexed = count_documents(db, "indexed");
    if (!indexed) return std::move(indexed).error();
    auto ocr = count_ocr_documents(db);
    if (!ocr) return std::move(ocr).error();
    auto requires_ocr = count_documents(db, "requires_ocr");
    if (!requires_ocr) return std::move(requires_ocr).error();

    state.total_documents = as_count(*total);
    state.indexed_documents = as_count(*indexed);
    state.ocr_documents = as_count(*ocr);
    state.requires_ocr_documents = as_count(*requires_ocr);
    // Counts come from separate statements, so a concurrent commit can make
    // indexed + requires_ocr exceed total; floor at 0 rather than wrap.
    const std::uint64_t accounted = state.indexed_documents + state.requires_ocr_documents;
    // With total 10, indexed 6 and requires_ocr 3, skipped is 1; with total 10, indexed 7 and
    // requires_ocr 4, accounted is 11 and skipped is 0 instead of a wrapped value.
    state.skipped_documents = state.total_documents >= accounted ? state.total_documents - accounted : 0;

    auto chunks = count_chunks(db);
    if (!chunks) return std::move(chunks).error();
    auto embedded = count_embedded_chunks(db);
    if (!embedded) return std::move(embedded).error();
    state.total_chunks = as_count(*chunks);
    state.embedded_chunks = as_count(*embedded);
    // max_files, embedding_model and embedding_dimensions keep their constant defaults.
    return state;
}

Result<LibraryState> load_state(const std::filesystem::path& db_path) {
    // The connection lives only for this call and is dropped when the result is returned.
    auto db = open_database(db_path);
    if (!db) return std::move(db).error();
    return read_library_state(*db);
}

}  // namespace qz
