/*
 * Resolves a document id to its file and hands that file to an Opener, either to open it or to
 * show it. document_path_by_id reads the stored path. existing_document_path opens its own
 * database connection, runs that lookup and then checks the file on disk. So open_document and
 * reveal_document fail with DocumentUnavailable both for an unknown id and for a file that is gone
 * or is a directory.
 */
#include "core/document_open.h"

#include <system_error>

#include "indexing/path_text.h"

namespace qz {

Result<std::filesystem::path> document_path_by_id(DbConnection& db, std::int64_t id) {
    auto statement = Statement::prepare(db, "SELECT absolute_path FROM documents WHERE id = ?");
    if (!statement) return std::move(statement).error();
    if (auto bound = statement->bind_int64(1, id); !bound) return std::move(bound).error();
    auto row = statement->step();
    if (!row) return std::move(row).error();
    // A step that yields no row means no document has this id.
    if (!*row) return make_error(ErrorKind::DocumentUnavailable);
    auto text = statement->column_text(0);
    if (!text) return std::move(text).error();
    return path_from_stored_text(*text);
}

namespace {

// The document's path when its file is still there (links followed).
Result<std::filesystem::path> existing_document_path(std::int64_t id, const AppData& data) {
    auto db = open_database(data.db_path);
    if (!db) return std::move(db).error();
    auto path = document_path_by_id(*db, id);
    if (!path) return path;
    std::error_code error;
    // status follows symbolic links, so a link whose target is missing or is a directory is
    // refused as well.
    const auto status = std::filesystem::status(*path, error);
    if (error || !std::filesystem::exists(status) || std::filesystem::is_directory(status))
        return make_error(ErrorKind::DocumentUnavailable);
    return path;
}

}  // namespace

Status open_document(std::int64_t id, const AppData& data, const Opener& opener) {
    auto path = existing_document_path(id, data);
    if (!path) return std::move(path).error();
    // The opener's own error text is kept inside the OpenDocumentFailed error.
    if (auto opened = opener.open_path(*path); !opened)
        return make_error(ErrorKind::OpenDocumentFailed, std::move(opened).error().text);
    return ok_status();
}

Status reveal_document(std::int64_t id, const AppData& data, const Opener& opener) {
    auto path = existing_document_path(id, data);
    if (!path) return std::move(path).error();
    if (auto shown = opener.reveal_paths({*path}); !shown)
        return make_error(ErrorKind::RevealDocumentFailed, std::move(shown).error().text);
    return ok_status();
}

}  // namespace qz
