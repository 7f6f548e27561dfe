#include "indexing/text_extraction.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <utility>
#include <vector>

#include "core/utf16.h"
#include "indexing/document_readers.h"
#include "indexing_test_support.h"
#include "support/pdf_bytes.h"
#include "support/temp_dir.h"

// Rendering a PDF whose font is not embedded makes poppler ask fontconfig for
// a substitute, and fontconfig keeps a few hundred bytes it never frees. That
// is the library's own, once per process; leaks of ours are still reported.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace qz {
namespace {

const std::filesystem::path kFixtures = std::filesystem::path(QZ_FIXTURES_DIR) / "extraction";

void write_large_word_file(const std::filesystem::path& path, int paragraphs);

TEST(SupportedExtensionTest, KnowsOnlyTheFiveExtensionsInAnyCase) {
    const struct {
        const char* path;
        const char* expected;  // nullptr: not supported
    } cases[] = {
        {"Notes.MD", "md"},
        {"a.Docx", "docx"},
        {"/home/u/Report.PDF", "pdf"},
        {"dir.pdf/data.csv", "csv"},
        {"list.TxT", "txt"},
        {".pdf", nullptr},
        {".txt", nullptr},
        {"README", nullptr},
        {"data.csv.bak", nullptr},
        {"archive.tar.gz", nullptr},
        {"notes.", nullptr},
        {"..", nullptr},
        {"old.doc", nullptr},
        {"notes.markdown", nullptr},
        {"readme.text", nullptr},
        {"letter.rtf", nullptr},
        {"dir.pdf/", nullptr},
        {"bad.\xff" "pdf", nullptr},
        // Full-width letters lower-case to full-width letters, not to ASCII.
        {"wide.\xEF\xBC\xB0\xEF\xBC\xA4\xEF\xBC\xA6", nullptr},
    };
    for (const auto& c : cases) {
        const auto got = supported_extension(c.path);
        if (c.expected == nullptr) {
            EXPECT_FALSE(got.has_value()) << c.path << " gave " << got.value_or("");
        } else {
            EXPECT_EQ(got, std::optional<std::string>(c.expected)) << c.path;
        }
    }
}

TEST(TextReaderTest, InvalidUtf8BecomesOneReplacementPerMaximalSubpart) {
    const std::string fffd = "\xEF\xBF\xBD";
    const struct {
        std::string bytes;
        std::string expected;
    } cases[] = {
        {"plain ascii", "plain ascii"},
        {"caff\xC3\xA8 \xE2\x82\xAC \xF0\x9F\x98\x80", "caff\xC3\xA8 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"a\xFF" "b", "a" + fffd + "b"},
        {"end\xC3", "end" + fffd},
        {"a\xE2\x82" "b", "a" + fffd + "b"},                     // truncated 3-byte sequence: one
        {"\xF0\x9F\x98", fffd},                                  // truncated 4-byte sequence: one
        {"\xC0\xAF", fffd + fffd},                               // overlong form
        {"\xE0\x80\xAF", fffd + fffd + fffd},                    // overlong 3-byte form
        {"\xED\xA0\x80", fffd + fffd + fffd},                    // surrogate
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},         // above U+10FFFF
        {"\x80\x80", fffd + fffd},                               // lone continuation bytes
        {"\xEF\xBB\xBFhi", "\xEF\xBB\xBFhi"},                    // a byte-order mark stays
        {std::string("h\0i\0", 4), std::string("h\0i\0", 4)},   // UTF-16 is not detected
    };
    for (const auto& c : cases) EXPECT_EQ(decode_utf8_lossy(c.bytes), c.expected) << c.bytes;
}

// UTF-16 of `units`, little-endian or big-endian.
std::string utf16_bytes(std::u16string_view units, bool little_endian) {
    std::string out;
    for (const char16_t unit : units) {
        const char high = static_cast<char>(unit >> 8);
        const char low = static_cast<char>(unit & 0xFF);
        out += little_endian ? std::string{low, high} : std::string{high, low};
    }
    return out;
}

// A text file that begins with a UTF-16 byte-order mark is UTF-16 of that
// order, its mark kept as a UTF-8 mark is; any other file is UTF-8, however
// much it looks like UTF-16.
TEST(TextReaderTest, AUtf16MarkChoosesUtf16OfItsOrderAndNothingElseIsGuessed) {
    using namespace std::string_literals;
    const std::string fffd = "\xEF\xBF\xBD";
    const std::string mark = "\xEF\xBB\xBF";
    const std::u16string sample = u"\uFEFFNote: caff\u00E8 \u4E2D\U0001F600\r\nend";
    const std::string sample_text = mark + "Note: caff\xC3\xA8 \xE4\xB8\xAD\xF0\x9F\x98\x80\r\nend";
    const struct {
        const char* name;
        std::string bytes;
        std::string text;
    } cases[] = {
        {"le.txt", utf16_bytes(sample, true), sample_text},
        {"be.md", utf16_bytes(sample, false), sample_text},
        {"lone-high.csv", utf16_bytes(u"\uFEFFa\xD83D;b", true), mark + "a" + fffd + ";b"},
        {"lone-low.txt", utf16_bytes(u"\uFEFFa\xDE00" "b", false), mark + "a" + fffd + "b"},
        {"odd-le.txt", utf16_bytes(u"\uFEFFab", true) + "c", mark + "ab" + fffd},
        {"odd-be.txt", utf16_bytes(u"\uFEFFab", false) + "c", mark + "ab" + fffd},
        {"mark-only.txt", "\xFF\xFE", mark},
        {"mark-and-a-byte.txt", "\xFE\xFF" "a", mark + fffd},
        // No mark: the bytes are UTF-8, as they always were.
        {"no-mark.txt", utf16_bytes(u"hi", true), "h\0i\0"s},
        {"ff-ff.txt", "\xFF\xFF" "ab", fffd + fffd + "ab"},
        {"fe-fe.txt", "\xFE\xFE" "ab", fffd + fffd + "ab"},
        {"ff.txt", "\xFF" "ab", fffd + "ab"},
        {"fe.txt", "\xFE", fffd},
        {"mark-later.txt", "a\xFF\xFE" "b", "a" + fffd + fffd + "b"},
        {"utf8-mark.txt", mark + "hi", mark + "hi"},
    };
    test::TempDir dir;
    for (const auto& c : cases) {
        test::write_file(dir / c.name, c.bytes);
        const std::string extension = std::filesystem::path(c.name).extension().string().substr(1);
        const auto result = extract_document_text(dir / c.name, extension);
        ASSERT_TRUE(result.ok()) << c.name << ": " << result.error();
        EXPECT_EQ(result.value(), (ExtractedText{c.text, "native", 0, 0})) << c.name;
        EXPECT_EQ(begins_with_utf16_mark(dir / c.name), utf16_mark_order(c.bytes).has_value()) << c.name;
    }
    EXPECT_FALSE(begins_with_utf16_mark(dir / "missing.txt"));
}

TEST(TextReaderTest, ReadsFilesWholeAndReportsIoErrors) {
    test::TempDir dir;
    test::write_file(dir / "empty.txt", "");
    test::write_file(dir / "mixed.csv", "a;b\n\xFF;\xEF\xBB\xBF\n");

    const auto empty = extract_document_text(dir / "empty.txt", "txt");
    ASSERT_TRUE(empty.ok()) << empty.error();
    EXPECT_EQ(empty.value(), (ExtractedText{"", "native", 0, 0}));

    const auto mixed = extract_document_text(dir / "mixed.csv", "csv");
    ASSERT_TRUE(mixed.ok()) << mixed.error();
    EXPECT_EQ(mixed->text, "a;b\n\xEF\xBF\xBD;\xEF\xBB\xBF\n");

    const auto missing = extract_document_text(dir / "missing.md", "md");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "No such file or directory");

