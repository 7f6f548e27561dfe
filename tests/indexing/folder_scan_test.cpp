#include "indexing/folder_scan.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "platform/file_identity.h"

#include "indexing_test_support.h"
#include "support/temp_dir.h"

namespace qz {
namespace {

namespace fs = std::filesystem;

// The soft limit on open descriptors lowered, until this goes away, so that
// exactly `left` more descriptors can be opened.
class DescriptorsLeft {
public:
    explicit DescriptorsLeft(int left) {
        EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
        int fd = 0;
        for (int free = 0;; ++fd) {
            if (::fcntl(fd, F_GETFD) != -1) continue;
            if (free == left) break;
            ++free;
        }
        rlimit lowered = saved_;
        lowered.rlim_cur = static_cast<rlim_t>(fd);
        EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    }
    ~DescriptorsLeft() { EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &saved_), 0); }
    DescriptorsLeft(const DescriptorsLeft&) = delete;
    DescriptorsLeft& operator=(const DescriptorsLeft&) = delete;

private:
    rlimit saved_{};
};

// Below `folder`, a chain of `levels` folders named "d", each level holding
// a file and two more folders with a file each, made from descriptors so
// that no long path is resolved again and again. The folder "d" is made
// first, so that file systems that list the newest entry first leave the
// other two to wait while the chain is walked.
void make_deep_tree(const fs::path& folder, int levels) {
    int at = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(at, 0);
    const auto make_file = [](int in, const std::string& name) {
        const int fd = ::openat(in, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << name;
        ::close(fd);
    };
    for (int level = 0; level < levels; ++level) {
        ASSERT_EQ(::mkdirat(at, "d", 0755), 0);
        make_file(at, "f.txt");
        for (const std::string side : {"s", "t"}) {
            const std::string name = side + std::to_string(level);
            ASSERT_EQ(::mkdirat(at, name.c_str(), 0755), 0);
            make_file(at, name + "/f.txt");
        }
        const int next = ::openat(at, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(at);
        ASSERT_GE(next, 0);
        at = next;
    }
    ::close(at);
}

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

// The walk holds a few descriptors whatever the depth: a tree of a thousand
// levels, each with subfolders still to read while the levels below are
// walked, is read whole with forty descriptors to spare, as it is with all
// the process may open.
TEST(FolderScanTest, DeepTreeIsReadWholeWithFewDescriptors) {
    test::TempDir dir;
    const int levels = 1100;
    make_deep_tree(dir.path(), levels);
    const FolderScan unlimited = scan_folder(dir.path());
    ASSERT_EQ(unlimited.files.size(), 3u * levels);
    EXPECT_TRUE(unlimited.unreadable_folders.empty());
    FolderScan limited;
    {
        DescriptorsLeft left(40);
        limited = scan_folder(dir.path());
    }
    EXPECT_EQ(limited.files, unlimited.files);
    EXPECT_EQ(limited.unreadable_folders, unlimited.unreadable_folders);
    EXPECT_EQ(limited.folder_identity, unlimited.folder_identity);
}

// A folder that cannot be opened or listed for want of descriptors is
// reported as unreadable, like one denied to us, never taken for empty.
TEST(FolderScanTest, FolderWithoutADescriptorLeftIsUnreadable) {
    test::TempDir dir;
    for (const char* name : {"top.txt", "a/in-a.txt", "z/in-z.txt"}) test::write_file(dir / name, "x");
    // With descriptors to spare, all is read. (This first scan also lets the
    // undefined-behaviour sanitizer meet the scan's types while it can still
    // open the pipe with which it checks a type it meets the first time.)
    const FolderScan whole = scan_folder(dir.path());
    EXPECT_EQ(whole.files, (std::vector<fs::path>{dir / "a/in-a.txt", dir / "top.txt", dir / "z/in-z.txt"}));
    EXPECT_TRUE(whole.unreadable_folders.empty());
    const struct {
        int left;
        std::vector<fs::path> files, unreadable;
        bool opened;
    } cases[] = {
        {0, {}, {dir.path()}, false},
        {1, {}, {dir.path()}, true},  // opened, but not listed
        {2, {dir / "top.txt"}, {dir / "a", dir / "z"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.left);
        FolderScan scan;
        {
            DescriptorsLeft left(c.left);
            scan = scan_folder(dir.path());
        }
        EXPECT_EQ(scan.files, c.files);
        EXPECT_EQ(scan.unreadable_folders, c.unreadable);
        EXPECT_EQ(scan.folder_identity.has_value(), c.opened);
    }
}

// A folder whose descriptor the walk let go, deep in a subfolder of it, is
// opened again only as the folder it listed, never through a link: one put
// in its place meanwhile (another folder, or a link to the one moved away)
// is not read, and its subfolders still to read are reported as unreadable.
TEST(FolderScanTest, FolderReplacedWhileLetGoIsNotReadThrough) {
    test::TempDir dir;
    const fs::path folder = dir / "library";
    const fs::path away = dir / "away";
    const struct {
        const char* name;
        std::function<void()> replace;
    } cases[] = {
        {"another folder",
         [&] {
             for (const char* side : {"a", "b"}) test::write_file(folder / "p" / side / "new.txt", "x");
         }},
        {"a link to the folder moved away", [&] { fs::create_directory_symlink(away / "p", folder / "p"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder);
        fs::remove_all(away);
        // Two deep subfolders: whichever is walked first, the other waits on "p".
        for (const char* side : {"a", "b"}) {
            fs::create_directories(folder / "p" / side);
            make_deep_tree(folder / "p" / side, 100);
        }
        fs::create_directory(away);
        const FolderScan whole = scan_folder(folder);
        // Some ninety levels down the first subfolder walked, "p" was let go.
        const auto deep_enough = std::distance(folder.begin(), folder.end()) + 95;
        bool replaced = false;
        set_folder_scan_observer([&](const fs::path& path) {
            if (replaced || std::distance(path.begin(), path.end()) < deep_enough) return;
            fs::rename(folder / "p", away / "p");
            c.replace();
            replaced = true;
        });
        const FolderScan scan = scan_folder(folder);
        set_folder_scan_observer({});
        ASSERT_TRUE(replaced);
        // Nothing but what the folder held was read, and what was not read
        // lies below a folder reported as unreadable.
        for (const fs::path& file : scan.files) {
            EXPECT_TRUE(std::binary_search(whole.files.begin(), whole.files.end(), file, PathOrder{})) << file;
        }
        for (const fs::path& file : whole.files) {
            const bool read = std::binary_search(scan.files.begin(), scan.files.end(), file, PathOrder{});
            const bool below_unreadable =
                std::any_of(scan.unreadable_folders.begin(), scan.unreadable_folders.end(),
                            [&](const fs::path& unreadable) { return path_starts_with(file, unreadable); });
            EXPECT_TRUE(read || below_unreadable) << file;
        }
        // The subfolder of "p" still to read was not read through what took its place.
        EXPECT_TRUE(std::any_of(scan.unreadable_folders.begin(), scan.unreadable_folders.end(),
                                [&](const fs::path& unreadable) {
                                    return unreadable == folder / "p" / "a" || unreadable == folder / "p" / "b";
                                }));
        EXPECT_LT(scan.files.size(), whole.files.size());
    }
}

}  // namespace
}  // namespace qz
