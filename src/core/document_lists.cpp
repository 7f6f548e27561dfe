/*
 * Lists library documents page by page, optionally only those with one status, and turns a page
 * into JSON text. Each list_* entry point opens its own connection, fills in a default page size
 * and offset zero, and hands over to list_all_documents or list_documents_by_status. Those clamp
 * the page size, take the total from count_documents, then run one page query. run_page binds the
 * parameters, maps each row through map_document_row and works out has_more from the offset, the
 * rows returned and the total. serialize_document_page and document_item_json fix the JSON field
 * names.
 */
#include "core/document_lists.h"

#include <limits>

#include "core/json_text.h"
#include "core/library_state.h"

namespace qz {
namespace {

// Column order here is the order of indices map_document_row reads, from 0 for id to 10 for
// chunk_count. chunk_count is a per-row subquery, so a document without chunks gets 0.
constexpr std::string_view kPageColumns =
    "\n"
    "            SELECT\n"
    "                d.id,\n"
    "                d.filename,\n"
    "                d.relative_path,\n"
    "                d.extension,\n"
    "                d.status,\n"
    "                d.error,\n"
    "                d.extraction_source,\n"
    "                d.ocr_pages,\n"
    "                d.native_pages,\n"
    "                d.text_chars,\n"
    "                (\n"
    "                    SELECT COUNT(*)\n"
    "                    FROM chunks c\n"
    "                    WHERE c.document_id = d.id\n"
    "                ) AS chunk_count\n"
    "            FROM documents d\n";

// Plain byte order of relative_path (the default BINARY collation): upper-case
// ASCII sorts before lower-case.
constexpr std::string_view kPageTail =
    "            ORDER BY d.relative_path ASC\n"
    "            LIMIT ? OFFSET ?\n"
    "            ";

// Placeholders are numbered by position. With a status, ?1 is the status, ?2 the limit and ?3 the
// offset; without one, limit and offset are ?1 and ?2. run_page binds in the same order.
std::string page_sql(bool by_status) {
    std::string sql(kPageColumns);
    if (by_status) sql += "            WHERE d.status = ?\n";
    sql += kPageTail;
    return sql;
}

// SQLite binds signed 64-bit values; LIMIT/OFFSET beyond that cannot address
// more rows anyway, so saturate instead of wrapping into a negative (which
// SQLite would read as "no limit").
std::int64_t to_sql_int(std::uint64_t value) {
    // 2^64 - 1 becomes 2^63 - 1; any value at or below that passes unchanged.
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(value > kMax ? kMax : value);
}

Result<DocumentPage> run_page(DbConnection& db, std::optional<std::string_view> status, std::uint64_t total,
                              std::uint64_t page_size, std::uint64_t offset) {
    auto statement = Statement::prepare(db, page_sql(status.has_value()));
    if (!statement) return std::move(statement).error();
    // Advances only when a status is bound, so limit and offset land on the right placeholders in
    // both forms of the query.
    int index = 1;
    if (status)
        if (auto s = statement->bind_text(index++, *status); !s) return std::move(s).error();
    if (auto s = statement->bind_int64(index++, to_sql_int(page_size)); !s) return std::move(s).error();
    if (auto s = statement->bind_int64(index++, to_sql_int(offset)); !s) return std::move(s).error();

    // limit records the clamped size actually used, not the size the caller asked for.
    DocumentPage page;
    page.total = total;
    page.limit = page_size;
    page.offset = offset;
    for (;;) {
        auto row = statement->step();
        if (!row) return std::move(row).error();
        if (!*row) break;
        auto item = map_document_row(*statement);
        if (!item) return std::move(item).error();
        page.documents.push_back(std::move(item).value());
    }
    const std::uint64_t shown = page.documents.size();
    // Saturates instead of wrapping when offset plus the row count would exceed the unsigned
    // range. Offset 10 with 5 rows and a total of 20 gives an end of 15, so has_more is true.
    // Offset 40 with a total of 30 returns no rows and has_more is false.
    const std::uint64_t end =
        offset > std::numeric_limits<std::uint64_t>::max() - shown ? std::numeric_limits<std::uint64_t>::max()
                                                                   : offset + shown;
    page.has_more = end < total;
    return page;
}

Result<DocumentPage> list_with_connection(const std::filesystem::path& db_path,
                                          std::optional<std::string_view> status, std::optional<std::uint64_t> limit,
                                          std::optional<std::uint64_t> offset) {
    // The connection lives only for this call and closes when db goes out of scope on return.
    auto db = open_database(db_path);
    if (!db) return std::move(db).error();
    // A missing limit takes the default page size and a missing offset becomes 0. Clamping happens
    // in the list functions called next.
    const std::uint64_t size = limit.value_or(kDefaultDocumentPageSize);
    const std::uint64_t start = offset.value_or(0);
    if (status) return list_documents_by_status(*db, *status, size, start);
    return list_all_documents(*db, size, start);
}

}  // namespace

Json document_item_json(const DocumentItem& item) {
    Json out = Json::object();
    out["id"] = item.id;
    out["filename"] = item.filename;
    out["relative_path"] = item.relative_path;
    out["extension"] = item.extension;
    out["status"] = item.status;
    // The item's only field that may be absent, converted through optional_json.
    out["error"] = optional_json(item.error);
    out["extraction_source"] = item.extraction_source;
    out["ocr_pages"] = item.ocr_pages;
    out["native_pages"] = item.native_pages;
    out["text_chars"] = item.text_chars;
    out["chunk_count"] = item.chunk_count;
    return out;
}

std::string serialize_document_page(const DocumentPage& page) {
    Json documents = Json::array();
    for (const auto& item : page.documents) documents.push_back(document_item_json(item));
    Json out = Json::object();
    out["documents"] = std::move(documents);
    // total counts all matching documents, not the rows of this page.
    out["total"] = page.total;
    out["limit"] = page.limit;
    out["offset"] = page.offset;
    out["has_more"] = page.has_more;
    return to_json_text(out);
}

std::uint64_t clamp_page_size(std::uint64_t limit) {
    // Zero is raised to one row and sizes above kMaxDocumentPageSize are cut to it; sizes in
    // between pass unchanged.
    if (limit == 0) return 1;
    return limit > kMaxDocumentPageSize ? kMaxDocumentPageSize : limit;
}

Result<DocumentItem> map_document_row(const Statement& row) {
    DocumentItem item;
    // Reads an Integer column and casts it to the type of the target field, whichever integer type
    // that is.
    auto integer = [&](int column, auto& out) -> Status {
        auto value = row.column_int64(column);
        if (!value) return std::move(value).error();
        out = static_cast<std::remove_reference_t<decltype(out)>>(*value);
        return ok_status();
    };
    auto text = [&](int column, std::string& out) -> Status {
        auto value = row.column_text(column);
        if (!value) return std::move(value).error();
        out = std::move(value).value();
        return ok_status();
    };
    // Indices follow kPageColumns. Only column 5 (error) may be NULL; a NULL in any other column
    // is a type mismatch error that ends the mapping.
    if (auto s = integer(0, item.id); !s) return std::move(s).error();
    if (auto s = text(1, item.filename); !s) return std::move(s).error();
    if (auto s = text(2, item.relative_path); !s) return std::move(s).error();
    if (auto s = text(3, item.extension); !s) return std::move(s).error();
    if (auto s = text(4, item.status); !s) return std::move(s).error();
    auto error = row.column_optional_text(5);
    if (!error) return std::move(error).error();
    item.error = std::move(error).value();
    if (auto s = text(6, item.extraction_source); !s) return std::move(s).error();
    if (auto s = integer(7, item.ocr_pages); !s) return std::move(s).error();
    if (auto s = integer(8, item.native_pages); !s) return std::move(s).error();
    if (auto s = integer(9, item.text_chars); !s) return std::move(s).error();
    if (auto s = integer(10, item.chunk_count); !s) return std::move(s).error();
    return item;
}

Result<DocumentPage> list_documents_by_status(DbConnection& db, std::string_view status, std::uint64_t limit,
                                              std::uint64_t offset) {
    // The total is counted for the same status by a separate statement, before the page query
    // runs.
    auto total = count_documents(db, status);
    if (!total) return std::move(total).error();
    return run_page(db, status, static_cast<std::uint64_t>(*total), clamp_page_size(limit), offset);
}

Result<DocumentPage> list_all_documents(DbConnection& db, std::uint64_t limit, std::uint64_t offset) {
    auto total = count_documents(db);
    if (!total) return std::move(total).error();
    return run_page(db, std::nullopt, static_cast<std::uint64_t>(*total), clamp_page_size(limit), offset);
}

Result<DocumentPage> list_documents(std::optional<std::uint64_t> limit, std::optional<std::uint64_t> offset,
                                    const std::filesystem::path& db_path) {
    return list_with_connection(db_path, std::nullopt, limit, offset);
}

Result<DocumentPage> list_indexed_documents(std::optional<std::uint64_t> limit, std::optional<std::uint64_t> offset,
                                            const std::filesystem::path& db_path) {
    // The status values these wrappers pass are literal strings compared with documents.status.
    return list_with_connection(db_path, "indexed", limit, offset);
}

Result<DocumentPage> list_requires_ocr_documents(std::optional<std::uint64_t> limit,
                                                 std::optional<std::uint64_t> offset,
                                                 const std::filesystem::path& db_path) {
    return list_with_connection(db_path, "requires_ocr", limit, offset);
}

Result<DocumentPage> list_skipped_documents(std::optional<std::uint64_t> limit, std::optional<std::uint64_t> offset,
                                            const std::filesystem::path& db_path) {
    return list_with_connection(db_path, "skipped", limit, offset);
}

}  // namespace qz