    std::filesystem::create_directory(dir / "folder.txt");
    const auto folder = extract_document_text(dir / "folder.txt", "txt");
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.error(), "Is a directory");
}

TEST(TextReaderTest, FilesOver64MiBAreRefused) {
    EXPECT_EQ(file_size_refusal(0, kMaxTextFileBytes), std::nullopt);
    EXPECT_EQ(file_size_refusal(kMaxTextFileBytes, kMaxTextFileBytes), std::nullopt);
    EXPECT_EQ(file_size_refusal(kMaxTextFileBytes + 1, kMaxTextFileBytes), "file is larger than 64 MiB");

    test::TempDir dir;
    std::ofstream(dir / "server.log.txt").put('x');
    std::filesystem::resize_file(dir / "server.log.txt", kMaxTextFileBytes + 1);  // sparse
    const auto result = extract_document_text(dir / "server.log.txt", "txt");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "file is larger than 64 MiB");
}

// Only a regular file is read: a pipe would wait for a writer for ever, a
// device may never end, and a link (the scan lists none) may lead anywhere,
// even to a document. None of this is the file's content.
TEST(ExtractDocumentTextTest, WhatIsNoLongerAFileFailsForEveryReader) {
    test::TempDir dir;
    for (const char* extension : {"txt", "md", "csv", "docx", "pdf"}) {
        const auto folder = dir / (std::string("folder.") + extension);
        const auto pipe = dir / (std::string("pipe.") + extension);
        const std::string type = extension;
        const auto document = type == "pdf" ? kFixtures / "text_32_alphanumerics.pdf"
                              : type == "docx" ? kFixtures / "word_deflate.docx"
                                               : dir / ("document." + type);
        test::write_file(dir / ("document." + type), "a readable document");
        ASSERT_TRUE(extract_document_text(document, extension).ok()) << document;
        std::filesystem::create_directory(folder);
        ASSERT_EQ(mkfifo(pipe.c_str(), 0644), 0);
        std::filesystem::create_symlink("/dev/zero", dir / ("zero." + type));
        std::filesystem::create_symlink(document, dir / ("link." + type));
        const struct {
            std::string name;
            const char* error;
        } cases[] = {
            {"folder", "Is a directory"},
            {"pipe", "not a regular file"},
            {"zero", "not a regular file"},
            {"link", "not a regular file"},
        };
        for (const auto& c : cases) {
            const auto result = extract_document_text(dir / (c.name + "." + extension), extension);
            ASSERT_FALSE(result.ok()) << c.name << "." << extension;
            EXPECT_EQ(result.error(), c.error) << c.name << "." << extension;
            EXPECT_EQ(result.failure_kind(), ExtractionFailure::Io) << c.name << "." << extension;
        }
    }
}

