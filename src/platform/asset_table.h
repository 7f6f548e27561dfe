// The page's files compiled into the executable, each compressed with Brotli,
// and the script hash of the bundle.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace qz {

struct AssetEntry {
    std::string_view path;       // request path, e.g. "/index.html"
    std::string_view mime_type;  // served as the response's content type
    std::span<const unsigned char> brotli;
    std::size_t original_size = 0;
};

struct AssetTable {
    std::span<const AssetEntry> entries;
    // Exactly one: "'sha256-<base64>'" of the uncompressed script bundle.
    std::vector<std::string> global_script_hashes;
    // Per-page inline script hashes: none.
    std::vector<std::string> inline_script_hashes;
};

// The entry for a request path, or null. A request for "/" means "/index.html".
const AssetEntry* find_asset(const AssetTable& table, std::string_view path);

// The entry's bytes. A stream that does not decode to exactly original_size
// bytes is Runtime: a damaged table must not serve a truncated page.
Result<std::string> decompress_asset(const AssetEntry& entry);

}  // namespace qz
