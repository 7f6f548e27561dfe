#include "platform/open_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qz {

std::unique_ptr<OpenFolder> OpenFolder::adopt(int fd) {
    if (fd < 0) return nullptr;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<OpenFolder>(new OpenFolder(
        fd, FileIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)}));
}

std::unique_ptr<OpenFolder> OpenFolder::open(const std::filesystem::path& path) {
    // O_DIRECTORY refuses anything but a folder before it is opened, so a
    // pipe at the path never blocks the open.
    return adopt(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

std::unique_ptr<OpenFolder> OpenFolder::open_subfolder(const std::string& name) const {
    return adopt(::openat(fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

OpenFolder::~OpenFolder() { ::close(fd_); }

FolderListing OpenFolder::list() const {
    FolderListing listing;
    // The listing reads through a second descriptor of its own (the stream
    // closes it), so that this one stays open for the subfolders; both share
    // one position, which is wound back first.
    int list_fd = ::dup(fd_);
    if (list_fd < 0) {
        listing.complete = false;
        return listing;
    }
    DIR* stream = ::fdopendir(list_fd);
    if (stream == nullptr) {
        ::close(list_fd);
        listing.complete = false;
        return listing;
    }
    ::rewinddir(stream);
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(stream);
        if (entry == nullptr) {
            if (errno != 0) listing.complete = false;
            break;
        }
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        struct stat info {};
        if (::fstatat(fd_, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
            listing.complete = false;
            continue;
        }
        const FolderEntryKind kind = S_ISDIR(info.st_mode)   ? FolderEntryKind::Folder
                                     : S_ISREG(info.st_mode) ? FolderEntryKind::RegularFile
                                                             : FolderEntryKind::Other;
        listing.entries.push_back(FolderEntry{entry->d_name, kind});
    }
    ::closedir(stream);
    return listing;
}

}  // namespace qz
