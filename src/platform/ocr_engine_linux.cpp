#include "platform/ocr_engine.h"

namespace qz {

OcrLanguages ocr_languages_from_environment() { return {}; }

OcrDocumentText ocr_pdf(const std::filesystem::path&, const OcrOptions&) {
    return OcrDocumentText{{}, 0, std::string(kOcrFailedText)};
}

}  // namespace qz
