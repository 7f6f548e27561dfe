// The summary model file: whether it is present, its download with progress
// events, and the three-flag status the page asks for.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/app_handle.h"
#include "core/download_progress.h"
#include "core/result.h"
#include "platform/http_client.h"
#include "summaries/summary_server.h"

namespace qz {

inline constexpr char kSummaryModelFileName[] = "qwen2.5-1.5b-instruct-q4_k_m.gguf";
inline constexpr char kSummaryPartFileName[] = "qwen2.5-1.5b-instruct-q4_k_m.gguf.part";
// Below SummaryDownloadSettings::download_base.
inline constexpr char kSummaryModelDownloadPath[] =
    "/01-summary-model-qwen2.5-1.5b-instruct-gguf/qwen2.5-1.5b-instruct-q4_k_m.gguf";
inline constexpr char kSummaryProgressEvent[] = "summary-download-progress";
inline constexpr auto kProgressEmitInterval = std::chrono::milliseconds(200);

struct SummaryModelStatus {
    bool downloaded = false;
    bool runtime_available = false;
    bool server_ready = false;

    bool operator==(const SummaryModelStatus&) const = default;
};

// {"downloaded":b,"runtime_available":b,"server_ready":b}
std::string serialize_summary_model_status(const SummaryModelStatus& status);

std::filesystem::path summary_model_path(const std::filesystem::path& summary_model_dir);
// The model counts as downloaded when its path names a regular file (links
// followed) that holds a whole GGUF model (summaries/gguf_layout.h): only its
// header is read. Anything else, errors included, is absent. A file there
// that is not whole (cut short, damaged, no model at all) is removed, so that
// the download is offered and made again; a link is removed, never what it
// points to, and a file that cannot be read is left alone.
bool summary_model_present(const std::filesystem::path& summary_model_dir);

// The handler of "summary_model_status": the model in `summary_model_dir`,
// "llama-server" beside `executable_dir`, the shared server's state. Never
// fails; may make one health request of at most 500 ms.
SummaryModelStatus summary_model_status(const std::filesystem::path& summary_model_dir,
                                        const SharedSummaryServer& summary_server,
                                        const std::filesystem::path& executable_dir);

// Whole percent of `downloaded` over `total`, rounded half away from zero and
// capped at 100; none when there is no non-zero total.
std::optional<std::uint8_t> download_percent(std::uint64_t downloaded, std::optional<std::uint64_t> total);

// Decides which progress events a download sends while its body arrives:
// with a known non-zero total, one per change of whole percent plus one per
// 200 ms while it does not change; without one, one per 200 ms.
class DownloadEmitRule {
public:
    using Clock = std::chrono::steady_clock;
    // `started` is the instant of the first event, sent before the first byte.
    DownloadEmitRule(std::optional<std::uint64_t> announced_total, Clock::time_point started);
    // The event to send after the running count reached `downloaded`, if any.
    std::optional<DownloadProgress> after_chunk(std::uint64_t downloaded, Clock::time_point now);
    // The event sent before the first byte.
    DownloadProgress first_event() const;

private:
    std::optional<std::uint64_t> announced_;
    Clock::time_point last_emit_;
    std::optional<std::uint8_t> last_percent_;
    bool emitted_in_loop_ = false;
};

// The last event of a download: `total_bytes` always present.
void emit_final_download_progress(const AppHandle& app, std::uint64_t downloaded, std::uint64_t total);

AppError download_error_from_io(const std::error_code& error);

// Where the model is fetched from and where the server is looked for.
struct SummaryDownloadSettings {
    // "<origin>/wp-content/uploads/downloads/quillmere-lite", no trailing '/'.
    std::string download_base;
    std::filesystem::path executable_dir;
    // A download that receives nothing for this long fails.
    std::chrono::milliseconds stall_timeout = kDownloadStallTimeout;
};

// The first bytes of every GGUF file.
inline constexpr std::string_view kGgufMagic = "GGUF";

// The work of "download_summary_model": downloads the model through the
// ".part" file unless it is present, then answers the status. Never starts
// the server. A body that does not begin with the GGUF magic (a web page
// answered in its place, say) is stopped as soon as that shows; a body that
// ends before the model is whole (cut without a stated size) is refused
// after it; either way nothing is renamed into place, and a failed or
// refused download leaves neither the ".part" file nor the model.
//
// One download at a time per `state`: a call made while another runs
// starts nothing of its own, waits for that one to end and answers its
// outcome (its status, or its error). The running download's progress
// events reach every listener, so the later caller sees them too. Without a
// state the call runs on its own.
Result<SummaryModelStatus> fetch_summary_model(const AppHandle& app, std::filesystem::path summary_model_dir,
                                               SharedSummaryServer state, const SummaryDownloadSettings& settings);

// The outcome overlapping calls of fetch_summary_model share, held by the
// summary server's state. Guarded by its own mutex; never held with the
// state's.
struct SummaryDownloadFlight {
    std::mutex mutex;
    std::condition_variable ended;
    bool running = false;
    // Calls waiting for the running download's outcome.
    std::size_t waiting = 0;
    // Downloads ended so far: a waiter wakes when it changes.
    std::uint64_t finished = 0;
    // The outcome of the last one to end.
    std::optional<Result<SummaryModelStatus>> outcome;
};

}  // namespace qz
