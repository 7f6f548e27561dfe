#include "indexing/text_extraction.h"

namespace qz {

std::optional<std::string> supported_extension(const std::filesystem::path&) { return std::nullopt; }

ExtractionResult extract_document_text(const std::filesystem::path&, std::string_view) {
    return ExtractionResult::failure("unsupported_extension");
}

ExtractionResult ocr_pdf_text(const std::filesystem::path&) { return ExtractionResult::failure("windows_ocr_failed"); }

std::string decode_utf8_lossy(std::string_view bytes) { return std::string(bytes); }
std::string word_xml_text(std::string_view xml) { return std::string(xml); }
std::uint64_t count_alphanumeric(std::string_view) { return 0; }

}  // namespace qz
