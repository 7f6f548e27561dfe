// Search latency against its floor. Runs with the real-size random-weight
// model when it is present (see real_size_model.h), else with the small
// fixture model; the label names the model.
//
// BM_Search/<library>/<query> runs, in each iteration, the query embedding,
// the search's work beyond it (R: terms, database, full-text query, scoring,
// page and snippets) and the floor (F, search_floor.h: the work the fixed
// statements set, in plain C on the same database file with the same MATCH
// text and query vector), R and F in turn in alternating order, so that the
// counter rest_per_floor is a ratio measured under the same load. Libraries:
//   documents150  150 generated documents, 455 passages of 700 words
//   longText      150 long text documents, about 10,000 passages, indexed by
//                 the program (tools/make_long_text_library.py writes it once,
//                 outside the repository; skipped until then)
// Queries: everyday words; identifiers with full-text hits; identifiers whose
// words the full-text index does not hold (every embedded passage is then a
// candidate, scored with its lexical coverage); one-letter words (no query
// words: every embedded passage, no lexical step).
// The component benchmarks at the end split the rest further.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/app_data.h"
#include "cache_folder.h"
#include "core/database.h"
#include "core/unicode_text.h"
#include "embedding/embedding_model.h"
#include "real_size_model.h"
#include "search/query_text.h"
#include "search/search_documents.h"
#include "search_floor.h"
#include "support/search_library.h"
#include "support/temp_dir.h"

