/*
 * Maps a file read-only into memory on Linux. open() goes through open, fstat and mmap and returns
 * a MappedFile that owns the mapping. Moving an object transfers the mapping and leaves the source
 * empty, and the destructor unmaps it.
 */
#include "platform/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace qz {

namespace {

// Closes the descriptor on every return path of open(), both failures and success.
struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
};

}  // namespace

Result<MappedFile> MappedFile::open(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return runtime_error_from_errno(errno);
    // The mapping outlives the descriptor.
    FdCloser closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0) return runtime_error_from_errno(errno);
    // fstat succeeds on a directory, so the case is caught here and reported as EISDIR.
    if (S_ISDIR(info.st_mode)) return runtime_error_from_errno(EISDIR);
    MappedFile file;
    // mmap rejects a zero length, so an empty file keeps a null address and size 0, and bytes()
    // gives an empty view.
    if (info.st_size == 0) return file;
    const auto size = static_cast<std::size_t>(info.st_size);
    // Every page is read anyway: mapping them all at once costs far less than
    // one fault after another.
    void* address = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (address == MAP_FAILED) return runtime_error_from_errno(errno);
    file.address_ = address;
    file.size_ = size;
    return file;
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : address_(std::exchange(other.address_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    if (this != &other) {
        // `old` takes the current mapping and unmaps it when the block ends. The self-check keeps
        // a self-move from unmapping the object's own bytes.
        MappedFile old(std::move(*this));
        address_ = std::exchange(other.address_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

MappedFile::~MappedFile() {
    // A null address means an empty file or a moved-from object, and neither has anything to
    // unmap.
    if (address_) ::munmap(address_, size_);
}

}  // namespace qz
