#include "platform/ocr_engine.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-image.h>
#include <poppler/cpp/poppler-page-renderer.h>
#include <poppler/cpp/poppler-page.h>
#include <tesseract/capi.h>

#include "platform/poppler_document.h"
#include "platform/poppler_messages.h"

namespace qz {
namespace {

// Tesseract reads body text best at about 300 dpi (its training data is of
// that order). Huge pages (posters, drawings) are rendered smaller so that one
// page image stays below about 18 megapixels (4200 x 4200 grey bytes).
constexpr double kRenderDpi = 300.0;
constexpr double kMaxRenderPixelsPerSide = 4200.0;

struct TessApiDeleter {
    void operator()(TessBaseAPI* api) const {
        TessBaseAPIEnd(api);
        TessBaseAPIDelete(api);
    }
};
using TessApi = std::unique_ptr<TessBaseAPI, TessApiDeleter>;

struct TessIteratorDeleter {
    void operator()(TessResultIterator* it) const { TessResultIteratorDelete(it); }
};

struct TessTextDeleter {
    void operator()(char* text) const { TessDeleteText(text); }
};

OcrDocumentText failure(std::string message) {
    if (message.find_first_not_of(" \t\r\n") == std::string::npos) message = std::string(kOcrFailedText);
    return OcrDocumentText{{}, 0, std::move(message)};
}

// Tesseract's LSTM forks OpenMP teams inside every text line, with thread
// counts fixed in its code, so only the nesting limit of the calling thread
// keeps it on one thread. libgomp comes with libtesseract; when it is absent
// there are no worker threads to limit.
void limit_engine_threads(bool allow_workers) {
    using SetLevels = void (*)(int);
    static const auto set_levels =
        reinterpret_cast<SetLevels>(dlsym(RTLD_DEFAULT, "omp_set_max_active_levels"));
    if (set_levels != nullptr) set_levels(allow_workers ? 1 : 0);
}

double render_dpi(const poppler::page& page) {
    const poppler::rectf box = page.page_rect();
    const double longest_points = std::max(box.width(), box.height());
    if (!(longest_points > 0)) return kRenderDpi;
    return std::min(kRenderDpi, kMaxRenderPixelsPerSide * 72.0 / longest_points);
}

// The recognised lines of one page image, in reading order.
std::vector<std::string> recognised_lines(TessBaseAPI* api) {
    std::vector<std::string> lines;
    std::unique_ptr<TessResultIterator, TessIteratorDeleter> it(TessBaseAPIGetIterator(api));
    if (!it) return lines;
    do {
        std::unique_ptr<char, TessTextDeleter> text(TessResultIteratorGetUTF8Text(it.get(), tesseract::RIL_TEXTLINE));
        if (text) lines.emplace_back(text.get());
    } while (TessResultIteratorNext(it.get(), tesseract::RIL_TEXTLINE));
    return lines;
}

bool has_trained_data(const std::filesystem::path& dir, const std::string& code) {
    std::error_code ignored;
    return std::filesystem::is_regular_file(dir / (code + ".traineddata"), ignored);
}

std::filesystem::path tessdata_folder() {
    std::error_code ignored;
    if (const char* prefix = std::getenv("TESSDATA_PREFIX"); prefix != nullptr && *prefix != '\0') {
        // Tesseract ignores a prefix that does not exist; so do we.
        if (std::filesystem::exists(prefix, ignored)) return prefix;
    }
    for (const char* dir : {"/usr/share/tesseract-ocr/5/tessdata", "/usr/share/tesseract-ocr/4.00/tessdata",
                            "/usr/share/tessdata", "/usr/local/share/tessdata"}) {
        if (std::filesystem::is_directory(dir, ignored)) return dir;
    }
    return "/usr/share/tesseract-ocr/5/tessdata";
}

std::string_view env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string_view(value) : std::string_view();
}

}  // namespace

OcrLanguages ocr_languages_from_environment() {
    OcrLanguages languages;
    languages.data_dir = tessdata_folder();
    for (std::string& code :
         ocr_language_preferences(env("LANGUAGE"), env("LC_ALL"), env("LC_MESSAGES"), env("LANG"))) {
        if (has_trained_data(languages.data_dir, code)) languages.codes.push_back(std::move(code));
    }
    return languages;
}

