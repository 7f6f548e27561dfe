// Preparation of the real-size embedding model (tools/make_real_size_model.py),
// step by step, and the memory it takes. Every case reports a skip when the
// model has not been generated.
//   MapModelFile            the 118 MB model_optimized.onnx mapped as the
//                           preparation maps it, every page read once
//   ReadModelFile           the same file read into memory of its own
//   LoadTokenizer           load_tokenizer of the 250,002-piece tokenizer.json
//   CreateSession           the ONNX Runtime session from bytes already in memory
//   EnsureEmbeddingModel    the whole preparation on an empty slot, files present
//   PreparationOverSession  session creation alone and the whole preparation,
//                           alternated in each iteration so that both meet the
//                           same load on a shared machine; counters give the
//                           ratios of the preparation and of the mapped file's
//                           read to the session creation
//   PeakMemoryWhileLoading  the process's peak resident memory during one
//                           preparation against its resident memory after it,
//                           in all (VmHWM, VmRSS) and in anonymous memory only
//                           (sampled every 2 ms); run it alone
//                           (--benchmark_filter=PeakMemory), as the first
//                           preparation of the process
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/poison_mutex.h"
#include "embedding/embedding_model.h"
#include "embedding/onnx_runtime.h"
#include "embedding/tokenizer.h"
#include "platform/mapped_file.h"
#include "process_memory.h"
#include "real_size_model.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using qz::bench::status_mb;

template <class T>
T take(qz::Result<T> result) {
    if (!result) throw std::runtime_error(result.error().text);
    return std::move(result).value();
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A models folder whose embedding model folder links to the generated files,
// so that ensure_embedding_model finds them all present.
struct ModelsFolder {
    qz::test::TempDir dir;
    explicit ModelsFolder(const fs::path& source) {
        const fs::path target = qz::embedding_model_dir(dir.path());
        fs::create_directories(target);
        for (auto name : qz::kEmbeddingModelFiles) fs::create_symlink(source / name, target / name);
    }
    qz::EmbeddingModelSource source() const { return {dir.path(), "http://127.0.0.1:9/unreachable", {}}; }
};

// The model folder, or a skip message on `state`.
std::optional<fs::path> model_or_skip(benchmark::State& state) {
    auto dir = qz::bench::real_size_model_dir();
    if (!dir)
        state.SkipWithError("no real-size model: run tools/make_real_size_model.py (or set QZ_REAL_MODEL_DIR)");
    return dir;
}

// Maps the model as the preparation does and reads every page once, as the
// session's parser will: comparable with `cat model_optimized.onnx > /dev/null`.
std::size_t map_and_read(const fs::path& dir) {
    auto model = take(qz::MappedFile::open(dir / "model_optimized.onnx"));
    const std::string_view bytes = model.bytes();
    unsigned char sum = 0;
    for (std::size_t i = 0; i < bytes.size(); i += 4096) sum = static_cast<unsigned char>(sum + bytes[i]);
    benchmark::DoNotOptimize(sum);
    return bytes.size();
}

void MapModelFile(benchmark::State& state) {
    const auto dir = model_or_skip(state);
    if (!dir) return;
    std::size_t bytes = 0;
    for (auto _ : state) bytes += map_and_read(*dir);
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

// The same file read into memory of its own (how the small files are read).
void ReadModelFile(benchmark::State& state) {
    const auto dir = model_or_skip(state);
    if (!dir) return;
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto model = take(qz::read_model_file(*dir, "model_optimized.onnx"));
        bytes += model.size();
        benchmark::DoNotOptimize(model.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void LoadTokenizer(benchmark::State& state) {
    const auto dir = model_or_skip(state);
    if (!dir) return;
    const std::string json = take(qz::read_model_file(*dir, "tokenizer.json"));
    for (auto _ : state) benchmark::DoNotOptimize(take(qz::load_tokenizer(json)));
}

void CreateSession(benchmark::State& state) {
    const auto dir = model_or_skip(state);
    if (!dir) return;
    const std::string model = take(qz::read_model_file(*dir, "model_optimized.onnx"));
    auto runtime = take(qz::load_onnx_runtime());
    for (auto _ : state) benchmark::DoNotOptimize(take(qz::OnnxSession::create(runtime, model)));
}

void EnsureEmbeddingModel(benchmark::State& state) {
    const auto dir = model_or_skip(state);
    if (!dir) return;
    ModelsFolder models(*dir);
    for (auto _ : state) {
        qz::PoisonMutex<qz::EmbeddingModelSlot> slot;
        auto guard = take(qz::ensure_embedding_model(slot, models.source(), nullptr));
        benchmark::DoNotOptimize(guard->runner.get());
    }
}

void PreparationOverSession(benchmark::State& state) {
    const auto dir = model_or_skip(state);
    if (!dir) return;
    ModelsFolder models(*dir);
    auto runtime = take(qz::load_onnx_runtime());
    double read = 0, session = 0, preparation = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        map_and_read(*dir);
        read += seconds_since(start);
        {
            const std::string model = take(qz::read_model_file(*dir, "model_optimized.onnx"));
            start = Clock::now();
            benchmark::DoNotOptimize(take(qz::OnnxSession::create(runtime, model)));
            session += seconds_since(start);
        }
        start = Clock::now();
        {
            qz::PoisonMutex<qz::EmbeddingModelSlot> slot;
            auto guard = take(qz::ensure_embedding_model(slot, models.source(), nullptr));
            benchmark::DoNotOptimize(guard->runner.get());
        }
        preparation += seconds_since(start);
    }
    state.counters["preparation_over_session"] = preparation / session;
    state.counters["read_over_session"] = read / session;
}

// Anonymous memory now, in MB: what the process holds beyond mapped files
// (the model's mapping and the libraries' code count in VmRSS, not here).
double anonymous_mb() { return status_mb("RssAnon"); }

void PeakMemoryWhileLoading(benchmark::State& state) {
    const auto dir = model_or_skip(state);
    if (!dir) return;
    ModelsFolder models(*dir);
    double before = 0, peak = 0, steady = 0, anonymous_peak = 0, anonymous_steady = 0;
    for (auto _ : state) {
        qz::PoisonMutex<qz::EmbeddingModelSlot> slot;
        // The kernel keeps no peak of anonymous memory: sample it.
        std::atomic<bool> loading{true};
        std::thread sampler([&] {
            while (loading) {
                anonymous_peak = std::max(anonymous_peak, anonymous_mb());
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        qz::bench::reset_peak_memory();
        before = status_mb("VmRSS");
        {
            auto guard = take(qz::ensure_embedding_model(slot, models.source(), nullptr));
            peak = status_mb("VmHWM");
            steady = status_mb("VmRSS");
            anonymous_steady = anonymous_mb();
        }
        loading = false;
        sampler.join();
    }
    state.counters["rss_before_MB"] = before;
    state.counters["peak_MB"] = peak;
    state.counters["steady_MB"] = steady;
    state.counters["peak_over_steady"] = peak / steady;
    state.counters["anon_peak_MB"] = anonymous_peak;
    state.counters["anon_steady_MB"] = anonymous_steady;
    state.counters["anon_peak_over_steady"] = anonymous_peak / anonymous_steady;
}

}  // namespace

BENCHMARK(PeakMemoryWhileLoading)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(MapModelFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ReadModelFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(LoadTokenizer)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(CreateSession)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(EnsureEmbeddingModel)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(PreparationOverSession)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
