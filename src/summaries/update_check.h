// "check_app_update": asks the maker's server whether a newer version exists.
// Every problem with the server or the manifest answers "nothing available".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.h"
#include "core/result.h"

namespace qz {

struct LocalizedUpdateText {
    // A plain text is one message for both languages.
    std::optional<std::string> it;
    std::optional<std::string> en;
};

struct UpdateManifest {
    std::optional<bool> enabled;
    std::optional<Json> update;
    std::optional<Json> update_available;
    std::optional<std::string> latest_version;
    std::optional<std::string> version;
    std::optional<std::string> url;
    std::optional<std::string> download_url;
    std::optional<LocalizedUpdateText> message;
    // Download links by platform key, in byte order of the keys.
    std::optional<std::map<std::string, std::string>> downloads;
};

struct UpdateInfo {
    std::string current_version;
    std::optional<std::string> latest_version;
    bool available = false;
    std::optional<std::string> download_url;
    std::optional<std::string> message_it;
    std::optional<std::string> message_en;

    bool operator==(const UpdateInfo&) const = default;
};

inline constexpr int kUpdateCheckTimeoutSeconds = 5;

std::string serialize_update_info(const UpdateInfo& info);

// Reads a manifest body strictly; the error text says what was wrong.
Result<UpdateManifest> read_update_manifest(std::string_view body);
// What a manifest offers to the running version `current_version`.
UpdateInfo update_info_from_manifest(const UpdateManifest& manifest, std::string_view current_version);
UpdateInfo no_update_info(std::string_view current_version);

// Numbers of a version text: "v1.2.3-beta.4" gives 1, 2, 3, 0, 4.
std::vector<std::uint64_t> parse_version(std::string_view text);
// true, 1, or a text that trims and lower-cases to "1", "yes" or "true".
bool is_truthy(const std::optional<Json>& value);

// Fetches the manifest at `manifest_url` (5-second limit, redirects followed
// as the downloads follow them). Fails only when the HTTP client cannot be
// set up (UpdateCheckFailed).
Result<UpdateInfo> check_for_update(const std::string& manifest_url);

}  // namespace qz
