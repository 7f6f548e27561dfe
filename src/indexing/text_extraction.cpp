#include "indexing/text_extraction.h"

#include <cerrno>
#include <cstdio>
#include <exception>
#include <system_error>

#include <unicode/unistr.h>
#include <unicode/locid.h>

#include "core/unicode_text.h"
#include "core/utf8.h"
#include "indexing/document_readers.h"

namespace qz {
namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    if (text.find(from) == std::string::npos) return;
    std::string out;
    out.reserve(text.size());
    std::size_t start = 0;
    for (std::size_t hit; (hit = text.find(from, start)) != std::string::npos; start = hit + from.size()) {
        out.append(text, start, hit - start);
        out.append(to);
    }
    out.append(text, start, std::string::npos);
    text = std::move(out);
}

std::string error_text_of(int errno_value) {
    return std::error_code(errno_value, std::generic_category()).message();
}

ExtractionResult read_text_file(const std::filesystem::path& path) {
    std::error_code size_error;
    const std::uintmax_t size = std::filesystem::file_size(path, size_error);
    if (auto refusal = size_error ? std::nullopt : text_file_size_refusal(size)) {
        return ExtractionResult::failure(std::move(*refusal));
    }
    errno = 0;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return ExtractionResult::failure(error_text_of(errno != 0 ? errno : EIO));
    std::string bytes;
    char buffer[64 * 1024];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes.append(buffer, got);
    const bool failed = std::ferror(file) != 0;
    const int read_errno = errno;
    std::fclose(file);
    if (failed) return ExtractionResult::failure(error_text_of(read_errno != 0 ? read_errno : EIO));
    return ExtractedText{decode_utf8_lossy(bytes), "native", 0, 0};
}

// The scan lists regular files only, but a path may become something else
// before its turn. Opening a pipe would wait for a writer for ever, and a
// device may never end. A folder gets the error that reading it gives.
std::optional<std::string> not_a_regular_file(const std::filesystem::path& path) {
    std::error_code error;
    const auto type = std::filesystem::status(path, error).type();
    if (error) return std::nullopt;  // the reader reports the system's reason
    if (type == std::filesystem::file_type::directory) return error_text_of(EISDIR);
    if (type != std::filesystem::file_type::regular) return "not a regular file";
    return std::nullopt;
}

}  // namespace

std::optional<std::string> text_file_size_refusal(std::uint64_t size) {
    if (size > kMaxTextFileBytes) return "file is larger than 64 MiB";
    return std::nullopt;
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

ExtractionResult extract_document_text(const std::filesystem::path& path, std::string_view extension) {
    // Whole files are read into memory; a file too large for it must become
    // an error text like any other unreadable file rather than end the job.
    try {
        const bool text = extension == "md" || extension == "txt" || extension == "csv";
        if (!text && extension != "docx" && extension != "pdf") {
            return ExtractionResult::failure("unsupported_extension");
        }
        if (auto refusal = not_a_regular_file(path)) return ExtractionResult::failure(std::move(*refusal));
        if (text) return read_text_file(path);
        if (extension == "docx") return read_word_document(path);
        return read_pdf_document(path);
    } catch (const std::exception& error) {
        return ExtractionResult::failure(error.what());
    }
}

std::string word_xml_text(std::string_view xml) {
    std::string text(xml);
    replace_all(text, "<w:tab/>", " ");
    replace_all(text, "<w:tab />", " ");
    replace_all(text, "<w:br/>", "\n");
    replace_all(text, "<w:br />", "\n");
    replace_all(text, "</w:p>", "\n");

    std::string plain;
    plain.reserve(text.size());
    bool in_tag = false;
    for (const char c : text) {
        if (in_tag) {
            if (c == '>') in_tag = false;
        } else if (c == '<') {
            in_tag = true;
        } else if (c != '>') {
            plain.push_back(c);
        }
    }

    // One left-to-right pass decodes each reference once, so the "&" that
    // "&amp;" yields never starts another reference.
    static constexpr struct {
        std::string_view reference;
        char character;
    } kEntities[] = {{"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&amp;", '&'}};
    std::string out;
    out.reserve(plain.size());
    for (std::size_t i = 0; i < plain.size();) {
        bool decoded = false;
        if (plain[i] == '&') {
            const std::string_view rest = std::string_view(plain).substr(i);
            for (const auto& entity : kEntities) {
                if (rest.starts_with(entity.reference)) {
                    out.push_back(entity.character);
                    i += entity.reference.size();
                    decoded = true;
                    break;
                }
            }
        }
        if (!decoded) out.push_back(plain[i++]);
    }
    return out;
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
