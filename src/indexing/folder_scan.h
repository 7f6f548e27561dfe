// Finding the files an index job works on.
#pragma once

#include <filesystem>
#include <vector>

namespace qz {

struct FolderScan {
    // Every regular file (the whole list: the job, not the scan, applies the
    // 150-file limit) below the folder (any depth) with a supported
    // extension, in path order. Each path begins with the folder exactly as
    // given.
    std::vector<std::filesystem::path> files;
    // The folders that could not be listed, or not to their end (no access,
    // an I/O error, vanished meanwhile), the scanned folder itself included
    // (also when it does not exist), in path order. What lies below them is
    // unknown, not gone.
    std::vector<std::filesystem::path> unreadable_folders;
};

// Walks `folder`. Links are neither followed nor listed; entries that cannot
// be read are left out without error.
FolderScan scan_folder(const std::filesystem::path& folder);

// scan_folder's files alone.
std::vector<std::filesystem::path> scan_directory(const std::filesystem::path& folder);

}  // namespace qz
