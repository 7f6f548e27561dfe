// Optical character recognition of PDF files: each page is rendered to an
// image in memory and read by the platform's OCR engine (poppler-cpp and
// Tesseract 5 on Linux).
//
// A call reads one file, its pages one after another on the calling thread,
// or several at once on the threads of an OcrWorkers. Either way the result is
// the same text: a recogniser reads each page on its own, whatever it read
// before. Calls may run on any worker thread; they block for seconds per page.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/opened_file.h"

namespace qz {

// The recogniser languages to use, best first, and where their data lies.
struct OcrLanguages {
    std::filesystem::path data_dir;   // folder holding <code>.traineddata
    std::vector<std::string> codes;   // Tesseract codes ("ita", "eng"), installed ones only
};

struct OcrOptions {
    OcrLanguages languages;
    std::uint64_t max_pages = 80;
    // Whether the engine may fork its own worker threads within a page. Off,
    // recognition stays on the calling thread: measured faster per page in
    // wall time and far cheaper in CPU time, and an index job shares the
    // machine with the user's own work.
    bool engine_worker_threads = false;
};

// Result of one file. On failure `error` holds the message (never empty) and
// text and pages are empty.
struct OcrDocumentText {
    std::string text;                  // non-empty page texts joined by "\n\n"
    std::uint64_t pages_with_text = 0;
    std::optional<std::string> error;
};

// The error text of a failure that brought no message of its own.
inline constexpr std::string_view kOcrFailedText = "windows_ocr_failed";

// The error text of a call answered by stopped workers.
inline constexpr std::string_view kOcrStoppedText = "the OCR was stopped";

// The user's languages from the locale variables, as Tesseract codes in order
// of preference: the entries of LANGUAGE (a ':' list), then the first set one
// of LC_ALL, LC_MESSAGES and LANG. "C" and "POSIX" (and nothing set at all)
// stand for English. Pure; the values are passed in.
std::vector<std::string> ocr_language_preferences(std::string_view language, std::string_view lc_all,
                                                  std::string_view lc_messages, std::string_view lang);

// Tesseract code of one locale name ("it_IT.UTF-8" -> "ita", "zh_TW" ->
// "chi_tra"); empty when unknown.
std::string tesseract_language_code(std::string_view locale_name);

// The preferences of the process's locale variables whose trained data is
// installed, with the data folder (TESSDATA_PREFIX when it exists, else the
// system's tessdata folder). `codes` is empty when none is usable.
OcrLanguages ocr_languages_from_environment();

// Page text of one recognition: each line's white space collapsed to single
// blanks, empty lines dropped, the rest joined by "\n".
std::string ocr_page_text(const std::vector<std::string>& lines);

class OcrWorkers;

// Where a call's pages are recognised: one after another on the calling
// thread, or on `workers` at the rank `turn` gives them among the files read
// at once (lower first).
struct OcrPlacement {
    OcrWorkers* workers = nullptr;
    std::uint64_t turn = 0;
};

// Threads that recognise pages of PDFs, several pages at once. Each thread
// makes its own recogniser at its first page (language data and all, some
// tens of MB) and keeps it for the pages after, of any file; the engine's own
// threads are limited on each as options.engine_worker_threads says. Pages are
// taken by their file's turn (lowest first), then in page order, so the file
// a caller needs first is read first and the others fill the idle threads.
class OcrWorkers {
public:
    // `threads` at least 1.
    explicit OcrWorkers(std::size_t threads);
    // stop(), then joins every thread.
    ~OcrWorkers();
    OcrWorkers(const OcrWorkers&) = delete;
    OcrWorkers& operator=(const OcrWorkers&) = delete;

    std::size_t size() const { return threads_.size(); }

    // Drops every page not yet begun and cancels those being recognised; the
    // calls waiting for them, and every later call, answer a failure at once.
    // Any thread; the threads themselves end in the destructor.
    void stop();

    // The calls of every turn below `turn` are no longer wanted (their
    // caller has gone past them): their pages not yet begun are dropped,
    // those being recognised cancelled, and they, with every later call of
    // such a turn, answer kOcrStoppedText at once. Calls of `turn` and above
    // go on as before. A lower turn than an earlier call's changes nothing.
    // Any thread.
    void pass(std::uint64_t turn);

    // Pages the workers have begun to recognise so far, of every call.
    std::uint64_t pages_begun() const;

    struct Queue;

private:
    friend OcrDocumentText ocr_pdf(const OpenedFile& file, const OcrOptions& options, const OcrPlacement& placement);
    std::shared_ptr<Queue> queue_;
    std::vector<std::thread> threads_;
};

// Reads the first `options.max_pages` pages of the PDF in `file` (a regular
// file the caller opened, open for the call; on workers, each one loads its
// own document from it, and none reads it after the call). Fails when the
// PDF cannot be loaded (damaged, password-protected: the renderer's message),
// when no language is usable or the engine cannot start, or when a page
// cannot be rendered: with the failure of the lowest such page, and pages
// read are then discarded. A PDF whose pages give no
// text is no failure: empty text, 0 pages.
OcrDocumentText ocr_pdf(const OpenedFile& file, const OcrOptions& options, const OcrPlacement& placement = {});

}  // namespace qz