// A PDF of `pages` pages that all draw one content stream of `lines` lines of
// text: small on disk, the whole text on every page.
std::string shared_stream_pdf(int pages, int lines) {
    std::string stream = "BT /F1 4 Tf 20 820 Td 5 TL\n";
    for (int i = 0; i < lines; ++i) stream += "(line " + std::to_string(i) + " of the text every page draws) '\n";
    stream += "ET";
    return test::pdf_of_pages_sharing(stream, pages);
}

// The hostile files of each reader, at caps lowered to 64 KiB: what would
// decode or draw to more text than the cap is refused as too large (a PDF
// too, rather than sent to OCR); a file within every cap is read whole.
TEST(ExtractDocumentTextTest, TextOverTheCapIsRefusedForEveryReader) {
    test::TempDir dir;
    const ReadLimits limits{64 << 10, 64 << 10};
    test::write_file(dir / "line.txt", std::string(60 << 10, 'x'));            // one word of 60 KiB
    test::write_file(dir / "bytes-ff.txt", std::string(64 << 10, '\xFF'));     // 192 KiB once decoded
    test::write_file(dir / "long.txt", std::string((64 << 10) + 1, 'x'));
    test::write_file(dir / "shared-stream.pdf", shared_stream_pdf(2000, 120));  // 5 KB of text a page
    test::write_file(dir / "few-pages.pdf", shared_stream_pdf(2, 120));
    write_large_word_file(dir / "large.docx", 4000);                           // 150 KB of text
    // UTF-16 files of 60,002 bytes: the cap holds their UTF-8 text.
    test::write_file(dir / "utf16-han.txt", utf16_bytes(u"\uFEFF" + std::u16string(30000, u'\u4E2D'), true));
    test::write_file(dir / "utf16-latin.txt", utf16_bytes(u"\uFEFF" + std::u16string(30000, u'x'), false));
    const struct {
        const char* name;
        const char* error;  // nullptr: read
    } cases[] = {
        {"line.txt", nullptr},
        {"bytes-ff.txt", "text is larger than 64 KiB"},
        {"long.txt", "file is larger than 64 KiB"},
        {"shared-stream.pdf", "text is larger than 64 KiB"},
        {"few-pages.pdf", nullptr},
        {"large.docx", "text is larger than 64 KiB"},
        {"utf16-han.txt", "text is larger than 64 KiB"},  // 90,003 bytes of UTF-8
        {"utf16-latin.txt", nullptr},                     // 30,003 bytes of UTF-8
    };
    for (const auto& c : cases) {
        const std::string extension = std::filesystem::path(c.name).extension().string().substr(1);
        const auto result = extract_document_text(dir / c.name, extension, limits);
        if (c.error == nullptr) {
            ASSERT_TRUE(result.ok()) << c.name << ": " << result.error();
            EXPECT_LE(result->text.size(), limits.text_bytes) << c.name;
            EXPECT_EQ(result->extraction_source, "native") << c.name;
        } else {
            ASSERT_FALSE(result.ok()) << c.name;
            EXPECT_EQ(result.error(), c.error) << c.name;
            EXPECT_EQ(result.failure_kind(), ExtractionFailure::TooLarge) << c.name;
        }
    }
    EXPECT_EQ(extract_document_text(dir / "line.txt", "txt", limits)->text, std::string(60 << 10, 'x'));
}


