// One process at a time on a data folder.
//
// The database, the model files and their partial downloads belong to
// whoever opens the folder; two processes writing them at once store files
// twice and take each other's unfinished downloads for finished ones. So a
// program takes an exclusive lock on the data folder itself before it
// creates or opens anything in it, and keeps it for its whole life.
//
// The lock is on the folder, not on a file inside it: a file can be deleted
// or renamed while it is locked, and a newcomer would then lock a new file
// of the same name and run beside the holder. Nothing done inside the folder
// undoes a lock on the folder. Beside it, the holder writes its process id
// into a file of the folder, only so that a refused process can name it.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <variant>

#include "core/result.h"

namespace qz {

// Another process holds the data folder.
struct DataFolderInUse {
    // Its process id as it wrote it into the holder file; none when that
    // file named no living process within the wait (the file was deleted,
    // or the holder is a program that does not write it).
    std::optional<long> holder;
};

class DataFolderLock;

// Takes the lock on the existing folder `folder` without waiting. Taken: the
// holder file `holder_file_name` (a plain name inside the folder) is made to
// hold this process's id, and a link of that name is replaced by a file,
// never followed; a failure to write it is ignored. When another process
// holds the folder: DataFolderInUse, with nothing created or written
// anywhere (the holder file is only read, and a link there is not followed).
// A holder names itself just after it takes the lock, so until the holder
// file names a living process the lock and the file are tried again, for at
// most 1.5 s; a holder that ends meanwhile leaves the lock to this call.
// Failure: Runtime with the system's text of the I/O error ("No such file or
// directory" for a missing folder, "Not a directory" for a file).
//
// Where the folder's file system cannot lock a folder (an NFS mount emulates
// the lock with a byte-range lock, which needs a file open for writing), it
// falls back to lock_data_folder_by_holder_file rather than refuse to start.
Result<std::variant<DataFolderLock, DataFolderInUse>> lock_data_folder(const std::filesystem::path& folder,
                                                                       std::string_view holder_file_name);

// The same lock taken on the holder file itself, as lock_data_folder does
// where folders cannot be locked; same answers. The file is created (a link
// of that name replaced, never followed) and locked only while its name
// still names it, but a holder file deleted or renamed under its holder lets
// a newcomer in, which the folder's own lock does not.
Result<std::variant<DataFolderLock, DataFolderInUse>> lock_data_folder_by_holder_file(
    const std::filesystem::path& folder, std::string_view holder_file_name);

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

    // A name of the locked folder that leads through this object's
    // descriptor ("/proc/self/fd/N"), whatever the folder is called by now
    // and wherever it was moved; its files are created and opened through it
    // only in this process. Empty for an empty object, and where /proc is
    // not mounted.
    std::filesystem::path through_holder() const;
    // Whether `folder` (links followed) still names the folder that was
    // locked: false once it was removed, or renamed with or without another
    // put at its path. False for an empty object.
    bool still_named_by(const std::filesystem::path& folder) const;

private:
    friend Result<std::variant<DataFolderLock, DataFolderInUse>> lock_data_folder(const std::filesystem::path&,
                                                                                  std::string_view);
    friend Result<std::variant<DataFolderLock, DataFolderInUse>> lock_data_folder_by_holder_file(
        const std::filesystem::path&, std::string_view);
    // `fd` holds the lock; `folder` is the locked folder's descriptor, `fd`
    // itself where the lock is on the folder.
    DataFolderLock(int fd, int folder) : fd_(fd), folder_(folder) {}

    int fd_ = -1;
    int folder_ = -1;
};

}  // namespace qz
