#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include <archive.h>
#include <archive_entry.h>

#include "core/utf8.h"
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

// UTF-8 checked piece by piece: a character cut at the end of one piece is
// completed by the next, so the pieces pass exactly when the whole would.
class Utf8Check {
public:
    // Whether everything so far may still be valid.
    bool add(std::string_view bytes) {
        if (!valid_) return false;
        std::string buffer = std::move(pending_);
        buffer.append(bytes);
        const std::size_t cut = complete_prefix(buffer);
        valid_ = is_valid_utf8(std::string_view(buffer).substr(0, cut));
        pending_.assign(buffer, cut);
        return valid_;
    }
    bool whole() const { return valid_ && pending_.empty(); }

private:
    // Where a sequence begins that the bytes end too soon to hold.
    static std::size_t complete_prefix(std::string_view bytes) {
        for (std::size_t back = 1; back <= std::min<std::size_t>(3, bytes.size()); ++back) {
            const auto byte = static_cast<unsigned char>(bytes[bytes.size() - back]);
            if ((byte & 0xC0) == 0x80) continue;
            const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
            return length > back ? bytes.size() - back : bytes.size();
        }
        return bytes.size();
    }

    std::string pending_;
    bool valid_ = true;
};

// The replacements, in the order they are made: each one's output is the
// next one's input, so that a match one of them makes whole counts for the
// ones after it, as it would over the whole part.
constexpr struct {
    std::string_view from;
    std::string_view to;
} kReplacements[] = {
    {"<w:tab/>", " "}, {"<w:tab />", " "}, {"<w:br/>", "\n"}, {"<w:br />", "\n"}, {"</w:p>", "\n"},
};
constexpr std::size_t kStages = std::size(kReplacements);

// The five predefined entities, each decoded once.
constexpr struct {
    std::string_view reference;
    char character;
} kEntities[] = {{"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&amp;", '&'}};
constexpr std::size_t kLongestEntity = 6;

// One replacement over what the stage held back and `in`. Past the last
// match, the final bytes that could still begin one (one fewer than the
// pattern) are held back for the next piece unless the part has ended.
std::string replace_stage(std::string_view from, std::string_view to, std::string& carry, std::string_view in,
                          bool last) {
    std::string buffer = std::move(carry);
    buffer.append(in);
    carry.clear();
    std::string out;
    out.reserve(buffer.size());
    std::size_t start = 0;
    for (std::size_t hit; (hit = buffer.find(from, start)) != std::string::npos; start = hit + from.size()) {
        out.append(buffer, start, hit - start);
        out.append(to);
    }
    std::size_t keep = buffer.size();
    if (!last) {
        const std::size_t tail = from.size() - 1;
        keep = std::max(start, buffer.size() > tail ? buffer.size() - tail : 0);
    }
    out.append(buffer, start, keep - start);
    carry.assign(buffer, keep);
    return out;
}

}  // namespace

void WordXmlTextStream::feed(std::string_view xml, std::string& out) { take(xml, false, out); }

void WordXmlTextStream::finish(std::string& out) { take({}, true, out); }

void WordXmlTextStream::take(std::string_view xml, bool last, std::string& out) {
    std::string piece(xml);
    for (std::size_t stage = 0; stage < kStages; ++stage) {
        piece = replace_stage(kReplacements[stage].from, kReplacements[stage].to, carries_[stage], piece, last);
    }

    // Markup goes in one pass: "<" opens a tag up to the next ">", and a ">"
    // outside a tag is dropped too.
    std::string& held = carries_[kStages];
    std::string plain = std::move(held);
    held.clear();
    plain.reserve(plain.size() + piece.size());
    for (const char c : piece) {
        if (in_tag_) {
            if (c == '>') in_tag_ = false;
        } else if (c == '<') {
            in_tag_ = true;
        } else if (c != '>') {
            plain.push_back(c);
        }
    }

    // One left-to-right pass decodes each reference once, so the "&" that
    // "&amp;" yields never starts another reference. An "&" too near the end
    // of what has come waits for the bytes that decide it.
    out.reserve(out.size() + plain.size());
    std::size_t i = 0;
    while (i < plain.size()) {
        if (plain[i] == '&') {
            if (!last && plain.size() - i < kLongestEntity) break;
            const std::string_view rest = std::string_view(plain).substr(i);
            bool decoded = false;
            for (const auto& entity : kEntities) {
                if (rest.starts_with(entity.reference)) {
                    out.push_back(entity.character);
                    i += entity.reference.size();
                    decoded = true;
                    break;
                }
            }
            if (decoded) continue;
        }
        out.push_back(plain[i++]);
    }
    held.assign(plain, i);
}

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

ExtractionResult read_word_document(const OpenedFile& file, const ReadLimits& limits) {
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
    // position in the file, which starts at the entry's data). The text is
    // made as the part inflates, so that a part of a few hundred megabytes is
    // never held whole, and reading ends once the text passes its cap.
    const la_int64_t data_start = archive_filter_bytes(reader.get(), -1);
    std::uint64_t inflated = 0;
    Utf8Check utf8;
    WordXmlTextStream stream;
    std::string text;
    std::string buffer(256 * 1024, '\0');
    for (;;) {
        const la_ssize_t got = archive_read_data(reader.get(), buffer.data(), buffer.size());
        if (got == 0) break;
        if (got < 0) {
            if (source.error) return read_failure(source.error);
            return ExtractionResult::failure(archive_message(reader.get(), "cannot read word/document.xml"));
        }
        const la_int64_t consumed = archive_filter_bytes(reader.get(), -1) - data_start;
        inflated += static_cast<std::uint64_t>(got);
        if (auto refusal = word_xml_size_refusal(inflated, consumed > 0 ? static_cast<std::uint64_t>(consumed) : 0)) {
            return ExtractionResult::failure(std::move(*refusal), ExtractionFailure::TooLarge);
        }
        // Invalid UTF-8 fails the part only once it is read to its end, where
        // a refusal of its size or a failed read still come first; no more
        // text is made of it meanwhile.
        const std::string_view piece(buffer.data(), static_cast<std::size_t>(got));
        if (utf8.add(piece)) {
            stream.feed(piece, text);
            if (text.size() > limits.text_bytes) return text_too_large(limits.text_bytes);
        }
    }
    if (!utf8.whole()) return ExtractionResult::failure("stream did not contain valid UTF-8");
    stream.finish(text);
    return ExtractedText{std::move(text), "native", 0, 0};
}

}  // namespace qz
