// Unicode-aware trimming and character walking over UTF-8 answers and texts.
// Invalid sequences are read as U+FFFD, one byte at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qz {

// Decodes the scalar value at `pos` and advances `pos` past it.
char32_t next_scalar(std::string_view text, std::size_t& pos);
// Decodes the scalar value that ends at `end` and moves `end` to its start.
char32_t previous_scalar(std::string_view text, std::size_t& end);

// `text` without Unicode White_Space at both ends.
std::string_view trim_white_space(std::string_view text);

// The first `count` scalar values of `text`; `text` whole when shorter.
std::string_view first_scalars(std::string_view text, std::size_t count, bool* cut = nullptr);

}  // namespace qz
