#include "indexing/folder_scan.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace qz
