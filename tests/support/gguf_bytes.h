// GGUF files made in tests: whole small models, and headers put together
// field by field (little-endian, as the format stores them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qz::test {

class GgufBytes {
public:
    GgufBytes& u8(std::uint8_t value) { return number(value, 1); }
    GgufBytes& u32(std::uint32_t value) { return number(value, 4); }
    GgufBytes& u64(std::uint64_t value) { return number(value, 8); }
    // A string: its length as a u64, then its bytes.
    GgufBytes& str(std::string_view text) { return u64(text.size()).raw(text); }
    GgufBytes& raw(std::string_view bytes) { return bytes_.append(bytes), *this; }
    // Zero bytes up to the next multiple of `alignment`.
    GgufBytes& pad_to(std::size_t alignment) {
        bytes_.append((alignment - bytes_.size() % alignment) % alignment, '\0');
        return *this;
    }

    const std::string& bytes() const { return bytes_; }
    std::size_t size() const { return bytes_.size(); }

private:
    GgufBytes& number(std::uint64_t value, int width) {
        for (int i = 0; i < width; ++i) bytes_.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
        return *this;
    }

    std::string bytes_;
};

// A whole GGUF model of exactly `size` bytes (64 at least): version 3, no
// metadata, one tensor of 8-bit integers that fills the file after the
// table's 32-byte padding. Its bytes after the table follow a pattern, so a
// copy cut or shifted anywhere differs from it.
std::string whole_gguf_model(std::size_t size = 4096);

}  // namespace qz::test
