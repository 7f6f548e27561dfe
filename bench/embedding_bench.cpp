// Cost of the sentence-embedding runner around the ONNX Runtime session:
// batches of 8 passages of 700 words (cut to 512 tokens), on the fixture model
// and on the real-size model (tools/make_real_size_model.py; skipped when absent).
//   EmbedThroughRunner        tokenise + run + mean pooling, as the index job does
//   TokenizeAndRunDirectly    the same tokenisation and session run, no pooling
//   SessionRunOnly            the session run alone on pre-tokenised input
#include <benchmark/benchmark.h>

#include <filesystem>
#include <optional>
#include <stdexcept>

#include "embedding/embedding_model.h"
#include "embedding/onnx_runtime.h"
#include "embedding/tokenizer.h"
#include "real_size_model.h"
#include "support/temp_dir.h"

namespace {

// Which model a benchmark runs on; each benchmark below is registered once for each of the two
// values.
enum class Model { Fixture, RealSize };

// The model's folder, or none (with a skip on `state`) when it is absent.
std::optional<std::filesystem::path> model_dir(benchmark::State& state, Model model) {
    // The fixture model ships with the tests, so this branch never skips.
    if (model == Model::Fixture) return std::filesystem::path(QZ_FIXTURES_DIR) / "embedding-model";
    auto dir = qz::bench::real_size_model_dir();
    if (!dir) state.SkipWithError("no real-size model: run tools/make_real_size_model.py (or set QZ_REAL_MODEL_DIR)");
    return dir;
}

// Builds the same eight passages on every call, so each benchmark embeds identical input. The word
// index is (w*7 + p*3 + w/5) % 18. For passage 0 that gives w=0 → 0 "fattura", w=1 → 7 "meeting",
// w=5 → 36 % 18 = 0 "fattura" again. The p*3 term shifts where each passage starts, so the eight
// texts differ.
std::vector<std::string> passages() {
    static const char* const words[] = {"fattura", "contratto", "relazione", "riunione", "pagamento", "invoice",
                                        "contract", "meeting",  "report",    "deadline", "della",     "the",
                                        "cliente",  "progetto", "documento", "marzo",    "payment",   "di"};
    std::vector<std::string> texts;
    for (std::size_t p = 0; p < 8; ++p) {
        std::string text = "passage: ";
        for (std::size_t w = 0; w < 700; ++w) {
            text += words[(w * 7 + p * 3 + w / 5) % std::size(words)];
            text += ' ';
        }
        texts.push_back(std::move(text));
    }
    return texts;
}

// The five files are read into memory in the order the braces initialise qz::EmbeddingModelFiles,
// so this list must follow that order.
qz::EmbeddingModelFiles files(const std::filesystem::path& dir) {
    return {qz::test::read_file(dir / "tokenizer.json"), qz::test::read_file(dir / "config.json"),
            qz::test::read_file(dir / "special_tokens_map.json"), qz::test::read_file(dir / "tokenizer_config.json"),
            qz::test::read_file(dir / "model_optimized.onnx")};
}

// Unwraps a Result or throws its error text, so a failed load or run stops the benchmark instead
// of timing a failed call.
template <class T>
T take(qz::Result<T> result) {
    if (!result) throw std::runtime_error(result.error().text);
    return std::move(result).value();
}

// Tokeniser and session held outside the runner, so the cost of the runner's own work can be told
// apart from theirs.
struct Direct {
    qz::Tokenizer tokenizer;
    std::unique_ptr<qz::OnnxSession> session;
    // Set in the constructor from whether the session declares a token_type_ids input; read by
    // run().
    bool token_types = false;

    explicit Direct(const std::filesystem::path& dir) {
        const auto f = files(dir);
        tokenizer = take(qz::load_tokenizer(f.tokenizer_json));
        session = take(qz::OnnxSession::create(take(qz::load_onnx_runtime()), f.model_onnx));
        token_types = session->has_input("token_type_ids");
    }

    // Shapes every input as rows × columns over the batch's flat arrays. It returns only the first
    // float of last_hidden_state, which gives DoNotOptimize a value that depends on the run
    // without doing any pooling.
    float run(const qz::BatchEncoding& batch) const {
        const std::vector<std::int64_t> shape = {static_cast<std::int64_t>(batch.rows),
                                                 static_cast<std::int64_t>(batch.columns)};
        std::vector<qz::OnnxInt64Input> inputs = {{"input_ids", shape, batch.input_ids},
                                                  {"attention_mask", shape, batch.attention_mask}};
        if (token_types) inputs.push_back({"token_type_ids", shape, batch.token_type_ids});
        auto output = take(session->run(inputs, "last_hidden_state"));
        return output.data()[0];
    }
};

void EmbedThroughRunner(benchmark::State& state, Model model) {
    const auto dir = model_dir(state, model);
    if (!dir) return;
    auto runner = take(qz::EmbeddingRunner::create(files(*dir)));
    const auto texts = passages();
    take(runner->embed(texts, 8));  // the first run sets up the session's buffers
    for (auto _ : state) benchmark::DoNotOptimize(take(runner->embed(texts, 8)));
    // One item is one passage, so the items-per-second figure counts passages, eight per
    // iteration.
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(texts.size()));
}

void TokenizeAndRunDirectly(benchmark::State& state, Model model) {
    const auto dir = model_dir(state, model);
    if (!dir) return;
    Direct direct(*dir);
    const auto texts = passages();
    // Untimed warm-up run, as in EmbedThroughRunner, so the session's first-run setup stays out of
    // the timing.
    direct.run(qz::encode_batch(direct.tokenizer, texts));
    for (auto _ : state) benchmark::DoNotOptimize(direct.run(qz::encode_batch(direct.tokenizer, texts)));
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(texts.size()));
}

void SessionRunOnly(benchmark::State& state, Model model) {
    const auto dir = model_dir(state, model);
    if (!dir) return;
    Direct direct(*dir);
    const auto texts = passages();
    // Tokenised once, outside the loop, so only the session run is timed.
    const auto batch = qz::encode_batch(direct.tokenizer, texts);
    direct.run(batch);
    for (auto _ : state) benchmark::DoNotOptimize(direct.run(batch));
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(texts.size()));
}

}  // namespace

// The session runs on its own worker threads: wall time is what a user waits.
BENCHMARK_CAPTURE(EmbedThroughRunner, fixture, Model::Fixture)->UseRealTime()->Unit(benchmark::kMillisecond);
// The fixture and real_size variants share code. The real_size ones report a skip through
// model_dir and return before timing when the model folder cannot be found.
BENCHMARK_CAPTURE(TokenizeAndRunDirectly, fixture, Model::Fixture)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(SessionRunOnly, fixture, Model::Fixture)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(EmbedThroughRunner, real_size, Model::RealSize)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(TokenizeAndRunDirectly, real_size, Model::RealSize)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(SessionRunOnly, real_size, Model::RealSize)->UseRealTime()->Unit(benchmark::kMillisecond);
