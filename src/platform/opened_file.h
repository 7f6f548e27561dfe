// A file opened once for reading. Whatever the path named at the moment of
// the open is what gets read, however the path changes afterwards: its type,
// size and modification time come from the open descriptor, and reads never
// go past that size. A file that grows meanwhile is read as it was; one
// swapped for a pipe, a device or a link is never read at all.
//
// A library that takes only a file name is given descriptor_path(), which
// reaches this same open file, not whatever the path names by then; such a
// library reads the file as it is when it opens it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/file_identity.h"

namespace qz {

enum class OpenedFileKind { Regular, Directory, Other };

// Whether a link in the last component of the path is opened through to what
// it names, or refused.
enum class LinkRule { Refuse, Follow };

class OpenedFile {
public:
    // Opens `path` for reading without following a link in its last
    // component (the error is then too_many_symbolic_link_levels) unless
    // `links` is Follow, without waiting for a writer or a device, and
    // without handing the descriptor to child processes. On failure `error`
    // holds the system's error and the result is closed. Any thread.
    static OpenedFile open(const std::filesystem::path& path, std::error_code& error,
                           LinkRule links = LinkRule::Refuse);

    OpenedFile() = default;
    OpenedFile(OpenedFile&& other) noexcept;
    OpenedFile& operator=(OpenedFile&& other) noexcept;
    OpenedFile(const OpenedFile&) = delete;
    OpenedFile& operator=(const OpenedFile&) = delete;
    ~OpenedFile();

    bool is_open() const { return fd_ >= 0; }
    // What the descriptor was when the file was opened.
    OpenedFileKind kind() const { return kind_; }
    std::uint64_t size() const { return size_; }
    std::chrono::sys_time<std::chrono::nanoseconds> modified() const { return modified_; }
    // Which file is open, to compare with what a path names later.
    FileIdentity identity() const { return identity_; }

    // Reads up to `length` bytes at `offset`, never past size(): 0 at or past
    // that end, and fewer when the file was cut shorter meanwhile. On failure
    // `error` holds the system's error and the answer is 0. Only for a
    // regular file; the object may be read from one thread at a time.
    std::size_t read_at(std::uint64_t offset, char* buffer, std::size_t length, std::error_code& error) const;

    // The first size() bytes, or fewer when the file was cut shorter
    // meanwhile. The caller bounds size() first: this allocates all of it.
    std::string read_all(std::error_code& error) const;

    // A name whose opening opens this same file again, read-only, without
    // resolving the path it was opened by ("/proc/self/fd/<descriptor>"). It
    // names the file only while this object holds it open, and only in this
    // process; opening it checks the file's permissions anew.
    std::string descriptor_path() const;

private:
    int fd_ = -1;
    OpenedFileKind kind_ = OpenedFileKind::Other;
    std::uint64_t size_ = 0;
    std::chrono::sys_time<std::chrono::nanoseconds> modified_{};
    FileIdentity identity_{};
};

}  // namespace qz
