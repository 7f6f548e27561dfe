/*
 * Linux side of OpenedFile. open() takes one descriptor and reads type, size, modification time
 * and device/inode from fstat on that descriptor, never from the path again. read_at() bounds each
 * pread by that recorded size, and read_all() calls read_at() until it has size() bytes or a read
 * returns 0. The moves hand the descriptor over by setting the source's to -1, so only one object
 * closes it.
 */
#include "platform/opened_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace qz {

namespace {

// Uses the generic category, so callers can compare the result with std::errc values such as
// too_many_symbolic_link_levels.
std::error_code system_error_of(int errno_value) { return {errno_value, std::generic_category()}; }

}  // namespace

OpenedFile OpenedFile::open(const std::filesystem::path& path, std::error_code& error, LinkRule links) {
    error.clear();
    OpenedFile file;
    // O_NONBLOCK: opening a pipe for reading would otherwise wait for a
    // writer, and some devices wait on their own. Reads of a regular file
    // ignore the flag.
    const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (links == LinkRule::Refuse ? O_NOFOLLOW : 0);
    int fd;
    do {
        fd = ::open(path.c_str(), flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        error = system_error_of(errno);
        return file;
    }
    file.fd_ = fd;
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        error = system_error_of(errno);
        // `file` already owns fd, so its destructor closes the descriptor on this return.
        return OpenedFile();
    }
    file.kind_ = S_ISREG(info.st_mode)   ? OpenedFileKind::Regular
                 : S_ISDIR(info.st_mode) ? OpenedFileKind::Directory
                                         : OpenedFileKind::Other;
    // A negative st_size is stored as 0, so read_at() then answers 0 for every offset.
    file.size_ = info.st_size > 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
    // For example, 5 s and 250 ns give 5000000250 ns since the epoch.
    file.modified_ = std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::seconds(info.st_mtim.tv_sec) +
                                                                     std::chrono::nanoseconds(info.st_mtim.tv_nsec));
    file.identity_ = FileIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
    return file;
}

OpenedFile::OpenedFile(OpenedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      kind_(other.kind_),
      size_(other.size_),
      modified_(other.modified_),
      identity_(other.identity_) {}

OpenedFile& OpenedFile::operator=(OpenedFile&& other) noexcept {
    if (this != &other) {
        // `old` takes the current descriptor and closes it as the block ends, after the fields
        // below have taken `other`'s.
        OpenedFile old(std::move(*this));
        fd_ = std::exchange(other.fd_, -1);
        kind_ = other.kind_;
        size_ = other.size_;
        modified_ = other.modified_;
        identity_ = other.identity_;
    }
    return *this;
}

OpenedFile::~OpenedFile() {
    // Not retried on EINTR: the descriptor is released whatever close answers.
    if (fd_ >= 0) ::close(fd_);
}

std::size_t OpenedFile::read_at(std::uint64_t offset, char* buffer, std::size_t length, std::error_code& error) const {
    error.clear();
    // With a size of 100, offset 90 and length 50 is cut to 10 bytes, and offset 100 reads
    // nothing.
    if (offset >= size_) return 0;
    length = static_cast<std::size_t>(std::min<std::uint64_t>(length, size_ - offset));
    for (;;) {
        // pread leaves the file position alone, so reads at different offsets need no ordering.
        const ssize_t got = ::pread(fd_, buffer, length, static_cast<off_t>(offset));
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) {
            error = system_error_of(errno);
            return 0;
        }
    }
}

std::string OpenedFile::descriptor_path() const { return "/proc/self/fd/" + std::to_string(fd_); }

std::string OpenedFile::read_all(std::error_code& error) const {
    error.clear();
    std::string bytes(static_cast<std::size_t>(size_), '\0');
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const std::size_t got = read_at(filled, bytes.data() + filled, bytes.size() - filled, error);
        // Bytes already read are dropped on an error.
        if (error) return {};
        if (got == 0) break;  // cut shorter since it was opened
        filled += got;
    }
    bytes.resize(filled);
    return bytes;
}

}  // namespace qz
