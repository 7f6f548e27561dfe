/*
 * Tests the paged document listings against a fresh database in a TempDir. SetUp opens the file
 * once to create the schema and keeps that connection for inserting rows. Each listing function
 * receives only the path and does its own reads. The cases cover limit clamping and has_more, byte
 * ordering of relative paths, exact status filters, the JSON form of a page, and failures caused
 * by bad rows or bad paths.
 */
#include "core/document_lists.h"

#include <gtest/gtest.h>

#include <limits>

#include "core/library_fixture.h"

namespace qz {
namespace {

using test::insert_chunk;
using test::insert_document;
using test::TempDir;

class DocumentListsTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto db = open_database(db_path_);
        // A fatal failure in SetUp stops the test before its body runs.
        ASSERT_TRUE(db.ok());
        db_ = std::move(db).value();
    }

    TempDir dir_;
    // Declared after dir_ because members are built in order, and this path is built from dir_.
    std::filesystem::path db_path_ = dir_ / "quillmere-lite.sqlite";
    DbConnection db_;
};

TEST_F(DocumentListsTest, PageSizeIsClampedAndHasMoreFollowsTheTotal) {
    char name[16];
    for (int i = 0; i < 250; ++i) {
        // Zero-padded numbers make the path order match the insertion number.
        std::snprintf(name, sizeof name, "doc%03d.txt", i);
        insert_document(db_, name);
    }
    // A missing limit becomes 100, 0 becomes 1, and anything above 200 becomes 200. The offset
    // comes back as given. has_more is true only while offset plus rows is below the total: for
    // example, limit 100 at offset 200 gives 50 rows and false. An offset of the uint64 maximum
    // yields no rows.
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::optional<std::uint64_t> limit, offset;
        std::uint64_t used_limit, rows;
        bool has_more;
        const char* first;
    } cases[] = {
        {std::nullopt, std::nullopt, 100, 100, true, "doc000.txt"},
        {0, std::nullopt, 1, 1, true, "doc000.txt"},
        {500, std::nullopt, 200, 200, true, "doc000.txt"},
        {100, 200, 100, 50, false, "doc200.txt"},
        {std::nullopt, 250, 100, 0, false, nullptr},
        {std::nullopt, kMax, 100, 0, false, nullptr},
        {kMax, 249, 200, 1, false, "doc249.txt"},
    };
    for (const auto& c : cases) {
        auto page = list_documents(c.limit, c.offset, db_path_);
        ASSERT_TRUE(page.ok()) << page.error().text;
        // The trace prints the page's counters without its rows, so a failing case can be
        // identified.
        SCOPED_TRACE(serialize_document_page(DocumentPage{{}, page->total, page->limit, page->offset, page->has_more}));
        EXPECT_EQ(page->total, 250u);
        EXPECT_EQ(page->limit, c.used_limit);
        EXPECT_EQ(page->offset, c.offset.value_or(0));
        EXPECT_EQ(page->documents.size(), c.rows);
        EXPECT_EQ(page->has_more, c.has_more);
        if (c.first) {
            EXPECT_EQ(page->documents.front().relative_path, c.first);
        }
    }
}

TEST_F(DocumentListsTest, RowsFollowTheBytesOfTheRelativePath) {
    // The first path is "été" encoded in UTF-8, so it begins with byte 0xC3.
    for (const char* path : {"\xC3\xA9t\xC3\xA9.txt", "a.txt", "a/z.txt", "B.txt", "a-b.txt", "Z.txt"})
        insert_document(db_, path);
    auto page = list_documents(std::nullopt, std::nullopt, db_path_);
    ASSERT_TRUE(page.ok());
    std::vector<std::string> order;
    for (const auto& item : page->documents) order.push_back(item.relative_path);
    // Upper case before lower case, '-' before '/', and multi-byte UTF-8 last.
    EXPECT_EQ(order, (std::vector<std::string>{"B.txt", "Z.txt", "a-b.txt", "a.txt", "a/z.txt",
                                               "\xC3\xA9t\xC3\xA9.txt"}));
}

