// Rows written straight into a library database, for tests that read them back.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "core/database.h"
#include "support/temp_dir.h"

namespace qz::test {

// `absolute_path` defaults to "/library/" + relative_path.
inline std::int64_t insert_document(DbConnection& db, const std::string& relative_path,
                                    const std::string& status = "indexed",
                                    const std::optional<std::string>& error = std::nullopt,
                                    std::int64_t ocr_pages = 0, const std::string& absolute_path = {}) {
    // Only the paths, file name, status, error and OCR page count vary; every other column is
    // fixed, so rows differ only where a test needs them to.
    auto statement = Statement::prepare(
        db,
        "INSERT INTO documents (absolute_path, relative_path, filename, extension, size_bytes, modified_unix, "
        "status, error, extraction_source, ocr_pages, native_pages, text_chars, created_at) "
        "VALUES (?, ?, ?, 'txt', 10, 20, ?, ?, 'native', ?, 0, 5, '2024-01-01T00:00:00+00:00')");
    // EXPECT is used rather than ASSERT because gtest's ASSERT macros cannot be used in a function
    // that returns a value.
    EXPECT_TRUE(statement.ok());
    const std::string absolute = absolute_path.empty() ? "/library/" + relative_path : absolute_path;
    // The file name is the text after the last slash, or the whole path when there is none:
    // "a/b.txt" gives "b.txt", "odd" gives "odd".
    const auto slash = relative_path.rfind('/');
    const std::string filename = slash == std::string::npos ? relative_path : relative_path.substr(slash + 1);
    EXPECT_TRUE(statement->bind_text(1, absolute).ok());
    EXPECT_TRUE(statement->bind_text(2, relative_path).ok());
    EXPECT_TRUE(statement->bind_text(3, filename).ok());
    EXPECT_TRUE(statement->bind_text(4, status).ok());
    EXPECT_TRUE(statement->bind_optional_text(5, error).ok());
    EXPECT_TRUE(statement->bind_int64(6, ocr_pages).ok());
    EXPECT_TRUE(statement->run().ok());
    // The row id returned here is the document id that insert_chunk takes.
    return statement->last_insert_rowid();
}

// A passage with its full-text row; `embedding_dim` 0 with `embedded` true
// stores a blob but marks it unusable.
inline std::int64_t insert_chunk(DbConnection& db, std::int64_t document_id, const std::string& content,
                                 bool embedded = false, std::int64_t embedding_dim = 0) {
    auto statement = Statement::prepare(
        db, "INSERT INTO chunks (document_id, chunk_index, content, token_count, embedding, embedding_dim) "
            "VALUES (?, 0, ?, 1, ?, ?)");
    EXPECT_TRUE(statement.ok());
    EXPECT_TRUE(statement->bind_int64(1, document_id).ok());
    EXPECT_TRUE(statement->bind_text(2, content).ok());
    // The stored blob is these two floats, 8 bytes, whatever embedding_dim is set to, so whether
    // an embedding counts as usable rests on the dimension column.
    const float vector[2] = {1.0f, 0.0f};
    EXPECT_TRUE((embedded ? statement->bind_blob(3, vector, sizeof vector) : statement->bind_null(3)).ok());
    EXPECT_TRUE(statement->bind_int64(4, embedding_dim).ok());
    EXPECT_TRUE(statement->run().ok());
    const std::int64_t chunk_id = statement->last_insert_rowid();
    // Each chunk also gets a chunks_fts row with its own document id, chunk id and content, so
    // full-text search can find it; filename and relative_path there are fixed to 'f' and 'r'.
    auto fts = Statement::prepare(db, "INSERT INTO chunks_fts (document_id, chunk_id, filename, relative_path, content) "
                                      "VALUES (?, ?, 'f', 'r', ?)");
    EXPECT_TRUE(fts.ok());
    EXPECT_TRUE(fts->bind_int64(1, document_id).ok());
    EXPECT_TRUE(fts->bind_int64(2, chunk_id).ok());
    EXPECT_TRUE(fts->bind_text(3, content).ok());
    EXPECT_TRUE(fts->run().ok());
    return chunk_id;
}

inline std::int64_t count_rows(DbConnection& db, const std::string& sql) {
    auto count = query_int64(db, sql);
    EXPECT_TRUE(count.ok()) << sql;
    // On failure it returns -1, which no count can be, so a comparison with any expected count
    // fails as well.
    return count.ok() ? *count : -1;
}

}  // namespace qz::test
