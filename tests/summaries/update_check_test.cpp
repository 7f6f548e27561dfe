/*
 * Tests parse_version, is_truthy and check_for_update, the last against a DownloadServer on
 * loopback that serves each manifest body at kPath. The helper check installs a body, fetches it
 * and compares the serialized answer as a whole string, so field order and null spelling both
 * matter. Any failed request or unusable manifest still gives a successful result equal to
 * kNothing. The other cases pin down which manifest fields are read, how duplicates and competing
 * links are resolved, and that only an https link is offered.
 */
#include "summaries/update_check.h"

#include <gtest/gtest.h>

#include "support/download_server.h"

namespace qz {
namespace {

using test::DownloadServer;
using test::ServedFile;

// Every case reuses this path, and serve replaces what was there, so each check sees only the body
// it just installed.
constexpr char kPath[] = "/wp-content/uploads/updates/quillmere-lite/update.json";
// The answer when nothing is offered: current_version is still reported, and every other field is
// null or false.
constexpr char kNothing[] =
    R"({"current_version":"0.1.0","latest_version":null,"available":false,"download_url":null,)"
    R"("message_it":null,"message_en":null})";

// A failed Result records a test failure and returns an empty string, which matches no expected
// answer.
std::string check(DownloadServer& server, ServedFile file) {
    server.serve(kPath, std::move(file));
    auto info = check_for_update(server.base_url() + kPath);
    EXPECT_TRUE(info.ok());
    return info.ok() ? serialize_update_info(*info) : std::string();
}

// As the cases show, lowercase v's at the front are dropped but an uppercase V is not, so "V1"
// gives 0. '.', '-' and '+' all split pieces. Letters after a piece's digits are ignored ("0rc1"
// gives 0), and a piece with no digits, including an empty one, gives 0. Surrounding spaces,
// including U+00A0, are trimmed. A piece above 2^64-1 gives 0 instead of wrapping.
TEST(ParseVersion, ReadsTheLeadingDigitsOfEachPiece) {
    const struct {
        const char* text;
        std::vector<std::uint64_t> numbers;
    } cases[] = {
        {"v1.2.3", {1, 2, 3}},
        {"1.2.3-beta.4", {1, 2, 3, 0, 4}},
        {"0.2.0rc1", {0, 2, 0}},
        {"V1.0", {0, 0}},
        {"vv2", {2}},
        {"", {0}},
        {"1..2", {1, 0, 2}},
        {" \u00a01.0+7 ", {1, 0, 7}},
        {"18446744073709551615.18446744073709551616", {18446744073709551615ull, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_version(c.text), c.numbers) << c.text;
}

TEST(IsTruthy, AcceptsOnlyTheUsualYesForms) {
    const struct {
        const char* json;
        bool truthy;
    } cases[] = {{"true", true},    {"false", false},  {"1", true},        {"1.0", false},     {"2", false},
                 {"-1", false},     {"\"Yes \"", true}, {"\" TRUE\"", true}, {"\"1\"", true},   {"\"on\"", false},
                 {"null", false},   {"{}", false},     {"[1]", false},     {"\"\"", false}};
    for (const auto& c : cases) EXPECT_EQ(is_truthy(Json::parse(c.json)), c.truthy) << c.json;
    EXPECT_FALSE(is_truthy(std::nullopt));
}

TEST(CheckForUpdate, AnyServerOrManifestProblemMeansNothingAvailable) {
    DownloadServer server;
    // A 404 whose body is otherwise a valid offer still gives nothing, so the status is checked
    // before the body.
    EXPECT_EQ(check(server, ServedFile(R"({"latest_version":"9.0.0","download_url":"https://x/y"})").with_status(404)), kNothing);
    // Each body is rejected for a different reason: text that is not JSON, extra bytes before or
    // after the object, a numeric version, a string in enabled, a message that is a number or an
    // array, a downloads entry without url or not an object, a repeated top-level url, a
    // two-element array and a bare string.
    const char* unreadable[] = {
        "not json",
        "\xEF\xBB\xBF{\"latest_version\":\"9.0.0\",\"download_url\":\"https://x/y\"}",
        R"({"latest_version":"9.0.0","download_url":"https://x/y"} {})",
        R"({"latest_version":9,"download_url":"https://x/y"})",
        R"({"enabled":"yes","update":true,"url":"https://x/y"})",
        R"({"update":true,"url":"https://x/y","message":3})",
        R"({"update":true,"downloads":{"linux":{"href":"https://x"}}})",
        R"({"update":true,"downloads":{"linux":5}})",
        R"({"update":true,"url":"https://x/y","url":"https://x/z"})",
        R"({"update":true,"url":"https://x/y","message":["it","en"]})",
        R"([true,true])",
        R"("https://x/y")",
    };
    // The whole manifest is rejected, not field by field: even a usable https url is dropped,
    // since kNothing has a null download_url.
    for (const char* body : unreadable) EXPECT_EQ(check(server, ServedFile(body)), kNothing) << body;

    // Nothing listens on the port of a server that has stopped.
    std::string gone;
    {
        DownloadServer stopped;
        gone = stopped.base_url() + kPath;
    }
    // A refused connection also comes back as ok with nothing offered, not as an error.
    auto info = check_for_update(gone);
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(serialize_update_info(*info), kNothing);
}

TEST(CheckForUpdate, OffersANewerVersionOnlyWithAnHttpsLink) {
    DownloadServer server;
    // Worked cases: 0.1.1 is above the current 0.1.0, while an equal or older version is not.
    // "0.1.0-beta.2" parses to 0,1,0,0,2, which ranks above 0,1,0, so it is offered. update or
    // update_available is enough when either one is truthy. enabled false blocks the offer, but
    // null does not. version is used only when latest_version is null; an empty string is kept and
    // offers nothing. A plain message fills both languages, while an object fills only "it" and
    // "en".
    const struct {
        const char* manifest;
        const char* answer;
    } cases[] = {
        {R"({"latest_version":"0.1.1","download_url":"https://d/q.msi"})",
         R"({"current_version":"0.1.0","latest_version":"0.1.1","available":true,"download_url":"https://d/q.msi","message_it":null,"message_en":null})"},
        {R"({"latest_version":"0.1.0","url":"https://d/q"})",
         R"({"current_version":"0.1.0","latest_version":"0.1.0","available":false,"download_url":"https://d/q","message_it":null,"message_en":null})"},
        {R"({"latest_version":"0.0.9","url":"https://d/q","unknown":{"deep":[[[]]]},"unknown":1})",
         R"({"current_version":"0.1.0","latest_version":"0.0.9","available":false,"download_url":"https://d/q","message_it":null,"message_en":null})"},
        {R"({"update":"Yes ","url":"https://d/q"})",
         R"({"current_version":"0.1.0","latest_version":null,"available":true,"download_url":"https://d/q","message_it":null,"message_en":null})"},
        {R"({"update":1.0,"update_available":1,"url":"https://d/q"})",
         R"({"current_version":"0.1.0","latest_version":null,"available":true,"download_url":"https://d/q","message_it":null,"message_en":null})"},
        {R"({"update":{"a":1},"url":"https://d/q"})",
         R"({"current_version":"0.1.0","latest_version":null,"available":false,"download_url":"https://d/q","message_it":null,"message_en":null})"},
        {R"({"enabled":false,"update":true,"latest_version":"1.0.0","url":"https://d/q"})",
         R"({"current_version":"0.1.0","latest_version":"1.0.0","available":false,"download_url":"https://d/q","message_it":null,"message_en":null})"},
        {R"({"enabled":null,"update":true,"url":"https://d/q"})",
         R"({"current_version":"0.1.0","latest_version":null,"available":true,"download_url":"https://d/q","message_it":null,"message_en":null})"},
        // The first link found decides; a plain-http one is not replaced by a later source.
        {R"({"update":true,"download_url":"http://d/q","downloads":{"windows_x64":"https://d/w"}})",
         R"({"current_version":"0.1.0","latest_version":null,"available":false,"download_url":null,"message_it":null,"message_en":null})"},
        {R"({"update":true,"download_url":"HTTPS://d/q"})",
         R"({"current_version":"0.1.0","latest_version":null,"available":false,"download_url":null,"message_it":null,"message_en":null})"},
        {R"({"update":true,"downloads":{"mac":"https://d/m","linux":{"url":"https://d/l","sha":"x"}}})",
         R"({"current_version":"0.1.0","latest_version":null,"available":true,"download_url":"https://d/l","message_it":null,"message_en":null})"},
        {R"({"update":true,"downloads":{"linux":"https://d/l","win_x64":"https://d/w","win_x64":"https://d/w2"}})",
         R"({"current_version":"0.1.0","latest_version":null,"available":true,"download_url":"https://d/w2","message_it":null,"message_en":null})"},
        {R"({"update":true,"downloads":{}})",
         R"({"current_version":"0.1.0","latest_version":null,"available":false,"download_url":null,"message_it":null,"message_en":null})"},
        {R"({"latest_version":null,"version":"0.2.0","url":"https://d/q","message":"Nuova \"versione\""})",
         R"({"current_version":"0.1.0","latest_version":"0.2.0","available":true,"download_url":"https://d/q","message_it":"Nuova \"versione\"","message_en":"Nuova \"versione\""})"},
        {R"({"latest_version":"","version":"0.2.0","url":"https://d/q","message":{"it":"Ciao","fr":"x"}})",
         R"({"current_version":"0.1.0","latest_version":"","available":false,"download_url":"https://d/q","message_it":"Ciao","message_en":null})"},
        {R"({"latest_version":"0.1.0-beta.2","url":"https://d/q"})",
         R"({"current_version":"0.1.0","latest_version":"0.1.0-beta.2","available":true,"download_url":"https://d/q","message_it":null,"message_en":null})"},
        {R"([null,true,null,null,null,"https://d/q",null,null,null])",
         R"({"current_version":"0.1.0","latest_version":null,"available":true,"download_url":"https://d/q","message_it":null,"message_en":null})"},
        {" \r\n\t{\"update\":true,\"url\":\"https://d/q\"}\n ",
         R"({"current_version":"0.1.0","latest_version":null,"available":true,"download_url":"https://d/q","message_it":null,"message_en":null})"},
    };
    // More cases: an uppercase HTTPS scheme is refused. In downloads, linux is taken over mac, and
    // win_x64 over linux with its last duplicate winning. A nine-element array is read by
    // position. Whitespace around the object is allowed, and unknown keys may repeat, while a
    // repeated url may not.
    for (const auto& c : cases) EXPECT_EQ(check(server, ServedFile(c.manifest)), c.answer) << c.manifest;
}

// The manifest moved behind a 301 or 302 to another server is read there;
// a redirect loop or one to another scheme is a failed request like any
// other: nothing is offered.
TEST(CheckForUpdate, FollowsARedirectToWhereTheManifestIs) {
    DownloadServer mirror;
    mirror.serve("/update.json", ServedFile(R"({"latest_version":"0.1.1","download_url":"https://d/q.msi"})"));
    DownloadServer server;
    const std::string offered =
        R"({"current_version":"0.1.0","latest_version":"0.1.1","available":true,"download_url":"https://d/q.msi","message_it":null,"message_en":null})";
    EXPECT_EQ(check(server, ServedFile().moved_to(mirror.base_url() + "/update.json", 301)), offered);
    EXPECT_EQ(check(server, ServedFile().moved_to(mirror.base_url() + "/update.json", 302)), offered);
    // kPath now serves this very redirect, so following it leads back to the same place over and
    // over.
    EXPECT_EQ(check(server, ServedFile().moved_to(kPath, 302)), kNothing);
    EXPECT_EQ(check(server, ServedFile().moved_to("ftp://127.0.0.1/update.json", 302)), kNothing);
}

}  // namespace
}  // namespace qz
