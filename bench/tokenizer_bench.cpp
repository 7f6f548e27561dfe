// Load time and throughput of the tokenizer on a vocabulary of the real
// model's size (250,000 pieces), generated at start into a temporary folder.
// tools/golden-tokens/bench_reference.js times the reference implementation
// on the same files for comparison.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "embedding/tokenizer.h"
#include "support/temp_dir.h"

namespace {

struct LargeVocabulary {
    qz::test::TempDir dir;
    std::string json_text;
    std::vector<std::string> passages;
    qz::Tokenizer tokenizer;

    LargeVocabulary() {
        const std::string command = "/usr/bin/python3 '" QZ_SOURCE_DIR
                                    "/tools/make_embedding_fixture.py' --large-vocab '" +
                                    dir.path().string() + "'";
        // Any nonzero status from the shell aborts construction and shows the command in the
        // error.
        if (std::system(command.c_str()) != 0) throw std::runtime_error("generator failed: " + command);
        json_text = qz::test::read_file(dir / "tokenizer.json");
        passages = nlohmann::json::parse(qz::test::read_file(dir / "bench-texts.json")).get<std::vector<std::string>>();
        auto loaded = qz::load_tokenizer(json_text);
        if (!loaded.ok()) throw std::runtime_error(loaded.error().text);
        tokenizer = std::move(loaded).value();
    }
};

const LargeVocabulary& large() {
    // A function-local static is built on the first call from whichever benchmark runs first, then
    // shared by all of them. Generating and loading the vocabulary is therefore never timed.
    static const LargeVocabulary value;
    return value;
}

void BM_LoadTokenizer250k(benchmark::State& state) {
    const std::string& text = large().json_text;
    for (auto _ : state) {
        auto tokenizer = qz::load_tokenizer(text);
        benchmark::DoNotOptimize(tokenizer);
    }
    // Bytes processed is iterations times the JSON length, so the report shows parse throughput.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_LoadTokenizer250k)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Whole 700-word passages, untruncated, to see the per-token cost.
void BM_EncodePassageUntruncated(benchmark::State& state) {
    const auto& data = large();
    std::size_t tokens = 0;
    std::size_t i = 0;
    for (auto _ : state) {
        // A limit of 1 << 20 tokens keeps every passage whole, and i cycles through the passages
        // in turn.
        const auto encoding = qz::encode(data.tokenizer, data.passages[i++ % data.passages.size()], 1u << 20);
        tokens += encoding.ids.size();
        benchmark::DoNotOptimize(encoding);
    }
    // kIsRate divides the total token count by the elapsed time.
    state.counters["tokens_per_second"] = benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EncodePassageUntruncated)->Unit(benchmark::kMicrosecond);

// What the index job does: a batch of 8 passages cut at 512 tokens.
void BM_EncodeBatchOf8(benchmark::State& state) {
    const auto& data = large();
    // Uses the first 8 generated passages, which requires the generator to have written at least
    // 8.
    const std::vector<std::string> batch(data.passages.begin(), data.passages.begin() + 8);
    std::size_t tokens = 0;
    for (auto _ : state) {
        const auto encoded = qz::encode_batch(data.tokenizer, batch);
        // Counts every cell of the rows by columns result.
        tokens += encoded.rows * encoded.columns;
        benchmark::DoNotOptimize(encoded);
    }
    state.counters["tokens_per_second"] = benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EncodeBatchOf8)->Unit(benchmark::kMicrosecond);

void BM_EncodeQuery(benchmark::State& state) {
    const auto& data = large();
    for (auto _ : state) {
        // Encoded with the default limit; the Italian phrase stands in for a typical short user
        // query.
        auto encoding = qz::encode(data.tokenizer, "query: fattura del fornitore di marzo");
        benchmark::DoNotOptimize(encoding);
    }
}
BENCHMARK(BM_EncodeQuery)->Unit(benchmark::kMicrosecond);

}  // namespace
