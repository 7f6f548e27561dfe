// Index job throughput with real ONNX Runtime: a full job over 150 generated
// documents of mixed formats and realistic sizes (extraction cache emptied
// before each run, so every file is read again), and a sync in which nothing
// changed.
//   BM_FullJob                 fixture model, loaded before timing; counters:
//                              files per second, and the share of the job spent
//                              embedding (the same passages embedded on their own)
//   BM_SyncNothingChanged      fixture model
//   BM_FullJobRealSizeModel    the real-size model (tools/make_real_size_model.py;
//                              skipped when absent), prepared anew in each job;
//                              counter run_share: the share of the job's wall
//                              time spent inside the session's Run
//   BM_SearchDuringEmbedding   a full job over one text file of the given
//                              size in KiB (log lines of prose), with the
//                              real-size model when it is there (else the
//                              fixture model), loaded before; once the job
//                              has embedded the file for a while, one search
//                              is sent from another thread. Counters:
//                              search_s (the search's wall time), job_s
//                              (the job's), search_per_job
//   PeakMemoryIndexingLargeFile  one generated file of the given size in MiB
//                              through index_document (fixture model, loaded
//                              and warmed up first): the process's peak
//                              resident memory above its resident memory
//                              before, in MB and over the file's size; kind 0
//                              is a log of prose lines, kind 1 a CSV without
//                              blanks (each line one word). Run it alone
//                              (--benchmark_filter=PeakMemory), one size at a time
//   PeakMemoryIndexingHostileFile  the same measure for one hostile file:
//                              kind 0 a 60 MiB line without a blank, kind 1
//                              64 MiB of the byte 0xFF (each one a U+FFFD of
//                              three bytes once decoded), kind 2 a 2,000-page
//                              PDF whose pages all draw one 100 KB text
//                              stream, kind 3 a 200 MiB PDF of one page of
//                              text whose bulk is a stream no page uses (a
//                              hole in the file: no disk, nothing reads it),
//                              kind 4 a Word document whose main part is 250 MB
//                              of paragraphs (under the part's 256 MiB cap and
//                              its inflation bound; its text passes the text
//                              cap). Run each alone, as above
#include <benchmark/benchmark.h>

#include <archive.h>
#include <archive_entry.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/app_data.h"
#include "core/database.h"
#include "embedding/embedding_model.h"
#include "embedding/onnx_runtime.h"
#include "indexing/document_indexing.h"
#include "indexing/index_job_run.h"
#include "job_data.h"
#include "process_memory.h"
#include "real_size_model.h"
#include "search/search_documents.h"
#include "support/pdf_bytes.h"
#include "support/temp_dir.h"

namespace qz {
namespace {

namespace fs = std::filesystem;

const char* const kVocabulary[] = {
    "contratto", "fattura",  "pagamento", "locazione", "scadenza", "cliente",  "fornitore", "ordine",
    "consegna",  "report",   "budget",    "progetto",  "riunione", "verbale",  "offerta",   "preventivo",
    "garanzia",  "servizio", "invoice",   "payment",   "contract", "delivery", "meeting",   "minutes",
    "quarter",   "revenue",  "summary",   "analisi",   "rischio",  "bilancio", "2024",      "Q3",
};

void check(const Status& status) {
    if (!status) throw std::runtime_error(status.error().text);
}

std::string prose(std::mt19937& rng, int words) {
    std::uniform_int_distribution<std::size_t> pick(0, std::size(kVocabulary) - 1);
    std::string out;
    for (int i = 0; i < words; ++i) {
        out += kVocabulary[pick(rng)];
        out += (i % 12 == 11) ? ".\n" : " ";
    }
    return out;
}

void write_docx(const fs::path& path, const std::string& text) {
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><w:document "
        "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>";
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        xml += "<w:p><w:r><w:t>" + text.substr(start, end - start) + "</w:t></w:r></w:p>";
        start = end + 1;
    }
    xml += "</w:body></w:document>";
    archive* zip = archive_write_new();
    archive_write_set_format_zip(zip);
    archive_write_open_filename(zip, path.c_str());
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, "word/document.xml");
    archive_entry_set_size(entry, static_cast<la_int64_t>(xml.size()));
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    archive_write_header(zip, entry);
    archive_write_data(zip, xml.data(), xml.size());
    archive_entry_free(entry);
    archive_write_close(zip);
    archive_write_free(zip);
}

