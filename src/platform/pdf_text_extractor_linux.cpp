#include "platform/pdf_text_extractor.h"

#include <memory>

#include <poppler/cpp/poppler-page.h>

#include "platform/poppler_document.h"

namespace qz {

PdfText extract_pdf_text(const OpenedFile& file, std::uint64_t max_text_bytes) {
    PopplerMessageCapture messages;
    std::error_code reopening;
    std::unique_ptr<poppler::document> document = load_pdf_document(file, messages, reopening);
    if (!document) {
        std::string message = messages.last_message();
        return PdfText{{}, message.empty() ? std::string("the file cannot be read as a PDF document") : message,
                       false, reopening};
    }
    if (document->is_locked()) return PdfText{{}, std::string("the PDF document is protected by a password")};
    std::string text;
    const int pages = document->pages();
    for (int index = 0; index < pages; ++index) {
        std::unique_ptr<poppler::page> page(document->create_page(index));
        if (!page) continue;
        const poppler::byte_array utf8 = page->text().to_utf8();
        text.append(utf8.begin(), utf8.end());
        if (index + 1 < pages) text.push_back('\n');
        // Pages may share one content stream, so a small file can hold the
        // same long text on thousands of pages.
        if (text.size() > max_text_bytes) return PdfText{{}, std::nullopt, true};
    }
    return PdfText{std::move(text), std::nullopt};
}

}  // namespace qz
