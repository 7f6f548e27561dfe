/*
 * Tests for the compressed page assets. Entries are Brotli-compressed in memory and read back
 * through find_asset and decompress_asset, which must reproduce the exact bytes or report an
 * error. Then make-asset-table is run on a temporary page folder and its generated source is
 * searched for the expected strings.
 */
#include "platform/asset_table.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <string>

#include "support/temp_dir.h"

namespace qz {
namespace {

std::string compress(const std::string& text) {
    // The buffer starts at Brotli's worst-case output size plus some slack; `size` goes in as the
    // capacity and comes back as the compressed length, which the resize below keeps.
    std::string out(BrotliEncoderMaxCompressedSize(text.size()) + 64, '\0');
    std::size_t size = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(9, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                                      reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                      reinterpret_cast<std::uint8_t*>(out.data())));
    out.resize(size);
    return out;
}

// The span only points into `text`, so the compressed strings must outlive every AssetEntry built
// from them.
std::span<const unsigned char> bytes_of(const std::string& text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

TEST(AssetTable, EntriesDecompressToTheirExactBytes) {
    const std::string page = "<!doctype html><title>x</title>" + std::string(5000, 'a');
    const std::string script = "console.log('\xc3\xa8');";
    const std::string page_z = compress(page), script_z = compress(script);
    const AssetEntry entries[] = {
        {"/index.html", "text/html", bytes_of(page_z), page.size()},
        {"/assets/app.js", "text/javascript", bytes_of(script_z), script.size()},
    };
    // Only the entries are given; the table's other two members are left empty.
    const AssetTable table{entries, {}, {}};

    // "/" and "" must both resolve to the index page entry, not only its full path.
    for (const char* path : {"/index.html", "/", ""}) {
        const AssetEntry* entry = find_asset(table, path);
        ASSERT_NE(entry, nullptr) << path;
        auto body = decompress_asset(*entry);
        ASSERT_TRUE(body.ok());
        EXPECT_EQ(*body, page);
    }
    auto body = decompress_asset(*find_asset(table, "/assets/app.js"));
    ASSERT_TRUE(body.ok());
    EXPECT_EQ(*body, script);
    // Lookup is exact: an unlisted path and a path differing only in case both give nullptr.
    EXPECT_EQ(find_asset(table, "/assets/other.js"), nullptr);
    EXPECT_EQ(find_asset(table, "/INDEX.html"), nullptr);
}

TEST(AssetTable, DamagedOrMismatchedEntriesAreErrorsNotTruncatedPages) {
    const std::string page(3000, 'p');
    const std::string page_z = compress(page);
    // Half of the compressed stream, so the decoder runs out of input before the recorded size is
    // reached.
    const std::string damaged = page_z.substr(0, page_z.size() / 2);
    const AssetEntry cases[] = {
        {"/truncated", "text/html", bytes_of(damaged), page.size()},
        {"/longer-than-recorded", "text/html", bytes_of(page_z), page.size() - 1},
        {"/shorter-than-recorded", "text/html", bytes_of(page_z), page.size() + 1},
    };
    for (const auto& entry : cases) {
        auto body = decompress_asset(entry);
        EXPECT_FALSE(body.ok()) << entry.path;
    }
}

// The generator run on a small page folder: it prefers the page over the
// fallback, hashes the script bundle and writes its bytes compressed.
TEST(AssetTableGenerator, WritesTheTableWithTheBundleHash) {
    const std::string tool = std::string(QZ_BIN_DIR) + "/make-asset-table";
    if (!std::filesystem::exists(tool)) GTEST_SKIP() << "make-asset-table is not built";
    test::TempDir dir;
    const std::string bundle = "export const answer = 42;\n";
    test::write_file(dir / "page" / "index.html", "<script type=module src=/assets/index-abc.js></script>");
    test::write_file(dir / "page" / "assets" / "index-abc.js", bundle);
    test::write_file(dir / "page" / "assets" / "index-abc.css", "body{}");
    test::write_file(dir / "fallback" / "index.html", "fallback");
    // A 4096-byte icon is accepted; the 100-byte one at the end is refused.
    test::write_file(dir / "icon.rgba", std::string(4096, '\x7f'));

    // Each run rewrites out.cpp and returns the tool's exit status; the tool's error output is
    // discarded.
    const auto run = [&](const std::filesystem::path& page, const std::filesystem::path& icon) {
        const std::string command = tool + " --out " + (dir / "out.cpp").string() + " --page " + page.string() +
                                    " --fallback " + (dir / "fallback").string() + " --icon " + icon.string() +
                                    " 2>/dev/null";
        return std::system(command.c_str());
    };
    ASSERT_EQ(run(dir / "page", dir / "icon.rgba"), 0);
    const std::string source = test::read_file(dir / "out.cpp");

    // The expected hash is base64 of the bundle's SHA-256 (32 bytes, 44 characters), wrapped as
    // 'sha256-…' in single quotes, as a Content-Security-Policy hash source is written.
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bundle.data()), bundle.size(), digest);
    unsigned char base64[64] = {};
    EVP_EncodeBlock(base64, digest, SHA256_DIGEST_LENGTH);
    const std::string hash = "'sha256-" + std::string(reinterpret_cast<char*>(base64)) + "'";
    EXPECT_NE(source.find("\"" + hash + "\""), std::string::npos) << hash;
    // Each asset appears as a path followed by its MIME type, including the stylesheet that
    // index.html never references.
    for (const char* key : {"\"/index.html\", \"text/html\"", "\"/assets/index-abc.js\", \"text/javascript\"",
                            "\"/assets/index-abc.css\", \"text/css\""})
        EXPECT_NE(source.find(key), std::string::npos) << key;
    // No string literal ends in the fallback folder's name, so the real page was used.
    EXPECT_EQ(source.find("fallback\""), std::string::npos);

    // No page built yet: the fallback stands in.
    ASSERT_EQ(run(dir / "no-page", dir / "icon.rgba"), 0);
    // With no page folder, the output names the fallback folder after "from", written with forward
    // slashes.
    EXPECT_NE(test::read_file(dir / "out.cpp").find("from " + (dir / "fallback").generic_string()),
              std::string::npos);

    // An icon of the wrong size is refused instead of being compiled in.
    test::write_file(dir / "small.rgba", std::string(100, '\0'));
    EXPECT_NE(run(dir / "page", dir / "small.rgba"), 0);
}

}  // namespace
}  // namespace qz
