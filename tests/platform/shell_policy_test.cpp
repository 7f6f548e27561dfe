/*
 * Checks the URL rules that decide what may be handed to the system. opener_url_allowed admits
 * only four schemes, url_matches_pattern matches a pattern with '*' wildcards against a whole URL,
 * and link_goes_to_system decides which clicks in the view leave it. The cases pin down both the
 * accepted forms and the near misses that must be refused.
 */
#include "platform/shell_policy.h"

#include <gtest/gtest.h>

#include <string>

namespace qz {
namespace {

// The four schemes are https, http, mailto and tel, in any letter case. A leading space, a scheme
// without its slashes, a longer scheme ending in one of them, or a newline followed by another URL
// are all refused.
TEST(OpenerUrlRule, OnlyTheFourSchemesReachTheSystem) {
    const struct {
        const char* url;
        bool allowed;
    } cases[] = {
        {"https://www.orvandale.com/feature-request", true},
        {"http://127.0.0.1:1430/", true},
        {"mailto:support@orvandale.com?subject=Quillmere", true},
        {"tel:+390612345678", true},
        {"HTTPS://EXAMPLE.ORG/Path", true},  // schemes are case-insensitive
        {"file:///etc/passwd", false},
        {"/home/user/secret.pdf", false},
        {"ftp://example.org/file", false},
        {"javascript:alert(1)", false},
        {"qz://localhost/index.html", false},
        {"smb://server/share", false},
        {"https:", false},               // not "https://"
        {"xhttps://example.org", false},  // the pattern is anchored at the start
        {" https://example.org", false},
        {"https://example.org/\nfile:///etc/passwd", false},
        {"", false},
    };
    // The URL goes into the failure message so that a failing case names itself.
    for (const auto& c : cases) EXPECT_EQ(opener_url_allowed(c.url), c.allowed) << c.url;
}

TEST(OpenerUrlRule, StarMatchesAnyRunIncludingEmpty) {
    EXPECT_TRUE(url_matches_pattern("https://*", "https://"));
    // A star can span dots and slashes: the first matches "a.b" and the second "x.org/y".
    EXPECT_TRUE(url_matches_pattern("https://*.org/*", "https://a.b.org/x.org/y"));
    // The pattern must cover the whole URL, so the trailing "/x" left after ".org" makes it fail.
    EXPECT_FALSE(url_matches_pattern("https://*.org", "https://a.org/x"));
    // Long texts with many partial matches stay cheap and correct.
    const std::string long_url = "https://" + std::string(100000, 'a');
    // The run of 100000 'a' holds no 'b', so there is no match. A matcher that retried every split
    // of the run for both stars would take quadratic time here.
    EXPECT_FALSE(url_matches_pattern("https://*a*b", long_url));
    // The text ends in 'a', so both stars find a split.
    EXPECT_TRUE(url_matches_pattern("https://*a*a", long_url));
}

// A click goes to the system only with button 1 plus either a new-window request, ctrl or shift,
// and with neither alt nor meta held. Even then, a file or ftp URL is refused.
TEST(LinkClickRule, QualifyingClicksGoToTheSystem) {
    const std::string web = "https://example.org/";
    const struct {
        LinkClick click;
        std::string url;
        bool to_system;
    } cases[] = {
        {{.new_window = true, .button = 1}, web, true},
        {{.button = 1, .ctrl = true}, web, true},
        {{.button = 1, .shift = true}, "mailto:a@b.c", true},
        {{.new_window = true, .button = 1}, "tel:123", true},
        {{.button = 1}, web, false},                                   // a plain click stays in the view
        {{.new_window = true, .button = 2}, web, false},               // middle button
        {{.new_window = true, .button = 0}, web, false},               // window.open from script
        {{.button = 1, .ctrl = true, .alt = true}, web, false},
        {{.new_window = true, .button = 1, .meta = true}, web, false},
        {{.new_window = true, .button = 1}, "file:///etc/passwd", false},
        {{.button = 1, .ctrl = true}, "ftp://example.org/", false},
    };
    for (const auto& c : cases) EXPECT_EQ(link_goes_to_system(c.click, c.url), c.to_system) << c.url;
}

}  // namespace
}  // namespace qz
