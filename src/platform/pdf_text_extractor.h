// Embedded text of PDF files (poppler-cpp on Linux).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/opened_file.h"

namespace qz {

struct PdfText {
    std::string text;                  // all pages in page order, UTF-8
    std::optional<std::string> error;  // set when the file cannot be read as a PDF
    // Set when the text grew past the limit: reading stopped there, and the
    // text is left empty.
    bool over_limit = false;
    // Set, with `error`, when the file could not be opened again to be read:
    // a passing failure of the system, not one of the file.
    std::error_code reopening{};
    // Set when reading took longer than it was allowed: it stopped there, and
    // the text is left empty.
    bool over_time = false;
    // Set when the host was ended by a signal the caller did not send (killed
    // or stopped from outside, the system short of memory): nothing is known
    // of the file, which is to be read again another time. Never carried in
    // an answer.
    bool interrupted = false;
    // Set when the host crashed on the file, or ended without a whole answer
    // of its own accord: the file is not to be loaded in the calling process,
    // where it may well do the same. Never carried in an answer.
    bool reader_failed = false;

    bool operator==(const PdfText&) const = default;
};

// The name of the PDF text host, the program beside the executable that
// reads the PDFs it is handed (see extract_pdf_text).
inline constexpr std::string_view kPdfTextHostName = "quillmere-zaro-pdf-text";

// Text of every page of the PDF in `file` (a regular file, open for the
// call), read page by page until the text passes `max_text_bytes`, with at
// most `time_limit` of processor time. Malformed and encrypted files fail with
// the reader's message; the call never ends the process and prints nothing.
// Any thread.
//
// The reading runs in a process of its own, the PDF text host, which is
// killed once its time is used up: poppler can spend minutes on one page, or
// on rebuilding the cross-reference table of a damaged file (reading the
// whole file, holes and all), and none of that can be stopped from within;
// nor does a file that crashes poppler take the program down. Processor time
// rather than time on the clock, so that a machine busy with other work does
// not cut an honest file short; a host that stays waiting instead (a network
// share that hardly answers) is ended at ten times the limit on the clock.
// A host reads one file after another (a few at once when threads ask at
// once) until end_idle_pdf_text_hosts; starting a process per file would cost
// more than reading most files. A host that ends without a whole
// answer sets `interrupted` or `reader_failed` (see PdfText). A host that
// cannot be started (missing, no processes left) leaves the reading to this
// thread, where the time is then looked at only between pages, and is not
// tried again for a minute. The text is the same either way.
PdfText extract_pdf_text(const OpenedFile& file, std::uint64_t max_text_bytes, std::chrono::milliseconds time_limit);

// Ends the hosts that wait for a file (an index job's end); one is started
// again when needed. Any thread.
void end_idle_pdf_text_hosts();

// The same with the host program at `host` rather than beside the executable.
PdfText extract_pdf_text(const std::filesystem::path& host, const OpenedFile& file, std::uint64_t max_text_bytes,
                         std::chrono::milliseconds time_limit);

// The reading itself, on the calling thread, from `file_name` (a name that
// opens the file, such as OpenedFile::descriptor_path()), stopping between
// pages (and after the loading) once the thread has used `max_processor_time`
// for it. The PDF text host's work.
PdfText read_pdf_text(const std::string& file_name, std::uint64_t max_text_bytes,
                      std::chrono::milliseconds max_processor_time);

// The host's answer, and its reading by the caller: nothing when the bytes
// are not one whole answer.
std::string encode_pdf_text(const PdfText& text);
std::optional<PdfText> decode_pdf_text(std::string bytes);

// The host's side of the exchange, over the stream socket that is its
// standard input: the host first writes one byte once it is ready; then each request is the PDF's
// descriptor with the limits to read it with, and each answer its size in
// decimal and a line feed, then encode_pdf_text's bytes.
struct PdfTextRequest {
    int file = -1;  // the receiver's to close
    std::uint64_t max_text_bytes = 0;
    std::chrono::milliseconds time_limit{0};
};

// The next request, or nothing once the program has closed its side (or
// sent something that is no request).
bool announce_pdf_text_host(int socket);
std::optional<PdfTextRequest> receive_pdf_text_request(int socket);
bool send_pdf_text_answer(int socket, const PdfText& text);

// Ends the calling process (the host) once the program closes its side of
// `socket`, as the kernel does when the program ends, however it ends; a
// thread of its own watches. False when no thread could be started.
bool end_with_the_program(int socket);

// Announces the host, then answers requests with read_pdf_text until there
// are none; the host's exit status (0 at the end of the requests).
int serve_pdf_text_requests(int socket);

}  // namespace qz
