/*
 * Reads the update manifest JSON strictly into an UpdateManifest, with custom error texts for the
 * untagged message and download forms. It then derives UpdateInfo by combining the update flags, a
 * numeric version comparison, the enabled switch and the choice of an https link. check_for_update
 * fetches the manifest and turns any HTTP or parsing failure into the no-update answer for the
 * running version. serialize_update_info writes the result as JSON text.
 */
#include "summaries/update_check.h"

#include <chrono>

#include "core/build_settings.h"
#include "core/strict_json.h"
#include "core/unicode_text.h"
#include "platform/http_client.h"

namespace qz {
namespace {

AppError reading_error(std::string text) { return runtime_error(std::move(text)); }

// A missing message is no message, not an error; a plain string fills both languages; an object
// may set either language or neither.
Result<std::optional<LocalizedUpdateText>> read_message(const Json* value) {
    if (!value) return std::optional<LocalizedUpdateText>();
    if (value->is_string()) {
        const auto text = value->get<std::string>();
        return std::optional<LocalizedUpdateText>(LocalizedUpdateText{text, text});
    }
    // The localized form is read only from an object, never from an array.
    if (!value->is_object()) return reading_error("invalid type: " + describe_json_value(*value) +
                                                  ", expected untagged enum LocalizedUpdateText");
    auto record = JsonRecord::read(*value, "Localized", {"it", "en"});
    if (!record) return std::move(record).error();
    auto it = record->optional_text("it");
    if (!it) return std::move(it).error();
    auto en = record->optional_text("en");
    if (!en) return std::move(en).error();
    return std::optional<LocalizedUpdateText>(LocalizedUpdateText{std::move(*it), std::move(*en)});
}

// Accepts a string or an object with a url text. Any other shape, including an object whose url
// cannot be read, gives the single untagged-enum error and drops the inner error text.
Result<std::string> read_download(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_object()) {
        auto record = JsonRecord::read(value, "Object", {"url"});
        if (record) {
            auto url = record->text("url");
            if (url) return url;
        }
    }
    return reading_error("data did not match any variant of untagged enum UpdateDownload");
}

// One unreadable entry fails the whole manifest, not just that link.
Result<std::optional<std::map<std::string, std::string>>> read_downloads(const Json* value) {
    using Map = std::map<std::string, std::string>;
    if (!value) return std::optional<Map>();
    if (!value->is_object()) return reading_error("invalid type: " + describe_json_value(*value) + ", expected a map");
    Map map;
    // Iterating the members sees every one, duplicates included: the last wins.
    for (const auto& [key, entry] : value->get_ref<const Json::object_t&>()) {
        auto link = read_download(entry);
        if (!link) return std::move(link).error();
        map[key] = std::move(*link);
    }
    return std::optional<Map>(std::move(map));
}

// Order: download_url, then url, then the four Windows keys in turn, then the first key in byte
// order. For example, {"a":A,"win_x64":W} gives W, and {"a":A,"b":B} gives A. The https test
// happens in the caller, so a non-https download_url hides any url below it.
std::optional<std::string> chosen_link(const UpdateManifest& m) {
    if (m.download_url) return m.download_url;
    if (m.url) return m.url;
    if (m.downloads) {
        for (const char* key : {"windows_x64", "windows_x86_64", "win_x64", "win_x86_64"}) {
            auto it = m.downloads->find(key);
            if (it != m.downloads->end()) return it->second;
        }
        if (!m.downloads->empty()) return m.downloads->begin()->second;
    }
    return std::nullopt;
}

}  // namespace

std::string serialize_update_info(const UpdateInfo& info) {
    // All six keys are always written, including when the optional values are unset.
    Json out = Json::object();
    out["current_version"] = info.current_version;
    out["latest_version"] = optional_json(info.latest_version);
    out["available"] = info.available;
    out["download_url"] = optional_json(info.download_url);
    out["message_it"] = optional_json(info.message_it);
    out["message_en"] = optional_json(info.message_en);
    return to_json_text(out);
}

Result<UpdateManifest> read_update_manifest(std::string_view body) {
    // The reader tolerates nothing before the value, a byte-order mark included.
    if (body.starts_with("\xEF\xBB\xBF")) return reading_error("expected value at line 1 column 1");
    auto document = parse_strict_json(body);
    if (!document) return std::move(document).error();
    // The keys listed are the only ones the manifest record is read with.
    auto record = JsonRecord::read(*document, "UpdateManifest",
                                   {"enabled", "update", "update_available", "latest_version", "version", "url",
                                    "download_url", "message", "downloads"});
    if (!record) return std::move(record).error();

    UpdateManifest m;
    auto enabled = record->optional_boolean("enabled");
    if (!enabled) return std::move(enabled).error();
    m.enabled = *enabled;
    // Both flags are kept as raw JSON and read later by is_truthy, so "yes", 1 and true all count
    // as set.
    if (const Json* v = record->get("update")) m.update = *v;
    if (const Json* v = record->get("update_available")) m.update_available = *v;
    // Four optional texts are read through pointers in one loop; the first unreadable one fails
    // the manifest.
    std::pair<const char*, std::optional<std::string>*> texts[] = {
        {"latest_version", &m.latest_version}, {"version", &m.version}, {"url", &m.url},
        {"download_url", &m.download_url}};
    for (auto& [name, target] : texts) {
        auto text = record->optional_text(name);
        if (!text) return std::move(text).error();
        *target = std::move(*text);
    }
    auto message = read_message(record->get("message"));
    if (!message) return std::move(message).error();
    m.message = std::move(*message);
    auto downloads = read_downloads(record->get("downloads"));
    if (!downloads) return std::move(downloads).error();
    m.downloads = std::move(*downloads);
    return m;
}

