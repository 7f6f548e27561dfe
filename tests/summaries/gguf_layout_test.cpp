/*
 * Checks how check_gguf_file judges a model file by its GGUF header: whether it is GGUF at all,
 * whether the header and every tensor's data fit inside the file, and which headers are refused as
 * damaged. Each case writes or cuts a file in the fixture's temporary folder and compares the
 * verdict and its reason text with what is expected. Headers are assembled byte by byte with
 * GgufBytes, so the sizes and offsets in the expected reasons can be traced by hand.
 */
#include "summaries/gguf_layout.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>

#include "support/gguf_bytes.h"
#include "support/temp_dir.h"

namespace qz {
namespace {

namespace fs = std::filesystem;
using test::GgufBytes;

// Metadata value and tensor type numbers of the format.
constexpr std::uint32_t kU8 = 0, kU32 = 4, kF32 = 6, kBool = 7, kString = 8, kArray = 9, kU64 = 10;
constexpr std::uint32_t kTensorF32 = 0, kTensorQ4K = 12, kTensorQ6K = 14;

// Verdicts are compared through these names, so a failing check prints a readable word rather than
// an enum value.
std::string verdict_name(GgufVerdict verdict) {
    switch (verdict) {
        case GgufVerdict::Whole: return "whole";
        case GgufVerdict::NotGguf: return "not GGUF";
        case GgufVerdict::Incomplete: return "incomplete";
        case GgufVerdict::Damaged: return "damaged";
        case GgufVerdict::Unreadable: return "unreadable";
    }
    // Reached only by a value outside the five listed verdicts.
    return "?";
}

class GgufLayout : public ::testing::Test {
protected:
    // Every call overwrites the same model.gguf, so each case sees only its own bytes.
    GgufCheck check(std::string_view bytes) {
        test::write_file(file_, bytes);
        return check_gguf_file(file_);
    }

