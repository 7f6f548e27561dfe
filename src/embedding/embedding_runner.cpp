#include "embedding/embedding_runner.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <future>
#include <span>
#include <utility>

#include "embedding/onnx_runtime.h"
#include "embedding/tokenizer.h"
#include "platform/mapped_file.h"

namespace qz {

struct EmbeddingRunner::Impl {
    Tokenizer tokenizer;
    std::unique_ptr<OnnxSession> session;
    bool takes_token_type_ids = false;
};

EmbeddingRunner::EmbeddingRunner(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
EmbeddingRunner::~EmbeddingRunner() = default;

namespace {

std::string_view bytes_of(std::string_view bytes) { return bytes; }
std::string_view bytes_of(const MappedFile& file) { return file.bytes(); }

// The session from the model's bytes, which are let go once it exists: ONNX
// Runtime keeps its own copy of the weights. Once the library has loaded, a
// session that cannot be made is the model's fault: the steps before the
// bytes are read fail only when memory runs out.
template <class ModelBytes>
Result<std::unique_ptr<OnnxSession>> create_session(ModelBytes model_onnx,
                                                    const std::vector<std::filesystem::path>& runtime_dirs,
                                                    bool& model_at_fault) {
    auto runtime = load_onnx_runtime(runtime_dirs);
    if (!runtime) return std::move(runtime).error();
    auto session = OnnxSession::create(*runtime, bytes_of(model_onnx));
    model_at_fault = !session;
    return session;
}

}  // namespace

Result<std::shared_ptr<EmbeddingRunner>> EmbeddingRunner::create(
    const EmbeddingModelFiles& files, const std::vector<std::filesystem::path>& runtime_dirs) {
    EmbeddingFileFaults faults;
    return build(files.tokenizer_json, std::string_view(files.model_onnx), runtime_dirs, faults);
}

Result<std::shared_ptr<EmbeddingRunner>> EmbeddingRunner::create(std::string_view tokenizer_json,
                                                                 MappedFile model_onnx,
                                                                 const std::vector<std::filesystem::path>& runtime_dirs,
                                                                 EmbeddingFileFaults* faults) {
    EmbeddingFileFaults ignored;
    return build(tokenizer_json, std::move(model_onnx), runtime_dirs, faults ? *faults : ignored);
}

template <class ModelBytes>
Result<std::shared_ptr<EmbeddingRunner>> EmbeddingRunner::build(
    std::string_view tokenizer_json, ModelBytes model_onnx, const std::vector<std::filesystem::path>& runtime_dirs,
    EmbeddingFileFaults& faults) {
    // The real model's tokenizer takes a third of a second to load and its
    // session several times that; neither needs the other. The future waits
    // for the thread on every way out, so the text it reads outlives it.
    auto tokenizer_loading = std::async(std::launch::async, [tokenizer_json] { return load_tokenizer(tokenizer_json); });
    auto session = create_session(std::move(model_onnx), runtime_dirs, faults.model_onnx);
    auto tokenizer = tokenizer_loading.get();
    faults.tokenizer_json = !tokenizer;
    // The tokenizer's failure comes first, as when it loaded before the session.
    if (!tokenizer) return embedding_error("tokenizer.json: " + tokenizer.error().text);
    if (!session) return std::move(session).error();

    auto impl = std::make_unique<Impl>();
    impl->tokenizer = std::move(*tokenizer);
    impl->session = std::move(*session);

    for (std::string_view needed : {"input_ids", "attention_mask"})
        if (!impl->session->has_input(needed)) {
            faults.model_onnx = true;
            return embedding_error("the embedding model has no input " + std::string(needed));
        }
    const auto& outputs = impl->session->output_names();
    if (std::find(outputs.begin(), outputs.end(), "last_hidden_state") == outputs.end()) {
        faults.model_onnx = true;
        return embedding_error("the embedding model has no output last_hidden_state");
    }
    impl->takes_token_type_ids = impl->session->has_input("token_type_ids");
    return std::shared_ptr<EmbeddingRunner>(new EmbeddingRunner(std::move(impl)));
}

Result<std::vector<std::vector<float>>> EmbeddingRunner::embed(const std::vector<std::string>& texts,
                                                               std::size_t batch_size) {
    batch_size = std::max<std::size_t>(batch_size, 1);
    std::vector<std::vector<float>> vectors;
    vectors.reserve(texts.size());
    for (std::size_t first = 0; first < texts.size(); first += batch_size) {
        std::vector<std::string> group(texts.begin() + static_cast<std::ptrdiff_t>(first),
                                       texts.begin() + static_cast<std::ptrdiff_t>(std::min(first + batch_size, texts.size())));
        BatchEncoding batch = encode_batch(impl_->tokenizer, group, kEmbeddingMaxTokens);
        if (batch.columns == 0) {
            // No token at all: the pooled mean of nothing is the zero vector.
            vectors.insert(vectors.end(), group.size(), std::vector<float>(kEmbeddingDimension, 0.0f));
            continue;
        }
        const std::vector<std::int64_t> shape = {static_cast<std::int64_t>(batch.rows),
                                                 static_cast<std::int64_t>(batch.columns)};
        std::vector<OnnxInt64Input> inputs = {{"input_ids", shape, batch.input_ids},
                                              {"attention_mask", shape, batch.attention_mask}};
        if (impl_->takes_token_type_ids) inputs.push_back({"token_type_ids", shape, batch.token_type_ids});
        auto output = impl_->session->run(inputs, "last_hidden_state");
        if (!output) return std::move(output).error();

        const auto& dims = output->shape();
        if (dims.size() != 3 || dims[0] != shape[0] || dims[1] != shape[1] ||
            dims[2] != static_cast<std::int64_t>(kEmbeddingDimension))
            return embedding_error("the embedding model answered an output of unexpected shape");

        // Mean over the tokens the attention mask keeps. Runs of up to 64
        // tokens are summed in float (a loop the compiler vectorises), the
        // runs in double, so long texts lose no precision.
        constexpr std::size_t kRun = 64;
        std::span<const float> hidden = output->data();
        for (std::size_t row = 0; row < batch.rows; ++row) {
            // Local arrays: the compiler can see they do not alias the output.
            std::array<double, kEmbeddingDimension> sum{};
            std::array<float, kEmbeddingDimension> run{};
            double weight = 0.0;
            std::size_t in_run = 0;
            for (std::size_t token = 0; token < batch.columns; ++token) {
                const auto mask = static_cast<float>(batch.attention_mask[row * batch.columns + token]);
                if (mask == 0.0f) continue;
                weight += mask;
                const float* h = hidden.data() + (row * batch.columns + token) * kEmbeddingDimension;
                for (std::size_t k = 0; k < kEmbeddingDimension; ++k) run[k] += mask * h[k];
                if (++in_run == kRun) {
                    for (std::size_t k = 0; k < kEmbeddingDimension; ++k) sum[k] += run[k];
                    run.fill(0.0f);
                    in_run = 0;
                }
            }
            for (std::size_t k = 0; k < kEmbeddingDimension; ++k) sum[k] += run[k];
            weight = std::max(weight, 1e-9);
            std::vector<float> vector(kEmbeddingDimension);
            for (std::size_t k = 0; k < kEmbeddingDimension; ++k) vector[k] = static_cast<float>(sum[k] / weight);
            vectors.push_back(std::move(vector));
        }
    }
    return vectors;
}

void l2_normalize(std::vector<float>& vector) {
    float sum = 0.0f;
    for (float v : vector) sum += v * v;
    float length = std::sqrt(sum);
    if (!(length > 0x1p-23f)) return;
    for (float& v : vector) v /= length;
}

AppError embedding_error(std::string text) { return embedding_unavailable(std::move(text)); }

}  // namespace qz
