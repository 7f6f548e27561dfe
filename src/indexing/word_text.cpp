#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include <archive.h>
#include <archive_entry.h>

#include "indexing/document_readers.h"

namespace qz {
namespace {

struct ArchiveCloser {
    void operator()(archive* a) const { archive_read_free(a); }
};
using ArchiveHandle = std::unique_ptr<archive, ArchiveCloser>;

std::string archive_message(archive* a, const char* fallback) {
    const char* text = archive_error_string(a);
    return text != nullptr && *text != '\0' ? std::string(text) : std::string(fallback);
}

}  // namespace

std::optional<std::string> word_xml_size_refusal(std::uint64_t inflated, std::uint64_t compressed) {
    if (inflated > kMaxWordXmlBytes) return "word/document.xml is larger than 256 MiB";
    // Past the cap test, a compressed size of 256 MiB or more cannot be
    // exceeded a hundredfold, and below it the product cannot overflow.
    if (inflated > kWordInflationFloorBytes && compressed < kMaxWordXmlBytes &&
        inflated > compressed * kMaxWordInflationRatio) {
        return "word/document.xml inflates to more than 100 times its compressed size";
    }
    return std::nullopt;
}

ExtractionResult read_word_document(const std::filesystem::path& path) {
    ArchiveHandle reader(archive_read_new());
    if (!reader) return ExtractionResult::failure("Cannot allocate memory");
    archive_read_support_format_zip(reader.get());
    // libarchive words a file it cannot open as its own failure; the user is
    // better served by the system's reason (missing, no permission).
    errno = 0;
    if (std::FILE* probe = std::fopen(path.c_str(), "rb")) {
        std::fclose(probe);
    } else {
        return ExtractionResult::failure(std::error_code(errno != 0 ? errno : EIO, std::generic_category()).message());
    }
    if (archive_read_open_filename(reader.get(), path.c_str(), 64 * 1024) != ARCHIVE_OK) {
        return ExtractionResult::failure(archive_message(reader.get(), "not a ZIP archive"));
    }

    archive_entry* entry = nullptr;
    for (;;) {
        const int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF) return ExtractionResult::failure("word/document.xml not found in archive");
        if (status < ARCHIVE_WARN) return ExtractionResult::failure(archive_message(reader.get(), "invalid ZIP archive"));
        const char* name = archive_entry_pathname(entry);
        if (name != nullptr && std::string_view(name) == "word/document.xml") break;
    }

    if (archive_entry_size_is_set(entry) &&
        static_cast<std::uint64_t>(archive_entry_size(entry)) > kMaxWordXmlBytes) {
        return ExtractionResult::failure("word/document.xml is larger than 256 MiB");
    }
    // The declared sizes may lie, so what really comes out is measured
    // against the archive bytes the entry has consumed so far (the reader's
    // position in the file, which starts at the entry's data).
    const la_int64_t data_start = archive_filter_bytes(reader.get(), -1);
    std::string xml;
    std::string buffer(256 * 1024, '\0');
    for (;;) {
        const la_ssize_t got = archive_read_data(reader.get(), buffer.data(), buffer.size());
        if (got == 0) break;
        if (got < 0) return ExtractionResult::failure(archive_message(reader.get(), "cannot read word/document.xml"));
        const la_int64_t consumed = archive_filter_bytes(reader.get(), -1) - data_start;
        const std::uint64_t inflated = xml.size() + static_cast<std::uint64_t>(got);
        if (auto refusal = word_xml_size_refusal(inflated, consumed > 0 ? static_cast<std::uint64_t>(consumed) : 0)) {
            return ExtractionResult::failure(std::move(*refusal));
        }
        xml.append(buffer.data(), static_cast<std::size_t>(got));
    }
    if (!is_valid_utf8(xml)) return ExtractionResult::failure("stream did not contain valid UTF-8");
    return ExtractedText{word_xml_text(xml), "native", 0, 0};
}

}  // namespace qz
