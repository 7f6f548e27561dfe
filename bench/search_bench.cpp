// Search latency, split into its three costs: the query embedding (fixture
// model), the full-text query, and candidate reading with scoring. Two
// libraries: 150 documents of three passages (full-text hits re-ranked), and
// 10,000 embedded passages searched without hits (the fallback that reads
// every passage).
#include <benchmark/benchmark.h>

#include <bit>
#include <cmath>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/app_data.h"
#include "core/database.h"
#include "indexing/embedding_model.h"
#include "search/query_text.h"
#include "search/search_documents.h"
#include "support/temp_dir.h"

namespace qz {
namespace {

constexpr std::size_t kDimension = 384;
constexpr int kPassageWords = 700;

const char* const kVocabulary[] = {
    "contratto", "fattura", "pagamento", "locazione", "scadenza", "cliente", "fornitore", "ordine", "consegna",
    "report",    "budget",  "progetto",  "riunione",  "verbale",  "offerta", "preventivo", "garanzia", "servizio",
    "invoice",   "payment", "contract",  "delivery",  "meeting",  "minutes", "quarter",   "revenue",  "summary",
    "analisi",   "rischio", "bilancio",  "marzo",     "aprile",   "2023",    "2024",      "2025",     "q3",
};

void check(const Status& status) {
    if (!status) throw std::runtime_error(status.error().text);
}

std::vector<std::uint8_t> random_embedding(std::mt19937& rng) {
    std::normal_distribution<float> normal;
    std::vector<float> v(kDimension);
    float norm = 0.0f;
    for (float& x : v) {
        x = normal(rng);
        norm += x * x;
    }
    norm = std::sqrt(norm);
    std::vector<std::uint8_t> bytes;
    bytes.reserve(4 * kDimension);
    for (float x : v) {
        const auto bits = std::bit_cast<std::uint32_t>(x / norm);
        for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<std::uint8_t>(bits >> shift));
    }
    return bytes;
}

std::string random_passage(std::mt19937& rng) {
    std::uniform_int_distribution<std::size_t> pick(0, std::size(kVocabulary) - 1);
    std::string text;
    for (int k = 0; k < kPassageWords; ++k) {
        if (k) text += ' ';
        text += kVocabulary[pick(rng)];
    }
    return text;
}

// A library file written straight into the schema.
struct Library {
    test::TempDir dir;
    std::filesystem::path path = dir / "library.db";

