/*
 * Tests open_document and reveal_document against a real database, with a recording opener in
 * place of the desktop. The fixture builds app data under a temporary folder and opens a second
 * connection used only to insert document rows. Each row points at a file that exists, is gone, is
 * a folder, or is a dangling link. The tests then check whether the commands reached the opener.
 * Cases cover found files, rows or files that are unavailable, opener failures, a path stored as a
 * blob, and a database that cannot be opened.
 */
#include "app/document_open.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/startup.h"
#include "core/document_path.h"
#include "core/library_fixture.h"
#include "support/temp_dir.h"

namespace qz {
namespace {

// Records what the commands hand to the desktop, and fails when told to.
class RecordingOpener final : public Opener {
public:
    // The path is recorded before the failure check, so a failing call is still listed. An empty
    // `opened` therefore proves the command stopped before reaching the opener.
    Status open_path(const std::filesystem::path& path) const override {
        opened.push_back(path);
        if (!failure.empty()) return runtime_error(failure);
        return ok_status();
    }
    // Every given path is appended. The same `failure` text makes both methods fail alike.
    Status reveal_paths(const std::vector<std::filesystem::path>& paths) const override {
        revealed.insert(revealed.end(), paths.begin(), paths.end());
        if (!failure.empty()) return runtime_error(failure);
        return ok_status();
    }
    // Always an error, so a command that reached it would show up as a failed test.
    Status open_url(const std::string&) const override { return runtime_error("not used"); }

    // Empty means success; any other text becomes the runtime error both methods return.
    std::string failure;
    // Mutable because the Opener methods are const but must still record.
    mutable std::vector<std::filesystem::path> opened;
    mutable std::vector<std::filesystem::path> revealed;
};

class DocumentOpenTest : public ::testing::Test {
protected:
    void SetUp() override {
        // build_app_data creates the data folders and the database. The separate connection opened
        // next writes rows directly, bypassing the commands.
        auto started = build_app_data(dir / "data");
        ASSERT_TRUE(started.ok());
        data = std::move(*started);
        auto opened = open_database(data.db_path);
        ASSERT_TRUE(opened.ok());
        db.emplace(std::move(*opened));
    }

    // Rows are marked indexed and store `absolute`, the path the commands look up by id.
    std::int64_t add_document(const std::string& name, const std::string& absolute) {
        return test::insert_document(*db, name, "indexed", std::nullopt, 0, absolute);
    }

    test::TempDir dir;
    AppData data;
    std::optional<DbConnection> db;
    RecordingOpener opener;
};

TEST_F(DocumentOpenTest, ExistingFileReachesTheOpenerForBothCommands) {
    const auto file = dir / "library" / "notes.txt";
    test::write_file(file, "hello");
    const auto id = add_document("notes.txt", file.string());

    ASSERT_TRUE(open_document(id, data, opener).ok());
    ASSERT_TRUE(reveal_document(id, data, opener).ok());
    EXPECT_EQ(opener.opened, std::vector<std::filesystem::path>{file});
    EXPECT_EQ(opener.revealed, std::vector<std::filesystem::path>{file});
}

TEST_F(DocumentOpenTest, MissingRowsAndFilesAreUnavailableAndNothingStarts) {
    const auto deleted = dir / "library" / "deleted.txt";
    const auto folder = dir / "library" / "now-a-folder";
    std::filesystem::create_directories(folder);
    const auto dangling = dir / "library" / "dangling.txt";
    std::filesystem::create_symlink(dir / "library" / "nowhere.txt", dangling);
    // One id per way a lookup can fail: no row, a negative id, a missing file, a folder, and a
    // link to nothing.
    const std::vector<std::int64_t> ids = {
        987654,  // no row
        -5,      // negative ids are valid arguments and name no row
        add_document("deleted.txt", deleted.string()),
        add_document("now-a-folder", folder.string()),
        add_document("dangling.txt", dangling.string()),
    };
    for (auto id : ids) {
        SCOPED_TRACE(id);
        auto opened = open_document(id, data, opener);
        ASSERT_FALSE(opened.ok());
        EXPECT_EQ(opened.error(), make_error(ErrorKind::DocumentUnavailable));
        // The serialized error carries only its code, with no path or text.
        EXPECT_EQ(serialize_app_error(opened.error()), R"({"code":"document_unavailable"})");
        auto shown = reveal_document(id, data, opener);
        ASSERT_FALSE(shown.ok());
        EXPECT_EQ(shown.error(), make_error(ErrorKind::DocumentUnavailable));
    }
    // The opener records before it fails, so empty lists show that no unavailable case reached it.
    EXPECT_TRUE(opener.opened.empty());
    EXPECT_TRUE(opener.revealed.empty());
}

TEST_F(DocumentOpenTest, OpenerFailuresCarryTheirTextUnderTheCommandsOwnCode) {
    const auto file = dir / "library" / "report.txt";
    test::write_file(file, "x");
    const auto id = add_document("report.txt", file.string());
    opener.failure = "No application is registered for this file";

    auto opened = open_document(id, data, opener);
    ASSERT_FALSE(opened.ok());
    // The opener's text is kept, but the error kind comes from the command, not from the opener.
    EXPECT_EQ(opened.error(), make_error(ErrorKind::OpenDocumentFailed, opener.failure));
    auto shown = reveal_document(id, data, opener);
    ASSERT_FALSE(shown.ok());
    EXPECT_EQ(shown.error(), make_error(ErrorKind::RevealDocumentFailed, opener.failure));
}

TEST_F(DocumentOpenTest, PathNotStoredAsTextIsARuntimeError) {
    const auto file = dir / "library" / "blob.txt";
    test::write_file(file, "x");
    const auto id = add_document("blob.txt", file.string());
    // The row stays, but its path no longer reads as text. The lookup reports Runtime rather than
    // DocumentUnavailable.
    ASSERT_TRUE(execute_sql(*db, "UPDATE documents SET absolute_path = CAST(absolute_path AS BLOB)").ok());

    auto path = document_path_by_id(*db, id);
    ASSERT_FALSE(path.ok());
    EXPECT_EQ(path.error().kind, ErrorKind::Runtime);
    EXPECT_FALSE(open_document(id, data, opener).ok());
    EXPECT_TRUE(opener.opened.empty());
}

TEST_F(DocumentOpenTest, UnreadableDatabaseIsARuntimeError) {
    // Opening a folder as the database fails. That is reported as Runtime, not as an unavailable
    // document.
    data.db_path = dir / "data";  // a folder, not a database file
    auto opened = open_document(1, data, opener);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().kind, ErrorKind::Runtime);
}

}  // namespace
}  // namespace qz
