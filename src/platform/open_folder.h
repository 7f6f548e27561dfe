// A folder held open while it is read. Its entries are listed and examined,
// and its subfolders opened, through the folder's own descriptor, never by
// path: a folder renamed or replaced while it is read is still read whole as
// the folder that was opened, never partly from whatever took its path.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/file_identity.h"

namespace qz {

enum class FolderEntryKind { Folder, RegularFile, Other };

struct FolderEntry {
    std::string name;  // the entry's name within its folder
    FolderEntryKind kind = FolderEntryKind::Other;  // of the entry itself, a link not followed
};

struct FolderListing {
    // In the order the system lists them, "." and ".." left out.
    std::vector<FolderEntry> entries;
    // False when the folder could not be listed to its end, or the kind of
    // some entry could not be read (that entry is then left out).
    bool complete = true;
};

class OpenFolder {
public:
    // The folder `path` names, a link to it followed. Null when it cannot be
    // opened or is no folder. Any thread.
    static std::unique_ptr<OpenFolder> open(const std::filesystem::path& path);

    OpenFolder(const OpenFolder&) = delete;
    OpenFolder& operator=(const OpenFolder&) = delete;
    ~OpenFolder();

    // Its subfolder `name`, never through a link. Null when it cannot be
    // opened (gone, no folder, a link, no access, no descriptor left).
    std::unique_ptr<OpenFolder> open_subfolder(const std::string& name) const;

    // Every entry and its kind. One thread at a time.
    FolderListing list() const;

    // Which folder was opened (device and inode).
    FileIdentity identity() const { return identity_; }

private:
    OpenFolder(int fd, FileIdentity identity) : fd_(fd), identity_(identity) {}
    static std::unique_ptr<OpenFolder> adopt(int fd);

    int fd_;
    FileIdentity identity_;
};

}  // namespace qz
