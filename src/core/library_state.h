// Settings stored in the database and the library summary shown by the page.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/database.h"
#include "core/result.h"

namespace qz {

// The only two settings; none is ever deleted.
inline constexpr std::string_view kSelectedDirectoryKey = "selected_directory";
inline constexpr std::string_view kLastIndexedAtKey = "last_indexed_at";

inline constexpr std::uint64_t kMaxFiles = 150;
inline constexpr std::string_view kEmbeddingModelName = "paraphrase-multilingual-MiniLM-L12-v2";
inline constexpr std::uint64_t kEmbeddingDimensions = 384;

// No row: nullopt (not an error). A value not stored as text: Runtime.
Result<std::optional<std::string>> get_setting(DbConnection& db, std::string_view key);
// Upsert: an existing row keeps its key and takes the new value.
Status set_setting(DbConnection& db, std::string_view key, std::string_view value);

// All documents, or those whose status equals `status` byte for byte.
Result<std::int64_t> count_documents(DbConnection& db, std::optional<std::string_view> status = std::nullopt);
// Documents with ocr_pages above 0.
Result<std::int64_t> count_ocr_documents(DbConnection& db);
Result<std::int64_t> count_chunks(DbConnection& db);
// Chunks with an embedding and embedding_dim above 0.
Result<std::int64_t> count_embedded_chunks(DbConnection& db);

// The answer of "load_state" and "set_directory"; fields in wire order.
struct LibraryState {
    std::optional<std::string> selected_directory;
    std::uint64_t max_files = kMaxFiles;
    std::uint64_t total_documents = 0;
    std::uint64_t indexed_documents = 0;
    std::uint64_t ocr_documents = 0;
    std::uint64_t requires_ocr_documents = 0;
    std::uint64_t skipped_documents = 0;
    std::uint64_t total_chunks = 0;
    std::uint64_t embedded_chunks = 0;
    std::string embedding_model = std::string(kEmbeddingModelName);
    std::uint64_t embedding_dimensions = kEmbeddingDimensions;
    std::optional<std::string> last_indexed_at;
};

// Compact JSON, twelve keys in field order, absent texts as null.
std::string serialize_library_state(const LibraryState& state);

// Reads the settings and counts. A stored "selected_directory" whose stored
// form differs from its normalised form is re-saved normalised first.
// The counts are separate statements outside a transaction.
Result<LibraryState> read_library_state(DbConnection& db);

// The command "load_state" for the database file `db_path`: its own
// connection, opened and dropped here.
Result<LibraryState> load_state(const std::filesystem::path& db_path);

}  // namespace qz
