// Which files the program reads, and how one of them becomes plain text.
//
// Extraction keeps no state and writes nothing: a failed extraction is data
// (an error text stored with the document), never an AppError.
#pragma once

#include <cassert>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/utf8.h"
#include "platform/ocr_engine.h"

namespace qz {

struct ExtractedText {
    std::string text;               // UTF-8, not trimmed
    std::string extraction_source;  // "native" or "ocr"
    std::uint64_t ocr_pages = 0;    // pages whose recognised text is not empty; 0 unless OCR ran
    std::uint64_t native_pages = 0; // always 0

    bool operator==(const ExtractedText&) const = default;
};

// Why an extraction failed, which decides what the failure leaves behind.
enum class ExtractionFailure {
    // The bytes are no document the reader can take (damaged, encrypted, no
    // main part, the wrong extension): they stay so until the file changes.
    Content,
    // The file or its text is larger than a reader takes: recorded as
    // skipped whatever its format, and so until the file changes.
    TooLarge,
    // Reading took longer than a reader may take: recorded, and kept, like
    // a file too large. The limit leaves honest files far behind, so a file
    // that reached it once would reach it again; reading it at every sync
    // would only hold the library each time.
    TooSlow,
    // The operating system could not open or read the file, or something
    // other than a regular file stood at its path: a passing state, so the
    // file is read again next time.
    Io,
    // The PDF reader crashed on the file, or ended without reading it:
    // recorded as skipped, and kept, like a file too large. The file is not
    // loaded in this process afterwards (the OCR neither), where it might end
    // the program the way it ended the reader.
    ReaderFailed,
    // The PDF reader was ended from outside (killed by someone else, the
    // system short of memory) while it read: nothing is known of the file.
    // Nothing is recorded, a stored document stays as it was, and the file
    // is read again next time.
    Interrupted,
};

// The text of a file, or the error text of a failed extraction.
class [[nodiscard]] ExtractionResult {
public:
    ExtractionResult(ExtractedText value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
    static ExtractionResult failure(std::string error_text, ExtractionFailure kind = ExtractionFailure::Content) {
        return ExtractionResult(std::in_place_index<1>, Failure{std::move(error_text), kind});
    }

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }
    const ExtractedText& value() const& { assert(ok()); return std::get<0>(state_); }
    ExtractedText&& value() && { assert(ok()); return std::get<0>(std::move(state_)); }
    const ExtractedText* operator->() const { return &value(); }
    const std::string& error() const { assert(!ok()); return std::get<1>(state_).text; }
    ExtractionFailure failure_kind() const { assert(!ok()); return std::get<1>(state_).kind; }

private:
    struct Failure {
        std::string text;
        ExtractionFailure kind;
    };
    template <std::size_t I, class T>
    ExtractionResult(std::in_place_index_t<I> index, T&& v) : state_(index, std::forward<T>(v)) {}
    std::variant<ExtractedText, Failure> state_;
};

// A text, CSV or Markdown file larger than this is refused unread: indexing
// holds its text several times over and embeds it for hours, and a log or a
// data dump of that size is no document to search.
inline constexpr std::uint64_t kMaxTextFileBytes = 64ull << 20;

// The text of any reader, once decoded, is held to the text file's cap,
// counted in bytes of its UTF-8 form: a few kilobytes of file can decode to
// far more (invalid bytes triple, UTF-16 grows by up to half, pages of a PDF
// may share one long text).
inline constexpr std::uint64_t kMaxTextBytes = 64ull << 20;

// The embedded text of a PDF is read with at most this much processor time
// (and ten times as long on the clock). poppler lays out an ordinary page in
// milliseconds (a 1,000-page book in about a second); the files that take
// minutes are built to (thousands of pages over one content stream, a page of
// text stacked on itself) or damaged beyond use (a table of contents to
// rebuild from gigabytes of nothing). Scanned pages are recognised after
// this, and their recognition has no limit of time beyond its 80 pages.
inline constexpr std::chrono::milliseconds kMaxPdfTextTime = std::chrono::minutes(2);

// The caps the readers hold to; tests lower them.
struct ReadLimits {
    std::uint64_t text_file_bytes = kMaxTextFileBytes;
    std::uint64_t text_bytes = kMaxTextBytes;
    std::chrono::milliseconds pdf_text_time = kMaxPdfTextTime;
};

// Size and modification time of a file, in their stored forms.
struct FileStamp {
    std::int64_t size_bytes = 0;
    std::int64_t modified_unix = 0;  // whole Unix seconds, the fraction dropped; 0 before 1970

