#include "platform/ocr_engine.h"

namespace qz {

std::vector<std::string> ocr_language_preferences(std::string_view, std::string_view, std::string_view,
                                                  std::string_view) {
    return {};
}
std::string tesseract_language_code(std::string_view) { return {}; }
std::string ocr_page_text(const std::vector<std::string>&) { return {}; }

}  // namespace qz
