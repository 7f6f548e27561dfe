// Path text forms: the stored form, the display form and the path order.
//
// The stored form and '\' handling follow the Windows rules; those rules are
// pure functions in `windows_paths` so they can be tested on every platform.
// The unqualified functions apply the rules of the platform the program runs
// on. On Linux the native separator is '/', there are no verbatim prefixes and
// a backslash is an ordinary file-name character, so the stored form is the
// path text unchanged and display paths join components with '/'.
//
// On Linux a file name is bytes and need not be UTF-8. The stored form must
// keep two such names apart, so it escapes every byte of an ill-formed
// sequence as the code point U+DC80..U+DCFF (U+DC00 + byte), written as the
// three bytes ED B2 xx or ED B3 xx. Those sequences never occur in valid
// UTF-8, so the escape is reversible, and a name that is valid UTF-8 is stored
// exactly as it reads. Stored texts holding escapes are no valid UTF-8 and are
// never shown: what is shown (display paths, file names, the chosen folder)
// is the readable text, with U+FFFD in place of each ill-formed sequence.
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

// ---- rules of the running platform ----

// The stored form of a path text. Stored texts are turned back into paths
// through this function again.
std::string normalize_path_text(std::string_view text);
// A path's platform form as readable UTF-8 text (ill-formed parts replaced
// by U+FFFD): for showing, never for finding the file again.
std::string path_text(const std::filesystem::path& path);
// The stored form of a path: its text with ill-formed parts escaped, after
// normalize_path_text. Distinct paths give distinct texts.
std::string stored_path_text(const std::filesystem::path& path);
// The path of a stored text (normalised again, as every reader must, and
// unescaped).
std::filesystem::path path_from_stored_text(std::string_view text);
// A stored text as it is shown: path_text of the path it stands for.
std::string readable_stored_path_text(std::string_view text);
// The short form shown while a job handles a file: relative to `folder` when the
// file lies under it, else the whole path; '/' separators.
std::string display_path(const std::filesystem::path& folder, const std::filesystem::path& file);
// The path order (component by component, names by unsigned bytes; on Linux
// the bytes of the names themselves, so that names which are not UTF-8 stay
// apart).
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
