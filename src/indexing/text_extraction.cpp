#include "indexing/text_extraction.h"

#include <exception>
#include <system_error>

#include <unicode/unistr.h>
#include <unicode/locid.h>

#include "core/rfc3339.h"
#include "core/unicode_text.h"
#include "core/utf16.h"
#include "core/utf8.h"
#include "indexing/document_readers.h"

namespace qz {
namespace {

// "64 MiB" for the usual caps; lowered ones (in tests) read as exactly.
std::string size_text(std::uint64_t bytes) {
    if (bytes != 0 && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
    if (bytes != 0 && bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KiB";
    return std::to_string(bytes) + " bytes";
}

// "2 minutes" for the usual limit; lowered ones (in tests) read as exactly.
std::string duration_text(std::chrono::milliseconds limit) {
    const auto ms = limit.count();
    const auto unit = [](long long count, const char* name) {
        return std::to_string(count) + " " + name + (count == 1 ? "" : "s");
    };
    if (ms != 0 && ms % 60'000 == 0) return unit(ms / 60'000, "minute");
    if (ms != 0 && ms % 1000 == 0) return unit(ms / 1000, "second");
    return std::to_string(ms) + " ms";
}

// Whether the lossy decoding of `bytes` (one U+FFFD, three bytes, for each
// maximal ill-formed subpart) holds more than `limit` bytes; stops as soon
// as it does.
bool decodes_to_more_than(std::string_view bytes, std::uint64_t limit) {
    std::uint64_t size = 0;
    for (std::size_t i = 0; i < bytes.size();) {
        const Utf8Step step = next_utf8(bytes, i);
        size += step.valid ? step.length : 3;
        if (size > limit) return true;
        i += step.length;
    }
    return false;
}

enum class Reader { Text, Word, Pdf };

std::optional<Reader> reader_for(std::string_view extension) {
    if (extension == "md" || extension == "txt" || extension == "csv") return Reader::Text;
    if (extension == "docx") return Reader::Word;
    if (extension == "pdf") return Reader::Pdf;
    return std::nullopt;
}

// The scan lists regular files only, and no links, but a path may become
// something else before its turn. Opening a pipe would wait for a writer for
// ever, a device may never end, and a link may lead anywhere; a folder gets
// the error that reading it gives.
ExtractionResult open_failure(const std::error_code& error) {
    if (error == std::errc::too_many_symbolic_link_levels) {
        return ExtractionResult::failure("not a regular file", ExtractionFailure::Io);
    }
    return read_failure(error);
}

ExtractionResult read_opened(const OpenedFile& file, Reader reader, const ReadLimits& limits,
                             const OcrPlacement& ocr) {
    if (file.kind() == OpenedFileKind::Directory) {
        return read_failure(std::make_error_code(std::errc::is_a_directory));
    }
    if (file.kind() != OpenedFileKind::Regular) {
        return ExtractionResult::failure("not a regular file", ExtractionFailure::Io);
    }
    if (reader == Reader::Word) return read_word_document(file, limits);
    if (reader == Reader::Pdf) return read_pdf_document(file, limits, ocr);
    if (auto refusal = file_size_refusal(file.size(), limits.text_file_bytes)) {
        return ExtractionResult::failure(std::move(*refusal), ExtractionFailure::TooLarge);
    }
    return read_text_file(file, limits);
}

}  // namespace

std::optional<std::string> file_size_refusal(std::uint64_t size, std::uint64_t limit) {
    if (size > limit) return "file is larger than " + size_text(limit);
    return std::nullopt;
}

ExtractionResult text_too_large(std::uint64_t limit) {
    return ExtractionResult::failure("text is larger than " + size_text(limit), ExtractionFailure::TooLarge);
}

ExtractionResult reading_too_slow(std::chrono::milliseconds limit) {
    return ExtractionResult::failure("reading took longer than " + duration_text(limit), ExtractionFailure::TooSlow);
}

ExtractionResult read_failure(const std::error_code& error) {
    return ExtractionResult::failure(error.message(), ExtractionFailure::Io);
}

ExtractionResult read_text_file(const OpenedFile& file, const ReadLimits& limits) {
    std::error_code error;
    std::string bytes = file.read_all(error);
    if (error) return read_failure(error);
    // A file saved as UTF-16 says so by its mark; without one the bytes are
    // UTF-8, and no other encoding is guessed. The text cap holds the UTF-8
    // text either way.
    if (const auto order = utf16_mark_order(bytes)) {
        auto text = decode_utf16_lossy(bytes, *order, limits.text_bytes);
        if (!text) return text_too_large(limits.text_bytes);
        return ExtractedText{std::move(*text), "native", 0, 0};
    }
    // Well-formed text, the usual case, is its own decoding: no second copy.
    if (is_valid_utf8(bytes)) return ExtractedText{std::move(bytes), "native", 0, 0};
    if (decodes_to_more_than(bytes, limits.text_bytes)) return text_too_large(limits.text_bytes);
    return ExtractedText{decode_utf8_lossy(bytes), "native", 0, 0};
}

bool begins_with_utf16_mark(const std::filesystem::path& path) {
    std::error_code error;
    const OpenedFile file = OpenedFile::open(path, error);
    if (error || file.kind() != OpenedFileKind::Regular) return false;
    char start[2] = {};
    if (file.read_at(0, start, sizeof start, error) != sizeof start || error) return false;
    return utf16_mark_order(std::string_view(start, sizeof start)).has_value();
}

std::optional<std::string> supported_extension(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name == "..") return std::nullopt;
    const std::string_view extension = std::string_view(name).substr(dot + 1);
    if (extension.empty() || !is_valid_utf8(extension)) return std::nullopt;
    std::string lower;
    icu::UnicodeString::fromUTF8(icu::StringPiece(extension.data(), static_cast<int32_t>(extension.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(lower);
    for (const char* known : {"md", "txt", "csv", "pdf", "docx"}) {
        if (lower == known) return lower;
    }
    return std::nullopt;
}

DocumentRead read_document(const std::filesystem::path& path, std::string_view extension, const ReadLimits& limits,
                           const OcrPlacement& ocr) {
    DocumentRead read{ExtractionResult::failure("unsupported_extension"), std::nullopt,
                      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now())};
    const std::optional<Reader> reader = reader_for(extension);
    if (!reader) return read;
    // Text files are read into memory whole, and any text may be large; one
    // too large for the memory must become an error text like any other
    // unreadable file rather than end the job.
    try {
        std::error_code error;
        const OpenedFile file = OpenedFile::open(path, error);
        if (error) {
            read.result = open_failure(error);
            return read;
        }
        if (file.kind() == OpenedFileKind::Regular) {
            read.file = FileStamp{static_cast<std::int64_t>(file.size()), unix_seconds(file.modified())};
        }
        read.result = read_opened(file, *reader, limits, ocr);
        if (read.result.ok() && read.result->text.size() > limits.text_bytes) {
            read.result = text_too_large(limits.text_bytes);
        }
    } catch (const std::exception& error) {
        read.result = ExtractionResult::failure(error.what());
    }
    return read;
}

ExtractionResult extract_document_text(const std::filesystem::path& path, std::string_view extension,
                                       const ReadLimits& limits, const OcrPlacement& ocr) {
    return std::move(read_document(path, extension, limits, ocr).result);
}

std::string word_xml_text(std::string_view xml) {
    WordXmlTextStream stream;
    std::string text;
    stream.feed(xml, text);
    stream.finish(text);
    return text;
}

std::uint64_t count_alphanumeric(std::string_view utf8) {
    std::uint64_t count = 0;
    for (std::size_t i = 0; i < utf8.size();) {
        const Utf8Step step = next_utf8(utf8, i);
        i += step.length;
        if (step.valid && is_alphanumeric(step.code_point)) ++count;
    }
    return count;
}

}  // namespace qz
