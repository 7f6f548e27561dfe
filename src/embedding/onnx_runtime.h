// ONNX Runtime, reached through its C API in a shared library loaded at run
// time. The program starts without the library; the first model preparation
// loads it, and a missing or broken library is an EmbeddingUnavailable error.
//
// All failures are EmbeddingUnavailable with a text naming the step and
// carrying ONNX Runtime's own message.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace qz {

inline constexpr std::string_view kOnnxRuntimeLibraryName = "libonnxruntime.so.1";

// A loaded library with its API table and the process's one environment.
// Loaded once per library path and kept (never unloaded) for the process.
class OnnxRuntime;

// The folders searched by default, in order: "lib" beside the executable,
// then the executable's folder (where the build and the package put it).
std::vector<std::filesystem::path> default_onnx_runtime_dirs();

// Loads the library from the first folder of `dirs` that holds a file of the
// library's name (`dirs` empty: the default folders). Thread-safe.
Result<std::shared_ptr<const OnnxRuntime>> load_onnx_runtime(const std::vector<std::filesystem::path>& dirs = {});

// The library's version text, e.g. "1.24.3".
std::string onnx_runtime_version(const OnnxRuntime& runtime);

// Wall time spent inside Run by every session of the process so far. The
// benchmarks read it to tell the model's own cost from the work around it.
std::chrono::nanoseconds onnx_run_time_total();

// An int64 input tensor, row-major.
struct OnnxInt64Input {
    std::string name;
    std::vector<std::int64_t> shape;
    std::span<const std::int64_t> data;  // not owned; must hold the product of `shape` values
};

// A float output tensor owned by ONNX Runtime, released with this object.
class OnnxFloatOutput {
public:
    OnnxFloatOutput(OnnxFloatOutput&&) noexcept;
    OnnxFloatOutput& operator=(OnnxFloatOutput&&) = delete;
    ~OnnxFloatOutput();

    const std::vector<std::int64_t>& shape() const { return shape_; }
    std::span<const float> data() const { return data_; }

private:
    friend class OnnxSession;
    OnnxFloatOutput() = default;
    std::shared_ptr<const OnnxRuntime> runtime_;
    void* value_ = nullptr;  // OrtValue*
    std::vector<std::int64_t> shape_;
    std::span<const float> data_;
};

struct OnnxSessionOptions {
    int intra_op_threads = 2;
    // Spinning worker threads keep a core busy for a while after every run;
    // on a desktop that costs more than the latency it saves.
    bool allow_spinning = false;
};

// A model loaded from bytes in memory, run on the CPU provider.
// Running is safe from several threads at once.
class OnnxSession {
public:
    static Result<std::unique_ptr<OnnxSession>> create(std::shared_ptr<const OnnxRuntime> runtime,
                                                       std::string_view model_bytes,
                                                       const OnnxSessionOptions& options = {});
    ~OnnxSession();
    OnnxSession(const OnnxSession&) = delete;
    OnnxSession& operator=(const OnnxSession&) = delete;

    const std::vector<std::string>& input_names() const { return input_names_; }
    const std::vector<std::string>& output_names() const { return output_names_; }
    bool has_input(std::string_view name) const;

    // Runs the model and answers the named output, which must be a float tensor.
    Result<OnnxFloatOutput> run(const std::vector<OnnxInt64Input>& inputs, const std::string& output_name) const;

private:
    OnnxSession() = default;
    std::shared_ptr<const OnnxRuntime> runtime_;
    void* session_ = nullptr;      // OrtSession*
    void* memory_info_ = nullptr;  // OrtMemoryInfo*
    std::vector<std::string> input_names_;
    std::vector<std::string> output_names_;
};

}  // namespace qz
