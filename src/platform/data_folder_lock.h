// One process at a time on a data folder.
//
// The database, the model files and their partial downloads belong to
// whoever opens the folder; two processes writing them at once store files
// twice and take each other's unfinished downloads for finished ones. So a
// program takes an exclusive lock on a file inside the data folder before it
// opens anything there, and keeps it for its whole life.
#pragma once

#include <filesystem>
#include <optional>
#include <variant>

#include "core/result.h"

namespace qz {

// Another process holds the data folder.
struct DataFolderInUse {
    // Its process id as it wrote it into the lock file; none when the file
    // holds no number (the holder may not have written it yet).
    std::optional<long> holder;
};

class DataFolderLock;

// Takes the lock on `lock_file` without waiting, creating the file when it
// is missing, and writes this process's id into it. When another process
// holds it: DataFolderInUse, with nothing created or written (the holder
// made the file, and the file is never removed, so that a lock is never
// taken on a second file of the same name). Failure: Runtime with the
// system's text of the I/O error ("No such file or directory" for a missing
// folder).
Result<std::variant<DataFolderLock, DataFolderInUse>> lock_data_folder(const std::filesystem::path& lock_file);

// This process's hold on a data folder. The kernel drops it when the object
// is destroyed, or when the process ends however it ends (a crash and
// SIGKILL included). Its descriptor is closed on exec, so no child (the
// summary server, the web view's processes) keeps the folder after the
// program has gone. Moving transfers the hold; an empty object holds nothing.
class DataFolderLock {
public:
    DataFolderLock() = default;
    DataFolderLock(DataFolderLock&& other) noexcept;
    DataFolderLock& operator=(DataFolderLock&& other) noexcept;
    DataFolderLock(const DataFolderLock&) = delete;
    DataFolderLock& operator=(const DataFolderLock&) = delete;
    ~DataFolderLock();

private:
    friend Result<std::variant<DataFolderLock, DataFolderInUse>> lock_data_folder(const std::filesystem::path&);
    explicit DataFolderLock(int fd) : fd_(fd) {}

    int fd_ = -1;
};

}  // namespace qz
