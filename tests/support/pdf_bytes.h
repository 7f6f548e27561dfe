// PDF files made at run time for tests and benchmarks, so that no large or
// hostile PDF needs to be kept in the repository.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qz::test {

// A whole PDF 1.4 file of `objects` ("<< ... >>" bodies, streams included),
// numbered from 1 in their order, the first one its catalog; with the
// cross-reference table and trailer a reader needs to find them.
std::string pdf_of_objects(const std::vector<std::string>& objects);

// A PDF of `pages` A4 pages that all draw the one content `stream` in
// Helvetica (/F1): small on disk, the whole text on every page.
std::string pdf_of_pages_sharing(const std::string& stream, int pages);

// Writes a PDF of one page drawing `line` in Helvetica, with one more object
// that no page uses: a stream of `unused_bytes` bytes, left a hole in the
// file so that it costs no disk and nothing reads it.
void write_pdf_with_unused_stream(const std::filesystem::path& path, std::string_view line,
                                  std::uint64_t unused_bytes);

}  // namespace qz::test