// A text PDF: one page per 45 lines of Helvetica.
void write_pdf(const fs::path& path, const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", "",
                                        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
    std::string kids;
    for (std::size_t first = 0; first < lines.size(); first += 45) {
        std::string stream = "BT /F1 10 Tf 40 800 Td 14 TL\n";
        for (std::size_t i = first; i < std::min(first + 45, lines.size()); ++i) stream += "(" + lines[i] + ") '\n";
        stream += "ET";
        objects.push_back("<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "\nendstream");
        const std::size_t content = objects.size();
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 3 0 R "
                          ">> >> /Contents " + std::to_string(content) + " 0 R >>");
        kids += std::to_string(objects.size()) + " 0 R ";
    }
    objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string((lines.size() + 44) / 45) + " >>";
    test::write_file(path, test::pdf_of_objects(objects));
}

// 150 documents: 60 text, 30 Markdown, 15 CSV, 30 Word, 15 PDF; 300 to 3,000
// words each (about 2 to 20 KB of text), in a few nested folders.
// The model files are linked from `model_files`.
struct Library {
    explicit Library(const fs::path& model_files) {
        data = bench::job_data(dir.path(), model_files);

        std::mt19937 rng(7);
        std::uniform_int_distribution<int> size(300, 3000);
        for (int i = 0; i < 150; ++i) {
            const fs::path sub = folder / ("dept" + std::to_string(i % 5)) / ("year" + std::to_string(i % 3));
            const std::string text = prose(rng, size(rng));
            const std::string stem = sub / ("doc" + std::to_string(i));
            if (i < 60) test::write_file(stem + ".txt", text);
            else if (i < 90) test::write_file(stem + ".md", "# Title\n\n" + text);
            else if (i < 105) test::write_file(stem + ".csv", text);
            else if (i < 135) write_docx(stem + ".docx", text);
            else write_pdf(stem + ".pdf", text);
        }
        // As a library saved a while before it is indexed: a file read
        // within the second of its last change is read again by the next job.
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            if (entry.is_regular_file()) {
                fs::last_write_time(entry.path(), fs::last_write_time(entry.path()) - std::chrono::minutes(1));
            }
        }
        auto db = open_database(data.db_path);
        if (!db) throw std::runtime_error(db.error().text);
    }

    IndexJob job(JobOperation operation) { return make_index_job(indexing_context(data), folder, operation); }

    // Seconds spent embedding every stored passage the way indexing does.
    double embedding_seconds() {
        auto db = open_database(data.db_path);
        std::vector<Passage> passages;
        auto rows = Statement::prepare(*db, "SELECT content FROM chunks");
        while (*rows->step()) passages.push_back({*rows->column_text(0), 0});
        const auto texts = passage_texts(passages);
        auto slot = ensure_embedding_model(*data.embedding_slot, {data.models_dir, data.download_base, {}}, nullptr);
        const auto start = std::chrono::steady_clock::now();
        auto vectors = embed_texts(*slot, texts, kEmbeddingBatchSize);
        if (!vectors) throw std::runtime_error(vectors.error().text);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

    test::TempDir dir;
    fs::path folder = dir / "library";
    AppData data;
};

Library& library() {
    static Library lib(fs::path(QZ_FIXTURES_DIR) / "embedding-model");
    return lib;
}

