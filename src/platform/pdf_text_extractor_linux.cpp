#include "platform/pdf_text_extractor.h"

#include <memory>

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-page.h>

#include "platform/poppler_messages.h"

namespace qz {

PdfText extract_pdf_text(const std::filesystem::path& pdf) {
    PopplerMessageCapture messages;
    std::unique_ptr<poppler::document> document(poppler::document::load_from_file(pdf.string()));
    if (!document) {
        std::string message = messages.last_message();
        return PdfText{{}, message.empty() ? std::string("the file cannot be read as a PDF document") : message};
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
    }
    return PdfText{std::move(text), std::nullopt};
}

}  // namespace qz
