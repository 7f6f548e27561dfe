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

// The archive as the ZIP reader sees it: the open file, read in blocks from
// a position of its own, and never past the size the file had when opened.
// It reads, skips and seeks as the library does with a file it opens by name
// itself, so that a damaged archive gives the same messages.
struct ArchiveSource {
    explicit ArchiveSource(const OpenedFile& opened) : file(opened) {}

    const OpenedFile& file;
    std::uint64_t position = 0;
    std::error_code error;  // the system's error of a failed read, kept for the user
    std::string block = std::string(64 * 1024, '\0');
};

la_ssize_t read_block(archive* a, void* data, const void** block) {
    auto& source = *static_cast<ArchiveSource*>(data);
    *block = source.block.data();
    const std::size_t got =
        source.file.read_at(source.position, source.block.data(), source.block.size(), source.error);
    if (source.error) {
        archive_set_error(a, source.error.value(), "%s", source.error.message().c_str());
        return -1;
    }
    source.position += got;
    return static_cast<la_ssize_t>(got);
}

// A skip that would pass the end is declined (0), and the library then reads
// on to find the archive cut short.
la_int64_t skip_bytes(archive*, void* data, la_int64_t request) {
    auto& source = *static_cast<ArchiveSource*>(data);
    const std::uint64_t size = source.file.size();
    if (request <= 0 || source.position >= size || static_cast<std::uint64_t>(request) > size - source.position) {
        return 0;
    }
    source.position += static_cast<std::uint64_t>(request);
    return request;
}

// As a seek of the file would, with its end at the size it had when opened.
la_int64_t seek_to(archive* a, void* data, la_int64_t offset, int whence) {
    auto& source = *static_cast<ArchiveSource*>(data);
    const auto base = static_cast<la_int64_t>(whence == SEEK_SET   ? 0
                                              : whence == SEEK_CUR ? source.position
                                                                   : source.file.size());
    if (offset < -base) {
        archive_set_error(a, EINVAL, "%s", std::make_error_code(std::errc::invalid_argument).message().c_str());
        return ARCHIVE_FATAL;
    }
    source.position = static_cast<std::uint64_t>(base + offset);
    return static_cast<la_int64_t>(source.position);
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

ExtractionResult read_word_document(const OpenedFile& file) {
    ArchiveHandle reader(archive_read_new());
    if (!reader) return ExtractionResult::failure("Cannot allocate memory");
    archive_read_support_format_zip(reader.get());
    ArchiveSource source(file);
    archive_read_set_read_callback(reader.get(), read_block);
    archive_read_set_skip_callback(reader.get(), skip_bytes);
    archive_read_set_seek_callback(reader.get(), seek_to);
    archive_read_set_callback_data(reader.get(), &source);
    if (archive_read_open1(reader.get()) != ARCHIVE_OK) {
        if (source.error) return read_failure(source.error);
        return ExtractionResult::failure(archive_message(reader.get(), "not a ZIP archive"));
    }

    archive_entry* entry = nullptr;
    for (;;) {
        const int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF) return ExtractionResult::failure("word/document.xml not found in archive");
        if (status < ARCHIVE_WARN) {
            if (source.error) return read_failure(source.error);
            return ExtractionResult::failure(archive_message(reader.get(), "invalid ZIP archive"));
        }
        const char* name = archive_entry_pathname(entry);
        if (name != nullptr && std::string_view(name) == "word/document.xml") break;
    }

    if (archive_entry_size_is_set(entry) &&
        static_cast<std::uint64_t>(archive_entry_size(entry)) > kMaxWordXmlBytes) {
        return ExtractionResult::failure("word/document.xml is larger than 256 MiB", ExtractionFailure::TooLarge);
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
        if (got < 0) {
            if (source.error) return read_failure(source.error);
            return ExtractionResult::failure(archive_message(reader.get(), "cannot read word/document.xml"));
        }
        const la_int64_t consumed = archive_filter_bytes(reader.get(), -1) - data_start;
        const std::uint64_t inflated = xml.size() + static_cast<std::uint64_t>(got);
        if (auto refusal = word_xml_size_refusal(inflated, consumed > 0 ? static_cast<std::uint64_t>(consumed) : 0)) {
            return ExtractionResult::failure(std::move(*refusal), ExtractionFailure::TooLarge);
        }
        xml.append(buffer.data(), static_cast<std::size_t>(got));
    }
    if (!is_valid_utf8(xml)) return ExtractionResult::failure("stream did not contain valid UTF-8");
    return ExtractedText{word_xml_text(xml), "native", 0, 0};
}

}  // namespace qz
