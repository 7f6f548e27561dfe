// UTF-16 text read from files that announce it with a byte-order mark (what
// Windows editors save as "Unicode", and what PowerShell's redirection
// writes), turned into the UTF-8 the program works in.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace qz {

enum class Utf16Order { LittleEndian, BigEndian };

// The byte order that a UTF-16 byte-order mark at the very start of `bytes`
// names: FF FE little-endian, FE FF big-endian. None without one; nothing
// else is guessed from the bytes.
std::optional<Utf16Order> utf16_mark_order(std::string_view bytes);

// `bytes` read as UTF-16 code units of `order`, written as UTF-8. A
// surrogate without its partner and an odd last byte each become one U+FFFD;
// a byte-order mark stays, as U+FEFF. None as soon as the UTF-8 text would
// hold more than `limit` bytes, so a text over a cap is never built whole.
std::optional<std::string> decode_utf16_lossy(std::string_view bytes, Utf16Order order,
                                              std::uint64_t limit = std::numeric_limits<std::uint64_t>::max());

}  // namespace qz