void BM_FullJob(benchmark::State& state) {
    Library& lib = library();
    check(run_index_job(lib.job(JobOperation::Full)));  // loads the model
    double job_seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        {
            auto db = open_database(lib.data.db_path);
            check(execute_sql(*db, "DELETE FROM extraction_cache"));
        }
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        check(run_index_job(lib.job(JobOperation::Full)));
        job_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    const auto summary = index_job_snapshot(*lib.data.index_job).summary;
    state.counters["files_per_s"] = benchmark::Counter(150.0 * static_cast<double>(state.iterations()) / job_seconds);
    state.counters["chunks"] = static_cast<double>(summary ? summary->total_chunks : 0);
    state.counters["embed_share"] = lib.embedding_seconds() / (job_seconds / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_FullJob)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_SyncNothingChanged(benchmark::State& state) {
    Library& lib = library();
    check(run_index_job(lib.job(JobOperation::Full)));
    for (auto _ : state) check(run_index_job(lib.job(JobOperation::Sync)));
    if (index_job_snapshot(*lib.data.index_job).phase != "idle") state.SkipWithError("sync found changes");
}
BENCHMARK(BM_SyncNothingChanged)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FullJobRealSizeModel(benchmark::State& state) {
    const auto model_dir = bench::real_size_model_dir();
    if (!model_dir) {
        state.SkipWithError("no real-size model: run tools/make_real_size_model.py (or set QZ_REAL_MODEL_DIR)");
        return;
    }
    static Library lib(*model_dir);
    double job_seconds = 0, run_seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        {
            auto db = open_database(lib.data.db_path);
            check(execute_sql(*db, "DELETE FROM extraction_cache"));
        }
        // An empty slot: the job prepares the model as a process's first job does.
        lib.data.embedding_slot = std::make_shared<PoisonMutex<EmbeddingModelSlot>>();
        state.ResumeTiming();
        const auto run_before = onnx_run_time_total();
        const auto start = std::chrono::steady_clock::now();
        check(run_index_job(lib.job(JobOperation::Full)));
        job_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        run_seconds += std::chrono::duration<double>(onnx_run_time_total() - run_before).count();
    }
    lib.data.embedding_slot = std::make_shared<PoisonMutex<EmbeddingModelSlot>>();
    const auto summary = index_job_snapshot(*lib.data.index_job).summary;
    state.counters["chunks"] = static_cast<double>(summary ? summary->total_chunks : 0);
    state.counters["run_share"] = run_seconds / job_seconds;
}
BENCHMARK(BM_FullJobRealSizeModel)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// `bytes` of log lines (a time stamp, a level, twelve words) or of CSV rows
// (six fields, no blank).
void write_large_file(const fs::path& path, std::uint64_t bytes, bool csv);

