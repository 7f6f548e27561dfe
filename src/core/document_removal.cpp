/*
 * Deletes a file's documents rows together with their chunks and chunks_fts rows. The matching ids
 * are collected first, then every delete runs inside one transaction that is rolled back on the
 * first failure.
 */
#include "core/document_removal.h"

#include <vector>

namespace qz {
namespace {

Status delete_rows(DbConnection& db, std::string_view sql, std::int64_t id) {
    auto statement = Statement::prepare(db, sql);
    if (!statement) return std::move(statement).error();
    if (auto s = statement->bind_int64(1, id); !s) return s;
    return statement->run();
}

}  // namespace

Result<std::uint64_t> delete_document_by_path(DbConnection& db, std::string_view stored_path) {
    std::vector<std::int64_t> ids;
    {
        auto find = Statement::prepare(db, "SELECT id FROM documents WHERE absolute_path = ?");
        if (!find) return std::move(find).error();
        if (auto s = find->bind_text(1, stored_path); !s) return std::move(s).error();
        for (;;) {
            auto row = find->step();
            if (!row) return std::move(row).error();
            if (!*row) break;
            auto id = find->column_int64(0);
            if (!id) return std::move(id).error();
            ids.push_back(*id);
        }
    }
    if (ids.empty()) return std::uint64_t{0};

    if (auto s = begin_transaction(db); !s) return std::move(s).error();
    static constexpr std::string_view kDeletes[] = {
        "DELETE FROM chunks_fts WHERE document_id = ?",
        "DELETE FROM chunks WHERE document_id = ?",
        "DELETE FROM documents WHERE id = ?",
    };
    // Each id gets all three deletes, its search entries and chunks before its documents row; two
    // rows with the same path give two ids and a returned count of 2.
    for (std::int64_t id : ids) {
        for (auto sql : kDeletes) {
            if (auto s = delete_rows(db, sql, id); !s) {
                rollback_quietly(db);
                return std::move(s).error();
            }
        }
    }
    // A non-empty result from commit_or_rollback is the failure, turned here into a runtime error.
    if (auto failure = commit_or_rollback(db)) return runtime_error_from_sql(*failure);
    return static_cast<std::uint64_t>(ids.size());
}

}  // namespace qz
