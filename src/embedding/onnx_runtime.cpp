/*
 * Loads the ONNX Runtime shared library from a folder, binds the C API table entries the embedding
 * code calls, and wraps sessions and tensors in owning objects. load_onnx_runtime finds the
 * library file and caches one runtime per path. open_library fetches the API base, asks for the
 * table of kApiVersion, binds it into OrtFunctions and creates the environment.
 * OnnxSession::create builds a session from model bytes on that environment. run wraps the
 * caller's int64 buffers as tensors, times the Run call into a process-wide counter and hands back
 * the float output, which OnnxFloatOutput releases later; sessions and outputs hold a shared_ptr
 * to the runtime so the table they call through stays alive.
 */
#include "embedding/onnx_runtime.h"

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <utility>
#include <mutex>
#include <system_error>

#include "platform/data_folders.h"
#include "platform/shared_library.h"

namespace qz {

// Opaque types of the C API; only pointers to them are ever used.
struct OrtStatus;
struct OrtEnv;
struct OrtSession;
struct OrtSessionOptions;
struct OrtRunOptions;
struct OrtValue;
struct OrtMemoryInfo;
struct OrtTensorTypeAndShapeInfo;
struct OrtAllocator;

namespace {

// Passed to GetApi; a library that answers no table for this version makes open_library fail
// before anything is bound.
constexpr std::uint32_t kApiVersion = 24;
// Values handed straight to the C API: the logging level for CreateEnv, the element types used to
// wrap inputs (int64) and to check the output (float), and the allocator and memory type for
// CreateCpuMemoryInfo.
constexpr int kLoggingWarning = 2;
constexpr int kElementFloat = 1;
constexpr int kElementInt64 = 7;
constexpr int kArenaAllocator = 1;
constexpr int kMemTypeDefault = 0;

// Time inside Run, in steady_clock ticks, for onnx_run_time_total.
std::atomic<std::chrono::steady_clock::rep> run_time_total{0};

// Layout of the struct that OrtGetApiBase returns; GetApi maps a version to the function table, or
// to null when the library does not offer it.
struct OrtApiBase {
    const void* (*GetApi)(std::uint32_t version);
    const char* (*GetVersionString)();
};

using AnyFunction = void (*)();

}  // namespace

// The entries of the API table we call, typed. The positions come from the
// library's binary interface, which only grows at its end.
struct OrtFunctions {
    // Each field receives the table entry bound to it in bind_all, and calls go through these
    // pointers unchecked, so every signature must match the library's own.
    const char* (*GetErrorMessage)(const OrtStatus*);
    OrtStatus* (*CreateEnv)(int, const char*, OrtEnv**);
    OrtStatus* (*CreateSessionFromArray)(const OrtEnv*, const void*, std::size_t, const OrtSessionOptions*,
                                         OrtSession**);
    OrtStatus* (*Run)(OrtSession*, const OrtRunOptions*, const char* const*, const OrtValue* const*, std::size_t,
                      const char* const*, std::size_t, OrtValue**);
    OrtStatus* (*CreateSessionOptions)(OrtSessionOptions**);
    OrtStatus* (*SetIntraOpNumThreads)(OrtSessionOptions*, int);
    OrtStatus* (*SessionGetInputCount)(const OrtSession*, std::size_t*);
    OrtStatus* (*SessionGetOutputCount)(const OrtSession*, std::size_t*);
    OrtStatus* (*SessionGetInputName)(const OrtSession*, std::size_t, OrtAllocator*, char**);
    OrtStatus* (*SessionGetOutputName)(const OrtSession*, std::size_t, OrtAllocator*, char**);
    OrtStatus* (*CreateTensorWithDataAsOrtValue)(const OrtMemoryInfo*, void*, std::size_t, const std::int64_t*,
                                                 std::size_t, int, OrtValue**);
    OrtStatus* (*GetTensorMutableData)(OrtValue*, void**);
    OrtStatus* (*GetTensorElementType)(const OrtTensorTypeAndShapeInfo*, int*);
    OrtStatus* (*GetDimensionsCount)(const OrtTensorTypeAndShapeInfo*, std::size_t*);
    OrtStatus* (*GetDimensions)(const OrtTensorTypeAndShapeInfo*, std::int64_t*, std::size_t);
    OrtStatus* (*GetTensorTypeAndShape)(const OrtValue*, OrtTensorTypeAndShapeInfo**);
    OrtStatus* (*CreateCpuMemoryInfo)(int, int, OrtMemoryInfo**);
    OrtStatus* (*AllocatorFree)(OrtAllocator*, void*);
    OrtStatus* (*GetAllocatorWithDefaultOptions)(OrtAllocator**);
    void (*ReleaseStatus)(OrtStatus*);
    void (*ReleaseMemoryInfo)(OrtMemoryInfo*);
    void (*ReleaseSession)(OrtSession*);
    void (*ReleaseValue)(OrtValue*);
    void (*ReleaseTensorTypeAndShapeInfo)(OrtTensorTypeAndShapeInfo*);
    void (*ReleaseSessionOptions)(OrtSessionOptions*);
    OrtStatus* (*AddSessionConfigEntry)(OrtSessionOptions*, const char*, const char*);
};

// Built only by open_library and then shared as const; api, version and env are set before the
// shared_ptr is handed out, and nothing in this file changes them afterwards.
class OnnxRuntime {
public:
    OrtFunctions api{};
    std::string version;
    // The process's one environment. Never released: sessions may outlive any
    // owner we could give it, and the library is never unloaded either.
    OrtEnv* env = nullptr;

