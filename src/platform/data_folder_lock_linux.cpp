#include "platform/data_folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <utility>

namespace qz {
namespace {

// The holder file is opened relative to the locked folder's descriptor, so
// it lies in the folder that was locked even if the folder's path names
// another one by now. O_NOFOLLOW: a link there is never followed out of the
// folder; O_NONBLOCK: a FIFO there never stalls start-up.
constexpr int kHolderFileFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

bool is_regular(int fd) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
}

// The number the holder wrote, if its file holds one.
std::optional<long> read_holder(int folder, const std::string& name) {
    const int fd = ::openat(folder, name.c_str(), O_RDONLY | kHolderFileFlags);
    if (fd < 0) return std::nullopt;
    char text[32];
    const ssize_t length = is_regular(fd) ? ::pread(fd, text, sizeof text, 0) : -1;
    ::close(fd);
    if (length <= 0) return std::nullopt;
    long pid = 0;
    const char* end = text + length;
    const auto [stop, error] = std::from_chars(text, end, pid);
    if (error != std::errc() || pid <= 0 || (stop != end && *stop != '\n')) return std::nullopt;
    return pid;
}

void write_pid(int fd) {
    if (is_regular(fd) && ::ftruncate(fd, 0) == 0) {
        const std::string pid = std::to_string(::getpid()) + "\n";
        [[maybe_unused]] auto written = ::pwrite(fd, pid.data(), pid.size(), 0);
    }
}

// Only a refused process reads the number, for its message; a file left
// without it (a full disk, a folder of that name) costs nothing more.
void write_holder(int folder, const std::string& name) {
    const int flags = O_WRONLY | O_CREAT | kHolderFileFlags;
    int fd = ::openat(folder, name.c_str(), flags, 0644);
    if (fd < 0 && errno == ELOOP) {
        // A link of that name: it is replaced, and what it points to, which
        // may lie outside the folder or not exist at all, is left alone.
        ::unlinkat(folder, name.c_str(), 0);
        fd = ::openat(folder, name.c_str(), flags | O_EXCL, 0644);
    }
    if (fd < 0) return;
    write_pid(fd);
    ::close(fd);
}

// A file system that cannot lock a folder at all answers one of these; a
// folder someone holds answers EWOULDBLOCK.
bool folder_locks_unsupported(int error) {
    return error == EBADF || error == ENOLCK || error == EINVAL || error == EOPNOTSUPP;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Locks the holder file itself, relative to the folder's descriptor `folder`,
// which stays the caller's: the locked file's descriptor, or its holder.
Result<std::variant<int, DataFolderInUse>> lock_holder_file(int folder, const std::string& name) {
    // Each retry follows a change of the name under us (a link replaced, a
    // file swapped between its open and its lock); a name that keeps
    // changing is someone else's doing, not a lock to wait for.
    for (int tries = 0; tries < 8; ++tries) {
        const int fd = ::openat(folder, name.c_str(), O_RDWR | O_CREAT | kHolderFileFlags, 0644);
        if (fd < 0 && errno == ELOOP) {
            ::unlinkat(folder, name.c_str(), 0);
            continue;
        }
        if (fd < 0) return runtime_error_from_errno(errno);
        if (!is_regular(fd)) {
            ::close(fd);
            return runtime_error("the lock file " + name + " is not a regular file");
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int saved = errno;
            ::close(fd);
            if (saved != EWOULDBLOCK) return runtime_error_from_errno(saved);
            return std::variant<int, DataFolderInUse>(DataFolderInUse{read_holder(folder, name)});
        }
        // A lock on a file that no longer bears the name guards nothing: the
        // next process would create and lock a new one.
        struct stat locked {}, named {};
        if (::fstat(fd, &locked) == 0 && ::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            same_file(locked, named)) {
            write_pid(fd);
            return std::variant<int, DataFolderInUse>(fd);
        }
        ::close(fd);
    }
    return runtime_error("the lock file " + name + " keeps changing");
}

Result<int> open_folder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return runtime_error_from_errno(errno);
    return fd;
}

}  // namespace

Result<std::variant<DataFolderLock, DataFolderInUse>> lock_data_folder(const std::filesystem::path& folder,
                                                                       std::string_view holder_file_name) {
    const std::string name(holder_file_name);
    auto opened = open_folder(folder);
    if (!opened) return std::move(opened).error();
    const int fd = *opened;
    // flock, not fcntl: an fcntl lock belongs to the process and is lost when
    // any descriptor of the file closes; a flock belongs to this descriptor.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int saved = errno;
        if (folder_locks_unsupported(saved)) {
            ::close(fd);
            return lock_data_folder_by_holder_file(folder, holder_file_name);
        }
        std::optional<long> holder = saved == EWOULDBLOCK ? read_holder(fd, name) : std::nullopt;
        ::close(fd);
        if (saved != EWOULDBLOCK) return runtime_error_from_errno(saved);
        return std::variant<DataFolderLock, DataFolderInUse>(DataFolderInUse{holder});
    }
    write_holder(fd, name);
    return std::variant<DataFolderLock, DataFolderInUse>(DataFolderLock(fd));
}

Result<std::variant<DataFolderLock, DataFolderInUse>> lock_data_folder_by_holder_file(
    const std::filesystem::path& folder, std::string_view holder_file_name) {
    auto opened = open_folder(folder);
    if (!opened) return std::move(opened).error();
    auto attempt = lock_holder_file(*opened, std::string(holder_file_name));
    ::close(*opened);
    if (!attempt) return std::move(attempt).error();
    if (auto* in_use = std::get_if<DataFolderInUse>(&*attempt))
        return std::variant<DataFolderLock, DataFolderInUse>(*in_use);
    return std::variant<DataFolderLock, DataFolderInUse>(DataFolderLock(std::get<int>(*attempt)));
}

DataFolderLock::DataFolderLock(DataFolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

DataFolderLock& DataFolderLock::operator=(DataFolderLock&& other) noexcept {
    if (this != &other) {
        DataFolderLock old(std::move(*this));
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

DataFolderLock::~DataFolderLock() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace qz
