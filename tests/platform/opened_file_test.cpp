/*
 * Checks that OpenedFile reads a file as it was when opened. Reads follow the open descriptor
 * rather than the path, never go past the size seen at open, and stop early if the file was
 * truncated. It also checks how open treats pipes, folders, missing paths and symbolic links under
 * each LinkRule, and what error code and kind result from each.
 */
#include "platform/opened_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "support/temp_dir.h"

namespace qz {
namespace {

namespace fs = std::filesystem;

// Three files are changed after opening in three ways: appended to, truncated, and removed and
// recreated under the same name.
TEST(OpenedFileTest, ReadsTheFileAsItWasWhenOpened) {
    test::TempDir dir;
    const fs::path grown = dir / "grown.txt", cut = dir / "cut.txt", replaced = dir / "replaced.txt";
    test::write_file(grown, "first part");
    test::write_file(cut, "0123456789");
    test::write_file(replaced, "the old file");
    std::error_code error;
    const OpenedFile from_grown = OpenedFile::open(grown, error);
    ASSERT_FALSE(error) << error.message();
    const OpenedFile from_cut = OpenedFile::open(cut, error);
    ASSERT_FALSE(error) << error.message();
    const OpenedFile from_replaced = OpenedFile::open(replaced, error);
    ASSERT_FALSE(error) << error.message();
    EXPECT_EQ(from_grown.kind(), OpenedFileKind::Regular);
    EXPECT_EQ(from_grown.size(), 10u);
    // modified() is compared with the write time converted from file_clock to the system clock.
    EXPECT_EQ(from_grown.modified(), std::chrono::file_clock::to_sys(fs::last_write_time(grown)));

    std::ofstream(grown, std::ios::app) << " and what was added after the open";
    fs::resize_file(cut, 4);
    fs::remove(replaced);
    test::write_file(replaced, "a new file in its place");

    // The appended text is not returned, because reads are capped at the 10 bytes seen at open.
    EXPECT_EQ(from_grown.read_all(error), "first part");
    EXPECT_FALSE(error);
    // Truncation to 4 bytes ends the read early with no error, so the cap at open is a maximum,
    // not a promised length.
    EXPECT_EQ(from_cut.read_all(error), "0123");
    EXPECT_FALSE(error);
    // The path now names a new file, but the descriptor still reads the removed one.
    EXPECT_EQ(from_replaced.read_all(error), "the old file");
    EXPECT_FALSE(error);
    // A library given the descriptor's name opens the old file too, not the
    // path; it has no size to hold to, and so sees what was added.
    EXPECT_EQ(test::read_file(from_replaced.descriptor_path()), "the old file");
    // The descriptor path reaches the same open file, but with no cap, so the appended text
    // appears.
    EXPECT_EQ(test::read_file(from_grown.descriptor_path()), "first part and what was added after the open");

    char buffer[16];
    // The read starts at offset 6 of a 10-byte size, so only 4 of the 16 requested bytes come
    // back.
    EXPECT_EQ(from_grown.read_at(6, buffer, sizeof buffer, error), 4u);
    EXPECT_EQ(std::string(buffer, 4), "part");
    EXPECT_EQ(from_grown.read_at(10, buffer, sizeof buffer, error), 0u) << "never past the size at the open";
    // Offsets at or past the size give zero bytes and no error.
    EXPECT_EQ(from_grown.read_at(1000, buffer, sizeof buffer, error), 0u);
    EXPECT_FALSE(error);
}

// What is not a regular file is opened without waiting and never read; a link
// is not followed, wherever it leads.
TEST(OpenedFileTest, OtherKindsOpenWithoutWaitingAndLinksAreNotFollowed) {
    test::TempDir dir;
    test::write_file(dir / "target.txt", "target");
    ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0644), 0);
    fs::create_directory(dir / "folder");
    fs::create_symlink(dir / "target.txt", dir / "link-to-file");
    fs::create_symlink("/dev/zero", dir / "link-to-zero");
    fs::create_symlink(dir / "nowhere", dir / "dangling");

    // The links cover a regular file, a device, a missing target and the pipe, so each kind is
    // reached both directly and through a link.
    fs::create_symlink(dir / "pipe", dir / "link-to-pipe");

    // Under Refuse, every link gives this error, even a dangling one, while a path that does not
    // exist at all gives no-such-file.
    const auto loop = std::make_error_code(std::errc::too_many_symbolic_link_levels);
    const auto missing = std::make_error_code(std::errc::no_such_file_or_directory);
    const struct {
        const char* name;
        LinkRule links;
        std::error_code error;
        OpenedFileKind kind;
    } cases[] = {
        {"pipe", LinkRule::Refuse, {}, OpenedFileKind::Other},
        {"folder", LinkRule::Refuse, {}, OpenedFileKind::Directory},
        {"link-to-file", LinkRule::Refuse, loop, OpenedFileKind::Other},
        {"link-to-zero", LinkRule::Refuse, loop, OpenedFileKind::Other},
        {"link-to-pipe", LinkRule::Refuse, loop, OpenedFileKind::Other},
        {"dangling", LinkRule::Refuse, loop, OpenedFileKind::Other},
        {"missing", LinkRule::Refuse, missing, OpenedFileKind::Other},
        // Followed, a link opens what it names, as that is.
        {"link-to-file", LinkRule::Follow, {}, OpenedFileKind::Regular},
        {"link-to-zero", LinkRule::Follow, {}, OpenedFileKind::Other},
        {"link-to-pipe", LinkRule::Follow, {}, OpenedFileKind::Other},
        {"dangling", LinkRule::Follow, missing, OpenedFileKind::Other},
        {"pipe", LinkRule::Follow, {}, OpenedFileKind::Other},
    };
    for (const auto& c : cases) {
        const std::string which = std::string(c.name) + (c.links == LinkRule::Follow ? ", followed" : "");
        std::error_code error;
        const OpenedFile file = OpenedFile::open(dir / c.name, error, c.links);
        EXPECT_EQ(error, c.error) << which << ": " << error.message();
        // is_open must be false exactly when an error is expected.
        EXPECT_EQ(file.is_open(), !c.error) << which;
        if (!c.error) {
            EXPECT_EQ(file.kind(), c.kind) << which;
            // The identity recorded at open must match what file_identity reports for the same
            // path.
            EXPECT_EQ(file.identity(), file_identity(dir / c.name)) << which;
        }
    }
}

}  // namespace
}  // namespace qz
