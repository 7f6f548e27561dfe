/*
 * Formats UTC time points in the written form declared in the header, and turns system or file
 * times into whole Unix seconds. Fractions of a second are written with the fewest of 3, 6 or 9
 * digits, and times before 1970 give 0 seconds.
 */
#include "core/rfc3339.h"

#include <cstdio>

namespace qz {

std::string format_rfc3339_utc(std::chrono::sys_time<std::chrono::nanoseconds> time) {
    using namespace std::chrono;
    // Flooring to days keeps the time of day non-negative even for times before 1970.
    const auto day = floor<days>(time);
    const year_month_day date{day};
    const hh_mm_ss<nanoseconds> clock{time - day};
    const auto nanos = static_cast<long long>(clock.subseconds().count());

    char buffer[64];
    int n = std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                          static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                          static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                          static_cast<int>(clock.seconds().count()));
    std::string out(buffer, static_cast<std::size_t>(n));
    if (nanos != 0) {
        // 500000000 ns gives ".500"; 123456700 ns leaves 700 after % 1000 and gets all nine
        // digits, ".123456700".
        if (nanos % 1'000'000 == 0)
            n = std::snprintf(buffer, sizeof buffer, ".%03lld", nanos / 1'000'000);
        else if (nanos % 1'000 == 0)
            n = std::snprintf(buffer, sizeof buffer, ".%06lld", nanos / 1'000);
        else
            n = std::snprintf(buffer, sizeof buffer, ".%09lld", nanos);
        out.append(buffer, static_cast<std::size_t>(n));
    }
    out += "+00:00";
    return out;
}

std::string now_rfc3339() {
    return format_rfc3339_utc(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

std::int64_t unix_seconds(std::chrono::sys_time<std::chrono::nanoseconds> time) {
    const auto since = time.time_since_epoch();
    // Before the epoch the result is clamped to 0.
    if (since.count() < 0) return 0;
    return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

std::int64_t unix_seconds(std::filesystem::file_time_type time) {
    // Converted to the system clock first, so the seconds count from the Unix epoch.
    const auto system = std::chrono::file_clock::to_sys(time);
    return unix_seconds(std::chrono::time_point_cast<std::chrono::nanoseconds>(system));
}

}  // namespace qz
