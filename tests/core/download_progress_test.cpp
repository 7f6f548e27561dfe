/*
 * Checks that serialize_download_progress writes a DownloadProgress as compact JSON with the keys
 * downloaded_bytes, total_bytes and percent in that order, writing null for each absent value.
 */
#include "core/download_progress.h"

#include <gtest/gtest.h>

#include <limits>

namespace qz {
namespace {

TEST(DownloadProgress, SerialisesEveryKeyInOrderWithNullsForAbsentValues) {
    // kMax shows that the largest 64-bit count, 18446744073709551615, is written in full as an
    // integer.
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    struct {
        DownloadProgress progress;
        const char* json;
    } cases[] = {
        {{150, 600, 25}, R"({"downloaded_bytes":150,"total_bytes":600,"percent":25})"},
        {{512, std::nullopt, std::nullopt}, R"({"downloaded_bytes":512,"total_bytes":null,"percent":null})"},
        {{0, 0, std::nullopt}, R"({"downloaded_bytes":0,"total_bytes":0,"percent":null})"},
        {{kMax, kMax, 100},
         R"({"downloaded_bytes":18446744073709551615,"total_bytes":18446744073709551615,"percent":100})"},
    };
    for (const auto& c : cases) EXPECT_EQ(serialize_download_progress(c.progress), c.json);
}

}  // namespace
}  // namespace qz
