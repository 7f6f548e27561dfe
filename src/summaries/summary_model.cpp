#include "summaries/summary_model.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <memory>

#include "core/json_text.h"
#include "platform/file_identity.h"
#include "platform/http_client.h"
#include "platform/opened_file.h"
#include "summaries/gguf_layout.h"

namespace qz {
namespace {

namespace fs = std::filesystem;

void emit_progress(const AppHandle& app, const DownloadProgress& progress) {
    try {
        app.emit_event(kSummaryProgressEvent, serialize_download_progress(progress));
    } catch (...) {
        // A listener that cannot be reached does not stop the download.
    }
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

std::error_code last_errno() { return {errno, std::generic_category()}; }

// Writes everything or reports why not; an interrupted write is retried.
std::error_code write_all(std::FILE* file, std::string_view bytes) {
    while (!bytes.empty()) {
        errno = 0;
        const std::size_t n = std::fwrite(bytes.data(), 1, bytes.size(), file);
        if (n == 0) {
            if (errno == EINTR) {
                std::clearerr(file);
                continue;
            }
            if (errno == 0) return std::make_error_code(std::errc::io_error);
            return last_errno();
        }
        bytes.remove_prefix(n);
    }
    return {};
}

AppError not_a_model_error() {
    return make_error(ErrorKind::SummaryModelDownloadFailed, "the downloaded file is not a GGUF model");
}

// Why a downloaded file cannot be kept as the model; none when it is whole.
std::optional<AppError> refusal_of(const GgufCheck& check) {
    const auto failed = [](std::string text) {
        return make_error(ErrorKind::SummaryModelDownloadFailed, std::move(text));
    };
    switch (check.verdict) {
        case GgufVerdict::Whole: return std::nullopt;
        case GgufVerdict::NotGguf: return not_a_model_error();
        case GgufVerdict::Incomplete: return failed("the downloaded model is incomplete: " + check.reason);
        case GgufVerdict::Damaged: return failed("the downloaded model is damaged: " + check.reason);
        case GgufVerdict::Unreadable: return failed("the downloaded model cannot be read back: " + check.reason);
    }
    return failed(check.reason);
}

// The body of the model's address into `part_path`, checked and then renamed
// to `model_path`. On failure the partial file may hold what arrived.
Status download_model(const AppHandle& app, const fs::path& part_path, const fs::path& model_path,
                      const SummaryDownloadSettings& settings) {
    // The download server may hand the file out from elsewhere (a content
    // network, a new path), as for the embedding model's files.
    HttpClientOptions options;
    options.follow_redirects = true;
    options.stall_timeout = settings.stall_timeout;
    auto client = HttpClient::create(options);
    if (!client) return make_error(ErrorKind::SummaryModelDownloadFailed, client.error().text);

    const std::string url = settings.download_base + kSummaryModelDownloadPath;
    File file;
    std::optional<AppError> refused;  // why the transfer was stopped from our side
    std::optional<DownloadEmitRule> rule;
    std::uint64_t received = 0;
    std::optional<std::uint64_t> announced;
    std::string magic;  // the body's first bytes, up to the magic's length

    auto started = client->get_stream(
        url,
        [&](const HttpStreamStart& start) {
            if (start.status >= 400 && start.status <= 599) {
                refused = make_error(ErrorKind::SummaryModelDownloadFailed, http_status_error_text(start.status, url));
                return false;
            }
            announced = start.content_length;
            // Created anew, never opened: the partial file was removed before
            // the request, and whatever took its name since (a pipe, whose
            // opening would wait for a reader, a link) is not written to.
            file.reset(std::fopen(part_path.c_str(), "wbx"));
            if (!file) {
                refused = download_error_from_io(last_errno());
                return false;
            }
            rule.emplace(announced, DownloadEmitRule::Clock::now());
            emit_progress(app, rule->first_event());
            return true;
        },
        [&](std::string_view chunk) {
            if (magic.size() < kGgufMagic.size()) {
                magic.append(chunk.substr(0, kGgufMagic.size() - magic.size()));
                // A web page in the model's place is told from its first
                // bytes: no need to fetch the rest of it.
                if (!kGgufMagic.starts_with(magic)) {
                    refused = not_a_model_error();
                    return false;
                }
            }
            if (auto ec = write_all(file.get(), chunk)) {
                refused = download_error_from_io(ec);
                return false;
            }
            received += chunk.size();
            if (auto event = rule->after_chunk(received, DownloadEmitRule::Clock::now())) emit_progress(app, *event);
            return true;
        });
    if (refused) return *refused;
    if (!started) return make_error(ErrorKind::SummaryModelDownloadFailed, started.error().text);
    if (!file) {
        // The transfer ended without a start record; treat like a lost head.
        return make_error(ErrorKind::SummaryModelDownloadFailed, "no response received");
    }
    const bool flushed = std::fflush(file.get()) == 0;
    const std::error_code flush_error = flushed ? std::error_code() : last_errno();
    const bool closed = std::fclose(file.release()) == 0;
    if (!flushed) return download_error_from_io(flush_error);
    if (!closed) return download_error_from_io(last_errno());
    // A body without a stated size that ends early looks like any other
    // ending to the HTTP client; only the model's own table tells.
    // Read back without waiting and without following a link: the partial
    // file is this download's own, and anything else in its place is not.
    if (auto refused_model = refusal_of(check_gguf_file(part_path, LinkRule::Refuse))) return *refused_model;

    emit_final_download_progress(app, received, announced ? *announced : received);

    std::error_code ec;
    fs::rename(part_path, model_path, ec);
    if (ec) return download_error_from_io(ec);
    return ok_status();
}

}  // namespace

std::string serialize_summary_model_status(const SummaryModelStatus& status) {
    Json out = Json::object();
    out["downloaded"] = status.downloaded;
    out["runtime_available"] = status.runtime_available;
    out["server_ready"] = status.server_ready;
    return to_json_text(out);
}

fs::path summary_model_path(const fs::path& summary_model_dir) { return summary_model_dir / kSummaryModelFileName; }

bool summary_model_present(const fs::path& summary_model_dir) {
    const fs::path model = summary_model_path(summary_model_dir);
    std::error_code ec;
    // Opened once, without waiting, and judged by what was opened: a pipe of
    // the model's name would hold an open that waits for its writer, and the
    // path may name something else by the time it is opened after a look.
    const OpenedFile file = OpenedFile::open(model, ec, LinkRule::Follow);
    if (ec || file.kind() != OpenedFileKind::Regular) return false;
    const GgufCheck check = check_gguf_file(file);
    if (check.verdict == GgufVerdict::Whole) return true;
    // Nothing is known of a file that cannot be read: it may be whole.
    if (check.verdict == GgufVerdict::Unreadable) return false;
    // Only the file that was read: a download may have renamed a whole model
    // into its place since.
    if (file_identity(model) == file.identity()) fs::remove(model, ec);
    return false;
}

SummaryModelStatus summary_model_status(const fs::path& summary_model_dir, const SharedSummaryServer& summary_server,
                                        const fs::path& executable_dir) {
    SummaryModelStatus status;
    status.downloaded = summary_model_present(summary_model_dir);
    status.runtime_available = locate_llama_server(executable_dir).has_value();
    status.server_ready = summary_server && summary_server_ready(summary_server);
    return status;
}

std::optional<std::uint8_t> download_percent(std::uint64_t downloaded, std::optional<std::uint64_t> total) {
    if (!total || *total == 0) return std::nullopt;
    const double share = std::round(static_cast<double>(downloaded) / static_cast<double>(*total) * 100.0);
    if (!(share > 0.0)) return 0;  // also NaN
    if (share >= 100.0) return 100;
    return static_cast<std::uint8_t>(share);
}

DownloadEmitRule::DownloadEmitRule(std::optional<std::uint64_t> announced_total, Clock::time_point started)
    : announced_(announced_total), last_emit_(started) {}

DownloadProgress DownloadEmitRule::first_event() const {
    DownloadProgress p;
    p.downloaded_bytes = 0;
    p.total_bytes = announced_;
    p.percent = (announced_ && *announced_ > 0) ? std::optional<std::uint8_t>(0) : std::nullopt;
    return p;
}

std::optional<DownloadProgress> DownloadEmitRule::after_chunk(std::uint64_t downloaded, Clock::time_point now) {
    const bool interval_passed = now - last_emit_ >= kProgressEmitInterval;
    const auto percent = download_percent(downloaded, announced_);
    bool emit = interval_passed;
    if (percent && (!emitted_in_loop_ || percent != last_percent_)) emit = true;
    if (!emit) return std::nullopt;
    last_emit_ = now;
    emitted_in_loop_ = true;
    last_percent_ = percent;
    return DownloadProgress{downloaded, announced_, percent};
}

void emit_final_download_progress(const AppHandle& app, std::uint64_t downloaded, std::uint64_t total) {
    emit_progress(app, DownloadProgress{downloaded, total, download_percent(downloaded, total)});
}

AppError download_error_from_io(const std::error_code& error) {
    return make_error(ErrorKind::SummaryModelDownloadFailed, error.message());
}

namespace {

Result<SummaryModelStatus> fetch_alone(const AppHandle& app, const fs::path& summary_model_dir,
                                       const SharedSummaryServer& state, const SummaryDownloadSettings& settings) {
    if (!summary_model_present(summary_model_dir)) {
        std::error_code ec;
        fs::create_directories(summary_model_dir, ec);
        if (ec) return runtime_error_from_io(ec);
        const fs::path part_path = summary_model_dir / kSummaryPartFileName;
        fs::remove(part_path, ec);  // an earlier attempt is never resumed
        if (auto downloaded = download_model(app, part_path, summary_model_path(summary_model_dir), settings);
            !downloaded) {
            // The next attempt starts from byte 0 anyway; what arrived would
            // only hold disk space, perhaps the last of it.
            fs::remove(part_path, ec);
            return std::move(downloaded).error();
        }
    }
    SummaryModelStatus status;
    status.downloaded = summary_model_present(summary_model_dir);
    status.runtime_available = locate_llama_server(settings.executable_dir).has_value();
    status.server_ready = state && summary_server_ready(state);
    return status;
}

std::shared_ptr<SummaryDownloadFlight> download_flight(const SharedSummaryServer& state) {
    auto guard = state->lock();
    if (!guard->download_flight) guard->download_flight = std::make_shared<SummaryDownloadFlight>();
    return guard->download_flight;
}

// Publishes the outcome of the flight's download and wakes its waiters, also
// when the download ends by an exception (its waiters then get a Runtime
// error rather than waiting for ever).
class FlightLanding {
public:
    explicit FlightLanding(SummaryDownloadFlight& flight) : flight_(flight) {}
    FlightLanding(const FlightLanding&) = delete;
    FlightLanding& operator=(const FlightLanding&) = delete;
    ~FlightLanding() {
        if (!landed_) land(runtime_error("the summary model download ended abnormally"));
    }

