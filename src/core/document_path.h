// Where a document's file is: the stored path of a documents row, by id.
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/database.h"
#include "core/result.h"

namespace qz {

// The stored path of document `id`, in the platform's path form. No row:
// DocumentUnavailable; anything else that fails (a value not stored as text
// included): Runtime.
Result<std::filesystem::path> document_path_by_id(DbConnection& db, std::int64_t id);

}  // namespace qz