namespace qz {
namespace {

namespace fs = std::filesystem;

enum class Library { Documents150, LongText };

struct GeneratedLibrary {
    test::TempDir dir;
    fs::path path = dir / "library.sqlite";
    explicit GeneratedLibrary(const test::SearchLibraryShape& shape) { test::write_search_library(path, shape); }
};

// The library's database file, or none (with a skip on `state`).
std::optional<fs::path> library_path(benchmark::State& state, Library library) {
    if (library == Library::Documents150) {
        static GeneratedLibrary generated(
            {.documents = 150, .passages = 455, .min_passage_words = 700, .max_passage_words = 700});
        return generated.path;
    }
    const auto dir = bench::cache_folder("QZ_LONG_TEXT_LIBRARY_DIR", "long-text-library");
    std::error_code error;
    if (dir && fs::is_regular_file(*dir / "library.sqlite", error)) return *dir / "library.sqlite";
    state.SkipWithError("no long-text library: run tools/make_long_text_library.py (or set QZ_LONG_TEXT_LIBRARY_DIR)");
    return std::nullopt;
}

// AppData whose model folder links to the real-size model, or else to the
// fixture model; the model is loaded before any timing starts.
struct ModelData {
    test::TempDir dir;
    AppData data;
    std::string label;
    ModelData() {
        const auto real = bench::real_size_model_dir();
        const fs::path source = real ? *real : fs::path(QZ_FIXTURES_DIR) / "embedding-model";
        label = real ? "real-size model" : "fixture model";
        data.models_dir = dir / "models";
        data.download_base = "http://127.0.0.1:9/unreachable";  // every file is in place
        data.embedding_slot = std::make_shared<PoisonMutex<EmbeddingModelSlot>>();
        const fs::path model_dir = embedding_model_dir(data.models_dir);
        fs::create_directories(model_dir);
        for (std::string_view file : kEmbeddingModelFiles) fs::create_symlink(source / file, model_dir / file);
        if (auto loaded = embed_query("warm", shared_embedding_model(data)); !loaded) throw std::runtime_error(loaded.error().text);
    }
};

ModelData& model_data() {
    static ModelData model;
    return model;
}

constexpr std::string_view kWordQuery = "Pagamento della fattura di marzo";
// An invoice number and a file name with an underscore and an extension.
constexpr std::string_view kIdentifierQuery = "INV-2024-001 report_final.docx";
// The same kinds, with words that no generated library holds.
constexpr std::string_view kUnfoundIdentifierQuery = "QX-1987-553 zzyzx_nota.ods";
// One-character words only: no query words, so every embedded passage is a candidate.
constexpr std::string_view kOneLetterQuery = "a e i";

double milliseconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

void search_against_floor(benchmark::State& state, Library library, std::string_view query) {
    const auto path = library_path(state, library);
    if (!path) return;
    ModelData& model = model_data();
    const std::string normalized = normalize_text(query);
    const std::vector<std::string> words = query_words(normalized);
    // The floor is handed the project's own MATCH text, made here, untimed.
    const std::string match = build_fts_match(words);
    const std::string schema(schema_batch_sql());
    const std::string db_path = path->string();
    const auto first_vector = embed_query(normalized, shared_embedding_model(model.data));
    if (!first_vector) {
        state.SkipWithError(first_vector.error().text.c_str());
        return;
    }
    const search_floor_query floor_query{db_path.c_str(), schema.c_str(), words.empty() ? nullptr : match.c_str(),
                                         first_vector->data(), first_vector->size()};

    double embedding_ms = 0.0, rest_ms = 0.0, floor_ms = 0.0;
    bool rest_first = true;
    for (auto _ : state) {
        // search_documents, cut where the model lock is released.
        const auto start = std::chrono::steady_clock::now();
        auto vector = embed_query(normalized, shared_embedding_model(model.data));
        embedding_ms += milliseconds(std::chrono::steady_clock::now() - start);
        if (!vector) {
            state.SkipWithError(vector.error().text.c_str());
            return;
        }
        for (int turn = 0; turn < 2; ++turn) {
            const auto begin = std::chrono::steady_clock::now();
            if ((turn == 0) == rest_first) {
                auto page = search_with_vector(query, normalized, *vector, 8, 0, *path);
                rest_ms += milliseconds(std::chrono::steady_clock::now() - begin);
                if (!page) {
                    state.SkipWithError(page.error().text.c_str());
                    return;
                }
                benchmark::DoNotOptimize(page->total);
            } else {
                double best = 0.0;
                const long kept = search_floor(&floor_query, &best);
                floor_ms += milliseconds(std::chrono::steady_clock::now() - begin);
                if (kept < 0) {
                    state.SkipWithError("the floor failed");
                    return;
                }
                benchmark::DoNotOptimize(best);
            }
        }
        rest_first = !rest_first;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["embedding_ms"] = embedding_ms / n;
    state.counters["rest_ms"] = rest_ms / n;
    state.counters["floor_ms"] = floor_ms / n;
    state.counters["rest_per_floor"] = rest_ms / floor_ms;
    state.counters["floor_per_embedding"] = floor_ms / embedding_ms;
    state.SetLabel(model.label);
}

#define QZ_SEARCH_CASE(library, kind, query)                                                       \
    BENCHMARK_CAPTURE(search_against_floor, library##_##kind, Library::library, query)           \
        ->Name("BM_Search/" #library "/" #kind)                                                    \
        ->Unit(benchmark::kMillisecond)
QZ_SEARCH_CASE(Documents150, words, kWordQuery);
QZ_SEARCH_CASE(Documents150, identifiers, kIdentifierQuery);
QZ_SEARCH_CASE(Documents150, unfoundIdentifiers, kUnfoundIdentifierQuery);
QZ_SEARCH_CASE(Documents150, oneLetterWords, kOneLetterQuery);
QZ_SEARCH_CASE(LongText, words, kWordQuery);
QZ_SEARCH_CASE(LongText, identifiers, kIdentifierQuery);
QZ_SEARCH_CASE(LongText, unfoundIdentifiers, kUnfoundIdentifierQuery);
QZ_SEARCH_CASE(LongText, oneLetterWords, kOneLetterQuery);

// A pasted query of about 1 MB of distinct terms, searched once per run.
void BM_Search150DocumentsPastedQuery(benchmark::State& state) {
    static const std::string query = test::long_mixed_query(92000);
    search_against_floor(state, Library::Documents150, query);
    state.counters["query_bytes"] = static_cast<double>(query.size());
}
BENCHMARK(BM_Search150DocumentsPastedQuery)->Unit(benchmark::kMillisecond)->Iterations(1);

// The parts of the rest, without the model.

std::vector<float> unit_vector() {
    std::vector<float> v(384, 0.0f);
    for (std::size_t k = 0; k < v.size(); ++k) v[k] = static_cast<float>((k * 37) % 11) - 5.0f;
    l2_normalize(v);
    return v;
}

void BM_OpenDatabase(benchmark::State& state) {
    const auto path = library_path(state, Library::Documents150);
    for (auto _ : state) {
        auto db = open_database(*path);
        benchmark::DoNotOptimize(db->handle());
    }
}
BENCHMARK(BM_OpenDatabase)->Unit(benchmark::kMillisecond);

void full_text(benchmark::State& state, Library library) {
    const auto path = library_path(state, library);
    if (!path) return;
    const auto words = query_words(normalize_text(kWordQuery));
    for (auto _ : state) {
        auto db = open_database(*path);
        auto scores = full_text_scores(*db, words);
        benchmark::DoNotOptimize(scores->size());
    }
}
BENCHMARK_CAPTURE(full_text, documents150, Library::Documents150)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(full_text, longText, Library::LongText)->Unit(benchmark::kMillisecond);

void scoring(benchmark::State& state, Library library, std::string_view query) {
    const auto path = library_path(state, library);
    if (!path) return;
    auto db = open_database(*path);
    const auto words = query_words(normalize_text(query));
    const FtsScores fts = full_text_scores(*db, words).value();
    const auto vector = unit_vector();
    for (auto _ : state) {
        LexicalCoverage coverage(split_terms(query));
        auto passages = score_candidates(*db, vector, fts, coverage);
        benchmark::DoNotOptimize(passages->size());
    }
    state.counters["candidates"] = static_cast<double>(fts.size());
}
BENCHMARK_CAPTURE(scoring, documents150_words, Library::Documents150, kWordQuery)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(scoring, documents150_identifiers, Library::Documents150, kIdentifierQuery)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(scoring, longText_oneLetterWords, Library::LongText, kOneLetterQuery)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(scoring, longText_unfoundIdentifiers, Library::LongText, kUnfoundIdentifierQuery)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qz
