// The lock that keeps a data folder to one process. Two attempts from this
// process conflict as two processes' do: a flock belongs to the open file,
// not to the process. Tests with separate processes live beside the harness
// and the window.
#include "platform/data_folder_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "support/temp_dir.h"

namespace qz {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

constexpr char kHolderFile[] = "quillmere-lite.lock";

bool taken(const Result<std::variant<DataFolderLock, DataFolderInUse>>& attempt) {
    return attempt.ok() && std::holds_alternative<DataFolderLock>(*attempt);
}

// The holder a refused attempt names; fails the test when it is not refused.
std::optional<long> refused_holder(const fs::path& folder) {
    auto attempt = lock_data_folder(folder, kHolderFile);
    if (!attempt.ok() || !std::holds_alternative<DataFolderInUse>(*attempt)) {
        ADD_FAILURE() << "not refused";
        return std::nullopt;
    }
    return std::get<DataFolderInUse>(*attempt).holder;
}

TEST(DataFolderLock, OneHolderAtATimeUntilItLetsGo) {
    TempDir dir;
    const auto file = dir / kHolderFile;
    auto first = lock_data_folder(dir.path(), kHolderFile);
    ASSERT_TRUE(taken(first));
    EXPECT_EQ(test::read_file(file), std::to_string(getpid()) + "\n");

    // Refused: told the number the holder wrote, and the file is left as it
    // was (this process's own number would hide a rewrite).
    test::write_file(file, "4242\n");
    EXPECT_EQ(refused_holder(dir.path()), 4242);
    EXPECT_EQ(test::read_file(file), "4242\n");

    // A moved hold is still held; only its end frees the folder.
    auto moved = std::move(std::get<DataFolderLock>(*first));
    EXPECT_FALSE(taken(lock_data_folder(dir.path(), kHolderFile)));
    { DataFolderLock ended = std::move(moved); }
    EXPECT_TRUE(taken(lock_data_folder(dir.path(), kHolderFile)));
}

// The lock is the folder's own: deleting, renaming or replacing the holder
// file (or anything else in the folder) leaves it held.
TEST(DataFolderLock, NoFileOperationInTheFolderUndoesTheLock) {
    TempDir dir;
    const auto file = dir / kHolderFile;
    auto holder = lock_data_folder(dir.path(), kHolderFile);
    ASSERT_TRUE(taken(holder));

    fs::remove(file);
    EXPECT_EQ(refused_holder(dir.path()), std::nullopt);
    EXPECT_FALSE(fs::exists(file)) << "a refused attempt created the file again";

    test::write_file(file, "77\n");
    fs::rename(file, dir / "moved.lock");
    EXPECT_EQ(refused_holder(dir.path()), std::nullopt);
    test::write_file(file, "88\n");  // a new file of the name
    EXPECT_EQ(refused_holder(dir.path()), 88);
}

// Whatever stands at the holder file's name, a refused attempt only learns
// no number from it, creates nothing and follows no link.
TEST(DataFolderLock, HolderIsUnknownWhileTheFileHoldsNoNumber) {
    TempDir dir;
    const fs::path folder = dir / "data";
    fs::create_directory(folder);
    const auto file = folder / kHolderFile;
    auto holder = lock_data_folder(folder, kHolderFile);
    ASSERT_TRUE(taken(holder));
    const struct {
        const char* name;
        std::function<void()> make;
    } cases[] = {
        {"empty: not written yet", [&] { test::write_file(file, ""); }},
        {"not a number", [&] { test::write_file(file, "42x\n"); }},
        {"deleted", [] {}},
        {"a folder", [&] { fs::create_directory(file); }},
        {"a FIFO, which would block a plain open", [&] { ASSERT_EQ(mkfifo(file.c_str(), 0644), 0); }},
        {"a link to a number outside", [&] {
             test::write_file(dir / "outside.txt", "99\n");
             fs::create_symlink(dir / "outside.txt", file);
         }},
        {"a dangling link", [&] { fs::create_symlink(dir / "nowhere" / "target", file); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(file);
        c.make();
        const auto before = fs::symlink_status(file).type();
        EXPECT_EQ(refused_holder(folder), std::nullopt);
        EXPECT_EQ(fs::symlink_status(file).type(), before);
        EXPECT_FALSE(fs::exists(dir / "nowhere"));
    }
}

// A link at the holder file's name is replaced by the file, never followed:
// nothing is created or written outside the folder.
TEST(DataFolderLock, AHolderFileThatIsALinkIsReplacedNotFollowed) {
    TempDir dir;
    const fs::path folder = dir / "data";
    fs::create_directory(folder);
    const auto file = folder / kHolderFile;
    test::write_file(dir / "outside.txt", "kept");
    for (const fs::path& target : {dir / "nowhere" / "target", dir / "missing.txt", dir / "outside.txt"}) {
        SCOPED_TRACE(target);
        fs::remove(file);
        fs::create_symlink(target, file);
        {
            auto holder = lock_data_folder(folder, kHolderFile);
            ASSERT_TRUE(taken(holder));
            EXPECT_EQ(fs::symlink_status(file).type(), fs::file_type::regular);
            EXPECT_EQ(test::read_file(file), std::to_string(getpid()) + "\n");
        }
        EXPECT_FALSE(fs::exists(dir / "nowhere"));
        EXPECT_FALSE(fs::exists(dir / "missing.txt"));
        EXPECT_EQ(test::read_file(dir / "outside.txt"), "kept");
    }
}

// Where a folder cannot be locked (NFS), the holder file carries the lock:
// one holder at a time, named to the refused, a link at the name replaced and
// never followed, and a file swapped in after a holder let go locked anew.
TEST(DataFolderLock, TheHolderFileCarriesTheLockWhereAFolderCannot) {
    TempDir dir;
    const fs::path folder = dir / "data";
    fs::create_directory(folder);
    const auto file = folder / kHolderFile;
    test::write_file(dir / "outside.txt", "kept");
    fs::create_symlink(dir / "outside.txt", file);
    {
        auto first = lock_data_folder_by_holder_file(folder, kHolderFile);
        ASSERT_TRUE(taken(first));
        EXPECT_EQ(fs::symlink_status(file).type(), fs::file_type::regular);
        EXPECT_EQ(test::read_file(file), std::to_string(getpid()) + "\n");
        EXPECT_EQ(test::read_file(dir / "outside.txt"), "kept");

        auto second = lock_data_folder_by_holder_file(folder, kHolderFile);
        ASSERT_TRUE(second.ok());
        ASSERT_TRUE(std::holds_alternative<DataFolderInUse>(*second));
        EXPECT_EQ(std::get<DataFolderInUse>(*second).holder, getpid());
    }
    fs::remove(file);
    test::write_file(file, "4242\n");
    EXPECT_TRUE(taken(lock_data_folder_by_holder_file(folder, kHolderFile)));

    fs::remove(file);
    fs::create_directory(file);
    auto attempt = lock_data_folder_by_holder_file(folder, kHolderFile);
    ASSERT_FALSE(attempt.ok());
    EXPECT_EQ(attempt.error(), runtime_error("Is a directory"));
}

TEST(DataFolderLock, UnusableFolderIsAnIoError) {
    TempDir dir;
    test::write_file(dir / "a-file", "x");
    struct Case {
        fs::path folder;
        const char* text;
    } cases[] = {
        {dir / "missing", "No such file or directory"},
        {dir / "a-file", "Not a directory"},
    };
    for (const auto& c : cases) {
        auto attempt = lock_data_folder(c.folder, kHolderFile);
        ASSERT_FALSE(attempt.ok()) << c.folder;
        EXPECT_EQ(attempt.error(), runtime_error(c.text));
    }
    EXPECT_FALSE(fs::exists(dir / "missing"));
    EXPECT_EQ(test::read_file(dir / "a-file"), "x");

    // A holder file that cannot be written costs only the number.
    fs::create_directory(dir / "data");
    fs::create_directory(dir / "data" / kHolderFile);
    auto holder = lock_data_folder(dir / "data", kHolderFile);
    EXPECT_TRUE(taken(holder));
    EXPECT_EQ(refused_holder(dir / "data"), std::nullopt);
}

}  // namespace
}  // namespace qz
