/*
 * Looks up one documents row by id and turns its stored absolute_path text into a filesystem path;
 * an absent row becomes DocumentUnavailable and every other failure is passed on unchanged.
 */
#include "core/document_path.h"

#include "core/path_text.h"

namespace qz {

Result<std::filesystem::path> document_path_by_id(DbConnection& db, std::int64_t id) {
    auto statement = Statement::prepare(db, "SELECT absolute_path FROM documents WHERE id = ?");
    if (!statement) return std::move(statement).error();
    if (auto bound = statement->bind_int64(1, id); !bound) return std::move(bound).error();
    auto row = statement->step();
    if (!row) return std::move(row).error();
    if (!*row) return make_error(ErrorKind::DocumentUnavailable);
    auto text = statement->column_text(0);
    if (!text) return std::move(text).error();
    return path_from_stored_text(*text);
}

}  // namespace qz
