/*
 * Tests the OCR layer from its pure helpers up to the shared worker pool. ocr_page_text collapses
 * recognised lines, ocr_language_preferences maps locale variables to recogniser codes, and
 * ocr_languages_from_environment keeps the codes whose data is installed. ocr_pdf is then run on
 * fixture scans for text, page counts and error strings. OcrWorkers is checked by comparing pooled
 * calls with solo ones, and by stopping the pool and passing turns. Several tests set
 * TESSDATA_PREFIX and LANGUAGE with setenv, which lasts for the rest of the process, so
 * english_and_italian pins both the data folder and the codes.
 */
#include "platform/ocr_engine.h"

#include <dlfcn.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace qz {
namespace {

// Every fixture, including the docx used as a non-PDF, is read from the extraction subfolder of
// QZ_FIXTURES_DIR.
const std::filesystem::path kFixtures = std::filesystem::path(QZ_FIXTURES_DIR) / "extraction";

// A file opened as the reader opens it.
OpenedFile opened(const std::filesystem::path& path) {
    // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions returning
    // void; on failure the file is still returned, and the caller's ocr_pdf sees whatever open
    // produced.
    std::error_code error;
    OpenedFile file = OpenedFile::open(path, error);
    EXPECT_FALSE(error) << path << ": " << error.message();
    return file;
}

OpenedFile fixture(const char* name) { return opened(kFixtures / name); }

// The installed English and Italian data, whatever the machine's locale.
OcrOptions english_and_italian() {
    // Removed first, so that a temporary folder left in TESSDATA_PREFIX by an earlier test cannot
    // redirect the default data lookup.
    unsetenv("TESSDATA_PREFIX");
    OcrOptions options;
    options.languages.data_dir = ocr_languages_from_environment().data_dir;
    // Fixed codes make the result independent of whatever LANGUAGE an earlier test left set.
    options.languages.codes = {"eng", "ita"};
    return options;
}

// Each case traces one rule: outer blanks are trimmed, inner runs become one space, lines left
// empty are dropped, and the rest are joined by single newlines; no lines at all gives an empty
// string.
TEST(OcrPageTextTest, CollapsesEachLineAndDropsEmptyOnes) {
    const struct {
        std::vector<std::string> lines;
        const char* expected;
    } cases[] = {
        {{"  leading blanks and   a run  \n"}, "leading blanks and a run"},
        {{"first\n", " \t \n", "", "second\n"}, "first\nsecond"},
        {{"no\xC2\xA0" "break\xE3\x80\x80wide\xE2\x80\xA8sep"}, "no break wide sep"},
        {{"\xC2\xA0\n"}, ""},
        {{}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ocr_page_text(c.lines), c.expected) << c.expected;
}

// Arguments go in the order LANGUAGE, LC_ALL, LC_MESSAGES, LANG. For example, "it:en_GB" with LANG
// de_DE gives ita, eng, then deu, while three English variants collapse to a single eng. C or an
// empty locale falls back to eng, and in "xx:" the unknown entry and the empty one are skipped
// before nb maps to nor.
TEST(OcrLanguageTest, LocaleVariablesGiveTesseractCodesInPreferenceOrder) {
    using Codes = std::vector<std::string>;
    const struct {
        const char* language;
        const char* lc_all;
        const char* lc_messages;
        const char* lang;
        Codes expected;
    } cases[] = {
        {"", "", "", "it_IT.UTF-8", {"ita"}},
        {"it:en_GB", "", "", "de_DE.UTF-8", {"ita", "eng", "deu"}},
        {"", "fr_FR.UTF-8", "en_US.UTF-8", "it_IT.UTF-8", {"fra"}},  // LC_ALL wins over the rest
        {"", "", "pt_BR", "it_IT.UTF-8", {"por"}},
        {"en_US:en_GB:en", "", "", "en_US.UTF-8", {"eng"}},
        {"", "", "", "C.UTF-8", {"eng"}},
        {"", "", "", "", {"eng"}},
        {"", "", "", "zh_TW.UTF-8", {"chi_tra"}},
        {"", "", "", "zh_CN.UTF-8", {"chi_sim"}},
        {"", "", "", "sr_RS@latin", {"srp_latn"}},
        {"xx:", "", "", "nb_NO.UTF-8", {"nor"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ocr_language_preferences(c.language, c.lc_all, c.lc_messages, c.lang), c.expected)
            << c.language << " | " << c.lc_all << " | " << c.lc_messages << " | " << c.lang;
    }
}

// The ita file is empty, so only its name is needed for it to count as installed. fr and en are
// dropped because no data files exist for them.
TEST(OcrLanguageTest, KeepsOnlyLanguagesWhoseDataIsInstalled) {
    test::TempDir data;
    test::write_file(data / "ita.traineddata", "");
    setenv("TESSDATA_PREFIX", data.path().c_str(), 1);
    setenv("LANGUAGE", "fr:it:en", 1);
    const OcrLanguages languages = ocr_languages_from_environment();
    EXPECT_EQ(languages.data_dir, data.path());
    EXPECT_EQ(languages.codes, std::vector<std::string>{"ita"});
}

// Exactly one blank line must separate the first and third pages, so the blank middle page adds no
// line of its own; only two pages count as having text.
TEST(OcrPdfTest, BlankMiddlePageLeavesOneEmptyLineBetweenTheOthers) {
    const OcrDocumentText result = ocr_pdf(fixture("scan_three_pages_blank_middle.pdf"), english_and_italian());
    ASSERT_FALSE(result.error) << *result.error;
    EXPECT_EQ(result.pages_with_text, 2u);
    const std::size_t gap = result.text.find("\n\n");
    ASSERT_NE(gap, std::string::npos) << result.text;
    EXPECT_EQ(result.text.find("\n\n", gap + 1), std::string::npos) << result.text;
    EXPECT_EQ(result.text.find("\n\n\n"), std::string::npos) << result.text;
    const std::string first = result.text.substr(0, gap);
    const std::string third = result.text.substr(gap + 2);
    EXPECT_EQ(first,
              "The quick brown fox jumps over\nthe lazy dog near the river bank.\nInvoice number 4821 is paid.");
    // The Italian page is checked for a word and a number rather than in full, as its other words
    // may vary.
    EXPECT_NE(third.find("citt\xC3\xA0"), std::string::npos) << third;
    EXPECT_NE(third.find("7315"), std::string::npos) << third;
}

// The fixture has 120 one-line pages; the text must start at page 1, join pages by a blank line,
// and stop at page 80.
TEST(OcrPdfTest, ReadsOnlyTheFirstEightyPages) {
    const OcrDocumentText result = ocr_pdf(fixture("scan_120_tiny_pages.pdf"), english_and_italian());
    ASSERT_FALSE(result.error) << *result.error;
    EXPECT_EQ(result.pages_with_text, 80u);
    EXPECT_TRUE(result.text.starts_with("Page 1\n\nPage 2\n\n")) << result.text.substr(0, 40);
    EXPECT_TRUE(result.text.ends_with("\n\nPage 80")) << result.text.substr(result.text.size() - 40);
}

// A scan with nothing on it must succeed with empty text and a zero count, not report an error.
TEST(OcrPdfTest, BlankScanIsEmptyTextNotAFailure) {
    const OcrDocumentText result = ocr_pdf(fixture("scan_all_blank.pdf"), english_and_italian());
    ASSERT_FALSE(result.error) << *result.error;
    EXPECT_EQ(result.text, "");
    EXPECT_EQ(result.pages_with_text, 0u);
}

// An empty data folder leaves no usable codes, and ocr_pdf must then return the same error string
// it gives when the recogniser fails.
TEST(OcrPdfTest, NoUsableLanguageFailsLikeAMissingRecognizer) {
    test::TempDir empty;
    setenv("TESSDATA_PREFIX", empty.path().c_str(), 1);
    setenv("LANGUAGE", "it:en", 1);
    OcrOptions options;
    options.languages = ocr_languages_from_environment();
    EXPECT_TRUE(options.languages.codes.empty());
    const OcrDocumentText from_environment = ocr_pdf(fixture("scan_italian.pdf"), options);
    EXPECT_EQ(from_environment.error, std::optional<std::string>("windows_ocr_failed"));

    // Data that vanished, or is not trained data at all, after the check.
    test::write_file(empty / "eng.traineddata", "not trained data");
    // The codes are set by hand to get past the installed-data filter, so the bogus file written
    // above reaches the recogniser itself.
    options.languages.codes = {"eng"};
    const OcrDocumentText broken = ocr_pdf(fixture("scan_italian.pdf"), options);
    EXPECT_EQ(broken.error, std::optional<std::string>("windows_ocr_failed"));
}

// Each renderer message is passed through unchanged, and the text stays empty. The docx and the
// header-only file both fail on the xref table, while a zero-byte file fails earlier as an empty
// stream.
TEST(OcrPdfTest, UnloadablePdfFailsWithTheRenderersMessage) {
    const OcrOptions options = english_and_italian();
    test::TempDir dir;
    test::write_file(dir / "empty.pdf", "");
    test::write_file(dir / "header-only.pdf", "%PDF-1.4\n");
    const struct {
        std::filesystem::path path;
        const char* error;
    } cases[] = {
        {kFixtures / "damaged.pdf", "Couldn't read xref table"},
        {kFixtures / "encrypted.pdf", "the PDF document is protected by a password"},
        {kFixtures / "word_plain_text.docx", "Couldn't read xref table"},
        {dir / "empty.pdf", "Document stream is empty"},
        {dir / "header-only.pdf", "Couldn't read xref table"},
    };
    for (const auto& c : cases) {
        const OcrDocumentText result = ocr_pdf(opened(c.path), options);
        EXPECT_EQ(result.error, std::optional<std::string>(c.error)) << c.error;
        EXPECT_EQ(result.text, "");
    }
}

// With ita as the only language, the expected accented letters must come out exactly, line breaks
// included.
TEST(OcrPdfTest, ItalianDataReadsAccentedLetters) {
    OcrOptions options = english_and_italian();
    options.languages.codes = {"ita"};
    const OcrDocumentText result = ocr_pdf(fixture("scan_italian.pdf"), options);
    ASSERT_FALSE(result.error) << *result.error;
    EXPECT_EQ(result.text,
              "Il gatto dorme sul divano rosso\nperch\xC3\xA9 la citt\xC3\xA0 \xC3\xA8 tranquilla.\n"
              "La fattura numero 7315 \xC3\xA8 saldata.");
}

// Files read by workers several pages at once, their pages interleaved on the
// workers, give what one recogniser reading each file page by page gives:
// texts, page counts and failures alike.
TEST(OcrWorkersTest, PagesReadAtOnceGiveWhatOneRecogniserGivesPageByPage) {
    // A data folder holding a fake eng file, so the last case fails inside the recogniser rather
    // than at the language check.
    test::TempDir broken_data;
    test::write_file(broken_data / "eng.traineddata", "not trained data");
    OcrOptions broken = english_and_italian();
    broken.languages.data_dir = broken_data.path();
    broken.languages.codes = {"eng"};
    const struct {
        const char* name;
        OcrOptions options;
    } cases[] = {
        {"scan_three_pages_blank_middle.pdf", english_and_italian()},
        {"scan_120_tiny_pages.pdf", english_and_italian()},
        {"scan_italian.pdf", english_and_italian()},
        {"scan_all_blank.pdf", english_and_italian()},
        {"damaged.pdf", english_and_italian()},
        {"encrypted.pdf", english_and_italian()},
        {"scan_three_pages_blank_middle.pdf", broken},
    };
    // The reference results are computed one file at a time, before any pool exists.
    const std::size_t count = std::size(cases);
    std::vector<OpenedFile> pdfs;
    std::vector<OcrDocumentText> alone;
    for (const auto& c : cases) {
        pdfs.push_back(fixture(c.name));
        // pdfs.back() is used before the next push_back can move the vector's elements, and the
        // threads below index pdfs only after it is complete.
        alone.push_back(ocr_pdf(pdfs.back(), c.options));
    }

    // Three workers for seven concurrent calls force pages from different files to share workers.
    OcrWorkers workers(3);
    std::vector<OcrDocumentText> together(count);
    {
        // jthreads join in their destructors, so every entry of together is written before this
        // block ends and the comparisons begin.
        std::vector<std::jthread> callers;
        for (std::size_t i = 0; i < count; ++i) {
            // Later files first in turn, so that turns and arrival disagree.
            callers.emplace_back([&, i] {
                // Turns run from 7 for the first file down to 1 for the last.
                together[i] = ocr_pdf(pdfs[i], cases[i].options, {&workers, count - i});
            });
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(together[i].error, alone[i].error);
        EXPECT_EQ(together[i].text, alone[i].text);
        EXPECT_EQ(together[i].pages_with_text, alone[i].pages_with_text);
    }
    // These confirm that the references themselves are meaningful: the long file really stopped at
    // 80 pages, and the broken case really failed.
    EXPECT_EQ(alone[1].pages_with_text, 80u);
    EXPECT_EQ(alone.back().error, std::optional<std::string>("windows_ocr_failed"));
}

// poppler (22.12) sets two colour profiles of its own, process-wide and
// without a lock, when the process's first page state is made. Workers have
// them set before any of them draws a page, so that two workers drawing their
// first pages at once never both set them.
TEST(OcrWorkersTest, PopplersColourProfilesAreSetBeforeAnyWorkerDraws) {
    // Whether poppler holds the profile of this name (a shared_ptr, whose
    // first word is the pointer it holds); none when it keeps no such profile.
    const auto profile_set = [](const char* symbol) -> std::optional<bool> {
        // RTLD_DEFAULT searches the symbols already loaded in the process; a null result means
        // this poppler exports no such symbol.
        const void* place = dlsym(RTLD_DEFAULT, symbol);
        if (place == nullptr) return std::nullopt;
        return *static_cast<const void* const*>(place) != nullptr;
    };
    // The mangled names of the two static profile members.
    const char* const profiles[] = {"_ZN8GfxState11sRGBProfileE", "_ZN8GfxState10XYZProfileE"};
    for (const char* profile : profiles) {
        const std::optional<bool> set = profile_set(profile);
        if (!set) GTEST_SKIP() << "this poppler keeps no " << profile;
        // Any earlier test that drew a page has already set the profiles, so in a full run this
        // test skips and only gives an answer when run by itself.
        if (*set) GTEST_SKIP() << "a page was drawn earlier in this process; the test tells only on its own";
    }
    OcrWorkers workers(2);
    // Merely constructing the pool, without drawing any page, must leave both profiles set.
    for (const char* profile : profiles) EXPECT_EQ(profile_set(profile), std::optional<bool>(true)) << profile;
}

TEST(OcrWorkersTest, StoppedWorkersAnswerWaitingAndLaterCallsAtOnce) {
    const OcrOptions options = english_and_italian();
    const OpenedFile pages = fixture("scan_120_tiny_pages.pdf");
    // One worker and 120 pages, at most 80 of them read, ensure the call is still waiting when
    // stop() arrives.
    OcrWorkers workers(1);
    OcrDocumentText waiting;
    std::jthread caller([&] { waiting = ocr_pdf(pages, options, {&workers, 0}); });
    // Eighty pages keep the one worker busy long after this.
    workers.stop();
    // Joined before waiting is read, since the thread writes it.
    caller.join();
    EXPECT_EQ(waiting.error, std::optional<std::string>(kOcrStoppedText));
    EXPECT_EQ(waiting.text, "");
    // A call made after stop() must return the same stopped text without reading anything.
    const OcrDocumentText later = ocr_pdf(fixture("scan_italian.pdf"), options, {&workers, 0});
    EXPECT_EQ(later.error, std::optional<std::string>(kOcrStoppedText));
}

// Once its caller has gone past a turn, a call of that turn is ended: its
// pages not yet begun are dropped, the one under way cancelled, and it
// answers at once, as does a later call of that turn; a call of a later turn
// reads as alone.
TEST(OcrWorkersTest, PassedTurnsAnswerAtOnceAndLaterTurnsReadAsAlone) {
    const OcrOptions options = english_and_italian();
    const OpenedFile passed_pages = fixture("scan_120_tiny_pages.pdf");
    const OpenedFile later_pages = fixture("scan_three_pages_blank_middle.pdf");
    // The solo reference is computed before the pool exists.
    const OcrDocumentText alone = ocr_pdf(later_pages, options);
    OcrWorkers workers(2);
    OcrDocumentText passed, later;
    {
        std::jthread passed_call([&] { passed = ocr_pdf(passed_pages, options, {&workers, 1}); });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        // The loop polls until the turn-1 call has a page under way, so the pass below must cancel
        // running work and not just queued pages; a one-minute deadline keeps a hang from blocking
        // the run.
        while (workers.pages_begun() == 0) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no page was begun";
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::jthread later_call([&] { later = ocr_pdf(later_pages, options, {&workers, 2}); });
        // pass(2) ends the turn-1 call, while the turn-2 call goes on to read in full; the
        // following pass(1) must not bring turn 1 back.
        workers.pass(2);
        workers.pass(1);  // no step back
    }
    EXPECT_EQ(passed.error, std::optional<std::string>(kOcrStoppedText));
    EXPECT_EQ(passed.text, "");
    // Eighty pages take the two workers far longer than the pass took to come.
    EXPECT_LT(workers.pages_begun(), 80u);
    EXPECT_EQ(later.error, alone.error);
    EXPECT_EQ(later.text, alone.text);
    EXPECT_EQ(later.pages_with_text, alone.pages_with_text);

    // A turn-0 call after the pass must answer without beginning a single page, so the counter
    // stays put.
    const std::uint64_t begun = workers.pages_begun();
    EXPECT_EQ(ocr_pdf(passed_pages, options, {&workers, 0}).error, std::optional<std::string>(kOcrStoppedText));
    EXPECT_EQ(workers.pages_begun(), begun);
    // Turn 2 is not passed, so a fresh call of that turn still reads as alone.
    const OcrDocumentText again = ocr_pdf(later_pages, options, {&workers, 2});
    EXPECT_EQ(again.text, alone.text);
}

}  // namespace
}  // namespace qz