namespace {

using Document = std::unique_ptr<poppler::document>;

// The document over `file`, or nothing with `error` set to the failure's text.
// The reader of the embedded text opened the file again before the OCR and
// took a failure there for the passing one it is; one here is the page's.
Document load_pdf(const OpenedFile& file, PopplerMessageCapture& messages, std::string& error) {
    std::error_code reopening;
    Document document = load_pdf_document(file, messages, reopening);
    if (!document) {
        error = messages.last_message();
        return nullptr;
    }
    if (document->is_locked()) {
        error = "the PDF document is protected by a password";
        return nullptr;
    }
    return document;
}

// The installed ones of the wanted languages, joined by '+' as Tesseract
// takes them; empty when none is.
std::string usable_language_list(const OcrLanguages& languages) {
    std::string list;
    for (const std::string& code : languages.codes) {
        if (!has_trained_data(languages.data_dir, code)) continue;
        if (!list.empty()) list.push_back('+');
        list.append(code);
    }
    return list;
}

// A recogniser for the languages, or nothing when the engine cannot start.
TessApi make_recogniser(const std::string& data_dir, const std::string& languages) {
    TessApi api(TessBaseAPICreate());
    if (!api) return nullptr;
    // Tesseract prints its warnings ("Empty page!!") on stderr; they carry
    // nothing a user could act on. The setting is one of Tesseract's globals,
    // so recognisers made at once on two workers must not write it together.
    {
        static std::mutex global_setting;
        std::lock_guard<std::mutex> hold(global_setting);
        TessBaseAPISetVariable(api.get(), "debug_file", "/dev/null");
    }
    if (TessBaseAPIInit2(api.get(), data_dir.c_str(), languages.c_str(), tesseract::OEM_DEFAULT) != 0) return nullptr;
    TessBaseAPISetPageSegMode(api.get(), tesseract::PSM_AUTO);
    return api;
}

struct PageText {
    std::string text;
    std::optional<std::string> error;  // the page failed (empty: without a message)
    bool no_engine = false;            // no recogniser could be made for it
};

// Renders one page and recognises it, leaving the recogniser empty for the
// next page. A page that cannot be rendered fails with poppler's last message
// about it.
PageText read_page(poppler::document& document, TessBaseAPI* api, std::uint64_t index,
                   PopplerMessageCapture& messages, const OcrOptions& options, ETEXT_DESC* monitor) {
    prepare_page_states();
    messages.clear();
    std::unique_ptr<poppler::page> page(document.create_page(static_cast<int>(index)));
    if (!page) return {{}, messages.last_message()};
    poppler::page_renderer renderer;
    renderer.set_image_format(poppler::image::format_gray8);
    renderer.set_render_hint(poppler::page_renderer::antialiasing, true);
    renderer.set_render_hint(poppler::page_renderer::text_antialiasing, true);
    const double dpi = render_dpi(*page);
    const poppler::image image = renderer.render_page(page.get(), dpi, dpi);
    if (!image.is_valid() || image.width() <= 0 || image.height() <= 0) return {{}, messages.last_message()};
    limit_engine_threads(options.engine_worker_threads);
    TessBaseAPISetImage(api, reinterpret_cast<const unsigned char*>(image.const_data()), image.width(),
                        image.height(), 1, image.bytes_per_row());
    TessBaseAPISetSourceResolution(api, static_cast<int>(dpi + 0.5));
    const bool recognised = TessBaseAPIRecognize(api, monitor) == 0;
    std::string text = recognised ? ocr_page_text(recognised_lines(api)) : std::string();
    // Drops the page image and the recognition results.
    TessBaseAPIClear(api);
    if (!recognised) return {{}, std::string()};
    return {std::move(text), std::nullopt};
}

// The whole file's result from its pages in page order: the failure of the
// first page that failed (a missing engine first, since it fails before any
// page), else the non-empty texts joined by one empty line.
OcrDocumentText join_pages(std::vector<PageText>& pages) {
    for (const PageText& page : pages) {
        if (page.no_engine) return failure({});
    }
    std::string text;
    std::uint64_t pages_with_text = 0;
    for (PageText& page : pages) {
        if (page.error) return failure(std::move(*page.error));
        if (page.text.empty()) continue;
        if (!text.empty()) text.append("\n\n");
        text.append(page.text);
        ++pages_with_text;
    }
    return OcrDocumentText{std::move(text), pages_with_text, std::nullopt};
}

}  // namespace