TEST(ExtractDocumentTextTest, OnlyTheGivenExtensionChoosesTheReader) {
    test::TempDir dir;
    test::write_file(dir / "notes.txt", "hello");
    for (const char* extension : {"", "doc", "TXT", "rtf"}) {
        const auto result = extract_document_text(dir / "notes.txt", extension);
        ASSERT_FALSE(result.ok()) << extension;
        EXPECT_EQ(result.error(), "unsupported_extension") << extension;
    }
    // A text file read as Word fails as no archive, not as text.
    EXPECT_FALSE(extract_document_text(dir / "notes.txt", "docx").ok());
}

TEST(WordXmlTextTest, ReplacesBreaksDropsMarkupAndDecodesEntitiesOnce) {
    const struct {
        const char* xml;
        const char* expected;
    } cases[] = {
        {"<w:p><w:r><w:t>A</w:t><w:tab/><w:t>B</w:t></w:r></w:p>"
         "<w:p><w:r><w:t>C</w:t><w:br/><w:t>D</w:t></w:r></w:p>",
         "A B\nC\nD\n"},
        {"<w:t>x</w:t><w:tab /><w:t>y</w:t><w:br /><w:t>z</w:t>", "x y\nz"},
        {"<w:br w:type=\"page\"/>after", "after"},  // only the two exact break forms count
        {"&amp;lt;", "&lt;"},
        {"&lt;b&gt;", "<b>"},
        {"&amp;amp;", "&amp;"},
        {"&quot;q&quot; &apos;s&apos;", "\"q\" 's'"},
        {"&#169; &#xA9; &nbsp; &AMP; &amp", "&#169; &#xA9; &nbsp; &AMP; &amp"},
        {"&lt;w:tab/&gt;", "<w:tab/>"},  // escaped tag text is text
        {"a > b", "a  b"},               // a stray '>' is dropped
        {"a <!-- <w:t>c</w:t> --> b", "a c -- b"},  // comments are not parsed
        {"<?xml version=\"1.0\"?>\r\n<w:document>t</w:document>", "\r\nt"},
        {"text <unclosed", "text "},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(word_xml_text(c.xml), c.expected) << c.xml;
}

// The rules as written, over the whole part at once: each replacement over
// the text the one before it left, then the tags, then the entities.
std::string word_text_of_whole_part(std::string text) {
    const auto replace_all = [&](std::string_view from, std::string_view to) {
        std::string out;
        std::size_t start = 0;
        for (std::size_t hit; (hit = text.find(from, start)) != std::string::npos; start = hit + from.size()) {
            out.append(text, start, hit - start).append(to);
        }
        text = out.append(text, start);
    };
    replace_all("<w:tab/>", " ");
    replace_all("<w:tab />", " ");
    replace_all("<w:br/>", "\n");
    replace_all("<w:br />", "\n");
    replace_all("</w:p>", "\n");
    std::string plain;
    bool in_tag = false;
    for (const char c : text) {
        if (in_tag) {
            in_tag = c != '>';
        } else if (c == '<') {
            in_tag = true;
        } else if (c != '>') {
            plain.push_back(c);
        }
    }
    std::string out;
    for (std::size_t i = 0; i < plain.size();) {
        const std::string_view rest = std::string_view(plain).substr(i);
        bool decoded = false;
        for (const auto& [reference, character] : {std::pair<std::string_view, char>{"&lt;", '<'}, {"&gt;", '>'},
                                                   {"&quot;", '"'}, {"&apos;", '\''}, {"&amp;", '&'}}) {
            if (rest.starts_with(reference)) {
                out.push_back(character);
                i += reference.size();
                decoded = true;
                break;
            }
        }
        if (!decoded) out.push_back(plain[i++]);
    }
    return out;
}

TEST(WordXmlTextTest, TextMadeAsThePartInflatesIsTheTextOfTheWholePart) {
    // Pieces of the patterns, so that matches form across the cuts and out
    // of what earlier replacements made ("<w:tab<w:tab/>/>" is "<w:tab />"
    // once the inner tab is a blank).
    const std::vector<std::string> tokens = {
        "<w:tab/>", "<w:tab />", "<w:br/>", "<w:br />", "</w:p>", "<w:tab", "<w:br", "</w:", "/>", " />", "<", ">",
        "&", "&amp;", "&lt;", "&gt;", "&quot;", "&apos;", "amp;", "lt;", "quo", "t;", "apos", ";", "a", " ", "\n",
        "\xC3\xA9", "<w:t>", "</w:t>", "p>", "w:"};
    std::mt19937 random(36);
    for (int round = 0; round < 3000; ++round) {
        std::string xml;
        const int count = 1 + static_cast<int>(random() % 40);
        for (int i = 0; i < count; ++i) xml += tokens[random() % tokens.size()];
        const std::string expected = word_text_of_whole_part(xml);
        ASSERT_EQ(word_xml_text(xml), expected) << xml;
        // The same part in pieces of random sizes, down to single bytes.
        WordXmlTextStream stream;
        std::string text;
        for (std::size_t at = 0; at < xml.size();) {
            const std::size_t length = std::min<std::size_t>(xml.size() - at, 1 + random() % 9);
            stream.feed(std::string_view(xml).substr(at, length), text);
            at += length;
        }
        stream.finish(text);
        ASSERT_EQ(text, expected) << xml;
    }
}

TEST(WordReaderTest, ReadsTheMainPartWithEveryCompressionMethod) {
    // The XML declaration's line break stays; the header part is never read.
    const std::string expected = "\nA B\nC\nD\n&lt; <b> &#169; perch\xC3\xA9\n";
    for (const char* name : {"word_deflate.docx", "word_bzip2.docx", "word_lzma.docx", "word_zstd.docx"}) {
        const auto result = extract_document_text(kFixtures / name, "docx");
        ASSERT_TRUE(result.ok()) << name << ": " << result.error();
        EXPECT_EQ(result.value(), (ExtractedText{expected, "native", 0, 0})) << name;
    }
}

TEST(WordReaderTest, BrokenAndHostileFilesBecomeErrorTexts) {
    const struct {
        const char* name;
        const char* error;  // nullptr: any non-empty text
    } cases[] = {
        {"word_no_document.docx", "word/document.xml not found in archive"},
        {"word_plain_text.docx", "Unrecognized archive format"},
        {"word_corrupt_entry.docx", nullptr},
        {"word_bad_utf8.docx", "stream did not contain valid UTF-8"},
        // Both declare 1 KiB and would inflate to 300 MiB: refused at about
        // 10 MiB, long before the 256 MiB cap.
        {"word_bomb.docx", "word/document.xml inflates to more than 100 times its compressed size"},
        {"word_bomb_bzip2.docx", "word/document.xml inflates to more than 100 times its compressed size"},
        {"missing.docx", "No such file or directory"},
    };
    for (const auto& c : cases) {
        const auto result = extract_document_text(kFixtures / c.name, "docx");
        ASSERT_FALSE(result.ok()) << c.name << " gave text";
        if (c.error != nullptr) {
            EXPECT_EQ(result.error(), c.error) << c.name;
        } else {
            EXPECT_FALSE(result.error().empty()) << c.name;
        }
    }
}

TEST(WordReaderTest, InflationPastTenMiBAndAHundredfoldOrPastTheCapIsRefused) {
    constexpr std::uint64_t MiB = 1 << 20;
    const struct {
        std::uint64_t inflated, compressed;
        bool refused;
    } cases[] = {
        {10 * MiB, 1, false},                 // any ratio up to 10 MiB
        {10 * MiB + 1, 1, true},
        {100 * 200'000, 200'000, false},      // exactly a hundredfold
        {100 * 200'000 + 1, 200'000, true},
        {200 * MiB, 4 * MiB, false},          // large but ordinary XML
        {256 * MiB, 256 * MiB, false},
        {256 * MiB + 1, 256 * MiB, true},     // the cap holds at any ratio
        {256 * MiB + 1, ~std::uint64_t{0}, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(word_xml_size_refusal(c.inflated, c.compressed).has_value(), c.refused)
            << c.inflated << " from " << c.compressed;
    }
    EXPECT_EQ(word_xml_size_refusal(256 * MiB + 1, 256 * MiB), "word/document.xml is larger than 256 MiB");
}

// A Word file whose main part holds `paragraphs` numbered paragraphs,
// deflated as word processors do.
void write_large_word_file(const std::filesystem::path& path, int paragraphs) {
    std::string xml = "<w:document><w:body>";
    for (int i = 0; i < paragraphs; ++i) {
        xml += "<w:p><w:r><w:t>Paragraph " + std::to_string(i * 7919 % 100003) + " of the yearly report</w:t></w:r></w:p>";
    }
    xml += "</w:body></w:document>";
    archive* zip = archive_write_new();
    ASSERT_EQ(archive_write_set_format_zip(zip), ARCHIVE_OK);
    ASSERT_EQ(archive_write_open_filename(zip, path.c_str()), ARCHIVE_OK);
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, "word/document.xml");
    archive_entry_set_size(entry, static_cast<la_int64_t>(xml.size()));
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    EXPECT_EQ(archive_write_header(zip, entry), ARCHIVE_OK);
    EXPECT_EQ(archive_write_data(zip, xml.data(), xml.size()), static_cast<la_ssize_t>(xml.size()));
    archive_entry_free(entry);
    archive_write_close(zip);
    archive_write_free(zip);
}

TEST(WordReaderTest, LargeOrdinaryMainPartIsReadWhole) {
    test::TempDir dir;
    write_large_word_file(dir / "large.docx", 160'000);  // 11 MB of XML: past the 10 MiB floor
    ASSERT_GT(std::filesystem::file_size(dir / "large.docx"), 400'000u);  // about 18 to 1
    const auto result = extract_document_text(dir / "large.docx", "docx");
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_NE(result->text.find("Paragraph 88021 of the yearly report\n"), std::string::npos);
}

TEST(WordReaderTest, DeepNestingIsJustMarkup) {
    const auto result = extract_document_text(kFixtures / "word_deep_nesting.docx", "docx");
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->text, "\ndeep\n");
}

TEST(AlphanumericCountTest, CountsLettersAndDigitsOfAnyScript) {
    const struct {
        const char* text;
        std::uint64_t expected;
    } cases[] = {
        {"Page 1 of 20", 9},
        {"perch\xC3\xA9 citt\xC3\xA0", 11},
        {"\xCE\x95\xCE\xBB\xCE\xBB\xCE\xAC\xCE\xB4\xCE\xB1", 6},      // Greek
        {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", 3},                  // Han
        {"\xD9\xA1\xD9\xA2\xD9\xA3", 3},                              // Arabic-Indic digits (Nd)
        {"\xE2\x85\xAB \xC2\xBD \xC2\xB2", 3},                        // Roman numeral (Nl), fraction, superscript (No)
        {" \t\n.,;:!?-()[]{}\"'/\\ \xE2\x82\xAC$%&*+=<>@#", 0},
        {"\xF0\x9F\x98\x80\xE2\x9C\x93", 0},                          // emoji and check mark
        {"a\xFF" "b", 2},
    };
    for (const auto& c : cases) EXPECT_EQ(count_alphanumeric(c.text), c.expected) << c.text;
}

// OCR reads with the user's languages; pin them so the result does not
// depend on the machine's locale.
class PdfReaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("LANGUAGE", "en", 1);
        unsetenv("TESSDATA_PREFIX");
    }
};

TEST_F(PdfReaderTest, ThirtyTwoLettersAndDigitsKeepTheEmbeddedText) {
    const auto result = extract_document_text(kFixtures / "text_32_alphanumerics.pdf", "pdf");
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->extraction_source, "native");
    EXPECT_EQ(result->ocr_pages, 0u);
    EXPECT_NE(result->text.find("Page 1 of 20 - summary of all drafts 2024/5"), std::string::npos) << result->text;
}