    // Turns a status into a text, copied before the status is released.
    // Null means success.
    std::optional<std::string> take(OrtStatus* status) const {
        // A null status is the C API's way of reporting success.
        if (!status) return std::nullopt;
        // The message belongs to the status, so it is copied into text before ReleaseStatus frees
        // both.
        const char* message = api.GetErrorMessage(status);
        std::string text = message ? message : "unknown ONNX Runtime error";
        api.ReleaseStatus(status);
        return text;
    }

    // `step` names what failed: "create the session: <ONNX Runtime's message>".
    Status check(OrtStatus* status, std::string_view step) const {
        // For the step "load the model" the text reads "ONNX Runtime could not load the model: "
        // followed by the library's message; a null status gives ok_status and releases nothing.
        if (auto text = take(status)) return embedding_unavailable("ONNX Runtime could not " + std::string(step) + ": " + *text);
        return ok_status();
    }
};

namespace {

// The table stores plain function pointers, so this cast is what gives an entry the signature of
// its slot.
template <class F>
void bind(F& slot, const AnyFunction* table, std::size_t position) {
    slot = reinterpret_cast<F>(table[position]);
}

// Binds every OrtFunctions field by its index in the table, which must be the one returned for
// kApiVersion.
void bind_all(OrtFunctions& f, const AnyFunction* t) {
    bind(f.GetErrorMessage, t, 2);
    bind(f.CreateEnv, t, 3);
    bind(f.CreateSessionFromArray, t, 8);
    bind(f.Run, t, 9);
    bind(f.CreateSessionOptions, t, 10);
    bind(f.SetIntraOpNumThreads, t, 24);
    bind(f.SessionGetInputCount, t, 30);
    bind(f.SessionGetOutputCount, t, 31);
    bind(f.SessionGetInputName, t, 36);
    bind(f.SessionGetOutputName, t, 37);
    bind(f.CreateTensorWithDataAsOrtValue, t, 49);
    bind(f.GetTensorMutableData, t, 51);
    bind(f.GetTensorElementType, t, 60);
    bind(f.GetDimensionsCount, t, 61);
    bind(f.GetDimensions, t, 62);
    bind(f.GetTensorTypeAndShape, t, 65);
    bind(f.CreateCpuMemoryInfo, t, 69);
    bind(f.AllocatorFree, t, 76);
    bind(f.GetAllocatorWithDefaultOptions, t, 78);
    bind(f.ReleaseStatus, t, 93);
    bind(f.ReleaseMemoryInfo, t, 94);
    bind(f.ReleaseSession, t, 95);
    bind(f.ReleaseValue, t, 96);
    bind(f.ReleaseTensorTypeAndShapeInfo, t, 99);
    bind(f.ReleaseSessionOptions, t, 100);
    bind(f.AddSessionConfigEntry, t, 130);
}

// Runs the load step by step, each failure naming the library path: open the file, find
// OrtGetApiBase, get the base, read the version, fetch the table, bind it, create the environment.
// Nothing is cached here; load_onnx_runtime stores only a successful result, so a failed load is
// tried again on the next call.
Result<std::shared_ptr<const OnnxRuntime>> open_library(const std::filesystem::path& file) {
    const std::string where = file.string();
    auto library = open_shared_library(file);
    if (!library)
        return embedding_unavailable("cannot load the ONNX Runtime library " + where + ": " + library.error().text);
    // From here on the library stays open even on failure (see SharedLibrary).
    auto get_base = reinterpret_cast<const OrtApiBase* (*)()>(find_symbol(*library, "OrtGetApiBase"));
    if (!get_base)
        return embedding_unavailable("the library " + where + " is not ONNX Runtime (no OrtGetApiBase)");
    const OrtApiBase* base = get_base();
    if (!base || !base->GetApi || !base->GetVersionString)
        return embedding_unavailable("the ONNX Runtime library " + where + " answered no API");
    auto runtime = std::make_shared<OnnxRuntime>();
    const char* version = base->GetVersionString();
    // A null version text becomes empty; it is used only in error texts and by
    // onnx_runtime_version.
    runtime->version = version ? version : "";
    const void* table = base->GetApi(kApiVersion);
    if (!table)
        return embedding_unavailable("the ONNX Runtime library " + where + " (version " + runtime->version +
                                     ") does not offer C API version " + std::to_string(kApiVersion));
    bind_all(runtime->api, static_cast<const AnyFunction*>(table));
    OrtEnv* env = nullptr;
    // Created once per loaded library and shared by every session made from this runtime.
    if (auto status = runtime->check(runtime->api.CreateEnv(kLoggingWarning, "quillmere-zaro", &env),
                                     "create its environment");
        !status)
        return std::move(status).error();
    runtime->env = env;
    // Converted to const so callers can only read api, version and env.
    return std::shared_ptr<const OnnxRuntime>(std::move(runtime));
}

// RAII holders for the objects a call creates; every path releases them.
template <class T, void (*OrtFunctions::*Release)(T*)>
struct Owned {
    // The runtime supplies the table that holds Release; in this file every holder lives inside a
    // call on that runtime, so the runtime outlives it.
    const OnnxRuntime* runtime;
    T* ptr = nullptr;
    explicit Owned(const OnnxRuntime& r) : runtime(&r) {}
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    // Release is a member pointer into OrtFunctions, so each alias fixes which entry to call at
    // compile time while the entry itself is read from the bound table at run time.
    ~Owned() {
        if (ptr) (runtime->api.*Release)(ptr);
    }
    // Hands the pointer to a longer-lived owner; the destructor then finds null and releases
    // nothing.
    T* release() { return std::exchange(ptr, nullptr); }
};

using OwnedOptions = Owned<OrtSessionOptions, &OrtFunctions::ReleaseSessionOptions>;
using OwnedSession = Owned<OrtSession, &OrtFunctions::ReleaseSession>;
using OwnedMemoryInfo = Owned<OrtMemoryInfo, &OrtFunctions::ReleaseMemoryInfo>;
using OwnedValue = Owned<OrtValue, &OrtFunctions::ReleaseValue>;
using OwnedTypeInfo = Owned<OrtTensorTypeAndShapeInfo, &OrtFunctions::ReleaseTensorTypeAndShapeInfo>;

// Reads all input names (inputs true) or all output names in index order, copying each into a
// std::string. Each name comes from the default allocator and is freed with AllocatorFree; that
// free's status is taken and its text dropped, so a failed free does not fail the read. A failing
// count or name call returns its error and discards the names read so far.
Result<std::vector<std::string>> read_names(const OnnxRuntime& rt, OrtSession* session, bool inputs) {
    OrtAllocator* allocator = nullptr;
    if (auto s = rt.check(rt.api.GetAllocatorWithDefaultOptions(&allocator), "get its allocator"); !s)
        return std::move(s).error();
    std::size_t count = 0;
    auto count_fn = inputs ? rt.api.SessionGetInputCount : rt.api.SessionGetOutputCount;
    auto name_fn = inputs ? rt.api.SessionGetInputName : rt.api.SessionGetOutputName;
    if (auto s = rt.check(count_fn(session, &count), "count the model's inputs and outputs"); !s)
        return std::move(s).error();
    std::vector<std::string> names;
    for (std::size_t i = 0; i < count; ++i) {
        char* name = nullptr;
        if (auto s = rt.check(name_fn(session, i, allocator, &name), "read the model's input and output names"); !s)
            return std::move(s).error();
        // A null name is kept as an empty string so that positions in names still match the
        // session's indices.
        names.emplace_back(name ? name : "");
        if (name) rt.take(rt.api.AllocatorFree(allocator, name));
    }
    return names;
}

}  // namespace

std::vector<std::filesystem::path> default_onnx_runtime_dirs() {
    std::vector<std::filesystem::path> dirs;
    // An unreadable /proc/self/exe leaves no folder: the library is then
    // reported missing rather than taken from some other place.
    if (auto exe = executable_dir(); exe && !exe->empty()) {
        // Order matters: load_onnx_runtime takes the first folder holding the file, so "lib"
        // beside the executable wins over the executable's own folder.
        dirs.push_back(*exe / "lib");
        dirs.push_back(*exe);
    }
    return dirs;
}

// The mutex guards only the cache, and the folder scan runs outside it. The cache is keyed by the
// full file path, so two folder lists that reach the same file share one runtime and one
// environment.
Result<std::shared_ptr<const OnnxRuntime>> load_onnx_runtime(const std::vector<std::filesystem::path>& dirs) {
    static std::mutex mutex;
    static std::map<std::filesystem::path, std::shared_ptr<const OnnxRuntime>> loaded;

    // An empty dirs falls back to the defaults, which may themselves be empty.
    const std::vector<std::filesystem::path> search = dirs.empty() ? default_onnx_runtime_dirs() : dirs;
    std::string searched;
    for (const auto& dir : search) {
        std::filesystem::path file = dir / kOnnxRuntimeLibraryName;
        std::error_code ec;
        // An error while checking the path counts as the file being absent.
        if (!std::filesystem::is_regular_file(file, ec)) {
            // Only folders without the file are listed: dirs {A, B} with no library in either
            // gives "searched: A, B", and an empty search list gives "searched: no folder".
            searched += (searched.empty() ? "" : ", ") + dir.string();
            continue;
        }
        // The first folder that holds the file decides, so that a broken copy
        // shipped beside the program is reported instead of silently skipped.
        std::lock_guard lock(mutex);
        // Another thread may have loaded the same file while this one waited for the lock; its
        // cached runtime is answered then.
        if (auto it = loaded.find(file); it != loaded.end()) return it->second;
        // Opened while the lock is held, so two threads never open the same path at once.
        auto runtime = open_library(file);
        // Failures are not stored, so they are retried on a later call.
        if (runtime) loaded.emplace(file, *runtime);
        return runtime;
    }
    return embedding_unavailable("the ONNX Runtime library " + std::string(kOnnxRuntimeLibraryName) +
                                 " was not found (searched: " + (searched.empty() ? "no folder" : searched) + ")");
}

std::string onnx_runtime_version(const OnnxRuntime& runtime) { return runtime.version; }

std::chrono::nanoseconds onnx_run_time_total() {
    // run_time_total holds steady_clock ticks; it is read once, turned into the clock's own
    // duration type and then converted to nanoseconds.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::duration(run_time_total));
}

// The moved-from object is left with a null value_, so its destructor releases nothing; data_ is
// copied as a view into the same tensor, which this object now owns.
OnnxFloatOutput::OnnxFloatOutput(OnnxFloatOutput&& other) noexcept
    : runtime_(std::move(other.runtime_)), value_(std::exchange(other.value_, nullptr)),
      shape_(std::move(other.shape_)), data_(other.data_) {}

OnnxFloatOutput::~OnnxFloatOutput() {
    // runtime_ is held so that the table holding ReleaseValue stays alive until the value is
    // released.
    if (value_) runtime_->api.ReleaseValue(static_cast<OrtValue*>(value_));
}

// Steps run in order: options, thread count, spinning entry, session, CPU memory info, then input
// and output names. Each created object sits in an Owned holder, so an early return releases
// everything made so far. Only when every step succeeds are the session and memory info moved into
// the result with release(); the session options are released when this returns, after the session
// was built from them.
Result<std::unique_ptr<OnnxSession>> OnnxSession::create(std::shared_ptr<const OnnxRuntime> runtime,
                                                         std::string_view model_bytes,
                                                         const OnnxSessionOptions& options) {
    const OnnxRuntime& rt = *runtime;
    OwnedOptions session_options(rt);
    if (auto s = rt.check(rt.api.CreateSessionOptions(&session_options.ptr), "create session options"); !s)
        return std::move(s).error();
    if (auto s = rt.check(rt.api.SetIntraOpNumThreads(session_options.ptr, options.intra_op_threads),
                          "set the number of threads");
        !s)
        return std::move(s).error();
    // Writes "1" or "0" from allow_spinning under the session config key.
    if (auto s = rt.check(rt.api.AddSessionConfigEntry(session_options.ptr, "session.intra_op.allow_spinning",
                                                       options.allow_spinning ? "1" : "0"),
                          "switch off thread spinning");
        !s)
        return std::move(s).error();

    OwnedSession session(rt);
    if (auto s = rt.check(rt.api.CreateSessionFromArray(rt.env, model_bytes.data(), model_bytes.size(),
                                                        session_options.ptr, &session.ptr),
                          "load the model");
        !s)
        return std::move(s).error();

    OwnedMemoryInfo memory_info(rt);
    // Describes CPU memory with the arena allocator; run uses it to wrap the caller's input
    // buffers.
    if (auto s = rt.check(rt.api.CreateCpuMemoryInfo(kArenaAllocator, kMemTypeDefault, &memory_info.ptr),
                          "describe CPU memory");
        !s)
        return std::move(s).error();

    auto inputs = read_names(rt, session.ptr, true);
    if (!inputs) return std::move(inputs).error();
    auto outputs = read_names(rt, session.ptr, false);
    if (!outputs) return std::move(outputs).error();

    // The constructor is private, so new is used here instead of make_unique.
    std::unique_ptr<OnnxSession> result(new OnnxSession());
    result->runtime_ = std::move(runtime);
    result->session_ = session.release();
    result->memory_info_ = memory_info.release();
    result->input_names_ = std::move(*inputs);
    result->output_names_ = std::move(*outputs);
    return result;
}

OnnxSession::~OnnxSession() {
    // Both pointers are non-null for any session, because create builds one only after both exist.
    runtime_->api.ReleaseSession(static_cast<OrtSession*>(session_));
    runtime_->api.ReleaseMemoryInfo(static_cast<OrtMemoryInfo*>(memory_info_));
}

// Exact, case-sensitive match against the names read when the session was created.
bool OnnxSession::has_input(std::string_view name) const {
    for (const auto& n : input_names_)
        if (n == name) return true;
    return false;
}

// Each input is checked and wrapped in turn, then Run is timed and the single named output is
// checked to be float before its shape and data are read. On any failure an error is returned and
// the holders release the input values, the output and the type info.
Result<OnnxFloatOutput> OnnxSession::run(const std::vector<OnnxInt64Input>& inputs,
                                         const std::string& output_name) const {
    const OnnxRuntime& rt = *runtime_;
    // Values are released before the buffers they point into go away: the
    // caller's spans outlive this call.
    std::vector<std::unique_ptr<OwnedValue>> values;
    std::vector<const OrtValue*> value_ptrs;
    std::vector<const char*> names;
    for (const OnnxInt64Input& input : inputs) {
        std::size_t elements = 1;
        // Negative (unknown) dimensions count as 0 and an empty shape gives 1. Example: shape {2,
        // 7} needs exactly 14 values in data.
        for (std::int64_t d : input.shape) elements *= d < 0 ? 0 : static_cast<std::size_t>(d);
        if (elements != input.data.size())
            return embedding_unavailable("input " + input.name + " holds " + std::to_string(input.data.size()) +
                                         " values where its shape needs " + std::to_string(elements));
        // Kept on the heap because Owned can be neither copied nor moved; the vector keeps each
        // holder until the function returns.
        auto value = std::make_unique<OwnedValue>(rt);
        // The tensor wraps the caller's buffer instead of copying it; const_cast only meets the C
        // API's non-const pointer type.
        if (auto s = rt.check(rt.api.CreateTensorWithDataAsOrtValue(
                                  static_cast<const OrtMemoryInfo*>(memory_info_),
                                  const_cast<std::int64_t*>(input.data.data()), input.data.size_bytes(),
                                  input.shape.data(), input.shape.size(), kElementInt64, &value->ptr),
                              "wrap the input " + input.name);
            !s)
            return std::move(s).error();
        value_ptrs.push_back(value->ptr);
        values.push_back(std::move(value));
        // These pointers point into the caller's OnnxInt64Input strings, which outlive the call.
        names.push_back(input.name.c_str());
    }

    const char* output_names[] = {output_name.c_str()};
    OwnedValue output(rt);
    const auto started = std::chrono::steady_clock::now();
    // No run options are given, and exactly one output is requested by name.
    OrtStatus* ran = rt.api.Run(static_cast<OrtSession*>(session_), nullptr, names.data(), value_ptrs.data(),
                                value_ptrs.size(), output_names, 1, &output.ptr);
    // Added even when Run fails, so failed runs also count toward onnx_run_time_total.
    run_time_total += (std::chrono::steady_clock::now() - started).count();
    if (auto s = rt.check(ran, "run the model"); !s) return std::move(s).error();

    OwnedTypeInfo info(rt);
    if (auto s = rt.check(rt.api.GetTensorTypeAndShape(output.ptr, &info.ptr), "read the output's shape"); !s)
        return std::move(s).error();
    int element_type = 0;
    std::size_t rank = 0;
    if (auto s = rt.check(rt.api.GetTensorElementType(info.ptr, &element_type), "read the output's type"); !s)
        return std::move(s).error();
    // Checked before anything else is read, so that the data can be viewed as floats.
    if (element_type != kElementFloat)
        return embedding_unavailable("the model's output " + output_name + " is not a float tensor");
    if (auto s = rt.check(rt.api.GetDimensionsCount(info.ptr, &rank), "read the output's rank"); !s)
        return std::move(s).error();
    std::vector<std::int64_t> shape(rank);
    if (auto s = rt.check(rt.api.GetDimensions(info.ptr, shape.data(), rank), "read the output's shape"); !s)
        return std::move(s).error();
    void* data = nullptr;
    if (auto s = rt.check(rt.api.GetTensorMutableData(output.ptr, &data), "read the output"); !s)
        return std::move(s).error();

    std::size_t elements = 1;
    // The same product as for inputs: shape {3, 7, 384} gives 8064 floats, and any negative
    // dimension gives an empty span.
    for (std::int64_t d : shape) elements *= d < 0 ? 0 : static_cast<std::size_t>(d);
    OnnxFloatOutput result;
    result.runtime_ = runtime_;
    result.shape_ = std::move(shape);
    // The span points into ONNX Runtime's memory and stays valid only while the result owns
    // value_.
    result.data_ = std::span<const float>(static_cast<const float*>(data), elements);
    result.value_ = output.release();
    return result;
}

}  // namespace qz
