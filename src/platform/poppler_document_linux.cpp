#include "platform/poppler_document.h"

#include <climits>

namespace qz {

std::unique_ptr<poppler::document> load_pdf_document(std::string_view pdf, PopplerMessageCapture& messages) {
    // The loader takes the length as an int.
    if (pdf.size() > static_cast<std::size_t>(INT_MAX)) {
        messages.add("the file is too large to be read as a PDF document");
        return nullptr;
    }
    // poppler-cpp turns down fewer than 10 bytes without a word; its parser,
    // reading such a file, says that the stream is empty or that it holds no
    // cross-reference table (there is no room for one).
    if (pdf.size() < 10) {
        messages.add(pdf.empty() ? "Document stream is empty" : "Couldn't read xref table");
        return nullptr;
    }
    // Reads the bytes in place, without a copy.
    return std::unique_ptr<poppler::document>(
        poppler::document::load_from_raw_data(pdf.data(), static_cast<int>(pdf.size())));
}

}  // namespace qz