// Status matching is exact and case-sensitive, so "Skipped" is left out, and the skipped rows come
// back sorted by path rather than by insertion.
TEST_F(DocumentListsTest, StatusListsTakeOnlyTheirExactStatus) {
    insert_document(db_, "b.txt", "skipped", "empty_text");
    insert_document(db_, "a.txt", "skipped", "unsupported");
    insert_document(db_, "c.txt", "Skipped");
    insert_document(db_, "d.txt", "indexed");
    insert_document(db_, "e.pdf", "requires_ocr", "ocr_unavailable");

    auto skipped = list_skipped_documents(std::nullopt, std::nullopt, db_path_);
    ASSERT_TRUE(skipped.ok());
    EXPECT_EQ(skipped->total, 2u);
    ASSERT_EQ(skipped->documents.size(), 2u);
    EXPECT_EQ(skipped->documents[0].relative_path, "a.txt");
    EXPECT_EQ(skipped->documents[1].relative_path, "b.txt");
    EXPECT_EQ(list_indexed_documents(std::nullopt, std::nullopt, db_path_)->total, 1u);
    EXPECT_EQ(list_requires_ocr_documents(std::nullopt, std::nullopt, db_path_)->total, 1u);
    // The unfiltered listing counts every status.
    EXPECT_EQ(list_documents(std::nullopt, std::nullopt, db_path_)->total, 5u);
}

TEST_F(DocumentListsTest, PageSerialisesEveryKeyInOrder) {
    const auto id = insert_document(db_, "sub/a.txt", "indexed");
    insert_chunk(db_, id, "one");
    insert_chunk(db_, id, "two");
    insert_document(db_, "z.txt", "skipped", "empty_text");
    auto page = list_documents(1, 0, db_path_);
    ASSERT_TRUE(page.ok());
    // The keys appear in a fixed order. chunk_count is counted from the chunks table, here 2, and
    // total reflects every row even though limit 1 returns one document.
    EXPECT_EQ(serialize_document_page(*page),
              R"({"documents":[{"id":1,"filename":"a.txt","relative_path":"sub/a.txt","extension":"txt",)"
              R"("status":"indexed","error":null,"extraction_source":"native","ocr_pages":0,"native_pages":0,)"
              R"("text_chars":5,"chunk_count":2}],"total":2,"limit":1,"offset":0,"has_more":true})");
    auto second = list_documents(1, 1, db_path_);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second->documents.at(0).error, "empty_text");
    // The stored error comes through as given, and a document without passages reports 0.
    EXPECT_EQ(second->documents.at(0).chunk_count, 0u);
}

TEST_F(DocumentListsTest, ARowOfTheWrongStorageTypeFailsTheWholeListing) {
    insert_document(db_, "a.txt");
    insert_document(db_, "b.txt");
    // 'many' is not numeric, so the integer column keeps it as TEXT, which the strict getter
    // refuses.
    ASSERT_TRUE(execute_sql(db_, "UPDATE documents SET ocr_pages = 'many' WHERE relative_path = 'b.txt'").ok());
    auto page = list_documents(std::nullopt, std::nullopt, db_path_);
    ASSERT_FALSE(page.ok());
    // One bad row fails the whole listing rather than being skipped, and the error names the
    // select's column 7.
    EXPECT_EQ(page.error(), runtime_error("Invalid column type Text at index: 7, name: ocr_pages"));
}

TEST_F(DocumentListsTest, AnUnopenableDatabaseIsARuntimeError) {
    // The parent folder does not exist, so the database cannot be opened.
    const std::filesystem::path broken = dir_ / "missing" / "db.sqlite";
    auto page = list_indexed_documents(std::nullopt, std::nullopt, broken);
    ASSERT_FALSE(page.ok());
    EXPECT_EQ(page.error().kind, ErrorKind::Runtime);
}

}  // namespace
}  // namespace qz
