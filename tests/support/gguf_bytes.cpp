/*
 * Builds a GGUF image: a 63-byte header and single-tensor table, padded to 64 bytes, then pattern
 * bytes up to `size`.
 */
#include "support/gguf_bytes.h"

#include <stdexcept>

namespace qz::test {

std::string whole_gguf_model(std::size_t size) {
    constexpr std::size_t kTable = 64;  // 63 bytes of header and table, padded to 32
    if (size < kTable) throw std::invalid_argument("a whole GGUF model needs 64 bytes");
    GgufBytes model;
    model.raw("GGUF").u32(3).u64(1).u64(0);
    model.str("weights").u32(1).u64(size - kTable).u32(24 /* I8 */).u64(0);
    model.pad_to(32);
    std::string bytes = model.bytes();
    // Each byte follows from its offset, so a copy that is shifted or cut differs.
    for (std::size_t i = bytes.size(); i < size; ++i) bytes.push_back(static_cast<char>((i * 131 + 7) % 251));
    return bytes;
}

}  // namespace qz::test