TEST_F(PdfReaderTest, ThirtyOneLettersAndDigitsGoToOcr) {
    const auto result = extract_document_text(kFixtures / "text_31_alphanumerics.pdf", "pdf");
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->extraction_source, "ocr");
    EXPECT_EQ(result->ocr_pages, 1u);
    EXPECT_EQ(result->native_pages, 0u);
    EXPECT_NE(result->text.find("summary of all drafts"), std::string::npos) << result->text;
}

TEST_F(PdfReaderTest, UnreadablePdfsFailWithTheRenderersMessage) {
    const auto encrypted = extract_document_text(kFixtures / "encrypted.pdf", "pdf");
    ASSERT_FALSE(encrypted.ok());
    EXPECT_EQ(encrypted.error(), "the PDF document is protected by a password");

    const auto damaged = extract_document_text(kFixtures / "damaged.pdf", "pdf");
    ASSERT_FALSE(damaged.ok());
    EXPECT_EQ(damaged.error(), "Couldn't read xref table");
    EXPECT_EQ(damaged.failure_kind(), ExtractionFailure::Content);

    const auto missing = extract_document_text(kFixtures / "missing.pdf", "pdf");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "No such file or directory");
    EXPECT_EQ(missing.failure_kind(), ExtractionFailure::Io);
}

