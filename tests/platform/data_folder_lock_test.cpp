// The lock that keeps a data folder to one process. Two attempts from this
// process conflict as two processes' do: a flock belongs to the open file,
// not to the process. Tests with separate processes live beside the harness
// and the window.
#include "platform/data_folder_lock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/temp_dir.h"

namespace qz {
namespace {

using test::TempDir;

bool taken(const Result<std::variant<DataFolderLock, DataFolderInUse>>& attempt) {
    return attempt.ok() && std::holds_alternative<DataFolderLock>(*attempt);
}

TEST(DataFolderLock, OneHolderAtATimeUntilItLetsGo) {
    TempDir dir;
    const auto file = dir / "quillmere-lite.lock";
    auto first = lock_data_folder(file);
    ASSERT_TRUE(taken(first));
    EXPECT_EQ(test::read_file(file), std::to_string(getpid()) + "\n");

    // Refused: told the number the holder wrote, and the file is left as it
    // was (this process's own number would hide a rewrite).
    test::write_file(file, "4242\n");
    auto second = lock_data_folder(file);
    ASSERT_TRUE(second.ok()) << second.error().text;
    ASSERT_TRUE(std::holds_alternative<DataFolderInUse>(*second));
    EXPECT_EQ(std::get<DataFolderInUse>(*second).holder, 4242);
    EXPECT_EQ(test::read_file(file), "4242\n");

    // A moved hold is still held; only its end frees the folder.
    auto moved = std::move(std::get<DataFolderLock>(*first));
    EXPECT_FALSE(taken(lock_data_folder(file)));
    { DataFolderLock ended = std::move(moved); }
    EXPECT_TRUE(taken(lock_data_folder(file)));
}

TEST(DataFolderLock, HolderIsUnknownWhileTheFileHoldsNoNumber) {
    TempDir dir;
    const auto file = dir / "quillmere-lite.lock";
    auto holder = lock_data_folder(file);
    ASSERT_TRUE(taken(holder));
    for (const char* content : {"", "42x\n"}) {  // not written yet; not a number
        test::write_file(file, content);
        auto refused = lock_data_folder(file);
        ASSERT_TRUE(refused.ok() && std::holds_alternative<DataFolderInUse>(*refused)) << content;
        EXPECT_EQ(std::get<DataFolderInUse>(*refused).holder, std::nullopt) << content;
    }
}

TEST(DataFolderLock, UnusableFolderIsAnIoError) {
    TempDir dir;
    std::filesystem::create_directory(dir / "quillmere-lite.lock");
    struct Case {
        std::filesystem::path file;
        const char* text;
    } cases[] = {
        {dir / "missing" / "quillmere-lite.lock", "No such file or directory"},
        {dir / "quillmere-lite.lock", "Is a directory"},
    };
    for (const auto& c : cases) {
        auto attempt = lock_data_folder(c.file);
        ASSERT_FALSE(attempt.ok()) << c.file;
        EXPECT_EQ(attempt.error(), runtime_error(c.text));
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

}  // namespace
}  // namespace qz
