#include "platform/pdf_text_extractor.h"

namespace qz {

PdfText extract_pdf_text(const std::filesystem::path&) { return PdfText{{}, std::string("not implemented")}; }

}  // namespace qz