// Poppler reads the open file as it needs it, so a PDF's size is no limit:
// only its text is held, to the text's cap.
TEST_F(PdfReaderTest, FileSizeIsNoLimit) {
    test::TempDir dir;
    test::write_pdf_with_unused_stream(dir / "archive.pdf", "The report on every page of the archive", 300ull << 20);
    ASSERT_EQ(std::filesystem::file_size(dir / "archive.pdf") >> 20, 300u);
    const auto result = extract_document_text(dir / "archive.pdf", "pdf");
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_TRUE(result->text.starts_with("The report on every page of the archive")) << result->text;
    EXPECT_EQ(result->extraction_source, "native");
}

// The readers read the file that was opened, never its path again: whatever
// takes its place between the open and the read (another document, a pipe
// that would block an open for ever, a link, nothing) is not read. A scan's
// pages, read on workers that each load their own document, come from the
// opened file too.
TEST_F(PdfReaderTest, ReadsTheOpenedFileWhateverTakesItsPathAfterwards) {
    namespace fs = std::filesystem;
    test::TempDir dir;
    const fs::path other = kFixtures / "scan_italian.pdf";
    const auto renamed_over = [&](const fs::path& from) {
        return [&dir, from](const fs::path& p) {
            fs::copy_file(from, dir / "new.pdf");
            fs::rename(dir / "new.pdf", p);
        };
    };
    const struct {
        const char* name;
        const char* fixture;
        std::function<void(const fs::path&)> replace;
        bool on_workers;
    } cases[] = {
        {"another PDF renamed over it", "text_32_alphanumerics.pdf",
         renamed_over(kFixtures / "text_31_alphanumerics.pdf"), false},
        {"a pipe", "text_32_alphanumerics.pdf",
         [](const fs::path& p) { fs::remove(p); ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); }, false},
        {"a link to another PDF", "text_32_alphanumerics.pdf",
         [&](const fs::path& p) { fs::remove(p); fs::create_symlink(other, p); }, false},
        {"nothing", "text_32_alphanumerics.pdf", [](const fs::path& p) { fs::remove(p); }, false},
        {"another scan renamed over a scan", "scan_three_pages_blank_middle.pdf", renamed_over(other), true},
    };
    OcrWorkers workers(2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir / "document.pdf";
        fs::copy_file(kFixtures / c.fixture, path);
        const auto expected = extract_document_text(path, "pdf");
        ASSERT_TRUE(expected.ok()) << expected.error();
        std::error_code error;
        const OpenedFile file = OpenedFile::open(path, error);
        ASSERT_FALSE(error) << error.message();
        c.replace(path);
        const auto result = read_pdf_document(file, {}, OcrPlacement{c.on_workers ? &workers : nullptr, 0});
        ASSERT_TRUE(result.ok()) << result.error();
        EXPECT_EQ(result.value(), expected.value());
        fs::remove(path);
    }
}