    Library(int documents, int passages_per_document) {
        auto db = open_database(path);
        if (!db) throw std::runtime_error(db.error().text);
        std::mt19937 rng(7);
        check(execute_sql(*db, "BEGIN"));
        auto document = Statement::prepare(*db,
            "INSERT INTO documents (absolute_path, relative_path, filename, extension, size_bytes, modified_unix, "
            "status, created_at) VALUES (?, ?, ?, 'txt', 1, 1, 'indexed', '2026-01-01T00:00:00+00:00')");
        auto chunk = Statement::prepare(*db,
            "INSERT INTO chunks (document_id, chunk_index, content, token_count, embedding, embedding_dim) "
            "VALUES (?, ?, ?, 700, ?, 384)");
        auto fts = Statement::prepare(*db,
            "INSERT INTO chunks_fts (document_id, chunk_id, filename, relative_path, content) VALUES (?, ?, ?, ?, ?)");
        if (!document || !chunk || !fts) throw std::runtime_error("prepare failed");
        for (int d = 0; d < documents; ++d) {
            const std::string filename = "doc-" + std::to_string(d) + ".txt";
            const std::string relative = "archive/" + std::to_string(d % 10) + "/" + filename;
            check(document->reset());
            check(document->bind_text(1, "/library/" + relative));
            check(document->bind_text(2, relative));
            check(document->bind_text(3, filename));
            check(document->run());
            const std::int64_t document_id = document->last_insert_rowid();
            for (int p = 0; p < passages_per_document; ++p) {
                const std::string content = random_passage(rng);
                const auto embedding = random_embedding(rng);
                check(chunk->reset());
                check(chunk->bind_int64(1, document_id));
                check(chunk->bind_int64(2, p));
                check(chunk->bind_text(3, content));
                check(chunk->bind_blob(4, embedding.data(), embedding.size()));
                check(chunk->run());
                check(fts->reset());
                check(fts->bind_int64(1, document_id));
                check(fts->bind_int64(2, chunk->last_insert_rowid()));
                check(fts->bind_text(3, filename));
                check(fts->bind_text(4, relative));
                check(fts->bind_text(5, content));
                check(fts->run());
            }
        }
        check(execute_sql(*db, "COMMIT"));
    }
};

Library& small_library() {
    static Library library(150, 3);
    return library;
}

Library& large_library() {
    static Library library(2000, 5);
    return library;
}

// AppData whose model folder holds the fixture embedding model.
struct ModelData {
    test::TempDir dir;
    AppData data;
    ModelData() {
        data.models_dir = dir / "models";
        data.embedding_slot = std::make_shared<PoisonMutex<EmbeddingModelSlot>>();
        const auto model_dir = embedding_model_dir(data.models_dir);
        std::filesystem::create_directories(model_dir);
        for (std::string_view file : kEmbeddingModelFiles)
            std::filesystem::copy_file(std::filesystem::path(QZ_FIXTURES_DIR) / "embedding-model" / file,
                                       model_dir / file);
    }
};

ModelData& model_data() {
    static ModelData model;
    return model;
}

std::vector<float> query_vector(std::uint32_t seed) {
    std::mt19937 rng(seed);
    const auto bytes = random_embedding(rng);
    std::vector<float> v(kDimension);
    for (std::size_t k = 0; k < kDimension; ++k) {
        std::uint32_t bits = 0;
        for (int b = 0; b < 4; ++b) bits |= std::uint32_t{bytes[4 * k + b]} << (8 * b);
        v[k] = std::bit_cast<float>(bits);
    }
    return v;
}

constexpr std::string_view kWordQuery = "Pagamento della fattura di marzo";
constexpr std::string_view kIdentifierQuery = "contratto Q3-2024 fattura";

void BM_QueryEmbedding(benchmark::State& state) {
    auto& model = model_data();
    const std::string normalized = normalize_text(kWordQuery);
    for (auto _ : state) {
        auto vector = embed_query(normalized, model.data);
        if (!vector) {
            state.SkipWithError(vector.error().text.c_str());
            return;
        }
        benchmark::DoNotOptimize(vector->data());
    }
}
BENCHMARK(BM_QueryEmbedding)->Unit(benchmark::kMillisecond);

void BM_FullTextQuery150Documents(benchmark::State& state) {
    auto db = open_database(small_library().path);
    const auto words = query_words(normalize_text(kWordQuery));
    for (auto _ : state) {
        auto scores = full_text_scores(*db, words);
        benchmark::DoNotOptimize(scores->size());
    }
}
BENCHMARK(BM_FullTextQuery150Documents)->Unit(benchmark::kMillisecond);

void scoring(benchmark::State& state, Library& library, std::string_view query, bool with_hits) {
    auto db = open_database(library.path);
    const std::string normalized = normalize_text(query);
    const auto words = query_words(normalized);
    const FtsScores fts = with_hits ? full_text_scores(*db, words).value() : FtsScores{};
    const auto vector = query_vector(11);
    for (auto _ : state) {
        LexicalCoverage coverage(split_terms(query));
        auto results = score_candidates(*db, vector, fts, coverage);
        benchmark::DoNotOptimize(results->size());
    }
    state.counters["candidates"] = static_cast<double>(with_hits ? fts.size() : 0);
}

void BM_Scoring150DocumentsWordQuery(benchmark::State& state) { scoring(state, small_library(), kWordQuery, true); }
BENCHMARK(BM_Scoring150DocumentsWordQuery)->Unit(benchmark::kMillisecond);

void BM_Scoring150DocumentsIdentifierQuery(benchmark::State& state) {
    scoring(state, small_library(), kIdentifierQuery, true);
}
BENCHMARK(BM_Scoring150DocumentsIdentifierQuery)->Unit(benchmark::kMillisecond);

void BM_ScoringFallback10000Passages(benchmark::State& state) {
    scoring(state, large_library(), "a e i", false);
}
BENCHMARK(BM_ScoringFallback10000Passages)->Unit(benchmark::kMillisecond);

void BM_ScoringFallback10000PassagesIdentifierQuery(benchmark::State& state) {
    scoring(state, large_library(), "x1-zz", false);
}
BENCHMARK(BM_ScoringFallback10000PassagesIdentifierQuery)->Unit(benchmark::kMillisecond);

void whole_search(benchmark::State& state, Library& library, std::string_view query) {
    auto& model = model_data();
    model.data.db_path = library.path;
    for (auto _ : state) {
        auto page = search_documents(query, std::nullopt, std::nullopt, model.data);
        if (!page) {
            state.SkipWithError(page.error().text.c_str());
            return;
        }
        benchmark::DoNotOptimize(page->total);
    }
}

void BM_SearchDocuments150Documents(benchmark::State& state) { whole_search(state, small_library(), kWordQuery); }
BENCHMARK(BM_SearchDocuments150Documents)->Unit(benchmark::kMillisecond);

void BM_SearchDocumentsFallback10000Passages(benchmark::State& state) {
    whole_search(state, large_library(), "a e i");
}
BENCHMARK(BM_SearchDocumentsFallback10000Passages)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qz
