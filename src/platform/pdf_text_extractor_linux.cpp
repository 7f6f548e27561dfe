#include "platform/pdf_text_extractor.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>

#include <poppler/cpp/poppler-page.h>

#include "platform/data_folders.h"
#include "platform/poppler_document.h"
#include "platform/process.h"

namespace qz {
namespace {

// Room for the answer's first line and an error text beside the text it carries.
constexpr std::uint64_t kAnswerOverheadBytes = 64 * 1024;

// A host that uses little processor time for long (a file on a network share
// that hardly answers) is ended at this many times its limit of processor
// time, counted on the clock.
constexpr int kClockTimeFactor = 10;

// The processor time the calling thread has used.
std::chrono::nanoseconds thread_processor_time() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

PdfText out_of_time() {
    PdfText text;
    text.over_time = true;
    return text;
}

// Reads one unsigned number and the blank or line end after it.
bool read_number(std::string_view& bytes, std::uint64_t& value, char end) {
    const auto [rest, failure] = std::from_chars(bytes.data(), bytes.data() + bytes.size(), value);
    if (failure != std::errc() || rest == bytes.data() + bytes.size() || *rest != end) return false;
    bytes.remove_prefix(static_cast<std::size_t>(rest - bytes.data()) + 1);
    return true;
}

}  // namespace

PdfText read_pdf_text(const std::string& file_name, std::uint64_t max_text_bytes,
                      std::chrono::milliseconds max_processor_time) {
    const auto start = thread_processor_time();
    const auto late = [&] { return thread_processor_time() - start >= max_processor_time; };
    PopplerMessageCapture messages;
    std::error_code reopening;
    std::unique_ptr<poppler::document> document = load_pdf_document(file_name, messages, reopening);
    if (late()) return out_of_time();
    if (!document) {
        std::string message = messages.last_message();
        return PdfText{{}, message.empty() ? std::string("the file cannot be read as a PDF document") : message,
                       false, reopening};
    }
    if (document->is_locked()) return PdfText{{}, std::string("the PDF document is protected by a password")};
    std::string text;
    const int pages = document->pages();
    for (int index = 0; index < pages; ++index) {
        if (late()) return out_of_time();
        std::unique_ptr<poppler::page> page(document->create_page(index));
        if (!page) continue;
        const poppler::byte_array utf8 = page->text().to_utf8();
        text.append(utf8.begin(), utf8.end());
        if (index + 1 < pages) text.push_back('\n');
        // Pages may share one content stream, so a small file can hold the
        // same long text on thousands of pages.
        if (text.size() > max_text_bytes) return PdfText{{}, std::nullopt, true};
    }
    return PdfText{std::move(text), std::nullopt};
}

// One line of numbers (over the limit, over time, an error, the error's
// system code, the sizes of the text and of the error text), then the text
// and the error text.
std::string encode_pdf_text(const PdfText& text) {
    const std::string error = text.error.value_or(std::string());
    std::string answer = std::to_string(text.over_limit ? 1 : 0) + ' ' + std::to_string(text.over_time ? 1 : 0) +
                         ' ' + std::to_string(text.error ? 1 : 0) + ' ' +
                         std::to_string(text.reopening ? text.reopening.value() : 0) + ' ' +
                         std::to_string(text.text.size()) + ' ' + std::to_string(error.size()) + '\n';
    answer.reserve(answer.size() + text.text.size() + error.size());
    answer.append(text.text).append(error);
    return answer;
}

std::optional<PdfText> decode_pdf_text(std::string bytes) {
    std::string_view rest = bytes;
    std::uint64_t over_limit = 0, over_time = 0, has_error = 0, code = 0, text_size = 0, error_size = 0;
    if (!read_number(rest, over_limit, ' ') || !read_number(rest, over_time, ' ') ||
        !read_number(rest, has_error, ' ') || !read_number(rest, code, ' ') || !read_number(rest, text_size, ' ') ||
        !read_number(rest, error_size, '\n')) {
        return std::nullopt;
    }
    if (over_limit > 1 || over_time > 1 || has_error > 1 || code > 4095 || text_size > rest.size() ||
        error_size != rest.size() - text_size || (has_error == 0 && (error_size != 0 || code != 0))) {
        return std::nullopt;
    }
    PdfText text;
    if (has_error == 1) text.error = std::string(rest.substr(text_size));
    text.over_limit = over_limit == 1;
    text.over_time = over_time == 1;
    if (code != 0) text.reopening = std::error_code(static_cast<int>(code), std::generic_category());
    // The text stays where it arrived: a text of tens of megabytes is not
    // copied again.
    const std::size_t header = bytes.size() - rest.size();
    bytes.resize(header + static_cast<std::size_t>(text_size));
    bytes.erase(0, header);
    text.text = std::move(bytes);
    return text;
}

PdfText extract_pdf_text(const OpenedFile& file, std::uint64_t max_text_bytes, std::chrono::milliseconds time_limit) {
    const std::string name = file.descriptor_path();
    // Opened again, as poppler opens it, for the host's standard input: a
    // failure here (the permissions changed since, no descriptor left) passes,
    // and is reported in the system's words as poppler's loading would.
    const int input = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (input < 0) {
        const std::error_code reopening(errno, std::generic_category());
        return PdfText{{}, reopening.message(), false, reopening};
    }
    auto folder = executable_dir();
    if (folder.ok()) {
        std::error_code error;
        const auto deadline = std::chrono::steady_clock::now() + kClockTimeFactor * time_limit;
        BoundedRun run = run_until(*folder / kPdfTextHostName, {std::to_string(max_text_bytes), std::to_string(time_limit.count())},
                                   input, max_text_bytes + kAnswerOverheadBytes, deadline, error, time_limit);
        if (!error) {
            ::close(input);
            if (!run.ended) return out_of_time();
            if (auto answer = decode_pdf_text(std::move(run.output))) return std::move(*answer);
            // The host ended without a whole answer: poppler failed on the
            // file in a way that ends a process.
            return PdfText{{}, std::string("the file cannot be read as a PDF document")};
        }
    }
    ::close(input);
    return read_pdf_text(name, max_text_bytes, time_limit);
}

}  // namespace qz
