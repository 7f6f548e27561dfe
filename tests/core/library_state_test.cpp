/*
 * Tests the summary state of a library: load_state on a new database file, read_library_state
 * counts over rows written by the fixture, and the settings table behind get_setting and
 * set_setting. Document counts follow status text and OCR page counts, chunk counts follow the
 * stored embedding dimension, and selected_directory and last_indexed_at are read from settings.
 */
#include "core/library_state.h"

#include <gtest/gtest.h>

#include "core/library_fixture.h"

namespace qz {
namespace {

using test::insert_chunk;
using test::insert_document;
using test::TempDir;

TEST(LibraryStateTest, NewLibraryAnswersConstantsNullsAndZeros) {
    TempDir dir;
    // With nothing stored, the state carries the fixed max_files, model name and 384 dimensions,
    // null for both settings and zero for every count.
    auto state = load_state(dir / "quillmere-lite.sqlite");
    ASSERT_TRUE(state.ok()) << state.error().text;
    EXPECT_EQ(serialize_library_state(*state),
              R"({"selected_directory":null,"max_files":150,"total_documents":0,"indexed_documents":0,)"
              R"("ocr_documents":0,"requires_ocr_documents":0,"skipped_documents":0,"total_chunks":0,)"
              R"("embedded_chunks":0,"embedding_model":"paraphrase-multilingual-MiniLM-L12-v2",)"
              R"("embedding_dimensions":384,"last_indexed_at":null})");
}

TEST(LibraryStateTest, CountsFollowStatusesOcrPagesAndUsableEmbeddings) {
    TempDir dir;
    auto db = open_database(dir / "lib.sqlite");
    ASSERT_TRUE(db.ok());
    std::int64_t first = 0;
    for (int i = 0; i < 3; ++i) first = insert_document(*db, "indexed" + std::to_string(i), "indexed");
    // A document with 2 OCR pages is counted as indexed and also as OCR, so indexed is 3 + 1 = 4
    // while ocr is 1.
    insert_document(*db, "scan.pdf", "indexed", std::nullopt, 2);
    for (int i = 0; i < 2; ++i) insert_document(*db, "ocr" + std::to_string(i), "requires_ocr");
    for (int i = 0; i < 2; ++i) insert_document(*db, "skip" + std::to_string(i), "skipped", "empty_text");
    insert_document(*db, "odd", "Indexed");  // any other status counts as skipped
    // Only the chunk with both a blob and dimension 384 counts as embedded: 3 chunks in all, 1
    // embedded.
    insert_chunk(*db, first, "usable", true, 384);
    insert_chunk(*db, first, "blob without dimension", true, 0);
    insert_chunk(*db, first, "no embedding");
    ASSERT_TRUE(set_setting(*db, kLastIndexedAtKey, "2024-05-01T09:30:00+00:00").ok());

    auto state = read_library_state(*db);
    ASSERT_TRUE(state.ok()) << state.error().text;
    // 9 documents split as 4 indexed, 2 requires_ocr and 3 skipped: the two "skipped" rows plus
    // "Indexed", because status matching is case-sensitive.
    EXPECT_EQ(state->total_documents, 9u);
    EXPECT_EQ(state->indexed_documents, 4u);
    EXPECT_EQ(state->ocr_documents, 1u);
    EXPECT_EQ(state->requires_ocr_documents, 2u);
    EXPECT_EQ(state->skipped_documents, 3u);
    EXPECT_EQ(state->total_chunks, 3u);
    EXPECT_EQ(state->embedded_chunks, 1u);
    EXPECT_EQ(state->last_indexed_at, "2024-05-01T09:30:00+00:00");
}

TEST(LibraryStateTest, SettingsUpsertAndRefuseNonTextValues) {
    TempDir dir;
    auto db = open_database(dir / "lib.sqlite");
    ASSERT_TRUE(db.ok());
    EXPECT_EQ(*get_setting(*db, kSelectedDirectoryKey), std::nullopt);
    ASSERT_TRUE(set_setting(*db, kSelectedDirectoryKey, "/first").ok());
    ASSERT_TRUE(set_setting(*db, kSelectedDirectoryKey, "/second").ok());
    EXPECT_EQ(*get_setting(*db, kSelectedDirectoryKey), "/second");
    // Setting the same key twice replaces its value rather than adding a second row.
    EXPECT_EQ(test::count_rows(*db, "SELECT COUNT(*) FROM settings"), 1);

    // A blob written straight into the value column makes get_setting fail with a Runtime error,
    // and read_library_state fails along with it.
    ASSERT_TRUE(execute_sql(*db, "UPDATE settings SET value = x'00ff' WHERE key = 'selected_directory'").ok());
    auto blob = get_setting(*db, kSelectedDirectoryKey);
    ASSERT_FALSE(blob.ok());
    EXPECT_EQ(blob.error().kind, ErrorKind::Runtime);
    EXPECT_FALSE(read_library_state(*db).ok());
}

TEST(LibraryStateTest, StoredFolderKeepsItsPosixFormAndIsNotRewritten) {
    TempDir dir;
    auto db = open_database(dir / "lib.sqlite");
    ASSERT_TRUE(db.ok());
    // On Linux a backslash is part of a file name and "//?/" is no prefix: the
    // Windows stored-form rules must not touch either.
    const std::string folder = "//?/home/user/odd\\name";
    ASSERT_TRUE(set_setting(*db, kSelectedDirectoryKey, folder).ok());
    auto state = read_library_state(*db);
    ASSERT_TRUE(state.ok());
    EXPECT_EQ(state->selected_directory, folder);
    EXPECT_EQ(*get_setting(*db, kSelectedDirectoryKey), folder);
}

}  // namespace
}  // namespace qz
