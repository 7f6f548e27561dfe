// Which paths lead into a held data folder, and what they are answered.
#include "core/held_data_folder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>

namespace qz {
namespace {

namespace fs = std::filesystem;

TEST(HeldDataFolder, PathsInsideAHeldFolderAreReachedThroughItsHolder) {
    std::atomic<bool> still_there{true};
    std::optional<HeldDataFolder> held;
    held.emplace("/home/u/data", "/proc/self/fd/7", [&] { return still_there.load(); });
    HeldDataFolder inner("/home/u/data/inner", "/proc/self/fd/9", [] { return true; });
    const struct {
        fs::path path;
        fs::path reached;
    } cases[] = {
        {"/home/u/data/quillmere-lite.sqlite", "/proc/self/fd/7/quillmere-lite.sqlite"},
        {"/home/u/data/models/summary/model.gguf", "/proc/self/fd/7/models/summary/model.gguf"},
        {"/home/u/data", "/proc/self/fd/7"},
        {"/home/u/data/", "/proc/self/fd/7"},
        // The innermost of two held folders.
        {"/home/u/data/inner/file", "/proc/self/fd/9/file"},
        // Outside: answered as given.
        {"/home/u/data2/quillmere-lite.sqlite", "/home/u/data2/quillmere-lite.sqlite"},
        {"/home/u/dat", "/home/u/dat"},
        {"/home/u", "/home/u"},
        {"data/quillmere-lite.sqlite", "data/quillmere-lite.sqlite"},
    };
    for (const auto& c : cases) {
        auto reached = reach_data_folder_file(c.path);
        ASSERT_TRUE(reached.ok()) << c.path;
        EXPECT_EQ(*reached, c.reached) << c.path;
    }

    // A folder no longer at its path is refused; paths elsewhere are not.
    still_there = false;
    auto refused = reach_data_folder_file("/home/u/data/quillmere-lite.sqlite");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), make_error(ErrorKind::DataDirUnavailable));
    EXPECT_EQ(serialize_app_error(refused.error()), R"({"code":"data_dir_unavailable"})");
    EXPECT_TRUE(reach_data_folder_file("/home/u/data/inner/file").ok());
    EXPECT_TRUE(reach_data_folder_file("/elsewhere").ok());

    // Without a name through its holder, a folder's paths are answered as
    // given once the check passes.
    {
        bool there = true;
        HeldDataFolder plain("/srv/plain", "", [&] { return there; });
        auto reached = reach_data_folder_file("/srv/plain/quillmere-lite.sqlite");
        ASSERT_TRUE(reached.ok());
        EXPECT_EQ(*reached, fs::path("/srv/plain/quillmere-lite.sqlite"));
        there = false;
        EXPECT_FALSE(reach_data_folder_file("/srv/plain/quillmere-lite.sqlite").ok());
    }

    // Once let go, the folder's paths are answered as given.
    held.reset();
    auto released = reach_data_folder_file("/home/u/data/quillmere-lite.sqlite");
    ASSERT_TRUE(released.ok());
    EXPECT_EQ(*released, fs::path("/home/u/data/quillmere-lite.sqlite"));
}

}  // namespace
}  // namespace qz
