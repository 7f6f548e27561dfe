/*
 * Tests the path text helpers: the Windows stored and display forms and component order under
 * windows_paths, checked on every platform, and outside Windows the native forms, where
 * backslashes and "//?/" stay plain file name text. It also covers lossy UTF-8 decoding and the
 * reversible escape of ill-formed bytes, which lets a non-UTF-8 Linux name be stored as text, read
 * back to the same bytes and still be shown readably.
 */
#include "core/path_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "core/utf8.h"

namespace qz {
namespace {

TEST(PathTextTest, WindowsStoredForm) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"C:/Docs/a.txt", "C:\\Docs\\a.txt"},
        {"\\\\?\\C:\\Docs", "C:\\Docs"},
        {"\\??\\C:\\Docs", "C:\\Docs"},
        {"\\\\?\\UNC\\srv\\share", "\\\\srv\\share"},
        {"//?/UNC/srv/share/x", "\\\\srv\\share\\x"},
        {"//?/C:/x", "C:\\x"},
        {"\\\\?\\unc\\srv", "unc\\srv"},  // the UNC form is recognised in upper case only
        {"\\\\?\\UNC", "UNC"},            // too short for the UNC form
        {"ab", "ab"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(windows_paths::normalize_path_text(c.in), c.out) << c.in;
}

// A file under the folder is shown relative, with forward slashes; a file anywhere else is shown
// in full, also with forward slashes. Only the drive letter is compared without case, so "C:\docs"
// does not hold "C:\Docs\a.txt".
TEST(PathTextTest, WindowsDisplayForm) {
    struct Case {
        const char* folder;
        const char* file;
        const char* shown;
    } cases[] = {
        {"C:\\Docs", "C:\\Docs\\sub\\a.pdf", "sub/a.pdf"},
        {"C:\\Docs", "D:\\Old\\b.txt", "D:/Old/b.txt"},
        {"C:\\Docs", "C:\\Docs2\\c.txt", "C:/Docs2/c.txt"},
        {"C:\\Docs\\", "C:/Docs/x/y.txt", "x/y.txt"},
        {"c:\\Docs", "C:\\Docs\\a.txt", "a.txt"},  // drive letters compare without case
        {"C:\\docs", "C:\\Docs\\a.txt", "C:/Docs/a.txt"},
    };
    for (const auto& c : cases) EXPECT_EQ(windows_paths::display_path(c.folder, c.file), c.shown) << c.file;
}

TEST(PathTextTest, PathOrderGoesComponentByComponent) {
    // Ordering goes one component at a time, so "C:\a" and its child come before "C:\a-b.txt".
    // Uppercase B sorts before lowercase a, and é comes last.
    std::vector<std::string> windows = {"C:\\a-b.txt", "C:\\a\\z.txt", "C:\\B.txt", "C:\\a.txt", "C:\\\xC3\xA9.txt",
                                        "C:\\a"};
    std::sort(windows.begin(), windows.end(),
              [](const std::string& x, const std::string& y) { return windows_paths::compare_paths(x, y) < 0; });
    EXPECT_EQ(windows, (std::vector<std::string>{"C:\\B.txt", "C:\\a", "C:\\a\\z.txt", "C:\\a-b.txt", "C:\\a.txt",
                                                 "C:\\\xC3\xA9.txt"}));
    // Either separator gives the same components, so these two compare equal.
    EXPECT_EQ(windows_paths::compare_paths("C:/a/b", "C:\\a\\b"), std::strong_ordering::equal);
    EXPECT_TRUE(windows_paths::path_starts_with("C:\\Docs\\a.txt", "C:\\Docs"));
    EXPECT_TRUE(windows_paths::path_starts_with("C:\\Docs", "C:\\Docs"));
    // A prefix has to match whole components, so C:\Docs2 is not under C:\Docs.
    EXPECT_FALSE(windows_paths::path_starts_with("C:\\Docs2\\a.txt", "C:\\Docs"));

    // PathOrder applies the same component order to native paths.
    std::vector<std::filesystem::path> native = {"/d/a-b.txt", "/d/a/z.txt", "/d/B.txt", "/d/a.txt"};
    std::sort(native.begin(), native.end(), PathOrder{});
    EXPECT_EQ(native, (std::vector<std::filesystem::path>{"/d/B.txt", "/d/a/z.txt", "/d/a-b.txt", "/d/a.txt"}));
    EXPECT_TRUE(path_starts_with("/d/a/z.txt", "/d/a"));
    EXPECT_FALSE(path_starts_with("/d/a-b.txt", "/d/a"));
}

#ifndef _WIN32
TEST(PathTextTest, LinuxKeepsBackslashesAndPrefixesAsFileNameText) {
    EXPECT_EQ(normalize_path_text("//?/C:/x\\y"), "//?/C:/x\\y");
    EXPECT_EQ(stored_path_text("/home/u/odd\\name.txt"), "/home/u/odd\\name.txt");
    EXPECT_EQ(display_path("/docs", "/docs/sub/a\\b.pdf"), "sub/a\\b.pdf");
    EXPECT_EQ(display_path("/docs", "/docs2/c.txt"), "/docs2/c.txt");
    // Neither a trailing slash on the folder nor empty or "." components in the file path stop the
    // file from being shown relative.
    EXPECT_EQ(display_path("/docs/", "/docs//sub/./a.txt"), "sub/a.txt");
    EXPECT_EQ(path_from_stored_text("/a\\b"), std::filesystem::path("/a\\b"));
}
#endif

// Each ill-formed piece becomes U+FFFD. A truncated sequence gives one replacement, while an
// overlong form or an encoded surrogate gives one per byte.
TEST(PathTextTest, IllFormedUtf8BecomesReplacementCharacters) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain \xC3\xA9", "plain \xC3\xA9"},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"\xE2\x82", "\xEF\xBF\xBD"},                  // truncated sequence: one replacement
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},      // overlong form
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_utf8_lossy(c.in), c.out);
#ifndef _WIN32
    // path_text shows a native name that is not UTF-8 with a replacement character, and the
    // original byte is lost.
    EXPECT_EQ(path_text(std::filesystem::path("/d/\xFF.txt")), "/d/\xEF\xBF\xBD.txt");
