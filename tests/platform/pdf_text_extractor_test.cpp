// The embedded text of PDFs, read by the PDF text host: the same answers as
// a reading on the calling thread, carried whole or not at all.
#include "platform/pdf_text_extractor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace qz {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kFixtures = fs::path(QZ_FIXTURES_DIR) / "extraction";

TEST(PdfTextHostTest, AnswersCarryEveryFieldOrNothing) {
    const std::vector<PdfText> answers = {
        PdfText{"page one\npage two \xC3\xA9\n", std::nullopt},
        PdfText{{}, std::nullopt},
        PdfText{{}, std::string("the PDF document is protected by a password")},
        PdfText{{}, std::string("Permission denied"), false, std::make_error_code(std::errc::permission_denied)},
        PdfText{{}, std::string()},
        PdfText{{}, std::nullopt, true},
        PdfText{{}, std::nullopt, false, {}, true},
        PdfText{std::string("bytes \0 and\n1 2 3\n", 18), std::nullopt},
    };
    for (const PdfText& answer : answers) {
        const std::string bytes = encode_pdf_text(answer);
        EXPECT_EQ(decode_pdf_text(bytes), answer) << bytes;
        // Cut anywhere, or followed by more, it is no answer.
        for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
            EXPECT_FALSE(decode_pdf_text(bytes.substr(0, cut)).has_value()) << bytes << cut;
        }
        EXPECT_FALSE(decode_pdf_text(bytes + "x").has_value()) << bytes;
    }
    for (const char* bytes : {"", "0 0 0 0 0 0", "0 0 0 0 0 0 \n", "2 0 0 0 0 0\n", "0 0 0 5 0 0\n",
                              "0 0 1 0 18446744073709551615 1\nx", "-0 0 0 0 0 0\n", "0 0 0 0 1 0\n"}) {
        EXPECT_FALSE(decode_pdf_text(bytes).has_value()) << bytes;
    }
}

// The host reads what a reading on this thread reads, failures and their
// messages included.
TEST(PdfTextHostTest, HostReadsAsTheCallingThreadWould) {
    for (const char* name : {"text_32_alphanumerics.pdf", "text_31_alphanumerics.pdf", "damaged.pdf", "encrypted.pdf",
                             "scan_a4_text.pdf", "scan_120_tiny_pages.pdf"}) {
        std::error_code error;
        const OpenedFile file = OpenedFile::open(kFixtures / name, error);
        ASSERT_FALSE(error) << name;
        const PdfText hosted = extract_pdf_text(file, 64 << 20, 60s);
        const PdfText here = read_pdf_text(file.descriptor_path(), 64 << 20, 60s);
        EXPECT_EQ(hosted, here) << name;
        EXPECT_FALSE(hosted.over_time) << name;
    }
    std::error_code error;
    const OpenedFile file = OpenedFile::open(kFixtures / "text_32_alphanumerics.pdf", error);
    ASSERT_FALSE(error);
    EXPECT_TRUE(extract_pdf_text(file, 10, 60s).over_limit);
    // On the calling thread the time is looked at between pages (and after
    // the loading), so a reading with no time stops there.
    EXPECT_EQ(read_pdf_text(file.descriptor_path(), 64 << 20, 0ms),
              (PdfText{{}, std::nullopt, false, {}, true}));
}

}  // namespace
}  // namespace qz
