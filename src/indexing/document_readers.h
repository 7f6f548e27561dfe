// The readers behind read_document and the limits they hold to. Each reads
// the file that read_document opened (a regular file, within its cap) and
// nothing else. The Word and PDF readers may throw only on exhaustion of
// memory; every other failure is an error text.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "indexing/text_extraction.h"
#include "platform/opened_file.h"

namespace qz {

// The error text for a file of `size` bytes, or nothing when it is within `limit`.
std::optional<std::string> file_size_refusal(std::uint64_t size, std::uint64_t limit);

// The failure of a text, once decoded, larger than `limit` bytes.
ExtractionResult text_too_large(std::uint64_t limit);

// The failure of a reading that took longer than `limit`.
ExtractionResult reading_too_slow(std::chrono::milliseconds limit);

// The error text of a PDF its reader crashed on, or ended without reading.
inline constexpr std::string_view kPdfReaderEndedText = "the PDF reader ended without reading the file";

// A main document part larger than this is refused rather than inflated:
// a few kilobytes of ZIP can declare, or really hold, gigabytes of XML.
inline constexpr std::uint64_t kMaxWordXmlBytes = 256ull << 20;

// Below this a main document part may inflate at any ratio; above it, more
// than kMaxWordInflationRatio times the compressed bytes read is a ZIP bomb.
// Real Word XML deflates about ten to one.
inline constexpr std::uint64_t kWordInflationFloorBytes = 10ull << 20;
inline constexpr std::uint64_t kMaxWordInflationRatio = 100;

// The error text for a main document part that has inflated to `inflated`
// bytes from `compressed` bytes of the archive, or nothing while it may go on.
std::optional<std::string> word_xml_size_refusal(std::uint64_t inflated, std::uint64_t compressed);

// The plain text of a Word main document part fed in pieces as it inflates,
// so that reading can stop once the text passes its cap: all pieces fed,
// then finish(), give exactly word_xml_text of the whole part. Each step of
// that function (the five replacements one after another, the tags, the
// entities) runs as a stage of its own that holds back only the few bytes a
// match could still begin with.
class WordXmlTextStream {
public:
    // Appends to `out` the text that `xml`, after every piece fed before it,
    // decides.
    void feed(std::string_view xml, std::string& out);
    // Appends the rest, once the part has ended.
    void finish(std::string& out);

private:
    void take(std::string_view xml, bool last, std::string& out);

    // Held back by the five replacements and by the entity decoding.
    std::string carries_[6];
    bool in_tag_ = false;
};

// The failure of a read of the open file, in the system's words.
ExtractionResult read_failure(const std::error_code& error);

// The text reader: UTF-16 of the order its byte-order mark names when the
// file begins with one, else UTF-8; ill-formed parts become U+FFFD, and a
// mark stays as U+FEFF. Over limits.text_bytes of UTF-8 text is refused.
ExtractionResult read_text_file(const OpenedFile& file, const ReadLimits& limits);
ExtractionResult read_word_document(const OpenedFile& file, const ReadLimits& limits);
ExtractionResult read_pdf_document(const OpenedFile& file, const ReadLimits& limits, const OcrPlacement& ocr);

}  // namespace qz
