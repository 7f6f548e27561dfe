// Finding the files an index job works on.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "platform/file_identity.h"

namespace qz {

struct FolderScan {
    // Every regular file (the whole list: the job, not the scan, applies the
    // 150-file limit) below the folder (any depth) with a supported
    // extension, in path order. Each path begins with the folder exactly as
    // given.
    std::vector<std::filesystem::path> files;
    // The folders that could not be listed, or not to their end (no access,
    // an I/O error, no descriptor left, vanished meanwhile), or held an entry
    // whose kind could not be read, the scanned folder itself included (also
    // when it does not exist), in path order. What lies below them is
    // unknown, not gone.
    std::vector<std::filesystem::path> unreadable_folders;
    // The folder that was read, as it was opened; none when it could not be.
    // The path may name another folder by the end of the scan.
    std::optional<FileIdentity> folder_identity;
};

// Walks `folder`, each folder below it through its parent's open descriptor,
// so that a folder renamed while it is walked is still walked whole. Links
// are neither followed nor listed. A few descriptors are held whatever the
// depth: a parent let go meanwhile is opened again name by name from an
// ancestor still held, and only as the folder that was listed, else the
// subfolders still to read in it are reported as unreadable.
FolderScan scan_folder(const std::filesystem::path& folder);

// scan_folder's files alone.
std::vector<std::filesystem::path> scan_directory(const std::filesystem::path& folder);

// Called on the scanning thread with the path of each entry as the scan
// meets it, after its folder was listed and before the entry is taken; for
// tests that change a folder in the middle of a scan. One for the whole
// process; an empty function removes it. Set it only while no scan runs.
void set_folder_scan_observer(std::function<void(const std::filesystem::path&)> observer);

}  // namespace qz