// The files whose pages wait for the workers, and the state of each while it
// is read. One mutex guards all of it; pages are read outside it.
struct OcrWorkers::Queue {
    struct File {
        // The caller's, open until its call returns, which is after every
        // page was read or dropped.
        const OpenedFile* file = nullptr;
        OcrOptions options;
        std::string data_dir;
        std::string languages;  // as make_recogniser takes them
        std::uint64_t page_count = 0;
        std::uint64_t next_page = 0;  // the next page a worker takes
        std::uint64_t under_way = 0;  // pages being read now
        std::uint64_t finished = 0;
        bool dropped = false;         // stop() or pass() took its remaining pages away
        // Set when the file's call is no longer wanted; read by the
        // recognisers of its pages while they work, without the mutex.
        std::atomic<bool> cancelled{false};
        std::vector<PageText> pages;
        // Documents the workers loaded from `file`, kept for its next pages
        // and released by the caller before its call returns.
        std::vector<Document> spare_documents;
    };

    std::mutex mutex;
    std::condition_variable work;      // a file was queued, or stop
    std::condition_variable progress;  // a page finished, or stop
    bool stopping = false;
    // Read by the recognisers while they work, without the mutex.
    std::atomic<bool> cancelled{false};
    // Files with pages left, by (turn, arrival).
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::shared_ptr<File>> files;
    // Every file whose call still waits, pages left or not, the same way.
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::shared_ptr<File>> calls;
    std::uint64_t arrivals = 0;
    std::uint64_t passed = 0;  // calls of a lower turn are no longer wanted
    std::uint64_t pages_begun = 0;
};

namespace {

// What a recogniser asks while it works on a page: whether the workers were
// stopped, or the page's file is no longer wanted.
struct CancelFlags {
    const std::atomic<bool>* stopped = nullptr;
    const std::atomic<bool>* file = nullptr;
};

bool cancel_requested(void* flags, int /*words*/) {
    const auto& cancel = *static_cast<const CancelFlags*>(flags);
    return cancel.stopped->load(std::memory_order_relaxed) || cancel.file->load(std::memory_order_relaxed);
}

struct TessMonitorDeleter {
    void operator()(ETEXT_DESC* monitor) const { TessMonitorDelete(monitor); }
};

// One worker's page, read outside the queue's lock. The recogniser is made
// anew only when the file wants other languages than the last one did.
PageText read_queued_page(OcrWorkers::Queue::File& file, std::uint64_t index, Document& document, TessApi& api,
                          std::string& api_languages, ETEXT_DESC* monitor) {
    PopplerMessageCapture messages;
    std::string error;
    if (!document) document = load_pdf(*file.file, messages, error);
    if (!document) return {{}, std::move(error)};
    const std::string wanted = file.data_dir + '\n' + file.languages;
    if (!api || api_languages != wanted) {
        api = make_recogniser(file.data_dir, file.languages);
        api_languages = wanted;
    }
    if (!api) return {{}, std::nullopt, true};
    return read_page(*document, api.get(), index, messages, file.options, monitor);
}

void recognise_pages(const std::shared_ptr<OcrWorkers::Queue>& queue_ptr) {
    OcrWorkers::Queue& queue = *queue_ptr;
    std::unique_ptr<ETEXT_DESC, TessMonitorDeleter> monitor(TessMonitorCreate());
    // Between pages the file's flag is the workers' own, so that it never
    // names a file that is gone.
    CancelFlags cancel{&queue.cancelled, &queue.cancelled};
    TessMonitorSetCancelFunc(monitor.get(), &cancel_requested);
    TessMonitorSetCancelThis(monitor.get(), &cancel);
    TessApi api;
    std::string api_languages;

    std::unique_lock lock(queue.mutex);
    for (;;) {
        queue.work.wait(lock, [&] { return queue.stopping || !queue.files.empty(); });
        if (queue.stopping) return;
        const auto first = queue.files.begin();
        const std::shared_ptr<OcrWorkers::Queue::File> file = first->second;
        const std::uint64_t index = file->next_page++;
        if (file->next_page == file->page_count) queue.files.erase(first);
        ++file->under_way;
        ++queue.pages_begun;
        // The file outlives the page: this worker holds it until the page is in.
        cancel.file = &file->cancelled;
        Document document;
        if (!file->spare_documents.empty()) {
            document = std::move(file->spare_documents.back());
            file->spare_documents.pop_back();
        }
        lock.unlock();

        PageText page;
        try {
            page = read_queued_page(*file, index, document, api, api_languages, monitor.get());
        } catch (const std::exception& error) {
            // Exhausted memory, as a call on the caller's own thread would report it.
            page = {{}, std::string(error.what())};
        }

        // A recognition cancelled half-way leaves nothing a later page could
        // be read with for certain; the next page gets a fresh recogniser.
        if (file->cancelled.load()) api.reset();

        lock.lock();
        cancel.file = &queue.cancelled;
        file->pages[index] = std::move(page);
        if (document) file->spare_documents.push_back(std::move(document));
        --file->under_way;
        ++file->finished;
        queue.progress.notify_all();
    }
}

// Queues the file's pages and waits until the workers have read them all (or
// were stopped and let go of the file).
OcrDocumentText read_on_workers(OcrWorkers::Queue& queue, const OpenedFile& opened, Document document,
                                const OcrOptions& options, std::string languages, std::uint64_t page_count,
                                std::uint64_t turn) {
    auto file = std::make_shared<OcrWorkers::Queue::File>();
    file->file = &opened;
    file->options = options;
    file->data_dir = options.languages.data_dir.string();
    file->languages = std::move(languages);
    file->page_count = page_count;
    file->pages.resize(page_count);
    file->spare_documents.push_back(std::move(document));

    std::unique_lock lock(queue.mutex);
    if (queue.stopping || turn < queue.passed) return failure(std::string(kOcrStoppedText));
    const std::pair key(turn, queue.arrivals++);
    queue.files.emplace(key, file);
    queue.calls.emplace(key, file);
    queue.work.notify_all();
    queue.progress.wait(lock, [&] {
        return file->finished == page_count || (file->dropped && file->under_way == 0);
    });
    queue.calls.erase(key);
    const bool stopped = file->dropped || queue.cancelled.load();
    std::vector<Document> spare = std::move(file->spare_documents);
    lock.unlock();
    spare.clear();
    if (stopped) return failure(std::string(kOcrStoppedText));
    return join_pages(file->pages);
}

}  // namespace