    bool operator==(const FileStamp&) const = default;
};

// What one reading of a file gave, and which file it read.
struct DocumentRead {
    ExtractionResult result;
    // The regular file read, as its open descriptor described it; absent when
    // none was opened (unsupported extension, open failure, not a regular file).
    std::optional<FileStamp> file;
    // When the reading began (before the file was opened).
    std::chrono::sys_time<std::chrono::nanoseconds> began{};
};

// "md", "txt", "csv", "pdf" or "docx" when the file name's extension (after
// its last '.', Unicode lower-cased) is one of them; nothing otherwise. Names
// like ".md", "notes." and ".." have no extension. Pure; any thread.
std::optional<std::string> supported_extension(const std::filesystem::path& path);

// Reads the file with the reader its extension (as given by
// supported_extension, or empty) selects. Any other extension gives the error
// "unsupported_extension", the file unopened. The file is opened once, and
// every reader reads that open file, never its path again: a link in the
// file's place is not followed, and whatever is not a regular file is not
// read ("Is a directory" for a folder, "not a regular file" otherwise). Text
// and Word files are read up to the size they had when opened; a PDF is read
// as it is when the PDF reader loads it. Damaged, encrypted or hostile files
// give an error text, and so do a text file over its cap and a text over the
// text cap; nothing here throws. Runs OCR for PDFs with too little
// embedded text, so it may take seconds per page; call it from a worker
// thread. `ocr` says where the OCR's pages are read (by default one after
// another on the calling thread); the result is the same.
DocumentRead read_document(const std::filesystem::path& path, std::string_view extension,
                           const ReadLimits& limits = {}, const OcrPlacement& ocr = {});

// read_document's result alone.
ExtractionResult extract_document_text(const std::filesystem::path& path, std::string_view extension,
                                       const ReadLimits& limits = {}, const OcrPlacement& ocr = {});

// Whether the regular file at `path` (a link not followed) begins with a
// UTF-16 byte-order mark, which the text reader decodes behind. False when
// it cannot be opened or read. Reads two bytes; never waits on a pipe.
bool begins_with_utf16_mark(const std::filesystem::path& path);

// Reads the first 80 pages of the PDF in `file` (a regular file, open for
// the call) with the OCR engine: the non-empty page texts joined by "\n\n",
// source "ocr" when at least one page gave text, else the empty text with
// "native". Fails with the engine's or renderer's message, or
// "windows_ocr_failed" when it has none.
ExtractionResult ocr_pdf_text(const OpenedFile& file, const OcrPlacement& ocr = {});

// The building blocks of the readers, exposed for their tests.


// Plain text of a Word main document part: tab and break elements and
// paragraph ends become blanks and line feeds, tags are dropped, and the five
// predefined entities are decoded once each ("&amp;lt;" gives "&lt;").
std::string word_xml_text(std::string_view xml);

// Letters and digits of any script: the characters is_alphanumeric accepts
// (Alphabetic, or of general category Nd, Nl or No). Invalid UTF-8 counts as
// nothing.
std::uint64_t count_alphanumeric(std::string_view utf8);

// PDFs whose embedded text holds fewer letters and digits than this go to OCR.
inline constexpr std::uint64_t kMinNativePdfAlphanumerics = 32;

}  // namespace qz
