#include "platform/data_folder_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <limits>
#include <string>
#include <thread>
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
    if (error != std::errc() || pid <= 0 || pid > std::numeric_limits<pid_t>::max() || (stop != end && *stop != '\n'))
        return std::nullopt;
    return pid;
}

// A holder names itself only after it has taken the lock, so a start refused
// in between (the second launch of a double click) would find no number, or
// the one an earlier holder left. A refused process therefore looks again
// until the file names a living process, for at most this long: a holder
// that never names itself (an older program, a foreign one) must not hold
// the refused one up for longer.
constexpr std::chrono::milliseconds kHolderWait{1500};

// The number in the holder file when it names a living process.
std::optional<long> living_holder(int folder, const std::string& name) {
    const std::optional<long> pid = read_holder(folder, name);
    if (!pid) return std::nullopt;
    // EPERM: alive, only not ours to signal.
    if (::kill(static_cast<pid_t>(*pid), 0) == 0 || errno == EPERM) return pid;
    return std::nullopt;
}

// Waits out one round of the wait for a holder's number; false once the
// wait is over.
class HolderWait {
public:
    bool pause() {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline_) return false;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(step_, deadline_ - now));
        step_ = std::min(step_ * 2, std::chrono::milliseconds(50));
        return true;
    }

private:
    std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::now() + kHolderWait;
    std::chrono::milliseconds step_{2};
};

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
            return std::variant<int, DataFolderInUse>(DataFolderInUse{});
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
    // While the holder has not named itself yet, the lock is tried again as
    // well: a holder that ends meanwhile leaves the folder to this process.
    HolderWait wait;
    for (;;) {
        // flock, not fcntl: an fcntl lock belongs to the process and is lost
        // when any descriptor of the file closes; a flock belongs to this
        // descriptor.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            write_holder(fd, name);
            return std::variant<DataFolderLock, DataFolderInUse>(DataFolderLock(fd, fd));
        }
        const int saved = errno;
        if (folder_locks_unsupported(saved)) {
            ::close(fd);
            return lock_data_folder_by_holder_file(folder, holder_file_name);
        }
        if (saved != EWOULDBLOCK) {
            ::close(fd);
            return runtime_error_from_errno(saved);
        }
        std::optional<long> holder = living_holder(fd, name);
        if (holder || !wait.pause()) {
            ::close(fd);
            return std::variant<DataFolderLock, DataFolderInUse>(DataFolderInUse{holder});
        }
    }
}

Result<std::variant<DataFolderLock, DataFolderInUse>> lock_data_folder_by_holder_file(
    const std::filesystem::path& folder, std::string_view holder_file_name) {
    const std::string name(holder_file_name);
    auto opened = open_folder(folder);
    if (!opened) return std::move(opened).error();
    const int folder_fd = *opened;
    HolderWait wait;
    for (;;) {
        auto attempt = lock_holder_file(folder_fd, name);
        if (!attempt) {
            ::close(folder_fd);
            return std::move(attempt).error();
        }
        if (const int* locked = std::get_if<int>(&*attempt))
            return std::variant<DataFolderLock, DataFolderInUse>(DataFolderLock(*locked, folder_fd));
        std::optional<long> holder = living_holder(folder_fd, name);
        if (holder || !wait.pause()) {
            ::close(folder_fd);
            return std::variant<DataFolderLock, DataFolderInUse>(DataFolderInUse{holder});
        }
    }
}

DataFolderLock::DataFolderLock(DataFolderLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), folder_(std::exchange(other.folder_, -1)) {}

DataFolderLock& DataFolderLock::operator=(DataFolderLock&& other) noexcept {
    if (this != &other) {
        DataFolderLock old(std::move(*this));
        fd_ = std::exchange(other.fd_, -1);
        folder_ = std::exchange(other.folder_, -1);
    }
    return *this;
}

DataFolderLock::~DataFolderLock() {
    if (folder_ >= 0 && folder_ != fd_) ::close(folder_);
    if (fd_ >= 0) ::close(fd_);
}

std::filesystem::path DataFolderLock::through_holder() const {
    // The kernel resolves this name through the descriptor itself, not
    // through the folder's current path; a deleted folder takes no new file.
    if (folder_ < 0) return {};
    std::filesystem::path name = std::filesystem::path("/proc/self/fd") / std::to_string(folder_);
    // Without /proc (a stripped-down sandbox) there is no such name.
    struct stat info {};
    if (::stat(name.c_str(), &info) != 0) return {};
    return name;
}

bool DataFolderLock::still_named_by(const std::filesystem::path& folder) const {
    struct stat locked {}, named {};
    return folder_ >= 0 && ::fstat(folder_, &locked) == 0 && ::stat(folder.c_str(), &named) == 0 &&
           same_file(locked, named);
}

}  // namespace qz
