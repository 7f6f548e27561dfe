// Search latency against its floor, the query embedding. Runs with the
// real-size random-weight model when it is present (see real_size_model.h),
// else with the small fixture model; the label names the model.
//
// BM_Search* runs whole searches and times the query embedding and the rest
// (terms, database, full-text query, scoring, page and snippets) separately in
// each iteration, so the counter rest_per_embedding is a ratio measured under
// the same load. Two generated libraries of mixed documents: 150 documents
// (455 passages of 700 words, full-text hits re-ranked) and 10,000 passages.
// The component benchmarks below split the rest further.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/app_data.h"
#include "core/database.h"
#include "core/unicode_text.h"
#include "embedding/embedding_model.h"
#include "indexing/document_indexing.h"
#include "real_size_model.h"
#include "search/query_text.h"
#include "search/search_documents.h"
#include "support/search_library.h"
#include "support/temp_dir.h"

namespace qz {
namespace {

namespace fs = std::filesystem;

struct Library {
    test::TempDir dir;
    fs::path path = dir / "library.sqlite";
    explicit Library(const test::SearchLibraryShape& shape) { test::write_search_library(path, shape); }
};

Library& library_150_documents() {
    static Library library({.documents = 150, .passages = 455, .min_passage_words = 700, .max_passage_words = 700});
    return library;
}

Library& library_10000_passages() {
    static Library library(
        {.documents = 2000, .passages = 10000, .min_passage_words = 700, .max_passage_words = 700, .seed = 2});
    return library;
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
constexpr std::string_view kIdentifierQuery = "contratto Q3-2024 fattura INV-2024-001";
// One-character words only: no query words, so every embedded passage is a candidate.
constexpr std::string_view kFallbackQuery = "a e i";

double milliseconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

void whole_search(benchmark::State& state, Library& library, std::string_view query) {
    ModelData& model = model_data();
    const std::string normalized = normalize_text(query);
    double embedding_ms = 0.0, rest_ms = 0.0;
    for (auto _ : state) {
        // search_documents, cut where the model lock is released.
        const auto start = std::chrono::steady_clock::now();
        auto vector = embed_query(normalized, shared_embedding_model(model.data));
        const auto embedded = std::chrono::steady_clock::now();
        if (!vector) {
            state.SkipWithError(vector.error().text.c_str());
            return;
        }
        auto page = search_with_vector(query, normalized, *vector, 8, 0, library.path);
        rest_ms += milliseconds(std::chrono::steady_clock::now() - embedded);
        embedding_ms += milliseconds(embedded - start);
        if (!page) {
            state.SkipWithError(page.error().text.c_str());
            return;
        }
        benchmark::DoNotOptimize(page->total);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["embedding_ms"] = embedding_ms / n;
    state.counters["rest_ms"] = rest_ms / n;
    state.counters["rest_per_embedding"] = rest_ms / embedding_ms;
    state.SetLabel(model.label);
}

void BM_Search150DocumentsWordQuery(benchmark::State& state) {
    whole_search(state, library_150_documents(), kWordQuery);
}
BENCHMARK(BM_Search150DocumentsWordQuery)->Unit(benchmark::kMillisecond);

void BM_Search150DocumentsIdentifierQuery(benchmark::State& state) {
    whole_search(state, library_150_documents(), kIdentifierQuery);
}
BENCHMARK(BM_Search150DocumentsIdentifierQuery)->Unit(benchmark::kMillisecond);

void BM_Search10000PassagesWordQuery(benchmark::State& state) {
    whole_search(state, library_10000_passages(), kWordQuery);
}
BENCHMARK(BM_Search10000PassagesWordQuery)->Unit(benchmark::kMillisecond);

void BM_Search10000PassagesIdentifierQuery(benchmark::State& state) {
    whole_search(state, library_10000_passages(), kIdentifierQuery);
}
BENCHMARK(BM_Search10000PassagesIdentifierQuery)->Unit(benchmark::kMillisecond);

void BM_Search10000PassagesFallback(benchmark::State& state) {
    whole_search(state, library_10000_passages(), kFallbackQuery);
}
BENCHMARK(BM_Search10000PassagesFallback)->Unit(benchmark::kMillisecond);

// A pasted query of about 1 MB of distinct terms, searched once per run.
void BM_Search150DocumentsPastedQuery(benchmark::State& state) {
    static const std::string query = test::long_mixed_query(92000);
    whole_search(state, library_150_documents(), query);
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
    const fs::path path = library_150_documents().path;
    for (auto _ : state) {
        auto db = open_database(path);
        benchmark::DoNotOptimize(db->handle());
    }
}
BENCHMARK(BM_OpenDatabase)->Unit(benchmark::kMillisecond);

void full_text(benchmark::State& state, Library& library) {
    const auto words = query_words(normalize_text(kWordQuery));
    for (auto _ : state) {
        auto db = open_database(library.path);
        auto scores = full_text_scores(*db, words);
        benchmark::DoNotOptimize(scores->size());
    }
}

void BM_FullTextQuery150Documents(benchmark::State& state) { full_text(state, library_150_documents()); }
BENCHMARK(BM_FullTextQuery150Documents)->Unit(benchmark::kMillisecond);

void BM_FullTextQuery10000Passages(benchmark::State& state) { full_text(state, library_10000_passages()); }
BENCHMARK(BM_FullTextQuery10000Passages)->Unit(benchmark::kMillisecond);

void scoring(benchmark::State& state, Library& library, std::string_view query) {
    auto db = open_database(library.path);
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

void BM_Scoring150DocumentsWordQuery(benchmark::State& state) {
    scoring(state, library_150_documents(), kWordQuery);
}
BENCHMARK(BM_Scoring150DocumentsWordQuery)->Unit(benchmark::kMillisecond);

void BM_Scoring150DocumentsIdentifierQuery(benchmark::State& state) {
    scoring(state, library_150_documents(), kIdentifierQuery);
}
BENCHMARK(BM_Scoring150DocumentsIdentifierQuery)->Unit(benchmark::kMillisecond);

void BM_ScoringFallback10000Passages(benchmark::State& state) {
    scoring(state, library_10000_passages(), kFallbackQuery);
}
BENCHMARK(BM_ScoringFallback10000Passages)->Unit(benchmark::kMillisecond);

void BM_ScoringFallback10000PassagesIdentifierQuery(benchmark::State& state) {
    scoring(state, library_10000_passages(), "x1-zz a e");
}
BENCHMARK(BM_ScoringFallback10000PassagesIdentifierQuery)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qz
