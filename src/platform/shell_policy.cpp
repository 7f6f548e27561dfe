/*
 * Decides which addresses the page may hand to the system opener. It matches '*' glob patterns
 * against addresses whose scheme is lower-cased, screens out control characters, and applies the
 * click rule that weighs mouse button and modifier keys against the default pattern list.
 * link_goes_to_system reaches opener_url_allowed, which tries each pattern through
 * url_matches_pattern.
 */
#include "platform/shell_policy.h"

#include <algorithm>
#include <string>

#include "core/unicode_text.h"

namespace qz {
namespace {

// Iterative glob match with backtracking to the last '*': linear in practice
// and no recursion depth that a long address could exhaust.
bool glob_match(std::string_view pattern, std::string_view text) {
    std::size_t p = 0, t = 0;
    std::size_t star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // Trailing stars matched the empty rest just above, so "tel:*" admits "tel:".
    return p == pattern.size();
}

bool has_control_character(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
}

}  // namespace

bool url_matches_pattern(std::string_view pattern, std::string_view url) {
    std::string folded(url);
    const auto colon = folded.find(':');
    if (colon != std::string::npos)
        std::transform(folded.begin(), folded.begin() + static_cast<std::ptrdiff_t>(colon), folded.begin(),
                       ascii_lower);
    return glob_match(pattern, folded);
}

bool opener_url_allowed(std::span<const std::string_view> patterns, std::string_view url) {
    if (url.empty() || has_control_character(url)) return false;
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](std::string_view pattern) { return url_matches_pattern(pattern, url); });
}

bool opener_url_allowed(std::string_view url) { return opener_url_allowed(kOpenerUrlPatterns, url); }

bool link_goes_to_system(const LinkClick& click, std::string_view url) {
    if (click.button != 1 || click.meta || click.alt) return false;
    // A primary click with no modifier on a same-window link stays in the web view.
    if (!click.new_window && !click.ctrl && !click.shift) return false;
    return opener_url_allowed(url);
}

}  // namespace qz
