/*
 * Builds the program's one configuration record from fixed values: one window, one capability
 * granted to that window, the bundle and package details, and a pointer to the caller's asset
 * table. The version and development URL constants pass through pattern checks that throw
 * std::runtime_error on a mismatch, so a bad constant stops start-up in the caller and no record
 * is produced.
 */
#include "main/app_configuration.h"

#include <regex>
#include <stdexcept>

#include "platform/shell_policy.h"

namespace qz {
namespace {

constexpr const char* kVersion = "0.1.0";
constexpr const char* kDevUrl = "http://127.0.0.1:1430/";

std::string checked_version(const char* text) {
    // Whole-string match of MAJOR.MINOR.PATCH without leading zeros, with optional pre-release and
    // build suffixes: "0.1.0" passes, "01.1.0" does not.
    static const std::regex semver(R"((0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)(-[0-9A-Za-z.-]+)?(\+[0-9A-Za-z.-]+)?)");
    if (!std::regex_match(text, semver)) throw std::runtime_error(std::string("invalid version ") + text);
    return text;
}

std::string checked_url(const char* text) {
    // Needs a scheme, "://", a non-empty host part, and optionally a path that begins with a
    // slash.
    static const std::regex url(R"([A-Za-z][A-Za-z0-9+.-]*://[^\s/?#]+(/[^\s]*)?)");
    if (!std::regex_match(text, url)) throw std::runtime_error(std::string("invalid URL ") + text);
    return text;
}

}  // namespace

AppConfiguration build_app_configuration(const AssetTable& assets) {
    AppConfiguration config;
    config.product_name = "Quillmere Zaro";
    config.version = checked_version(kVersion);
    config.identifier = "com.orvandale.quillmere-lite";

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
    // Reads config.version, so the version must be set above first.
    config.package = {"Quillmere Zaro", config.version, "Ulvaresk", "Quillmere Zaro", "quillmere-lite"};

    Capability capability;
    capability.identifier = "default";
    capability.windows = {"main"};
    capability.permissions = {"core:default", "dialog:default", "opener:default"};
    for (auto pattern : kOpenerUrlPatterns) capability.opener_url_patterns.emplace_back(pattern);
    config.capabilities.push_back(std::move(capability));

    // Only the address is kept: the table must outlive the returned configuration.
    config.assets = &assets;
    return config;
}

}  // namespace qz
