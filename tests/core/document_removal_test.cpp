/*
 * Tests delete_document_by_path, which removes every document row with a given absolute path
 * together with its passages and full-text rows inside one transaction. The fixture stores two
 * documents that share /library/a.txt and a third at another path, each with two passages. rows_of
 * adds up the document, passage and full-text rows for one id, so a document left intact counts 5.
 */
#include "core/document_removal.h"

#include <gtest/gtest.h>

#include "core/library_fixture.h"

namespace qz {
namespace {

using test::count_rows;
using test::insert_chunk;
using test::insert_document;
using test::TempDir;

class DocumentRemovalTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto db = open_database(dir_ / "lib.sqlite");
        ASSERT_TRUE(db.ok());
        db_ = std::move(db).value();
        // Two rows for one path (possible after an interrupted job) and a neighbour.
        first_ = insert_document(db_, "a.txt", "indexed", std::nullopt, 0, "/library/a.txt");
        second_ = insert_document(db_, "a-copy.txt", "indexed", std::nullopt, 0, "/library/a.txt");
        other_ = insert_document(db_, "b.txt", "indexed", std::nullopt, 0, "/library/b.txt");
        for (auto id : {first_, second_, other_}) {
            insert_chunk(db_, id, "alpha");
            insert_chunk(db_, id, "beta");
        }
    }

    // Counting full-text rows too shows that those rows are removed along with the passages.
    std::int64_t rows_of(std::int64_t id) {
        const std::string n = std::to_string(id);
        return count_rows(db_, "SELECT COUNT(*) FROM documents WHERE id = " + n) +
               count_rows(db_, "SELECT COUNT(*) FROM chunks WHERE document_id = " + n) +
               count_rows(db_, "SELECT COUNT(*) FROM chunks_fts WHERE document_id = " + n);
    }

    TempDir dir_;
    DbConnection db_;
    std::int64_t first_ = 0, second_ = 0, other_ = 0;
};

TEST_F(DocumentRemovalTest, RemovesEveryRowOfThePathAndNothingElse) {
    auto removed = delete_document_by_path(db_, "/library/a.txt");
    ASSERT_TRUE(removed.ok()) << removed.error().text;
    // The result is the number of document rows removed, here both rows for the path.
    EXPECT_EQ(*removed, 2u);
    EXPECT_EQ(rows_of(first_), 0);
    EXPECT_EQ(rows_of(second_), 0);
    // The neighbour keeps 1 document, 2 passage and 2 full-text rows.
    EXPECT_EQ(rows_of(other_), 5);
    EXPECT_FALSE(db_.in_transaction());
}

TEST_F(DocumentRemovalTest, PathsAreComparedByteForByte) {
    // Paths must match byte for byte. A change of case, a doubled slash, backslashes, a trailing
    // space or an empty string all remove nothing.
    for (const char* path : {"/library/A.txt", "/library//a.txt", "\\library\\a.txt", "/library/a.txt ", ""}) {
        auto removed = delete_document_by_path(db_, path);
        ASSERT_TRUE(removed.ok()) << path;
        EXPECT_EQ(*removed, 0u) << path;
    }
    EXPECT_EQ(count_rows(db_, "SELECT COUNT(*) FROM documents"), 3);
}

TEST_F(DocumentRemovalTest, AFailureOnTheSecondDocumentLeavesBothInPlace) {
    // Fails the passage delete of the second id, after the first id's rows went.
    ASSERT_TRUE(execute_sql(db_, "CREATE TRIGGER refuse BEFORE DELETE ON chunks WHEN old.document_id = " +
                                     std::to_string(second_) + " BEGIN SELECT RAISE(ABORT, 'refused'); END;")
                    .ok());
    // The trigger aborts partway through, and the whole transaction is rolled back, so the first
    // id's rows come back too. No transaction is left open.
    auto removed = delete_document_by_path(db_, "/library/a.txt");
    ASSERT_FALSE(removed.ok());
    EXPECT_EQ(removed.error(), runtime_error("refused"));
    EXPECT_FALSE(db_.in_transaction());
    EXPECT_EQ(rows_of(first_), 5);
    EXPECT_EQ(rows_of(second_), 5);
}

}  // namespace
}  // namespace qz
