#include "platform/data_folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <utility>

namespace qz {
namespace {

// The number the holder wrote, if the file holds one.
std::optional<long> read_holder(int fd) {
    char text[32];
    const ssize_t length = ::pread(fd, text, sizeof text, 0);
    if (length <= 0) return std::nullopt;
    long pid = 0;
    const char* end = text + length;
    const auto [stop, error] = std::from_chars(text, end, pid);
    if (error != std::errc() || pid <= 0 || (stop != end && *stop != '\n')) return std::nullopt;
    return pid;
}

}  // namespace

Result<std::variant<DataFolderLock, DataFolderInUse>> lock_data_folder(const std::filesystem::path& lock_file) {
    const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return runtime_error_from_errno(errno);
    // flock, not fcntl: an fcntl lock belongs to the process and is lost when
    // any descriptor of the file closes; a flock belongs to this descriptor.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int saved = errno;
        std::optional<long> holder = saved == EWOULDBLOCK ? read_holder(fd) : std::nullopt;
        ::close(fd);
        if (saved != EWOULDBLOCK) return runtime_error_from_errno(saved);
        return std::variant<DataFolderLock, DataFolderInUse>(DataFolderInUse{holder});
    }
    // Only a refused process reads the number, for its message; a file left
    // without it (a full disk) costs nothing more.
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) == 0) {
        [[maybe_unused]] auto written = ::pwrite(fd, pid.data(), pid.size(), 0);
    }
    return std::variant<DataFolderLock, DataFolderInUse>(DataFolderLock(fd));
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
