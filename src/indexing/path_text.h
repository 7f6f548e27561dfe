// Path text forms: the stored form, the display form and the path order.
//
// The stored form and '\' handling follow the Windows rules; those rules are
// pure functions in `windows_paths` so they can be tested on every platform.
// The unqualified functions apply the rules of the platform the program runs
// on. On Linux the native separator is '/', there are no verbatim prefixes and
// a backslash is an ordinary file-name character, so the stored form is the
// path text unchanged and display paths join components with '/'.
//
// All functions are total: they never fail and keep no state.
#pragma once

#include <compare>
#include <filesystem>
#include <string>
#include <string_view>

namespace qz {

namespace windows_paths {
// '/' -> '\'; then "\\?\UNC\x" -> "\\x", or a leading "\\?\" or "\??\" removed.
// Prefix tests are exact byte comparisons made after the separator change.
std::string normalize_path_text(std::string_view text);
// The part of `file` below `folder` (component-wise), else the whole `file`;
// every '\' then becomes '/'.
std::string display_path(std::string_view folder, std::string_view file);
// Component by component (prefix, root, names); names compare by unsigned bytes;
// a path whose components are a leading part of the other's comes first.
std::strong_ordering compare_paths(std::string_view a, std::string_view b);
// True when `prefix`'s components are a leading part of `path`'s (or equal).
bool path_starts_with(std::string_view path, std::string_view prefix);
}  // namespace windows_paths

namespace posix_paths {
// The stored form on POSIX systems: the text unchanged.
std::string normalize_path_text(std::string_view text);
// The components of `file` below `folder` joined with '/', else `file` unchanged.
std::string display_path(std::string_view folder, std::string_view file);
std::strong_ordering compare_paths(std::string_view a, std::string_view b);
bool path_starts_with(std::string_view path, std::string_view prefix);
}  // namespace posix_paths

// Bytes as UTF-8 text, each ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// ---- rules of the running platform ----

// The stored form of a path text. Stored texts are turned back into paths
// through this function again.
std::string normalize_path_text(std::string_view text);
// A path's platform form as UTF-8 text (ill-formed parts replaced by U+FFFD).
std::string path_text(const std::filesystem::path& path);
// normalize_path_text(path_text(path)).
std::string stored_path_text(const std::filesystem::path& path);
// The path of a stored text (normalised again, as every reader must).
std::filesystem::path path_from_stored_text(std::string_view text);
// The short form shown while a job handles a file: relative to `folder` when the
// file lies under it, else the whole path; '/' separators.
std::string display_path(const std::filesystem::path& folder, const std::filesystem::path& file);
// The path order (component by component, names by unsigned bytes).
std::strong_ordering compare_paths(const std::filesystem::path& a, const std::filesystem::path& b);
// Whether `path` equals `prefix` or lies below it, component-wise.
bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& prefix);

// Comparator for sorted containers and std::sort in path order.
struct PathOrder {
    bool operator()(const std::filesystem::path& a, const std::filesystem::path& b) const {
        return compare_paths(a, b) < 0;
    }
};

}  // namespace qz
