// What the page may hand to the system: the address patterns of the opener and
// the rule that sends some link clicks to the system instead of the web view.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

namespace qz {

// The only addresses the page may open, '*' standing for any text.
inline constexpr std::array<std::string_view, 4> kOpenerUrlPatterns = {"mailto:*", "tel:*", "http://*",
                                                                       "https://*"};

// Whether `url` matches `pattern` ('*' matches any run of characters, all
// other characters themselves). The scheme of `url` (the text before its first
// ':') is compared case-insensitively, as URL schemes are.
bool url_matches_pattern(std::string_view pattern, std::string_view url);

// Whether one of `patterns` admits `url`. Addresses holding control characters
// are refused whatever the pattern, so nothing but the address reaches the
// handler.
bool opener_url_allowed(std::span<const std::string_view> patterns, std::string_view url);
bool opener_url_allowed(std::string_view url);

// A click on a link as the web view reports it.
struct LinkClick {
    bool new_window = false;  // the link targets a new window
    unsigned button = 0;      // 1 = primary; 0 = no mouse (script, keyboard)
    bool ctrl = false;
    bool shift = false;
    bool meta = false;
    bool alt = false;
};

// True when the click goes to the system's handler instead of the web view: a
// primary-button click without Meta or Alt, on a link that targets a new
// window or is clicked with Ctrl or Shift held, whose address the opener admits.
bool link_goes_to_system(const LinkClick& click, std::string_view url);

}  // namespace qz
