// The program's one written time form and the file modification time it stores.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

namespace qz {

// UTC as "YYYY-MM-DDTHH:MM:SS", then, only when the sub-second part is not zero,
// '.' and 3, 6 or 9 digits (the fewest that hold it exactly), then "+00:00".
// Example: "2024-05-01T09:30:00.123456700+00:00".
std::string format_rfc3339_utc(std::chrono::sys_time<std::chrono::nanoseconds> time);
// The current time in that form.
std::string now_rfc3339();

// Whole Unix seconds of a file time, the fraction dropped; 0 before 1970.
std::int64_t unix_seconds(std::filesystem::file_time_type time);
std::int64_t unix_seconds(std::chrono::sys_time<std::chrono::nanoseconds> time);

}  // namespace qz
