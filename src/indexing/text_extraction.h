// Which files the program reads, and how one of them becomes plain text.
//
// Extraction keeps no state and writes nothing: a failed extraction is data
// (an error text stored with the document), never an AppError.
#pragma once

#include <cassert>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/utf8.h"

namespace qz {

struct ExtractedText {
    std::string text;               // UTF-8, not trimmed
    std::string extraction_source;  // "native" or "ocr"
    std::uint64_t ocr_pages = 0;    // pages whose recognised text is not empty; 0 unless OCR ran
    std::uint64_t native_pages = 0; // always 0

    bool operator==(const ExtractedText&) const = default;
};

// The text of a file, or the error text of a failed extraction.
class [[nodiscard]] ExtractionResult {
public:
    ExtractionResult(ExtractedText value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
    static ExtractionResult failure(std::string error_text) {
        return ExtractionResult(std::in_place_index<1>, std::move(error_text));
    }

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }
    const ExtractedText& value() const& { assert(ok()); return std::get<0>(state_); }
    ExtractedText&& value() && { assert(ok()); return std::get<0>(std::move(state_)); }
    const ExtractedText* operator->() const { return &value(); }
    const std::string& error() const { assert(!ok()); return std::get<1>(state_); }

private:
    template <std::size_t I, class T>
    ExtractionResult(std::in_place_index_t<I> index, T&& v) : state_(index, std::forward<T>(v)) {}
    std::variant<ExtractedText, std::string> state_;
};

// "md", "txt", "csv", "pdf" or "docx" when the file name's extension (after
// its last '.', Unicode lower-cased) is one of them; nothing otherwise. Names
// like ".md", "notes." and ".." have no extension. Pure; any thread.
std::optional<std::string> supported_extension(const std::filesystem::path& path);

// Reads the file with the reader its extension (as given by
// supported_extension, or empty) selects. Any other extension gives the error
// "unsupported_extension". Damaged, encrypted or hostile files give an error
// text, and so do, unopened, whatever is not a regular file ("Is a directory"
// for a folder) and a text file over 64 MiB; nothing here throws. Runs OCR
// for PDFs with too little embedded text, so it may take seconds per page;
// call it from a worker thread.
ExtractionResult extract_document_text(const std::filesystem::path& path, std::string_view extension);

// Reads the first 80 pages of a PDF with the OCR engine: the non-empty page
// texts joined by "\n\n", source "ocr" when at least one page gave text, else
// the empty text with "native". Fails with the engine's or renderer's message,
// or "windows_ocr_failed" when it has none.
ExtractionResult ocr_pdf_text(const std::filesystem::path& path);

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
