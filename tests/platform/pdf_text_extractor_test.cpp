// The embedded text of PDFs, read by the PDF text host: the same answers as
// a reading on the calling thread, carried whole or not at all.
#include "platform/pdf_text_extractor.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace qz {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kFixtures = fs::path(QZ_FIXTURES_DIR) / "extraction";

// The stand-in host (tools/pdf-text-stand-in) under the host's name in a
// folder of its own, beside the files it is to misbehave on.
struct StandInHost {
    StandInHost() { fs::create_symlink(fs::path(QZ_BIN_DIR) / "pdf-text-stand-in", host); }

    // A text PDF named so that the stand-in does what `name` says.
    OpenedFile pdf(const std::string& name) {
        fs::copy_file(kFixtures / "text_32_alphanumerics.pdf", dir / name);
        std::error_code error;
        OpenedFile file = OpenedFile::open(dir / name, error);
        EXPECT_FALSE(error) << name;
        return file;
    }

    test::TempDir dir;
    fs::path host = dir / std::string(kPdfTextHostName);
};

PdfText interrupted() {
    PdfText text;
    text.interrupted = true;
    return text;
}

PdfText reader_failed() {
    PdfText text;
    text.reader_failed = true;
    return text;
}

// Children of this process that have ended and not been reaped.
std::vector<int> zombie_children() {
    std::vector<int> zombies;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        const auto name_end = line.rfind(')');
        if (name_end == std::string::npos) continue;
        std::istringstream fields(line.substr(name_end + 1));
        std::string state;
        int parent = 0;
        fields >> state >> parent;
        if (parent == getpid() && state == "Z") zombies.push_back(std::stoi(entry.path().filename().string()));
    }
    return zombies;
}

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

// A host that crashes on a file, or ends or answers without a whole answer
// of its own accord, leaves the file unread; the next file is read by a host
// started anew, and no ended host is left unreaped.
TEST(PdfTextHostTest, HostEndingWithoutAWholeAnswerFailsTheFile) {
    StandInHost stand_in;
    int next = 0;
    for (const char* name : {"host-segv.pdf", "host-exit1.pdf", "host-garbage.pdf", "host-cut.pdf", "host-pad.pdf"}) {
        const OpenedFile file = stand_in.pdf(name);
        EXPECT_EQ(extract_pdf_text(stand_in.host, file, 64 << 20, 60s), reader_failed()) << name;
        const OpenedFile plain = stand_in.pdf("next" + std::to_string(++next) + ".pdf");
        EXPECT_EQ(extract_pdf_text(stand_in.host, plain, 64 << 20, 60s),
                  read_pdf_text(plain.descriptor_path(), 64 << 20, 60s))
            << name;
    }
    EXPECT_TRUE(zombie_children().empty());
}

// A host ended by a signal that the caller did not send leaves nothing known
// of the file: a passing failure, not one of the file.
TEST(PdfTextHostTest, HostKilledFromOutsideIsInterrupted) {
    for (const int signal : {SIGKILL, SIGTERM, SIGINT, SIGHUP}) {
        StandInHost stand_in;
        ASSERT_EQ(mkfifo((stand_in.dir / "host-pid").c_str(), 0600), 0);
        const OpenedFile file = stand_in.pdf("host-pause.pdf");
        auto reading = std::async(std::launch::async, [&] { return extract_pdf_text(stand_in.host, file, 64 << 20, 60s); });
        std::ifstream fifo(stand_in.dir / "host-pid");
        int pid = 0;
        ASSERT_TRUE(fifo >> pid) << signal;
        ASSERT_EQ(kill(pid, signal), 0);
        EXPECT_EQ(reading.get(), interrupted()) << signal;
    }
    EXPECT_TRUE(zombie_children().empty());
}

// Threads reading at once each get the answer to their own file.
TEST(PdfTextHostTest, ThreadsReadingAtOnceGetTheirOwnAnswers) {
    const std::vector<const char*> names = {"text_32_alphanumerics.pdf", "damaged.pdf", "encrypted.pdf",
                                            "scan_a4_text.pdf", "text_31_alphanumerics.pdf"};
    std::vector<PdfText> expected;
    for (const char* name : names) {
        std::error_code error;
        const OpenedFile file = OpenedFile::open(kFixtures / name, error);
        ASSERT_FALSE(error);
        expected.push_back(read_pdf_text(file.descriptor_path(), 64 << 20, 60s));
    }
    std::vector<std::thread> threads;
    std::vector<int> wrong(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 10; ++round) {
                const std::size_t which = static_cast<std::size_t>(t + round) % names.size();
                std::error_code error;
                const OpenedFile file = OpenedFile::open(kFixtures / names[which], error);
                if (error || extract_pdf_text(file, 64 << 20, 60s) != expected[which]) ++wrong[t];
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong, std::vector<int>(8, 0));
}

// Without a host the reading stays on the calling thread, with the same text.
TEST(PdfTextHostTest, MissingHostLeavesTheReadingHere) {
    test::TempDir dir;
    std::error_code error;
    const OpenedFile file = OpenedFile::open(kFixtures / "text_32_alphanumerics.pdf", error);
    ASSERT_FALSE(error);
    const PdfText here = read_pdf_text(file.descriptor_path(), 64 << 20, 60s);
    EXPECT_EQ(extract_pdf_text(dir / "no-such-host", file, 64 << 20, 60s), here);
    // A program that ends before it says it is ready is none either.
    test::write_file(dir / "not-a-program", "#!/bin/sh\nexit 3\n");
    fs::permissions(dir / "not-a-program", fs::perms::owner_all);
    EXPECT_EQ(extract_pdf_text(dir / "not-a-program", file, 64 << 20, 60s), here);
}

}  // namespace
}  // namespace qz
