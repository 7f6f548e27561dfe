// Paged lists of the documents table, ordered by relative path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/database.h"
#include "core/json_text.h"
#include "core/result.h"

namespace qz {

inline constexpr std::uint64_t kDefaultDocumentPageSize = 100;
inline constexpr std::uint64_t kMaxDocumentPageSize = 200;

// One documents row with its passage count; fields in wire order.
struct DocumentItem {
    std::int64_t id = 0;
    std::string filename;
    std::string relative_path;
    std::string extension;
    std::string status;
    std::optional<std::string> error;
    std::string extraction_source;
    std::uint64_t ocr_pages = 0;
    std::uint64_t native_pages = 0;
    std::uint64_t text_chars = 0;
    std::uint64_t chunk_count = 0;
};

struct DocumentPage {
    std::vector<DocumentItem> documents;
    std::uint64_t total = 0;
    std::uint64_t limit = 0;   // the page size actually used
    std::uint64_t offset = 0;
    bool has_more = false;     // offset + rows < total, the sum saturating
};

// Compact JSON: documents, total, limit, offset, has_more; error null when absent.
Json document_item_json(const DocumentItem& item);
std::string serialize_document_page(const DocumentPage& page);

// 0 -> 1, above 200 -> 200.
std::uint64_t clamp_page_size(std::uint64_t limit);

// Reads the eleven columns of the page statement. Integer columns must hold
// integers and text columns text (error: text or NULL); anything else fails
// with a description of the mismatch.
Result<DocumentItem> map_document_row(const Statement& row);

// One page of the documents with `status` (compared byte for byte). `limit` is
// clamped; the offset is used unchanged. The caller owns `db`.
Result<DocumentPage> list_documents_by_status(DbConnection& db, std::string_view status, std::uint64_t limit,
                                              std::uint64_t offset);
// One page of all documents (limit clamped, offset unchanged).
Result<DocumentPage> list_all_documents(DbConnection& db, std::uint64_t limit, std::uint64_t offset);

// The commands over the database file `db_path`: absent limit 100, absent
// offset 0; each opens its own connection.
Result<DocumentPage> list_documents(std::optional<std::uint64_t> limit, std::optional<std::uint64_t> offset,
                                    const std::filesystem::path& db_path);
Result<DocumentPage> list_indexed_documents(std::optional<std::uint64_t> limit, std::optional<std::uint64_t> offset,
                                            const std::filesystem::path& db_path);
Result<DocumentPage> list_requires_ocr_documents(std::optional<std::uint64_t> limit,
                                                 std::optional<std::uint64_t> offset,
                                                 const std::filesystem::path& db_path);
// The body of "list_skipped_documents", which the dispatcher runs itself.
Result<DocumentPage> list_skipped_documents(std::optional<std::uint64_t> limit, std::optional<std::uint64_t> offset,
                                            const std::filesystem::path& db_path);

}  // namespace qz
