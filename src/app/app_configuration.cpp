/*
 * Builds the fixed configuration for the window shell: identity, one main window, the development
 * address, the page folder, icons, package data and one capability. The version and development
 * address pass through validators that throw std::runtime_error when they do not parse. The
 * capability's opener URL patterns come from the shell policy. config.assets keeps a pointer to
 * the caller's table, so the table must outlive the configuration.
 */
#include "app/app_configuration.h"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <stdexcept>

#include "platform/shell_policy.h"

namespace qz {
namespace {

constexpr const char* kVersion = "0.1.0";
constexpr const char* kDevUrl = "http://127.0.0.1:1430/";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// MAJOR.MINOR.PATCH, each a number without leading zeros.
std::string checked_version(std::string_view text) {
    int parts = 0;
    std::size_t at = 0;
    // Using at <= size also visits the empty part after a trailing dot, which is then refused. For
    // example, "0.1.0" gives the parts 0, 1 and 0, so three parts. "01.2.3" fails on the leading
    // zero, "1.2." on the empty last part and "1.2" on the count.
    while (at <= text.size()) {
        // find returns npos on the last part, and min clamps it to the end of the text.
        const std::size_t dot = std::min(text.find('.', at), text.size());
        const std::string_view part = text.substr(at, dot - at);
        const bool number = !part.empty() && std::all_of(part.begin(), part.end(), is_digit) &&
                            (part.size() == 1 || part.front() != '0');
        if (!number) throw std::runtime_error("invalid version " + std::string(text));
        ++parts;
        at = dot + 1;
    }
    if (parts != 3) throw std::runtime_error("invalid version " + std::string(text));
    return std::string(text);
}

// scheme "://" host, the scheme a letter followed by letters, digits, + - .
std::string checked_url(std::string_view text) {
    const std::size_t separator = text.find("://");
    const std::string_view scheme = text.substr(0, separator);
    const bool scheme_ok = separator != std::string_view::npos && !scheme.empty() &&
                           std::isalpha(static_cast<unsigned char>(scheme.front())) &&
                           std::all_of(scheme.begin(), scheme.end(), [](char c) {
                               return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
                           });
    const std::string_view rest = scheme_ok ? text.substr(separator + 3) : std::string_view();
    if (!scheme_ok || rest.empty() || rest.front() == '/' ||
        std::any_of(text.begin(), text.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); }))
        throw std::runtime_error("invalid URL " + std::string(text));
    return std::string(text);
}

}  // namespace

AppConfiguration build_app_configuration(const AssetTable& assets) {
    AppConfiguration config;
    config.product_name = "Quillmere Zaro";
    config.version = checked_version(kVersion);
    config.identifier = std::string(kApplicationIdentifier);

    WindowConfig window;
    window.label = "main";
    window.title = "Quillmere Zaro";
    window.url = "index.html";
    window.width = 1120;
    window.height = 760;
    window.min_width = 960;
    window.min_height = 640;
    config.windows.push_back(std::move(window));

    config.dev_url = checked_url(kDevUrl);
    config.frontend_dist = "../dist";
    config.content_security_policy = std::nullopt;
    config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                           "icons/icon.ico"};
    // The package reuses the version already validated above.
    config.package = {"Quillmere Zaro", config.version, "Ulvaresk", "Quillmere Zaro", "quillmere-lite"};

    Capability capability;
    capability.identifier = "default";
    capability.windows = {"main"};
    capability.permissions = {"core:default", "dialog:default", "opener:default"};
    for (auto pattern : kOpenerUrlPatterns) capability.opener_url_patterns.emplace_back(pattern);
    config.capabilities.push_back(std::move(capability));

    // Stores a pointer, not a copy, of the asset table.
    config.assets = &assets;
    return config;
}

}  // namespace qz
