// Mapping a file's bytes read-only, as the embedding model is read.
#include "platform/mapped_file.h"

#include <gtest/gtest.h>

#include <optional>

#include "support/temp_dir.h"

namespace qz {
namespace {

using test::TempDir;

TEST(MappedFile, MapsTheWholeFileOrReportsTheIoError) {
    TempDir temp;
    std::string content(3 * 4096 + 17, '\0');  // pages and a part of one
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 253);
    test::write_file(temp / "model.onnx", content);
    test::write_file(temp / "empty.onnx", "");
    std::filesystem::create_directory(temp / "folder.onnx");

    struct Case {
        const char* file;
        std::optional<std::string> bytes;  // none: an error holding `error`
        std::string error;
    };
    const std::vector<Case> cases = {
        {"model.onnx", content, ""},
        {"empty.onnx", std::string(), ""},
        {"missing.onnx", std::nullopt, "No such file or directory"},
        {"folder.onnx", std::nullopt, "Is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        auto mapped = MappedFile::open(temp / c.file);
        if (c.bytes) {
            ASSERT_TRUE(mapped.ok()) << mapped.error().text;
            EXPECT_TRUE(mapped->bytes() == *c.bytes);
        } else {
            ASSERT_FALSE(mapped.ok());
            EXPECT_EQ(mapped.error().kind, ErrorKind::Runtime);
            EXPECT_NE(mapped.error().text.find(c.error), std::string::npos) << mapped.error().text;
        }
    }
}

// A download replaces a model file by renaming over it; a mapping made before
// keeps the bytes it had, also after a move of the mapping itself.
TEST(MappedFile, KeepsItsBytesWhenTheFileIsReplacedOrRemoved) {
    TempDir temp;
    const std::string old_bytes(10'000, 'o');
    test::write_file(temp / "model.onnx", old_bytes);
    auto mapped = MappedFile::open(temp / "model.onnx");
    ASSERT_TRUE(mapped.ok()) << mapped.error().text;

    test::write_file(temp / "model.onnx.part", std::string(20'000, 'n'));
    std::filesystem::rename(temp / "model.onnx.part", temp / "model.onnx");
    MappedFile moved = std::move(*mapped);
    EXPECT_TRUE(moved.bytes() == old_bytes);
    EXPECT_TRUE(mapped->bytes().empty());

    std::filesystem::remove(temp / "model.onnx");
    EXPECT_TRUE(moved.bytes() == old_bytes);
}

}  // namespace
}  // namespace qz