void BM_SearchDuringEmbedding(benchmark::State& state) {
    const auto real_model = bench::real_size_model_dir();
    test::TempDir dir;
    AppData data = bench::job_data(dir.path(), real_model ? *real_model : fs::path(QZ_FIXTURES_DIR) / "embedding-model");
    const fs::path folder = dir / "library";
    fs::create_directories(folder);
    const fs::path file = folder / "server.txt";
    write_large_file(file, static_cast<std::uint64_t>(state.range(0)) << 10, false);
    fs::last_write_time(file, fs::last_write_time(file) - std::chrono::minutes(1));
    if (auto db = open_database(data.db_path); !db) throw std::runtime_error(db.error().text);
    const SharedEmbeddingModel model = shared_embedding_model(data);
    if (auto loaded = ensure_embedding_model(model, nullptr); !loaded) throw std::runtime_error(loaded.error().text);

    using Clock = std::chrono::steady_clock;
    double search_seconds = 0, job_seconds = 0;
    for (auto _ : state) {
        {
            auto db = open_database(data.db_path);
            check(execute_sql(*db, "DELETE FROM extraction_cache"));
        }
        const IndexJob job = make_index_job(indexing_context(data), folder, JobOperation::Full);
        const auto job_start = Clock::now();
        Clock::time_point job_end;
        std::thread job_thread([&] {
            check(run_index_job(job));
            job_end = Clock::now();
        });
        while (index_job_snapshot(*data.index_job).current_file != std::optional<std::string>("server.txt")) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // The text is read and cut by then, and its embedding well under way.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const auto search_start = Clock::now();
        auto page = search_documents("payment contract", 8, 0, data.db_path, model);
        search_seconds += std::chrono::duration<double>(Clock::now() - search_start).count();
        if (!page) throw std::runtime_error(page.error().text);
        job_thread.join();
        job_seconds += std::chrono::duration<double>(job_end - job_start).count();
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["search_s"] = search_seconds / runs;
    state.counters["job_s"] = job_seconds / runs;
    state.counters["search_per_job"] = search_seconds / job_seconds;
    state.SetLabel(real_model ? "real-size model" : "fixture model");
}
BENCHMARK(BM_SearchDuringEmbedding)
    ->ArgName("KiB")
    ->Arg(1024)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

void write_large_file(const fs::path& path, std::uint64_t bytes, bool csv) {
    std::mt19937 rng(11);
    std::uniform_int_distribution<std::size_t> pick(0, std::size(kVocabulary) - 1);
    std::ofstream out(path, std::ios::binary);
    std::string block;
    for (std::uint64_t written = 0, row = 0; written < bytes; ++row) {
        block.clear();
        while (block.size() < (1u << 20)) {
            if (csv) {
                block += std::to_string(row++) + ',' + kVocabulary[pick(rng)] + ',' + kVocabulary[pick(rng)] + ',' +
                         std::to_string(pick(rng) * 137) + ".50,2024-05-01," + kVocabulary[pick(rng)] + '\n';
            } else {
                block += "2024-05-01 09:30:" + std::to_string(10 + row++ % 50) + " INFO " + prose(rng, 12);
            }
        }
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), bytes - written));
        out.write(block.data(), static_cast<std::streamsize>(take));
        written += take;
    }
}

// A PDF of `pages` pages that all draw one shared text stream of about
// `stream_bytes` bytes: small on disk, but every page holds the whole text.
void write_shared_stream_pdf(const fs::path& path, int pages, std::size_t stream_bytes) {
    std::mt19937 rng(5);
    // Lines of a one-point font 0.7 points apart: about 1,100 lines of 90
    // characters, all on the page, so that every page holds the whole text.
    std::string stream = "BT /F1 1 Tf 20 830 Td 0.7 TL\n";
    while (stream.size() < stream_bytes) stream += "(" + prose(rng, 14).substr(0, 90) + ") '\n";
    stream += "ET";
    test::write_file(path, test::pdf_of_pages_sharing(stream, pages));
}

// `bytes` copies of one byte, written a MiB at a time.
void write_repeated_byte(const fs::path& path, std::uint64_t bytes, char byte) {
    std::ofstream out(path, std::ios::binary);
    const std::string block(1u << 20, byte);
    for (std::uint64_t written = 0; written < bytes; written += block.size()) {
        out.write(block.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), bytes - written)));
    }
}

// A Word document whose main part holds `xml_bytes` of paragraphs of prose
// or a little more, written a paragraph at a time: the part is never held.
void write_large_docx(const fs::path& path, std::uint64_t xml_bytes) {
    const auto paragraphs = [&](const auto& emit) {
        std::mt19937 rng(11);
        emit(std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><w:document><w:body>"));
        for (std::uint64_t written = 0; written < xml_bytes;) {
            const std::string paragraph = "<w:p><w:r><w:t>" + prose(rng, 12) + "</w:t></w:r></w:p>";
            written += paragraph.size();
            emit(paragraph);
        }
        emit(std::string("</w:body></w:document>"));
    };
    std::uint64_t size = 0;
    paragraphs([&](const std::string& piece) { size += piece.size(); });
    archive* zip = archive_write_new();
    archive_write_set_format_zip(zip);
    archive_write_open_filename(zip, path.c_str());
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, "word/document.xml");
    archive_entry_set_size(entry, static_cast<la_int64_t>(size));
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    archive_write_header(zip, entry);
    paragraphs([&](const std::string& piece) { archive_write_data(zip, piece.data(), piece.size()); });
    archive_entry_free(entry);
    archive_write_close(zip);
    archive_write_free(zip);
}

