// The local "llama-server" child that runs the summary model: where the
// program is found, how it is started and waited for, and the one shared
// record of the running server.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/poison_mutex.h"
#include "core/result.h"
#include "platform/process.h"

namespace qz {

struct SummaryModelStatus;
struct SummaryDownloadFlight;

// The value of AppData::summary_server. Its mutex is never treated as
// poisoned: every user takes the value all the same.
struct SummaryServerState {
    std::optional<ChildProcess> child;  // the server this program started
    std::optional<std::uint16_t> port;  // the port it was told to listen on
    bool ready = false;                 // it has passed a health check

    // Held across a whole start (never together with the state's own mutex),
    // so that overlapping starts neither run two servers nor kill each
    // other's: the second caller finds the first one's server and reuses it.
    std::shared_ptr<std::mutex> start_lock = std::make_shared<std::mutex>();
    // The summary model download in progress, which overlapping calls join
    // (summaries/summary_model.h); made by the first download.
    std::shared_ptr<SummaryDownloadFlight> download_flight;

    SummaryServerState() = default;
    SummaryServerState(SummaryServerState&&) = default;
    SummaryServerState& operator=(SummaryServerState&&) = default;
    // Discarding the state kills the recorded server and reaps it.
    ~SummaryServerState();

    // Forgets the recorded server without killing it.
    void clear();
};

using SharedSummaryServer = std::shared_ptr<PoisonMutex<SummaryServerState>>;

inline constexpr char kLoopbackHost[] = "127.0.0.1";
inline constexpr auto kHealthTimeout = std::chrono::milliseconds(500);
inline constexpr auto kServerPollInterval = std::chrono::milliseconds(250);
inline constexpr auto kServerWaitLimit = std::chrono::seconds(90);
inline constexpr char kTargetTriple[] = "x86_64-unknown-linux-gnu";

// How the work finds and waits for the server. The limits are the product's;
// tests shorten them instead of waiting 90 seconds.
struct SummaryServerSettings {
    // Folder of the running executable; empty when it cannot be determined.
    std::filesystem::path executable_dir;
    std::chrono::milliseconds wait_limit = kServerWaitLimit;
    std::chrono::milliseconds poll_interval = kServerPollInterval;
};

// Candidate file names, in the order they are tried.
std::vector<std::string> llama_server_names();
// Candidate folders beside `executable_dir`, in the order they are tried.
std::vector<std::filesystem::path> llama_server_folders(const std::filesystem::path& executable_dir);
// The first candidate that is a regular file; otherwise the first bare name
// that the search path can start with "--help". Never fails.
std::optional<std::filesystem::path> locate_llama_server(const std::filesystem::path& executable_dir);

// The 21 arguments after the program path.
std::vector<std::string> llama_server_arguments(const std::filesystem::path& model_path, std::uint16_t port);

// GET http://127.0.0.1:<port>/health within 500 ms answered 2xx. Never fails.
bool check_server_health(std::uint16_t port);
// The recorded server passed its health check once and passes it again now.
bool summary_server_ready(const SharedSummaryServer& state);
// Polls the health check until it answers (true), the recorded child ends
// (false, record cleared) or the limit passes (child killed, record cleared,
// SummaryGenerationTimeout).
Result<bool> wait_for_server(std::uint16_t port, const SharedSummaryServer& state,
                             const SummaryServerSettings& settings = {});
// Makes sure a ready server runs for the model in `summary_model_dir`,
// reusing the recorded one when it answers.
Result<SummaryModelStatus> ensure_summary_server(std::filesystem::path summary_model_dir, SharedSummaryServer state,
                                                 const SummaryServerSettings& settings = {});

}  // namespace qz