#endif
}

// Each ill-formed byte b becomes U+DC00 + b written as three bytes: 0xE9 becomes U+DCE9, which is
// ED B3 A9. Encoded surrogates are ill-formed UTF-8 themselves, so input that already holds one is
// escaped byte by byte, and every case here unescapes back to its input.
TEST(PathTextTest, IllFormedBytesAreEscapedReversiblyAndValidTextIsKept) {
    struct Case {
        std::string bytes, escaped;
    } cases[] = {
        {"plain \xC3\xA9 \xF0\x9F\x98\x80", "plain \xC3\xA9 \xF0\x9F\x98\x80"},
        {"caf\xE9.txt", "caf\xED\xB3\xA9.txt"},
        {"caf\xE8.txt", "caf\xED\xB3\xA8.txt"},
        {"\x80\xBF\xC0\xFF", "\xED\xB2\x80\xED\xB2\xBF\xED\xB3\x80\xED\xB3\xBF"},
        {"\xE2\x82", "\xED\xB3\xA2\xED\xB2\x82"},  // a truncated sequence: each of its bytes
        // Bytes that look like an escape are ill-formed themselves, so they
        // are escaped in turn and cannot be confused with one.
        {"\xED\xB3\xA9", "\xED\xB3\xAD\xED\xB2\xB3\xED\xB2\xA9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(escape_ill_formed_utf8(c.bytes), c.escaped);
        EXPECT_EQ(unescape_ill_formed_utf8(c.escaped), c.bytes);
    }
    // Text read back from older stored rows, with U+FFFD, is left as it is.
    EXPECT_EQ(unescape_ill_formed_utf8("caf\xEF\xBF\xBD"), "caf\xEF\xBF\xBD");
}

#ifndef _WIN32
TEST(PathTextTest, LinuxNamesThatAreNotUtf8StayApartAndReadable) {
    const std::filesystem::path e9("/d/caf\xE9/a.txt"), e8("/d/caf\xE8/a.txt");
    // The escape keeps two names that differ in one ill-formed byte apart, where lossy decoding
    // would turn both into "caf" plus U+FFFD.
    EXPECT_NE(stored_path_text(e9), stored_path_text(e8));
    EXPECT_EQ(path_from_stored_text(stored_path_text(e9)), e9);
    EXPECT_EQ(stored_path_text("/d/caf\xC3\xA9"), "/d/caf\xC3\xA9");
    // readable_stored_path_text turns each escape into U+FFFD for display and leaves valid text as
    // it is.
    EXPECT_EQ(readable_stored_path_text(stored_path_text(e9)), "/d/caf\xEF\xBF\xBD/a.txt");
    EXPECT_EQ(readable_stored_path_text("/d/caf\xC3\xA9"), "/d/caf\xC3\xA9");

    EXPECT_EQ(display_path("/d/caf\xE9", e9), "a.txt");
    // A folder with a different byte does not hold the file, so the file is shown in full, in its
    // readable form.
    EXPECT_EQ(display_path("/d/caf\xE8", e9), "/d/caf\xEF\xBF\xBD/a.txt");
    EXPECT_NE(compare_paths(e9, e8), std::strong_ordering::equal);
    EXPECT_FALSE(path_starts_with(e9, "/d/caf\xE8"));
    // PathOrder keeps both names distinct, so the set holds two entries.
    std::set<std::filesystem::path, PathOrder> kept{e9, e8};
    EXPECT_EQ(kept.size(), 2u);
}
#endif

}  // namespace
}  // namespace qz
