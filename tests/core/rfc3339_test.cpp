/*
 * Tests format_rfc3339_utc, which writes a UTC time with a +00:00 offset and the shortest fraction
 * of 3, 6 or 9 digits that holds it exactly. Also tests unix_seconds, which gives whole seconds
 * and turns any time before 1970 into 0, including for file modification times.
 */
#include "core/rfc3339.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace qz {
namespace {

using namespace std::chrono;

// 100 ms needs three digits, 123456 µs needs six, and 123456700 ns needs nine because its last
// nonzero digit is the seventh.
TEST(Rfc3339Test, FractionUsesTheFewestOfThreeSixOrNineDigits) {
    const sys_time<nanoseconds> base = sys_days{2024y / May / 1} + 9h + 30min;
    struct Case {
        sys_time<nanoseconds> time;
        const char* text;
    } cases[] = {
        {sys_time<nanoseconds>{}, "1970-01-01T00:00:00+00:00"},
        {base, "2024-05-01T09:30:00+00:00"},
        {base + 100ms, "2024-05-01T09:30:00.100+00:00"},
        {base + 123456us, "2024-05-01T09:30:00.123456+00:00"},
        {base + 123456700ns, "2024-05-01T09:30:00.123456700+00:00"},
        {base + 1ns, "2024-05-01T09:30:00.000000001+00:00"},
        {sys_days{2024y / February / 29} + 23h + 59min + 59s + 999ms, "2024-02-29T23:59:59.999+00:00"},
        {sys_days{1969y / December / 31} + 23h + 59min + 59s + 500ms, "1969-12-31T23:59:59.500+00:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_rfc3339_utc(c.time), c.text);
}

// unix_seconds drops the fraction: 1999 ms gives 1, while -500 ms and -10 s both give 0.
TEST(Rfc3339Test, UnixSecondsDropTheFractionAndFloorAtTheEpoch) {
    EXPECT_EQ(unix_seconds(sys_time<nanoseconds>{1999ms}), 1);
    EXPECT_EQ(unix_seconds(sys_time<nanoseconds>{-500ms}), 0);
    EXPECT_EQ(unix_seconds(sys_time<nanoseconds>{-10s}), 0);

    test::TempDir dir;
    const auto file = dir / "f.txt";
    test::write_file(file, "x");
    const auto when = sys_days{2021y / March / 4} + 5h + 250ms;
    // The 250 ms set on the file is dropped, leaving the whole-second value of 05:00:00.
    std::filesystem::last_write_time(file, file_clock::from_sys(when));
    EXPECT_EQ(unix_seconds(std::filesystem::last_write_time(file)),
              duration_cast<seconds>((sys_days{2021y / March / 4} + 5h).time_since_epoch()).count());
}

}  // namespace
}  // namespace qz
