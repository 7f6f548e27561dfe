// Payload of "embedding-download-progress" and "summary-download-progress".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qz {

// Bytes received so far, with an optional total and an optional one-byte percent; each optional is
// written as null when empty.
struct DownloadProgress {
    std::uint64_t downloaded_bytes = 0;
    std::optional<std::uint64_t> total_bytes;
    std::optional<std::uint8_t> percent;
};

// {"downloaded_bytes":N,"total_bytes":N|null,"percent":N|null}
std::string serialize_download_progress(const DownloadProgress& progress);

}  // namespace qz
