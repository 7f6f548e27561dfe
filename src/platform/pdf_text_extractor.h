// Embedded text of PDF files (poppler-cpp on Linux).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace qz {

struct PdfText {
    std::string text;                  // all pages in page order, UTF-8
    std::optional<std::string> error;  // set when the file cannot be read as a PDF
};

// Text of every page. Malformed and encrypted files fail with the reader's
// message; the call never ends the process and prints nothing. Any thread.
PdfText extract_pdf_text(const std::filesystem::path& pdf);

}  // namespace qz
