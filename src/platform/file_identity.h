// Which file a path names, so that a later look can tell whether the path
// still names that same file or one put in its place meanwhile (by a rename,
// say).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace qz {

struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;

    bool operator==(const FileIdentity&) const = default;
};

// The identity of the file `path` names, links followed; none when it names
// nothing or cannot be examined.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

}  // namespace qz
