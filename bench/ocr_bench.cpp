// Seconds per page of OCR for one A4 page of body text scanned at 300 dpi,
// with Tesseract's own OpenMP worker threads allowed (1) and not (0).
// Real time is the wait per page; CPU time counts every thread of the process.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <system_error>

#include "platform/ocr_engine.h"

namespace {

void BM_OcrA4Page(benchmark::State& state) {
    qz::OcrOptions options;
    options.languages = qz::ocr_languages_from_environment();
    options.languages.codes = {"eng"};
    options.engine_worker_threads = state.range(0) != 0;
    std::error_code error;
    const qz::OpenedFile pdf =
        qz::OpenedFile::open(std::filesystem::path(QZ_FIXTURES_DIR) / "extraction" / "scan_a4_text.pdf", error);
    for (auto _ : state) {
        qz::OcrDocumentText result = qz::ocr_pdf(pdf, options);
        if (result.error || result.pages_with_text != 1) {
            state.SkipWithError("the A4 scan was not recognised");
            break;
        }
        benchmark::DoNotOptimize(result.text.data());
    }
}
BENCHMARK(BM_OcrA4Page)->ArgName("worker_threads")->Arg(0)->Arg(1)
    ->Unit(benchmark::kSecond)->UseRealTime()->MeasureProcessCPUTime()->MinTime(2.0);

}  // namespace
