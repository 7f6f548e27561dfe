/*
 * Cuts path text into typed components (prefix, root, current, parent, name) under Windows or
 * POSIX rules, then derives the path order, the leading-part test and the relative display text
 * from those lists. windows_components recognises verbatim, device, UNC and drive-letter prefixes,
 * then a root, and hands the rest to split_names; posix_components only recognises a leading '/'.
 * Order and prefix tests look at compare_key, while display text is rebuilt from the text as
 * written. The unqualified functions pick one rule set through the native alias; off Windows they
 * work on the raw native bytes and decode only what is shown.
 */
#include "core/path_text.h"

#include "core/utf8.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <vector>

namespace qz {
namespace {

// Declaration order is the order of kinds when two components differ in kind.
enum class Kind : std::uint8_t { Prefix, Root, Current, Parent, Name };

struct Component {
    Kind kind;
    // A view into the caller's text, so a component list must not outlive the string it was split
    // from.
    std::string_view text;     // the component as written
    // Drive letters are upper-cased here and '/' becomes '\' in UNC prefixes, so "c:\a" and "C:/a"
    // give equal keys.
    std::string compare_key;   // what the order compares (drive letters upper-cased)
};

std::strong_ordering compare_bytes(std::string_view a, std::string_view b) {
    // std::string_view compares through char_traits<char>, which orders as
    // unsigned char: bytes above 0x7f sort after ASCII, as required.
    int c = a.compare(b);
    // Maps the int result onto strong_ordering so it chains with the <=> results used in
    // compare_components.
    return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

// Kind decides first, then the key, then length: "a" sorts before "a/b", and "/x" (Root) before
// "x" (Name).
std::strong_ordering compare_components(const std::vector<Component>& a, const std::vector<Component>& b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        // Uses the enum's declaration order, so on Windows "C:\x" (Prefix) sorts before "\x"
        // (Root).
        if (a[i].kind != b[i].kind) return a[i].kind <=> b[i].kind;
        if (auto c = compare_bytes(a[i].compare_key, b[i].compare_key); c != 0) return c;
    }
    return a.size() <=> b.size();
}

// Components must match whole, so "a/bc" does not start with "a/b"; an empty prefix text gives no
// components and matches every path.
bool starts_with_components(const std::vector<Component>& path, const std::vector<Component>& prefix) {
    if (prefix.size() > path.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (path[i].kind != prefix[i].kind || path[i].compare_key != prefix[i].compare_key) return false;
    return true;
}

// Splits the part after any prefix and root into names. "." is dropped except
// as the first component of a path without prefix or root; ".." is kept.
void split_names(std::string_view rest, bool anchored, bool (*is_separator)(char), std::vector<Component>& out) {
    std::size_t i = 0;
    bool first = true;
    // The bound includes rest.size() so the segment after the last separator is visited; empty
    // segments from repeated or trailing separators are skipped.
    while (i <= rest.size()) {
        std::size_t j = i;
        while (j < rest.size() && !is_separator(rest[j])) ++j;
        std::string_view name = rest.substr(i, j - i);
        if (!name.empty()) {
            if (name == ".") {
                // "./a" keeps the Current component and so differs from "a", while "a/./b" equals
                // "a/b".
                if (first && !anchored) out.push_back({Kind::Current, name, "."});
            } else if (name == "..") {
                out.push_back({Kind::Parent, name, ".."});
            } else {
                out.push_back({Kind::Name, name, std::string(name)});
            }
        }
        // Cleared even after an empty segment, so only a "." at the very start counts as first.
        first = false;
        // When j reached the end, i becomes size() + 1 and the loop stops.
        i = j + 1;
    }
}

bool windows_separator(char c) { return c == '\\' || c == '/'; }
bool verbatim_separator(char c) { return c == '\\'; }
bool posix_separator(char c) { return c == '/'; }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::vector<Component> windows_components(std::string_view text) {
    std::vector<Component> out;
    std::string_view rest = text;
    bool verbatim = false;
    bool has_prefix = false;
    // Returns the index of the first separator, or s.size() when there is none.
    auto take_until = [](std::string_view s, bool (*sep)(char)) {
        std::size_t i = 0;
        while (i < s.size() && !sep(s[i])) ++i;
        return i;
    };

    if (rest.size() >= 4 && rest.substr(0, 4) == "\\\\?\\") {
        // Verbatim: "\\?\UNC\server\share", "\\?\C:" or "\\?\name"; only '\' separates.
        verbatim = true;
        has_prefix = true;
        std::string_view after = rest.substr(4);
        std::size_t len = 4;
        if (after.size() >= 4 && after.substr(0, 4) == "UNC\\") {
            std::string_view unc = after.substr(4);
            std::size_t server = take_until(unc, verbatim_separator);
            std::size_t share_start = std::min(server + 1, unc.size());
            std::size_t share = take_until(unc.substr(share_start), verbatim_separator);
            // 4 for "\\?\" and 4 for "UNC\" plus server and share: "\\?\UNC\srv\sh\x" gives 4 + 4
            // + 4 + 2 = 14, the prefix "\\?\UNC\srv\sh"; without a share, share_start is capped
            // and the prefix is the whole text.
            len += 4 + share_start + share;
        } else if (after.size() >= 2 && is_ascii_letter(after[0]) && after[1] == ':') {
            len += 2;
        } else {
            // Any other verbatim prefix runs to the first '\', so '/' stays inside it.
            len += take_until(after, verbatim_separator);
        }
        len = std::min(len, rest.size());
        std::string key(rest.substr(0, len));
        // Only a six-byte prefix ending in ':' is a verbatim drive; its letter is upper-cased so
        // "\\?\c:" and "\\?\C:" compare equal.
        if (len == 6 && key[5] == ':') key[4] = static_cast<char>(std::toupper(static_cast<unsigned char>(key[4])));
        out.push_back({Kind::Prefix, rest.substr(0, len), std::move(key)});
        rest = rest.substr(len);
    } else if (rest.size() >= 4 && (rest.substr(0, 4) == "\\\\.\\" || rest.substr(0, 4) == "//./")) {
        has_prefix = true;
        std::size_t len = 4 + take_until(rest.substr(4), windows_separator);
        // The device prefix key is the text as written, so "\\.\x" and "//./x" compare as
        // different prefixes.
        out.push_back({Kind::Prefix, rest.substr(0, len), std::string(rest.substr(0, len))});
        rest = rest.substr(len);
    } else if (rest.size() >= 2 && windows_separator(rest[0]) && windows_separator(rest[1]) &&
               (rest.size() == 2 || !windows_separator(rest[2]))) {
        // UNC: "\\server\share".
        std::string_view unc = rest.substr(2);
        std::size_t server = take_until(unc, windows_separator);
        // server is zero only when the text is exactly two separators; that case falls through to
        // a rooted path with no names.
        if (server > 0) {
            has_prefix = true;
            std::size_t share_start = std::min(server + 1, unc.size());
            std::size_t share = take_until(unc.substr(share_start), windows_separator);
            // "\\srv\sh\x" gives 2 + 4 + 2 = 8, the prefix "\\srv\sh"; the rest, "\x", then
            // supplies the root.
            std::size_t len = 2 + share_start + share;
            std::string key(rest.substr(0, len));
            std::replace(key.begin(), key.end(), '/', '\\');
            out.push_back({Kind::Prefix, rest.substr(0, len), std::move(key)});
            rest = rest.substr(len);
        }
    } else if (rest.size() >= 2 && is_ascii_letter(rest[0]) && rest[1] == ':') {
        has_prefix = true;
        // "C:x" has no root after this prefix and stays drive-relative, while "C:\x" gets Prefix,
        // Root and Name.
        std::string key = {static_cast<char>(std::toupper(static_cast<unsigned char>(rest[0]))), ':'};
        out.push_back({Kind::Prefix, rest.substr(0, 2), std::move(key)});
        rest = rest.substr(2);
    }

    // Verbatim paths split only on '\'; elsewhere both separators count.
    auto separator = verbatim ? verbatim_separator : windows_separator;
    bool rooted = !rest.empty() && separator(rest[0]);
    if (rooted) {
        // The key is always a single '\', so roots written with '/' or '\' are equal.
        out.push_back({Kind::Root, rest.substr(0, 1), "\\"});
        rest = rest.substr(1);
    }
    // A prefix alone anchors the names, so "C:." drops its ".".
    split_names(rest, rooted || has_prefix, separator, out);
    return out;
}

std::vector<Component> posix_components(std::string_view text) {
    std::vector<Component> out;
    // Only one leading '/' is taken as root; further slashes make empty segments, which
    // split_names skips, and '\' is an ordinary name byte.
    bool rooted = !text.empty() && text[0] == '/';
    if (rooted) out.push_back({Kind::Root, text.substr(0, 1), "/"});
    split_names(rooted ? text.substr(1) : text, rooted, posix_separator, out);
    return out;
}

// Joins the written text of parts[from..], with the given separator between them; the result is
// empty when from reaches the end, as for a file equal to its folder.
std::string join_names(const std::vector<Component>& parts, std::size_t from, char separator) {
    std::string out;
    for (std::size_t i = from; i < parts.size(); ++i) {
        if (i > from) out += separator;
        out.append(parts[i].text);
    }
    return out;
}

}  // namespace

namespace windows_paths {

std::string normalize_path_text(std::string_view text) {
    std::string copy(text);
    // The separator change comes first, so "//?/UNC/x" is matched by the byte tests below as well.
    std::replace(copy.begin(), copy.end(), '/', '\\');
    std::string_view view = copy;
    // Tested before the four-byte prefixes, which would otherwise leave "UNC\srv..." behind:
    // "\\?\UNC\srv\sh" becomes "\\srv\sh".
    if (view.size() >= 8 && view.substr(0, 8) == "\\\\?\\UNC\\") return "\\\\" + std::string(view.substr(8));
    if (view.size() >= 4 && (view.substr(0, 4) == "\\\\?\\" || view.substr(0, 4) == "\\??\\"))
        return std::string(view.substr(4));
    return copy;
}

std::string display_path(std::string_view folder, std::string_view file) {
    auto folder_parts = windows_components(folder);
    auto file_parts = windows_components(file);
    std::string out = starts_with_components(file_parts, folder_parts) ? join_names(file_parts, folder_parts.size(), '\\')
                                                                       : std::string(file);
    // Runs on both outcomes, so a file outside the folder is also shown with '/'.
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

std::strong_ordering compare_paths(std::string_view a, std::string_view b) {
    return compare_components(windows_components(a), windows_components(b));
}

bool path_starts_with(std::string_view path, std::string_view prefix) {
    return starts_with_components(windows_components(path), windows_components(prefix));
}

}  // namespace windows_paths

namespace posix_paths {

std::string normalize_path_text(std::string_view text) { return std::string(text); }

std::string display_path(std::string_view folder, std::string_view file) {
    auto folder_parts = posix_components(folder);
    auto file_parts = posix_components(file);
    if (!starts_with_components(file_parts, folder_parts)) return std::string(file);
    return join_names(file_parts, folder_parts.size(), '/');
}

std::strong_ordering compare_paths(std::string_view a, std::string_view b) {
    return compare_components(posix_components(a), posix_components(b));
}

bool path_starts_with(std::string_view path, std::string_view prefix) {
    return starts_with_components(posix_components(path), posix_components(prefix));
}

}  // namespace posix_paths

// ---- rules of the running platform ----

#ifdef _WIN32
namespace native = windows_paths;
#else
namespace native = posix_paths;
#endif

std::string normalize_path_text(std::string_view text) { return native::normalize_path_text(text); }

std::string path_text(const std::filesystem::path& path) {
#ifdef _WIN32
    const auto u8 = path.u8string();
    // u8string yields char8_t bytes, copied one by one into a char string.
    return std::string(u8.begin(), u8.end());
#else
    // The native bytes are decoded lossily, so this text can't be turned back into the same path.
    return decode_utf8_lossy(path.native());
#endif
}

#ifdef _WIN32
// Windows path text is already UTF-8 from u8string, so no escaping is done: the stored form is the
// normalised text.
std::string stored_path_text(const std::filesystem::path& path) { return normalize_path_text(path_text(path)); }

std::filesystem::path path_from_stored_text(std::string_view text) {
    return std::filesystem::path(normalize_path_text(text));
}

std::string readable_stored_path_text(std::string_view text) { return normalize_path_text(text); }

std::string display_path(const std::filesystem::path& folder, const std::filesystem::path& file) {
    // The temporary strings live until the full expression ends, so the component views made
    // inside stay valid.
    return native::display_path(path_text(folder), path_text(file));
}

std::strong_ordering compare_paths(const std::filesystem::path& a, const std::filesystem::path& b) {
    return native::compare_paths(path_text(a), path_text(b));
}

bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& prefix) {
    return native::path_starts_with(path_text(path), path_text(prefix));
}
#else
// A Linux path is its bytes: they are compared, and cut into components, as
// they are; only what is shown is made readable.
std::string stored_path_text(const std::filesystem::path& path) {
    // Escaping comes before normalising; path_from_stored_text undoes the two in the opposite
    // order.
    return normalize_path_text(escape_ill_formed_utf8(path.native()));
}

std::filesystem::path path_from_stored_text(std::string_view text) {
    return std::filesystem::path(unescape_ill_formed_utf8(normalize_path_text(text)));
}

// A round trip through the path, so escaped bytes are shown through decode_utf8_lossy rather than
// as escape sequences.
std::string readable_stored_path_text(std::string_view text) { return path_text(path_from_stored_text(text)); }

std::string display_path(const std::filesystem::path& folder, const std::filesystem::path& file) {
    // The relative part is cut from the raw bytes first; only the result is decoded for showing.
    return decode_utf8_lossy(native::display_path(folder.native(), file.native()));
}

std::strong_ordering compare_paths(const std::filesystem::path& a, const std::filesystem::path& b) {
    // Compares the native bytes, so two names that are not UTF-8 and decode to the same text still
    // stay apart.
    return native::compare_paths(a.native(), b.native());
}

bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& prefix) {
    return native::path_starts_with(path.native(), prefix.native());
}
#endif

}  // namespace qz
