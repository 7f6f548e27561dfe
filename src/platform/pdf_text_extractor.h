// Embedded text of PDF files (poppler-cpp on Linux).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include "platform/opened_file.h"

namespace qz {

struct PdfText {
    std::string text;                  // all pages in page order, UTF-8
    std::optional<std::string> error;  // set when the file cannot be read as a PDF
    // Set when the text grew past the limit: reading stopped there, and the
    // text is left empty.
    bool over_limit = false;
    // Set, with `error`, when the file could not be opened again to be read:
    // a passing failure of the system, not one of the file.
    std::error_code reopening{};
};

// Text of every page of the PDF in `file` (a regular file, open for the
// call), read page by page until the text passes `max_text_bytes`. Malformed
// and encrypted files fail with the reader's message; the call never ends the
// process and prints nothing. Any thread.
PdfText extract_pdf_text(const OpenedFile& file, std::uint64_t max_text_bytes);

}  // namespace qz