    void land(Result<SummaryModelStatus> outcome) {
        {
            std::lock_guard lock(flight_.mutex);
            flight_.outcome = std::move(outcome);
            ++flight_.finished;
            flight_.running = false;
        }
        landed_ = true;
        flight_.ended.notify_all();
    }

private:
    SummaryDownloadFlight& flight_;
    bool landed_ = false;
};

}  // namespace

Result<SummaryModelStatus> fetch_summary_model(const AppHandle& app, fs::path summary_model_dir,
                                               SharedSummaryServer state, const SummaryDownloadSettings& settings) {
    if (!state) return fetch_alone(app, summary_model_dir, state, settings);
    // A second download beside a running one would delete its ".part" file
    // and write its own there, and the first one's rename would then publish
    // the second's partial bytes as the model.
    const auto flight = download_flight(state);
    {
        std::unique_lock lock(flight->mutex);
        if (flight->running) {
            const std::uint64_t seen = flight->finished;
            ++flight->waiting;
            flight->ended.wait(lock, [&] { return flight->finished != seen; });
            --flight->waiting;
            return *flight->outcome;
        }
        flight->running = true;
    }
    FlightLanding landing(*flight);
    auto outcome = fetch_alone(app, summary_model_dir, state, settings);
    landing.land(outcome);
    return outcome;
}

}  // namespace qz
