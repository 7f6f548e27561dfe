/*
 * Looks up and unpacks the page's compiled-in files. Lookup is a linear scan by request path, and
 * unpacking decodes the Brotli stream into a buffer sized from the recorded original size.
 */
#include "platform/asset_table.h"

#include <brotli/decode.h>

namespace qz {

const AssetEntry* find_asset(const AssetTable& table, std::string_view path) {
    // An empty path is treated like "/". When two entries share a path, the first one wins.
    if (path.empty() || path == "/") path = "/index.html";
    for (const auto& entry : table.entries)
        if (entry.path == path) return &entry;
    return nullptr;
}

Result<std::string> decompress_asset(const AssetEntry& entry) {
    std::string out(entry.original_size, '\0');
    std::size_t decoded_size = out.size();
    // One byte of slack: a stream longer than recorded fails instead of fitting.
    out.push_back('\0');
    decoded_size = out.size();
    const auto status = BrotliDecoderDecompress(entry.brotli.size(), entry.brotli.data(), &decoded_size,
                                                reinterpret_cast<std::uint8_t*>(out.data()));
    if (status != BROTLI_DECODER_RESULT_SUCCESS || decoded_size != entry.original_size)
        return runtime_error("asset " + std::string(entry.path) + " cannot be decompressed");
    out.resize(decoded_size);
    return out;
}

}  // namespace qz
