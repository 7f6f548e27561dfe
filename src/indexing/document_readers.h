// The Word and PDF readers behind extract_document_text. They may throw only
// on exhaustion of memory; every other failure is an error text.
#pragma once

#include <cstdint>
#include <filesystem>

#include "indexing/text_extraction.h"

namespace qz {

// A main document part larger than this is refused rather than inflated:
// a few kilobytes of ZIP can declare, or really hold, gigabytes of XML.
inline constexpr std::uint64_t kMaxWordXmlBytes = 256ull << 20;

ExtractionResult read_word_document(const std::filesystem::path& path);
ExtractionResult read_pdf_document(const std::filesystem::path& path);

}  // namespace qz