OcrWorkers::OcrWorkers(std::size_t threads) : queue_(std::make_shared<Queue>()) {
    prepare_page_states();
    threads_.reserve(std::max<std::size_t>(threads, 1));
    try {
        for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) {
            threads_.emplace_back(recognise_pages, queue_);
        }
    } catch (...) {
        stop();
        for (std::thread& thread : threads_) thread.join();
        throw;
    }
}

OcrWorkers::~OcrWorkers() {
    stop();
    for (std::thread& thread : threads_) thread.join();
}

void OcrWorkers::stop() {
    std::lock_guard lock(queue_->mutex);
    queue_->stopping = true;
    queue_->cancelled = true;
    for (auto& [key, file] : queue_->files) file->dropped = true;
    queue_->files.clear();
    queue_->work.notify_all();
    queue_->progress.notify_all();
}

void OcrWorkers::pass(std::uint64_t turn) {
    std::lock_guard lock(queue_->mutex);
    if (turn <= queue_->passed) return;
    queue_->passed = turn;
    const auto end = queue_->calls.lower_bound(std::pair<std::uint64_t, std::uint64_t>(turn, 0));
    for (auto call = queue_->calls.begin(); call != end; ++call) {
        call->second->dropped = true;
        call->second->cancelled = true;
        queue_->files.erase(call->first);
    }
    queue_->progress.notify_all();
}

std::uint64_t OcrWorkers::pages_begun() const {
    std::lock_guard lock(queue_->mutex);
    return queue_->pages_begun;
}

OcrDocumentText ocr_pdf(const OpenedFile& file, const OcrOptions& options, const OcrPlacement& placement) {
    PopplerMessageCapture messages;
    std::string error;
    Document document = load_pdf(file, messages, error);
    if (!document) return failure(std::move(error));
    const std::uint64_t page_count =
        std::min<std::uint64_t>(static_cast<std::uint64_t>(std::max(document->pages(), 0)), options.max_pages);

    // No recogniser for any of the user's languages: the engine cannot be made.
    std::string languages = usable_language_list(options.languages);
    if (languages.empty()) return failure({});

    // A file without pages still needs an engine that starts, so it is
    // checked here rather than by a worker.
    if (placement.workers != nullptr && page_count > 0) {
        return read_on_workers(*placement.workers->queue_, file, std::move(document), options, std::move(languages),
                               page_count, placement.turn);
    }

    TessApi api = make_recogniser(options.languages.data_dir.string(), languages);
    if (!api) return failure({});
    std::vector<PageText> pages;
    for (std::uint64_t index = 0; index < page_count; ++index) {
        pages.push_back(read_page(*document, api.get(), index, messages, options, nullptr));
        // Later pages cannot change the result of a failed one.
        if (pages.back().error) break;
    }
    return join_pages(pages);
}

}  // namespace qz
