#include "platform/ocr_engine.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <system_error>

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-image.h>
#include <poppler/cpp/poppler-page-renderer.h>
#include <poppler/cpp/poppler-page.h>
#include <tesseract/capi.h>

#include "platform/poppler_document.h"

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

OcrDocumentText ocr_pdf(std::string_view pdf, const OcrOptions& options) {
    PopplerMessageCapture messages;
    std::unique_ptr<poppler::document> document = load_pdf_document(pdf, messages);
    if (!document) return failure(messages.last_message());
    if (document->is_locked()) return failure("the PDF document is protected by a password");
    const std::uint64_t page_count =
        std::min<std::uint64_t>(static_cast<std::uint64_t>(std::max(document->pages(), 0)), options.max_pages);

    // No recogniser for any of the user's languages: the engine cannot be made.
    std::string language_list;
    for (const std::string& code : options.languages.codes) {
        if (!has_trained_data(options.languages.data_dir, code)) continue;
        if (!language_list.empty()) language_list.push_back('+');
        language_list.append(code);
    }
    if (language_list.empty()) return failure({});

    TessApi api(TessBaseAPICreate());
    if (!api) return failure({});
    // Tesseract prints its warnings ("Empty page!!") on stderr; they carry
    // nothing a user could act on.
    TessBaseAPISetVariable(api.get(), "debug_file", "/dev/null");
    if (TessBaseAPIInit2(api.get(), options.languages.data_dir.c_str(), language_list.c_str(), tesseract::OEM_DEFAULT) != 0) {
        return failure({});
    }
    TessBaseAPISetPageSegMode(api.get(), tesseract::PSM_AUTO);
    limit_engine_threads(options.engine_worker_threads);

    poppler::page_renderer renderer;
    renderer.set_image_format(poppler::image::format_gray8);
    renderer.set_render_hint(poppler::page_renderer::antialiasing, true);
    renderer.set_render_hint(poppler::page_renderer::text_antialiasing, true);

    std::string text;
    std::uint64_t pages_with_text = 0;
    for (std::uint64_t index = 0; index < page_count; ++index) {
        std::string page_text;
        messages.clear();
        {
            std::unique_ptr<poppler::page> page(document->create_page(static_cast<int>(index)));
            if (!page) return failure(messages.last_message());
            const double dpi = render_dpi(*page);
            const poppler::image image = renderer.render_page(page.get(), dpi, dpi);
            if (!image.is_valid() || image.width() <= 0 || image.height() <= 0) {
                return failure(messages.last_message());
            }
            TessBaseAPISetImage(api.get(), reinterpret_cast<const unsigned char*>(image.const_data()),
                                image.width(), image.height(), 1, image.bytes_per_row());
            TessBaseAPISetSourceResolution(api.get(), static_cast<int>(dpi + 0.5));
            if (TessBaseAPIRecognize(api.get(), nullptr) != 0) return failure({});
            page_text = ocr_page_text(recognised_lines(api.get()));
            // Drops the page image and the recognition results.
            TessBaseAPIClear(api.get());
        }
        if (page_text.empty()) continue;
        if (!text.empty()) text.append("\n\n");
        text.append(page_text);
        ++pages_with_text;
    }
    return OcrDocumentText{std::move(text), pages_with_text, std::nullopt};
}

}  // namespace qz
