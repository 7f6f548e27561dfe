// The readers behind extract_document_text and the limits they hold to. The
// Word and PDF readers may throw only on exhaustion of memory; every other
// failure is an error text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "indexing/text_extraction.h"

namespace qz {

// A text, CSV or Markdown file larger than this is refused unread: indexing
// holds its text several times over and embeds it for hours, and a log or a
// data dump of that size is no document to search.
inline constexpr std::uint64_t kMaxTextFileBytes = 64ull << 20;

// The error text for a text file of `size` bytes, or nothing when it is read.
std::optional<std::string> text_file_size_refusal(std::uint64_t size);

// A main document part larger than this is refused rather than inflated:
// a few kilobytes of ZIP can declare, or really hold, gigabytes of XML.
inline constexpr std::uint64_t kMaxWordXmlBytes = 256ull << 20;

// Below this a main document part may inflate at any ratio; above it, more
// than kMaxWordInflationRatio times the compressed bytes read is a ZIP bomb.
// Real Word XML deflates about ten to one.
inline constexpr std::uint64_t kWordInflationFloorBytes = 10ull << 20;
inline constexpr std::uint64_t kMaxWordInflationRatio = 100;

// The error text for a main document part that has inflated to `inflated`
// bytes from `compressed` bytes of the archive, or nothing while it may go on.
std::optional<std::string> word_xml_size_refusal(std::uint64_t inflated, std::uint64_t compressed);

ExtractionResult read_word_document(const std::filesystem::path& path);
ExtractionResult read_pdf_document(const std::filesystem::path& path);

}  // namespace qz
