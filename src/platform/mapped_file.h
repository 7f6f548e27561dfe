// A file's bytes mapped read-only into memory: the pages are the system's
// file cache itself, so a large file is neither copied nor given fresh memory
// to fill, and the pages leave the process when the mapping ends.
//
// The bytes stay valid while the object lives. A file replaced by rename or
// deleted meanwhile keeps its old content for the mapping; one cut shorter in
// place while mapped would fault on access, so keep the mapping only as long
// as the bytes are needed and use it only for files the program itself
// writes by rename.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "core/result.h"

namespace qz {

class MappedFile {
public:
    // Maps the whole file. An empty file gives empty bytes. Failure: Runtime
    // with the system's text of the I/O error (a folder: "Is a directory").
    static Result<MappedFile> open(const std::filesystem::path& path);

    MappedFile() = default;
    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&& other) noexcept;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile();

    std::string_view bytes() const { return {static_cast<const char*>(address_), size_}; }

private:
    void* address_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace qz