    test::TempDir dir_;
    fs::path file_ = dir_ / "model.gguf";
};

// The model the real llama-server loads, written by the llama.cpp release's
// own gguf-py: whole as it is, and not whole once it ends before the last
// byte of its tensor data, wherever it is cut.
TEST_F(GgufLayout, TheTinyModelIsWholeExactlyUpToItsLastTensorByte) {
    const fs::path tiny = QZ_TINY_LLAMA_MODEL;
    const GgufCheck whole = check_gguf_file(tiny);
    ASSERT_EQ(whole.verdict, GgufVerdict::Whole) << whole.reason;
    const auto size = fs::file_size(tiny);
    EXPECT_LE(whole.required_size, size);
    // Whatever follows the required size is under 64 bytes, which is no more than the last
    // tensor's alignment padding.
    EXPECT_GT(whole.required_size, size - 64) << "only the last tensor's padding may follow";

    // Each cut size is paired with the verdict expected once the copied file is resized to that
    // size. 8u << 20 is 8388608 bytes, the figure in the reason checked below.
    const struct {
        std::uintmax_t size;
        GgufVerdict verdict;
    } cuts[] = {
        {whole.required_size, GgufVerdict::Whole},
        {whole.required_size - 1, GgufVerdict::Incomplete},
        {8u << 20, GgufVerdict::Incomplete},
        {4096, GgufVerdict::Incomplete},  // inside the tokenizer's vocabulary
        {3, GgufVerdict::NotGguf},
        {0, GgufVerdict::NotGguf},
    };
    for (const auto& cut : cuts) {
        SCOPED_TRACE(cut.size);
        // A fresh copy is made for every cut because resize_file can only shorten real data.
        // Growing a file that was already cut would fill it with zeros instead of restoring the
        // model's bytes.
        fs::copy_file(tiny, file_, fs::copy_options::overwrite_existing);
        fs::resize_file(file_, cut.size);
        const GgufCheck checked = check_gguf_file(file_);
        EXPECT_EQ(verdict_name(checked.verdict), verdict_name(cut.verdict)) << checked.reason;
    }
    fs::copy_file(tiny, file_, fs::copy_options::overwrite_existing);
    // The file is cut to 8388608 bytes, which is still past the header but short of the tensor
    // data, so the reason names both the file size and the required end.
    fs::resize_file(file_, 8u << 20);
    EXPECT_EQ(check_gguf_file(file_).reason,
              "the file has 8388608 bytes, its tensor data ends at byte " + std::to_string(whole.required_size));
    // Shrinking the cut file again needs no fresh copy, and 4096 lies inside the header.
    fs::resize_file(file_, 4096);
    EXPECT_EQ(check_gguf_file(file_).reason, "the file ends at byte 4096, inside its header");
}

// Every kind of metadata value is stepped over; the alignment the metadata
// sets places the tensor data, and the furthest tensor, not the last one
// listed, says where the data ends.
TEST_F(GgufLayout, MetadataIsSteppedOverAndTheAlignmentAndTheFurthestTensorDecide) {
    GgufBytes header;
    // Version 3, three tensors and six metadata entries. The values then cover a string, a bool, a
    // 32-bit float, a string array that holds an empty string, and an array of arrays, so every
    // value type has to be stepped over.
    header.raw("GGUF").u32(3).u64(3).u64(6);
    header.str("general.architecture").u32(kString).str("qwen2");
    header.str("some.flag").u32(kBool).u8(1);
    header.str("some.ratio").u32(kF32).u32(0x3f800000);
    header.str("tokenizer.tokens").u32(kArray).u32(kString).u64(3).str("a").str("").str("longer token");
    header.str("deep.numbers").u32(kArray).u32(kArray).u64(2).u32(kU32).u64(2).u32(1).u32(2).u32(kU8).u64(1).u8(9);
    // An alignment of 64 replaces the default one. It is what pad_to(64) below reproduces.
    header.str("general.alignment").u32(kU32).u32(64);
    // A Q4_K tensor of 256 x 2 (288 bytes) at 128, then an F32 one of 4
    // values at 0 and a Q6_K one of 256 (210 bytes) at 448: the furthest
    // data ends at 658.
    header.str("blk.0.a").u32(2).u64(256).u64(2).u32(kTensorQ4K).u64(128);
    // This tensor is listed after the one at 128, yet it ends at byte 16 of the data, so it shows
    // that the order of the list does not decide where the data ends.
    header.str("blk.0.b").u32(1).u64(4).u32(kTensorF32).u64(0);
    header.str("blk.0.c").u32(1).u64(256).u32(kTensorQ6K).u64(448);
    const std::size_t table_end = header.size();
    // The data section starts at the next multiple of 64 after the tensor table. required is that
    // start plus 658.
    header.pad_to(64);
    const std::uint64_t required = header.size() + 658;
    ASSERT_GT(header.size(), table_end) << "the padding must matter";

    const std::string whole = header.bytes() + std::string(658, '\x5a');
    const GgufCheck checked = check(whole);
    EXPECT_EQ(checked.verdict, GgufVerdict::Whole) << checked.reason;
    EXPECT_EQ(checked.required_size, required);
    // Bytes past the required size do not make the file less whole.
    EXPECT_EQ(check(whole + "trailing bytes").verdict, GgufVerdict::Whole);
    EXPECT_EQ(check(whole.substr(0, whole.size() - 1)).verdict, GgufVerdict::Incomplete);
    // Without the padding the data would seem to end 0 to 63 bytes sooner.
    EXPECT_EQ(check(whole.substr(0, table_end + 658)).verdict, GgufVerdict::Incomplete);

    // A file without tensors is whole once its header is.
    GgufBytes bare;
    // Version 2 with no tensors and one metadata entry. With nothing to place after it, the
    // header's end is the required size, and losing its last byte makes the file Incomplete.
    bare.raw("GGUF").u32(2).u64(0).u64(1).str("general.name").u32(kString).str("n");
    EXPECT_EQ(check(bare.bytes()).verdict, GgufVerdict::Whole);
    EXPECT_EQ(check(bare.bytes().substr(0, bare.size() - 1)).verdict, GgufVerdict::Incomplete);
}

// Headers a damaged or hostile file might hold: each is refused with its
// reason, quickly, and without reading beyond the file.
TEST_F(GgufLayout, HostileOrDamagedHeadersAreRefusedWithTheirReason) {
    // Builds the 24-byte start that all cases share: magic, version 3, a tensor count and a
    // metadata count. 4 + 4 + 8 + 8 = 24 explains "ends at byte 24".
    const auto start = [](std::uint64_t tensors, std::uint64_t entries) {
        GgufBytes b;
        b.raw("GGUF").u32(3).u64(tensors).u64(entries);
        return b;
    };
    // Appends one tensor named "t", pads to 32 and adds 64 zero bytes of data. The cases with no
    // alignment key accept offset 0 and refuse offset 16 against this padding.
    const auto tensor = [](GgufBytes b, std::uint32_t dims, std::vector<std::uint64_t> extent, std::uint32_t type,
                           std::uint64_t offset) {
        b.str("t").u32(dims);
        for (auto e : extent) b.u64(e);
        return b.u32(type).u64(offset).pad_to(32).raw(std::string(64, '\0'));
    };
    // All 64 bits set, which is the largest length or count the format can state.
    const std::uint64_t huge = ~0ull;
    // Case by case: a key length is refused against the 65535 limit before any of it is read. A
    // string, an array count or a run of empty nested arrays that claims more than the file holds
    // ends up as Incomplete. For example, a string value: 24 + 9 (key "k") + 4 (type) + 8 (length)
    // + 1 ("x") = 46. Arrays: 24 + 9 + 4 + 4 + 8 = 49, and 12000 more bytes give 12049. For "a
    // tensor far beyond the end" the data starts at 64 and an 8-float tensor at 2^40 ends at 64 +
    // 2^40 + 32 = 1099511627872.
    const struct {
        const char* name;
        std::string bytes;
        GgufVerdict verdict;
        std::string reason;
    } cases[] = {
        {"a web page", "<!DOCTYPE html><html>", GgufVerdict::NotGguf, "it does not begin with the GGUF magic"},
        {"version 1", GgufBytes().raw("GGUF").u32(1).u64(0).u64(0).bytes(), GgufVerdict::Damaged,
         "GGUF version 1 is not supported"},
        {"big-endian", GgufBytes().raw("GGUF").u32(0x03000000).u64(0).u64(0).bytes(), GgufVerdict::Damaged,
         "GGUF version 50331648 is not supported"},
        {"counts but nothing after them", start(1, 0).bytes(), GgufVerdict::Incomplete,
         "the file ends at byte 24, inside its header"},
        {"a key as long as any file", start(0, 1).u64(huge).raw("x").bytes(), GgufVerdict::Damaged,
         "a metadata key is 18446744073709551615 bytes long, more than 65535"},
        {"a string value as long as any file", start(0, 1).str("k").u32(kString).u64(huge).raw("x").bytes(),
         GgufVerdict::Incomplete, "the file ends at byte 46, inside its header"},
        {"a key longer than keys may be", start(0, 1).u64(65536).raw(std::string(65536, 'k')).bytes(),
         GgufVerdict::Damaged, "a metadata key is 65536 bytes long, more than 65535"},
        {"an unknown value type", start(0, 1).str("k").u32(13).u64(0).bytes(), GgufVerdict::Damaged,
         "unknown metadata value type 13"},
        {"an array whose size overflows", start(0, 1).str("k").u32(kArray).u32(kU64).u64(huge / 4).bytes(),
         GgufVerdict::Incomplete, "the file ends at byte 49, inside its header"},
        {"a string array as long as any file", start(0, 1).str("k").u32(kArray).u32(kString).u64(huge).bytes(),
         GgufVerdict::Incomplete, "the file ends at byte 49, inside its header"},
        {"empty arrays without end", start(0, 1).str("k").u32(kArray).u32(kArray).u64(huge).raw(
             std::string(12000, '\0')).bytes(), GgufVerdict::Incomplete,
         "the file ends at byte 12049, inside its header"},
        {"arrays nested too deep", [&] {
             // Five more array headers of one element each put the u8 array deeper than the 4
             // levels allowed.
             GgufBytes b = start(0, 1).str("k").u32(kArray);
             for (int i = 0; i < 5; ++i) b.u32(kArray).u64(1);
             return b.u32(kU8).u64(0).bytes();
         }(), GgufVerdict::Damaged, "metadata arrays nested more than 4 deep"},
        {"an alignment of another type", start(0, 1).str("general.alignment").u32(kU64).u64(32).bytes(),
         GgufVerdict::Damaged, "general.alignment is not a 32-bit unsigned number"},
        {"an alignment of 0", start(0, 1).str("general.alignment").u32(kU32).u32(0).bytes(), GgufVerdict::Damaged,
         "general.alignment 0 is not a power of two"},
        {"an alignment of 24", start(0, 1).str("general.alignment").u32(kU32).u32(24).bytes(),
         GgufVerdict::Damaged, "general.alignment 24 is not a power of two"},
        {"an alignment given twice",
         start(0, 2).str("general.alignment").u32(kU32).u32(32).str("general.alignment").u32(kU32).u32(32).bytes(),
         GgufVerdict::Damaged, "general.alignment is given twice"},
        {"a tensor name longer than names may be", start(1, 0).str(std::string(65, 'n')).bytes(),
         GgufVerdict::Damaged, "the name of tensor 0 is 65 bytes long, more than 64"},
        {"five dimensions", tensor(start(1, 0), 5, {1, 1, 1, 1, 1}, kTensorF32, 0).bytes(), GgufVerdict::Damaged,
         "tensor 0 has 5 dimensions"},
        {"a removed tensor type", tensor(start(1, 0), 1, {32}, 4, 0).bytes(), GgufVerdict::Damaged,
         "tensor 0 has the unknown type 4"},
        {"an unknown tensor type", tensor(start(1, 0), 1, {32}, 99, 0).bytes(), GgufVerdict::Damaged,
         "tensor 0 has the unknown type 99"},
        {"rows that are not whole blocks", tensor(start(1, 0), 1, {100}, kTensorQ4K, 0).bytes(),
         GgufVerdict::Damaged, "tensor 0's rows are not whole blocks of its type"},
        {"a dimension beyond 2^63", tensor(start(1, 0), 2, {0, huge}, kTensorF32, 0).bytes(), GgufVerdict::Damaged,
         "tensor 0 has a dimension beyond 2^63"},
        {"more elements than there can be", tensor(start(1, 0), 2, {1ull << 32, 1ull << 32}, kTensorF32, 0).bytes(),
         GgufVerdict::Damaged, "tensor 0 has too many elements"},
        {"a data size that overflows", tensor(start(1, 0), 2, {1ull << 31, 1ull << 31}, kTensorF32, 0).bytes(),
         GgufVerdict::Damaged, "tensor 0's data would end beyond any file"},
        {"an offset at the end of the numbers", tensor(start(1, 0), 1, {32}, kTensorF32, huge - 31).bytes(),
         GgufVerdict::Damaged, "tensor 0's data would end beyond any file"},
        {"an offset off the alignment", tensor(start(1, 0), 1, {32}, kTensorF32, 16).bytes(), GgufVerdict::Damaged,
         "tensor 0's data offset 16 is not aligned"},
        {"a tensor far beyond the end", tensor(start(1, 0), 1, {8}, kTensorF32, 1ull << 40).bytes(),
         GgufVerdict::Incomplete, "the file has 128 bytes, its tensor data ends at byte 1099511627872"},
    };
    // Each case must finish within five seconds, so a huge count or length can neither be read nor
    // looped through in full.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto began = std::chrono::steady_clock::now();
        const GgufCheck checked = check(c.bytes);
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
        EXPECT_EQ(verdict_name(checked.verdict), verdict_name(c.verdict));
        EXPECT_EQ(checked.reason, c.reason);
    }
}

// A header that claims more than the header limit inside a file that is
// larger still is damage, and is found without reading that far.
TEST_F(GgufLayout, AHeaderBeyondTheLimitIsDamage) {
    GgufBytes b;
    // A string whose stated length is the header limit itself pushes the header's end past the
    // limit.
    b.raw("GGUF").u32(3).u64(0).u64(1).str("k").u32(kString).u64(kGgufHeaderLimit);
    test::write_file(file_, b.bytes());
    // The file is made longer than that header would need, so the verdict is Damaged rather than
    // Incomplete.
    fs::resize_file(file_, kGgufHeaderLimit + 4096);  // sparse: costs no disk
    const GgufCheck checked = check_gguf_file(file_);
    EXPECT_EQ(checked.verdict, GgufVerdict::Damaged);
    EXPECT_EQ(checked.reason, "its header runs past the first 64 MiB");
}

// Nothing that is no regular file is waited on or read: a pipe without a
// writer answers at once. A link is followed unless refused.
TEST_F(GgufLayout, WhatCannotBeReadIsUnreadable) {
    // Each name below is something other than a regular file: a folder, a FIFO, a link to that
    // FIFO, a link to a missing file and a link to the /dev/zero device. A FIFO with no writer
    // would block a plain open, so the check has to return at once.
    fs::create_directory(dir_ / "folder.gguf");
    ASSERT_EQ(mkfifo((dir_ / "fifo.gguf").c_str(), 0644), 0);
    test::write_file(dir_ / "whole.gguf", test::whole_gguf_model(4096));
    fs::create_symlink(dir_ / "fifo.gguf", dir_ / "link-to-fifo.gguf");
    fs::create_symlink(dir_ / "missing.gguf", dir_ / "dangling.gguf");
    fs::create_symlink("/dev/zero", dir_ / "link-to-zero.gguf");
    fs::create_symlink(dir_ / "whole.gguf", dir_ / "link-to-whole.gguf");
    // These six are Unreadable under both link rules, with the same reason.
    for (const LinkRule links : {LinkRule::Follow, LinkRule::Refuse}) {
        for (const char* name : {"missing.gguf", "folder.gguf", "fifo.gguf", "link-to-fifo.gguf", "dangling.gguf",
                                 "link-to-zero.gguf"}) {
            SCOPED_TRACE(name);
            const GgufCheck checked = check_gguf_file(dir_ / name, links);
            EXPECT_EQ(checked.verdict, GgufVerdict::Unreadable);
            EXPECT_EQ(checked.reason, "not a regular file");
        }
    }
    EXPECT_EQ(check_gguf_file(dir_ / "link-to-whole.gguf").verdict, GgufVerdict::Whole);
    // With LinkRule::Refuse, even a link to a whole model is Unreadable. The default follows the
    // link.
    EXPECT_EQ(check_gguf_file(dir_ / "link-to-whole.gguf", LinkRule::Refuse).verdict, GgufVerdict::Unreadable);
}

TEST(GgufBytes, AWholeTestModelIsWholeAtEverySize) {
    test::TempDir dir;
    // 64 and 65 exercise the smallest sizes and an odd one, and 300000 a larger one. At each size
    // the helper's output is whole, and dropping its last byte makes it not whole.
    for (std::size_t size : {64u, 65u, 4096u, 300000u}) {
        SCOPED_TRACE(size);
        const std::string model = test::whole_gguf_model(size);
        ASSERT_EQ(model.size(), size);
        test::write_file(dir / "m.gguf", model);
        EXPECT_EQ(check_gguf_file(dir / "m.gguf").verdict, GgufVerdict::Whole);
        test::write_file(dir / "m.gguf", model.substr(0, size - 1));
        EXPECT_NE(check_gguf_file(dir / "m.gguf").verdict, GgufVerdict::Whole);
    }
}

}  // namespace
}  // namespace qz
