// A full index job over a folder of scanned PDFs in the shape of an office
// archive: 3 contracts of 5 pages and 15 one-page invoices (30 pages), A4
// pages of body text rendered at 300 dpi in grey and stored as JPEG images
// without a text layer, generated at run time in a temporary folder.
//   BM_ScannedArchiveJob   the real-size model (tools/make_real_size_model.py)
//                          when present, else the fixture model, loaded before
//                          timing. Counters:
//     one_recogniser_s     the same pages read by one recogniser on one
//                          thread, file after file
//     first_job_s          the full job with an empty extraction cache
//     again_s              the same job at once again, every text cached
//     extraction_share     (first_job_s - again_s) / one_recogniser_s: what
//                          reading the scans adds to the job, against reading
//                          them alone page by page
//     peak_MB, peak_above_MB  the process's peak resident memory during the
//                          first job, and that peak above its resident memory
//                          just before the job
// Run it alone on a quiet machine; it takes minutes.
#include <benchmark/benchmark.h>

#include <leptonica/allheaders.h>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-image.h>
#include <poppler/cpp/poppler-page-renderer.h>
#include <poppler/cpp/poppler-page.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/app_data.h"
#include "core/database.h"
#include "embedding/embedding_model.h"
#include "indexing/index_job_run.h"
#include "indexing/text_extraction.h"
#include "job_data.h"
#include "process_memory.h"
#include "real_size_model.h"
#include "support/pdf_bytes.h"
#include "support/temp_dir.h"

namespace qz {
namespace {

namespace fs = std::filesystem;

constexpr double kScanDpi = 300.0;
constexpr int kJpegQuality = 85;

const char* const kWords[] = {
    "the",       "agreement", "between",   "parties",   "shall",     "remain",    "in",        "force",
    "for",       "a",         "period",    "of",        "twelve",    "months",    "from",      "date",
    "signature", "supplier",  "customer",  "delivers",  "goods",     "and",       "services",  "described",
    "annex",     "payment",   "is",        "due",       "within",    "thirty",    "days",      "invoice",
    "any",       "delay",     "interest",  "at",        "statutory", "rate",      "on",        "amount",
    "outstanding", "warranty", "covers",   "defects",   "material",  "workmanship", "notice",  "must",
    "be",        "given",     "writing",   "to",        "address",   "stated",    "above",     "either",
    "party",     "may",       "terminate", "this",      "contract",  "with",      "sixty",     "prior",
    "confidential", "information", "will", "not",       "disclosed", "third",     "without",   "consent",
    "liability", "limited",   "total",     "fees",      "paid",      "during",    "preceding", "year",
    "order",     "quantity",  "unit",      "price",     "tax",       "shipping",  "warehouse", "delivery",
    "schedule",  "report",    "quarterly", "review",    "meeting",   "minutes",   "approved",  "board",
};

// Sentences of contract and invoice prose with numbers, wrapped into lines
// that fill an A4 page in 11-point Helvetica.
std::vector<std::string> body_lines(std::mt19937& rng, int count) {
    std::uniform_int_distribution<std::size_t> word(0, std::size(kWords) - 1);
    std::uniform_int_distribution<int> sentence_words(8, 18), number(10, 9999);
    std::vector<std::string> lines;
    std::string line;
    int left = 0;
    bool capital = true;
    while (static_cast<int>(lines.size()) < count) {
        if (left == 0) left = sentence_words(rng);
        std::string next = (left % 7 == 3) ? std::to_string(number(rng)) : kWords[word(rng)];
        if (capital) next[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(next[0])));
        capital = false;
        if (--left == 0) {
            next += '.';
            capital = true;
        } else if (left % 6 == 0) {
            next += ',';
        }
        if (line.size() + 1 + next.size() > 92) {
            lines.push_back(line);
            line.clear();
        }
        if (!line.empty()) line += ' ';
        line += next;
    }
    return lines;
}

// A PDF of text pages (A4, 11-point Helvetica, 52 lines a page).
std::string text_pdf(const std::vector<std::vector<std::string>>& pages) {
    std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", "",
                                        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
    std::string kids;
    for (const auto& lines : pages) {
        std::string stream = "BT /F1 11 Tf 14 TL 56 780 Td\n";
        for (const std::string& line : lines) stream += "(" + line + ") '\n";
        stream += "ET";
        objects.push_back("<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "\nendstream");
        const std::size_t content = objects.size();
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 3 0 R "
                          ">> >> /Contents " + std::to_string(content) + " 0 R >>");
        kids += std::to_string(objects.size()) + " 0 R ";
    }
    objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>";
    return test::pdf_of_objects(objects);
}

struct PixaDeleter {
    void operator()(PIXA* pixa) const { pixaDestroy(&pixa); }
};

// The text pages as a scanner in grey would store them: each page rendered
// at 300 dpi and kept only as a JPEG image.
void write_scan(const fs::path& path, const std::vector<std::vector<std::string>>& pages) {
    const std::string source = text_pdf(pages);
    std::unique_ptr<poppler::document> document(
        poppler::document::load_from_raw_data(source.data(), static_cast<int>(source.size())));
    if (!document) throw std::runtime_error("the generated text PDF does not load");
    poppler::page_renderer renderer;
    renderer.set_image_format(poppler::image::format_gray8);
    renderer.set_render_hint(poppler::page_renderer::antialiasing, true);
    renderer.set_render_hint(poppler::page_renderer::text_antialiasing, true);
    std::unique_ptr<PIXA, PixaDeleter> scans(pixaCreate(0));
    for (int index = 0; index < document->pages(); ++index) {
        std::unique_ptr<poppler::page> page(document->create_page(index));
        const poppler::image image = renderer.render_page(page.get(), kScanDpi, kScanDpi);
        PIX* pix = pixCreate(image.width(), image.height(), 8);
        for (int y = 0; y < image.height(); ++y) {
            const auto* row = reinterpret_cast<const unsigned char*>(image.const_data()) + y * image.bytes_per_row();
            l_uint32* line = pixGetData(pix) + y * pixGetWpl(pix);
            for (int x = 0; x < image.width(); ++x) SET_DATA_BYTE(line, x, row[x]);
        }
        pixSetResolution(pix, static_cast<int>(kScanDpi), static_cast<int>(kScanDpi));
        pixaAddPix(scans.get(), pix, L_INSERT);
    }
    l_uint8* data = nullptr;
    size_t size = 0;
    if (pixaConvertToPdfData(scans.get(), static_cast<int>(kScanDpi), 1.0f, L_JPEG_ENCODE, kJpegQuality, nullptr,
                             &data, &size) != 0) {
        throw std::runtime_error("the scan cannot be written");
    }
    test::write_file(path, std::string_view(reinterpret_cast<const char*>(data), size));
    lept_free(data);
    // Written long before it is read, as an archive is: a file read within
    // the second of its last change is not cached, and would be read again.
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(1));
}

