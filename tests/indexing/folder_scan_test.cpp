#include "indexing/folder_scan.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/file_identity.h"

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
    // Listed, but the kind of its entries cannot be read: a file in it may
    // be there still.
    test::write_file(dir / "names-only" / "f.txt", "x");
    fs::create_directory(dir / "empty");
    FolderScan scan;
    {
        test::WithoutPermissionOverride as_a_user;
        fs::permissions(dir / "shut", fs::perms::none);
        fs::permissions(dir / "z" / "shut", fs::perms::owner_write);
        fs::permissions(dir / "names-only", fs::perms::owner_read);
        scan = scan_folder(dir.path());
        for (const char* name : {"shut", "z/shut", "names-only"}) fs::permissions(dir / name, fs::perms::owner_all);
    }
    EXPECT_EQ(scan.files, (std::vector<fs::path>{dir / "a.txt", dir / "open/b.txt"}));
    EXPECT_EQ(scan.unreadable_folders, (std::vector<fs::path>{dir / "names-only", dir / "shut", dir / "z/shut"}));

    EXPECT_TRUE(scan_folder(dir.path()).unreadable_folders.empty());
    EXPECT_TRUE(scan_folder(dir / "empty").unreadable_folders.empty());
    for (const char* name : {"absent", "a.txt"}) {
        const FolderScan missing = scan_folder(dir / name);
        EXPECT_TRUE(missing.files.empty()) << name;
        EXPECT_EQ(missing.unreadable_folders, std::vector<fs::path>{dir / name}) << name;
    }
}

// The folder is read through the descriptors opened as it is walked: moved
// away while it is read, it is still read whole, under the path it was given
// by; what is gone before its folder was opened is reported as unreadable,
// never as empty. The scan tells which folder it read.
TEST(FolderScanTest, FolderChangedInTheMiddleOfTheScan) {
    test::TempDir dir;
    const fs::path folder = dir / "library";
    const fs::path away = dir / "away";
    const std::vector<std::string> names{"a.txt", "b.txt", "sub/c.txt", "sub/deep/d.txt", "z/e.txt"};
    std::vector<fs::path> all;
    for (const auto& name : names) all.push_back(folder / name);

    const struct {
        const char* name;
        // Called with the number of entries met so far, the current one included.
        std::function<void(int)> act;
        std::vector<fs::path> files, unreadable;
        bool read_the_folder_now_at_the_path;
    } cases[] = {
        {"renamed away", [&](int met) { if (met == 1) fs::rename(folder, away); }, all, {}, false},
        {"renamed away and back",
         [&](int met) {
             if (met == 1) fs::rename(folder, away);
             if (met == 2) fs::rename(away, folder);
         },
         all, {}, true},
        {"replaced by another folder",
         [&](int met) {
             if (met != 1) return;
             fs::rename(folder, away);
             test::write_file(folder / "a.txt", "another a");
             test::write_file(folder / "other.txt", "other");
         },
         all, {}, false},
        {"deleted", [&](int met) { if (met == 1) fs::remove_all(folder); },
         {folder / "a.txt", folder / "b.txt"}, {folder / "sub", folder / "z"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder);
        fs::remove_all(away);
        for (const auto& path : all) test::write_file(path, "x");
        const auto scanned_identity = file_identity(folder);
        int met = 0;
        set_folder_scan_observer([&](const fs::path&) { c.act(++met); });
        const FolderScan scan = scan_folder(folder);
        set_folder_scan_observer({});
        EXPECT_EQ(scan.files, c.files);
        EXPECT_EQ(scan.unreadable_folders, c.unreadable);
        EXPECT_EQ(scan.folder_identity, scanned_identity);
        EXPECT_EQ(file_identity(folder) == scanned_identity, c.read_the_folder_now_at_the_path);
    }
}

}  // namespace
}  // namespace qz
