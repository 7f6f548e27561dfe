#include "indexing/folder_scan.h"

#include <gtest/gtest.h>

#include "indexing_test_support.h"
#include "support/temp_dir.h"

namespace qz {
namespace {

namespace fs = std::filesystem;

TEST(FolderScanTest, SupportedRegularFilesInPathOrder) {
    test::TempDir dir;
    for (const char* name : {"a.txt", "B.txt", "a/z.txt", "a-b.txt", "notes.MD", "deep/er/still/r.docx",
                             "archive.zip", "README", ".md", "c.csv.bak", "d.pdf"}) {
        test::write_file(dir / name, "x");
    }
    fs::create_directories(dir / "x.pdf");  // a folder with a supported name
    fs::create_symlink(dir / "a.txt", dir / "link.txt");
    fs::create_directory_symlink(dir / "deep", dir / "linked-folder");

    std::vector<fs::path> expected;
    for (const char* name : {"B.txt", "a/z.txt", "a-b.txt", "a.txt", "d.pdf", "deep/er/still/r.docx", "notes.MD"}) {
        expected.push_back(dir / name);
    }
    EXPECT_EQ(scan_directory(dir.path()), expected);
}

TEST(FolderScanTest, MissingFolderGivesNothing) {
    test::TempDir dir;
    EXPECT_TRUE(scan_directory(dir / "absent").empty());
}

// What could not be listed is told apart from what is empty: the folder
// itself when it is missing or no folder, and each folder denied to us.
TEST(FolderScanTest, ReportsTheFoldersItCannotRead) {
    test::TempDir dir;
    for (const char* name : {"a.txt", "open/b.txt", "shut/c.txt", "shut/inner/d.txt", "z/shut/e.txt"}) {
        test::write_file(dir / name, "x");
    }
    fs::create_directory(dir / "empty");
    FolderScan scan;
    {
        test::WithoutPermissionOverride as_a_user;
        fs::permissions(dir / "shut", fs::perms::none);
        fs::permissions(dir / "z" / "shut", fs::perms::owner_write);
        scan = scan_folder(dir.path());
        fs::permissions(dir / "shut", fs::perms::owner_all);
        fs::permissions(dir / "z" / "shut", fs::perms::owner_all);
    }
    EXPECT_EQ(scan.files, (std::vector<fs::path>{dir / "a.txt", dir / "open/b.txt"}));
    EXPECT_EQ(scan.unreadable_folders, (std::vector<fs::path>{dir / "shut", dir / "z/shut"}));

    EXPECT_TRUE(scan_folder(dir.path()).unreadable_folders.empty());
    EXPECT_TRUE(scan_folder(dir / "empty").unreadable_folders.empty());
    for (const char* name : {"absent", "a.txt"}) {
        const FolderScan missing = scan_folder(dir / name);
        EXPECT_TRUE(missing.files.empty()) << name;
        EXPECT_EQ(missing.unreadable_folders, std::vector<fs::path>{dir / name}) << name;
    }
}

}  // namespace
}  // namespace qz