// The file is opened again by name to be parsed, which checks its
// permissions anew: one taken away since the open is a passing failure in the
// system's words, read again next time, and never the file's own fault.
TEST_F(PdfReaderTest, PermissionTakenAwayAfterTheOpenIsAPassingFailure) {
    namespace fs = std::filesystem;
    test::TempDir dir;
    const fs::path path = dir / "document.pdf";
    fs::copy_file(kFixtures / "text_32_alphanumerics.pdf", path);
    std::error_code error;
    const OpenedFile file = OpenedFile::open(path, error);
    ASSERT_FALSE(error) << error.message();
    fs::permissions(path, fs::perms::none);
    {
        test::WithoutPermissionOverride as_a_user;
        const auto result = read_pdf_document(file, {}, {});
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), "Permission denied");
        EXPECT_EQ(result.failure_kind(), ExtractionFailure::Io);
    }
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
}

// PDFs on which poppler spends minutes: thousands of pages over one stream
// of text or of drawing operators, one page whose text is stacked on itself
// tens of thousands of times (poppler lays it out in one call, so only the
// host's end can stop it), and files of nothing but holes, whose table poppler
// rebuilds by reading all of them. With the processor time lowered to 2
// seconds and a text cap none of them reaches, each is refused for its time,
// without OCR; an ordinary PDF reads as it does without a limit.
TEST_F(PdfReaderTest, ReadingPastItsTimeIsRefusedWithoutOcr) {
    test::TempDir dir;
    std::string text_stream = "BT /F1 1 Tf 20 830 Td 0.7 TL\n";
    while (text_stream.size() < 35'000) text_stream += "(contract invoice payment delivery report budget) '\n";
    text_stream += "ET";
    test::write_file(dir / "shared-text.pdf", test::pdf_of_pages_sharing(text_stream, 2000));
    std::string drawing_stream = "BT /F1 10 Tf 40 800 Td (quarterly report of the archive) Tj ET\n";
    while (drawing_stream.size() < 322'000) drawing_stream += "1 2 m 300 400 l 20 30 l S\n";
    test::write_file(dir / "shared-drawing.pdf", test::pdf_of_pages_sharing(drawing_stream, 2000));
    std::string stacked = "BT /F1 10 Tf\n";
    for (int i = 0; i < 40'000; ++i) {
        stacked += "1 0 0 1 100 " + std::to_string(400 + i % 7) + " Tm (invoice " + std::to_string(i) + ") Tj\n";
    }
    stacked += "ET";
    test::write_file(dir / "one-slow-page.pdf", test::pdf_of_pages_sharing(stacked, 1));
    for (const auto& [name, size] : {std::pair{"sparse.pdf", 20ull << 30}, std::pair{"holes.pdf", 1ull << 30}}) {
        test::write_file(dir / name, "%PDF-1.4\n");
        std::filesystem::resize_file(dir / name, size);  // holes: no disk
    }

    ReadLimits limits;
    limits.text_bytes = 1ull << 30;
    limits.pdf_text_time = std::chrono::seconds(2);
    for (const char* name : {"shared-text.pdf", "shared-drawing.pdf", "one-slow-page.pdf", "sparse.pdf", "holes.pdf"}) {
        const auto result = extract_document_text(dir / name, "pdf", limits);
        ASSERT_FALSE(result.ok()) << name;
        EXPECT_EQ(result.error(), "reading took longer than 2 seconds") << name;
        EXPECT_EQ(result.failure_kind(), ExtractionFailure::TooSlow) << name;
    }
    limits.pdf_text_time = std::chrono::milliseconds(1500);
    EXPECT_EQ(extract_document_text(dir / "holes.pdf", "pdf", limits).error(), "reading took longer than 1500 ms");

    limits.pdf_text_time = std::chrono::seconds(10);
    const auto bounded = extract_document_text(kFixtures / "text_32_alphanumerics.pdf", "pdf", limits);
    ASSERT_TRUE(bounded.ok()) << bounded.error();
    EXPECT_EQ(bounded.value(), extract_document_text(kFixtures / "text_32_alphanumerics.pdf", "pdf").value());
}

TEST_F(PdfReaderTest, ScanWithoutEmbeddedTextIsRecognised) {
    const auto result = extract_document_text(kFixtures / "scan_three_pages_blank_middle.pdf", "pdf");
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->extraction_source, "ocr");
    EXPECT_EQ(result->ocr_pages, 2u);
    EXPECT_NE(result->text.find("quick brown fox"), std::string::npos) << result->text;
}

}  // namespace
}  // namespace qz