// Indexes `file` (in `folder`) once with the fixture model, loaded and warmed
// up first, and reports the peak resident memory above the resident memory
// before, in MB.
void measure_indexing_peak(benchmark::State& state, const test::TempDir& dir, const fs::path& folder,
                           const fs::path& file) {
    const fs::path models = dir / "models";
    fs::create_directories(embedding_model_dir(models));
    for (auto name : kEmbeddingModelFiles) {
        fs::create_symlink(fs::path(QZ_FIXTURES_DIR) / "embedding-model" / name, embedding_model_dir(models) / name);
    }
    const EmbeddingModelSource source{models, "http://127.0.0.1:9/unreachable", {}};
    PoisonMutex<EmbeddingModelSlot> slot;
    std::mt19937 rng(3);
    test::write_file(folder / "warm-up.txt", prose(rng, 3000));
    auto db = open_database(dir / "quillmere-lite.sqlite");
    if (!db) throw std::runtime_error(db.error().text);
    // The model and ONNX Runtime's buffers are in place before measuring.
    if (auto warm = index_document(*db, folder, folder / "warm-up.txt", slot, source); !warm)
        throw std::runtime_error(warm.error().text);

    double before = 0, peak = 0;
    for (auto _ : state) {
        bench::reset_peak_memory();
        before = bench::status_mb("VmRSS");
        auto result = index_document(*db, folder, file, slot, source);
        peak = bench::status_mb("VmHWM");
        if (!result) throw std::runtime_error(result.error().text);
        state.SetLabel(result->status + ", " + std::to_string(result->chunk_count) + " passages");
    }
    state.counters["peak_above_MB"] = peak - before;
}

void PeakMemoryIndexingLargeFile(benchmark::State& state) {
    const std::uint64_t bytes = static_cast<std::uint64_t>(state.range(0)) << 20;
    test::TempDir dir;
    const fs::path folder = dir / "library";
    const fs::path file = folder / (state.range(1) ? "export.csv" : "server.txt");
    fs::create_directories(folder);
    write_large_file(file, bytes, state.range(1) != 0);
    measure_indexing_peak(state, dir, folder, file);
    const double file_mb = static_cast<double>(bytes) / (1024.0 * 1024.0);
    state.counters["file_MB"] = file_mb;
    state.counters["peak_over_file"] = state.counters["peak_above_MB"] / file_mb;
}
BENCHMARK(PeakMemoryIndexingLargeFile)
    ->ArgNames({"MiB", "csv"})
    ->Args({64, 0})
    ->Args({64, 1})
    ->Args({200, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

void PeakMemoryIndexingHostileFile(benchmark::State& state) {
    test::TempDir dir;
    const fs::path folder = dir / "library";
    fs::create_directories(folder);
    fs::path file;
    switch (state.range(0)) {
    case 0:
        file = folder / "one-line.txt";
        write_repeated_byte(file, 60ull << 20, 'x');
        break;
    case 1:
        file = folder / "bytes-ff.txt";
        write_repeated_byte(file, 64ull << 20, '\xFF');
        break;
    case 2:
        file = folder / "shared-stream.pdf";
        write_shared_stream_pdf(file, 2000, 100'000);
        break;
    case 4:
        file = folder / "long-report.docx";
        write_large_docx(file, 250'000'000);
        break;
    default:
        file = folder / "padded.pdf";
        test::write_pdf_with_unused_stream(
            file, "Quarterly report of the archive: income, costs and figures of every month", 200ull << 20);
        break;
    }
    measure_indexing_peak(state, dir, folder, file);
    state.counters["file_MB"] = static_cast<double>(fs::file_size(file)) / (1024.0 * 1024.0);
}
BENCHMARK(PeakMemoryIndexingHostileFile)
    ->ArgName("kind")
    ->DenseRange(0, 4)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
}  // namespace qz
