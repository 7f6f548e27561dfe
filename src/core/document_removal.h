// Removing one file's rows from the library.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/database.h"
#include "core/result.h"

namespace qz {

// Removes every documents row whose absolute_path equals `stored_path` byte for
// byte (callers pass the normalize_path_text form), with its chunks and
// chunks_fts rows, in one transaction. Returns the number of documents removed;
// 0 (without opening a transaction) when none matches. On failure all three
// tables are as they were. Does not touch extraction_cache. The caller owns `db`.
Result<std::uint64_t> delete_document_by_path(DbConnection& db, std::string_view stored_path);

}  // namespace qz
