// Finding the files an index job works on.
#pragma once

#include <filesystem>
#include <vector>

namespace qz {

// Every regular file (the whole list: the job, not the scan, applies the
// 150-file limit) below `folder` (any depth) with a supported extension,
// in path order. Links are neither followed nor listed; unreadable entries,
// and an unreadable folder, are left out without error. Each path begins
// with `folder` exactly as given.
std::vector<std::filesystem::path> scan_directory(const std::filesystem::path& folder);

}  // namespace qz