UpdateInfo no_update_info(std::string_view current_version) {
    UpdateInfo info;
    info.current_version = std::string(current_version);
    return info;
}

UpdateInfo update_info_from_manifest(const UpdateManifest& m, std::string_view current_version) {
    UpdateInfo info = no_update_info(current_version);
    // latest_version is used when set, otherwise version.
    info.latest_version = m.latest_version ? m.latest_version : m.version;
    bool flag = is_truthy(m.update) || is_truthy(m.update_available);
    if (info.latest_version) {
        const auto latest = parse_version(*info.latest_version);
        const auto current = parse_version(current_version);
        // Missing parts count as 0: "1.2" against "1.2.0" compares equal and leaves the flag
        // unchanged, while "1.10" against "1.9" finds 10 > 9 and sets it. A lower version never
        // clears a flag set by the manifest.
        for (std::size_t i = 0; i < std::max(latest.size(), current.size()); ++i) {
            const std::uint64_t a = i < latest.size() ? latest[i] : 0;
            const std::uint64_t b = i < current.size() ? current[i] : 0;
            if (a == b) continue;
            if (a > b) flag = true;
            break;
        }
    }
    // Only an explicit false overrides; an absent "enabled" leaves the flag as it is.
    if (m.enabled == false) flag = false;
    if (auto link = chosen_link(m); link && link->starts_with("https://")) info.download_url = std::move(link);
    // An offer needs a link, so a true flag with no https link still reports nothing available.
    info.available = flag && info.download_url.has_value();
    if (m.message) {
        info.message_it = m.message->it;
        info.message_en = m.message->en;
    }
    return info;
}

std::vector<std::uint64_t> parse_version(std::string_view text) {
    // Surrounding white space and any number of leading 'v' characters are dropped before the text
    // is split at '.', '-' and '+'.
    text = trim_white_space(text);
    while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
    std::vector<std::uint64_t> numbers;
    for (;;) {
        const std::size_t cut = text.find_first_of(".-+");
        const std::string_view piece = text.substr(0, cut);
        std::uint64_t value = 0;
        bool overflow = false;
        // Only leading digits count, so "0rc1" gives 0 and an empty text gives a single 0.
        for (char c : piece) {
            if (c < '0' || c > '9') break;
            const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
            // value * 10 + digit fits in 64 bits exactly when value <= (UINT64_MAX - digit) / 10;
            // a piece that overflows counts as 0.
            if (value > (UINT64_MAX - digit) / 10) {
                overflow = true;
                break;
            }
            value = value * 10 + digit;
        }
        numbers.push_back(overflow ? 0 : value);
        if (cut == std::string_view::npos) break;
        text.remove_prefix(cut + 1);
    }
    return numbers;
}

bool is_truthy(const std::optional<Json>& value) {
    if (!value || value->is_null()) return false;
    if (value->is_boolean()) return value->get<bool>();
    // Only the integer 1 is true; a floating 1.0 falls through to false.
    if (value->is_number_integer()) return value->is_number_unsigned() ? value->get<std::uint64_t>() == 1
                                                                       : value->get<std::int64_t>() == 1;
    if (value->is_string()) {
        std::string text(trim_white_space(value->get_ref<const std::string&>()));
        // Lower-casing covers ASCII letters only.
        for (char& c : text)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return text == "1" || text == "yes" || text == "true";
    }
    return false;
}

// The only failure is a client that cannot be built; a failed request, a non-2xx status or a bad
// manifest all give the no-update answer for app_version().
Result<UpdateInfo> check_for_update(const std::string& manifest_url) {
    const std::string current = app_version();
    HttpClientOptions options;
    options.total_timeout = std::chrono::seconds(kUpdateCheckTimeoutSeconds);
    // Like the downloads from the same server; the limit covers the redirects too.
    options.follow_redirects = true;
    auto client = HttpClient::create(options);
    if (!client) return make_error(ErrorKind::UpdateCheckFailed, client.error().text);
    auto response = client->get(manifest_url);
    if (!response || !response->success()) return no_update_info(current);
    auto manifest = read_update_manifest(response->body);
    if (!manifest) return no_update_info(current);
    return update_info_from_manifest(*manifest, current);
}

}  // namespace qz