// The archive, and a data folder whose model files are linked from
// `model_files`.
struct ScannedArchive {
    explicit ScannedArchive(const fs::path& model_files) {
        // The recogniser reads English, whatever the machine's locale.
        setenv("LANGUAGE", "en", 1);
        data = bench::job_data(dir.path(), model_files);

        std::mt19937 rng(29);
        for (int contract = 1; contract <= 3; ++contract) {
            std::vector<std::vector<std::string>> pages;
            for (int page = 0; page < 5; ++page) pages.push_back(body_lines(rng, 52));
            char name[64];
            std::snprintf(name, sizeof name, "contracts/contract-%02d.pdf", contract);
            write_scan(folder / name, pages);
            scans.push_back(folder / name);
        }
        for (int invoice = 1; invoice <= 15; ++invoice) {
            char name[64];
            std::snprintf(name, sizeof name, "invoices/invoice-%03d.pdf", invoice);
            write_scan(folder / name, {body_lines(rng, 52)});
            scans.push_back(folder / name);
        }
        auto db = open_database(data.db_path);
        if (!db) throw std::runtime_error(db.error().text);
        auto loaded = ensure_embedding_model(*data.embedding_slot, {data.models_dir, data.download_base, {}}, nullptr);
        if (!loaded) throw std::runtime_error(loaded.error().text);
    }

    IndexJob job() { return make_index_job(indexing_context(data), folder, JobOperation::Full); }

    test::TempDir dir;
    fs::path folder = dir / "archive";
    std::vector<fs::path> scans;  // in scan order
    AppData data;
};

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ScannedArchiveJob(benchmark::State& state) {
    const auto real_model = bench::real_size_model_dir();
    ScannedArchive archive(real_model ? *real_model : fs::path(QZ_FIXTURES_DIR) / "embedding-model");
    state.SetLabel(real_model ? "real-size model" : "fixture model");
    double one_recogniser = 0, first_job = 0, again = 0, before_mb = 0, peak_mb = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        for (const fs::path& scan : archive.scans) {
            const ExtractionResult text = extract_document_text(scan, "pdf");
            if (!text.ok() || text->ocr_pages == 0) throw std::runtime_error("a scan was not recognised");
        }
        one_recogniser = seconds_since(start);

        {
            auto db = open_database(archive.data.db_path);
            if (!db || !execute_sql(*db, "DELETE FROM extraction_cache")) throw std::runtime_error("no database");
        }
        bench::reset_peak_memory();
        before_mb = bench::status_mb("VmRSS");
        start = std::chrono::steady_clock::now();
        if (auto done = run_index_job(archive.job()); !done) throw std::runtime_error(done.error().text);
        first_job = seconds_since(start);
        peak_mb = bench::status_mb("VmHWM");

        start = std::chrono::steady_clock::now();
        if (auto done = run_index_job(archive.job()); !done) throw std::runtime_error(done.error().text);
        again = seconds_since(start);
    }
    const auto summary = index_job_snapshot(*archive.data.index_job).summary;
    if (!summary || summary->ocr_documents != archive.scans.size()) state.SkipWithError("not every scan was read");
    state.counters["passages"] = static_cast<double>(summary ? summary->total_chunks : 0);
    state.counters["one_recogniser_s"] = one_recogniser;
    state.counters["first_job_s"] = first_job;
    state.counters["again_s"] = again;
    state.counters["extraction_share"] = (first_job - again) / one_recogniser;
    state.counters["peak_MB"] = peak_mb;
    state.counters["peak_above_MB"] = peak_mb - before_mb;
}
BENCHMARK(BM_ScannedArchiveJob)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace qz
