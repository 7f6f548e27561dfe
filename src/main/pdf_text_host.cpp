// The PDF text host: reads the embedded text of the one PDF given as its
// standard input and writes the answer on its standard output, for the
// program that started it (see platform/pdf_text_extractor.h). It runs in a
// process of its own so that the program can end a reading that takes too
// long. Arguments: the text limit in bytes, the limit of processor time in
// milliseconds.
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>

#include "platform/pdf_text_extractor.h"

namespace {

bool parse(const char* text, std::uint64_t& value) {
    const char* end = text + std::strlen(text);
    const auto [rest, failure] = std::from_chars(text, end, value);
    return failure == std::errc() && rest == end && rest != text;
}

bool write_all(const std::string& bytes) {
    for (std::size_t written = 0; written < bytes.size();) {
        const ssize_t got = ::write(STDOUT_FILENO, bytes.data() + written, bytes.size() - written);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        written += static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t max_text_bytes = 0, time_limit_ms = 0;
    if (argc != 3 || !parse(argv[1], max_text_bytes) || !parse(argv[2], time_limit_ms)) return 2;
    try {
        const qz::PdfText text =
            qz::read_pdf_text("/proc/self/fd/0", max_text_bytes, std::chrono::milliseconds(time_limit_ms));
        return write_all(qz::encode_pdf_text(text)) ? 0 : 1;
    } catch (const std::exception&) {
        // Out of memory: no answer, which the program takes for a file that
        // cannot be read.
        return 1;
    }
}
