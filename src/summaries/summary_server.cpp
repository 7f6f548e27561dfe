/*
 * Finds the llama-server program, starts it on a free loopback port with the summary model, and
 * keeps it in one shared, mutex-guarded SummaryServerState. ensure_summary_server runs each start
 * under the state's start_lock. It checks whether the recorded child still runs and reuses it if
 * it answers health checks; otherwise it spawns a new child, records it and waits. wait_for_server
 * polls check_server_health, marks the record ready on success, and clears the record when the
 * child exits or the wait limit passes. The state lock is held only for short reads and writes,
 * never across a health check, a sleep or a spawn.
 */
#include "summaries/summary_server.h"

#include <system_error>
#include <thread>

#include "platform/http_client.h"
#include "platform/loopback_port.h"
#include "summaries/summary_model.h"

namespace qz {
namespace {

namespace fs = std::filesystem;

// Uses the error_code overload, so a missing folder or an unreadable path gives false instead of
// throwing.
bool names_regular_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// The lock is never reported poisoned: whoever takes it uses the value.
PoisonMutex<SummaryServerState>::Guard lock_state(const SharedSummaryServer& state) { return state->lock(); }

}  // namespace

SummaryServerState::~SummaryServerState() {
    if (child) child->kill_and_wait();
}

void SummaryServerState::clear() {
    child.reset();
    port.reset();
    ready = false;
}

std::vector<std::string> llama_server_names() {
    // Executable names carry no ".exe" outside Windows.
    return {std::string("llama-server-") + kTargetTriple, "llama-server"};
}

// An empty folder yields no candidates, so locate_llama_server goes straight to the search-path
// names; the bundled runtime folders are tried before the executable's own folder.
std::vector<fs::path> llama_server_folders(const fs::path& executable_dir) {
    std::vector<fs::path> folders;
    if (executable_dir.empty()) return folders;
    const fs::path& d = executable_dir;
    folders.push_back(d / "../Resources/bin/llama-runtime");
    folders.push_back(d / "bin/llama-runtime");
    folders.push_back(d / "../Resources/bin/llama" / kTargetTriple);
    folders.push_back(d / "bin/llama" / kTargetTriple);
    folders.push_back(d);
    folders.push_back(d / "../Resources");
    folders.push_back(d / "../Resources/bin");
    return folders;
}

// Each folder is tried with both names before the next folder, so a plain "llama-server" in an
// earlier folder beats a triple-suffixed one in a later folder.
std::optional<fs::path> locate_llama_server(const fs::path& executable_dir) {
    const auto names = llama_server_names();
    for (const auto& folder : llama_server_folders(executable_dir))
        for (const auto& name : names)
            if (names_regular_file(folder / name)) return folder / name;
    // The bare name is kept so the search path resolves it again at start.
    for (const auto& name : names)
        if (run_to_completion(name, {"--help"})) return fs::path(name);
    return std::nullopt;
}

// Fixed run settings: the server listens only on the loopback host, predicts at most 512 tokens in
// a 2048-token context, uses temperature 0.2 with zero GPU layers, and has a single parallel slot.
std::vector<std::string> llama_server_arguments(const fs::path& model_path, std::uint16_t port) {
    return {"-m",     model_path.string(), "--host", kLoopbackHost, "--port",      std::to_string(port),
            "-n",     "512",               "-c",     "2048",        "--temp",      "0.2",
            "--device", "none",            "--fit",  "off",         "-ngl",        "0",
            "--no-warmup", "--parallel",   "1"};
}

// A fresh client is built for every check; if the client cannot be created, the server counts as
// unhealthy.
bool check_server_health(std::uint16_t port) {
    HttpClientOptions options;
    options.total_timeout = kHealthTimeout;
    auto client = HttpClient::create(options);
    if (!client) return false;
    auto response = client->get(std::string("http://") + kLoopbackHost + ":" + std::to_string(port) + "/health");
    return response && response->success();
}

// The port is copied under the lock and the lock is released before the network call, so a slow
// check never blocks other users of the state; a record not yet ready answers false without any
// request.
bool summary_server_ready(const SharedSummaryServer& state) {
    std::optional<std::uint16_t> port;
    {
        auto guard = lock_state(state);
        if (guard->ready) port = guard->port;
    }
    return port && check_server_health(*port);
}

Result<bool> wait_for_server(std::uint16_t port, const SharedSummaryServer& state,
                             const SummaryServerSettings& settings) {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        // The health request runs outside the lock; the lock is then taken once to either mark the
        // record ready or inspect the child.
        const bool healthy = check_server_health(port);
        {
            auto guard = lock_state(state);
            if (healthy) {
                guard->ready = true;
                return true;
            }
            if (guard->child) {
                std::error_code ec;
                const bool ended = guard->child->try_wait(ec);
                // A failure to query the child is returned as is, and the record is left
                // untouched.
                if (ec) return make_error(ErrorKind::SummaryGenerationFailed, ec.message());
                if (ended) {
                    guard->clear();
                    return false;
                }
            }
        }
        // Elapsed time is measured from the first poll on the steady clock, so time spent in
        // health checks counts toward the limit.
        if (std::chrono::steady_clock::now() - start >= settings.wait_limit) {
            auto guard = lock_state(state);
            // On timeout the recorded child is killed and reaped before the record is cleared, so
            // a half-started server is never left running or recorded.
            if (guard->child) guard->child->kill_and_wait();
            guard->clear();
            return make_error(ErrorKind::SummaryGenerationTimeout);
        }
        std::this_thread::sleep_for(settings.poll_interval);
    }
}

Result<SummaryModelStatus> ensure_summary_server(fs::path summary_model_dir, SharedSummaryServer state,
                                                 const SummaryServerSettings& settings) {
    // With no model present, nothing is started; the middle field still reports whether the
    // program can be found.
    if (!summary_model_present(summary_model_dir))
        return SummaryModelStatus{false, locate_llama_server(settings.executable_dir).has_value(), false};
    const auto program = locate_llama_server(settings.executable_dir);
    if (!program) return make_error(ErrorKind::SummaryRuntimeUnavailable);

    // The mutex pointer is copied under the state lock and locked only after that lock is
    // released, because the two locks are never held together; the copy also keeps the mutex alive
    // while it is held.
    std::shared_ptr<std::mutex> start_lock;
    {
        auto guard = lock_state(state);
        start_lock = guard->start_lock;
    }
    std::lock_guard start_guard(*start_lock);

    std::optional<std::uint16_t> running_port;
    bool running = false;
    {
        auto guard = lock_state(state);
        // A child that has already exited is forgotten. A record with no child also drops its port
        // and ready flag, so a stale port is never reused.
        if (guard->child) {
            std::error_code ec;
            const bool ended = guard->child->try_wait(ec);
            if (ec) return make_error(ErrorKind::SummaryGenerationFailed, ec.message());
            if (ended) {
                guard->clear();
            } else {
                running = true;
                running_port = guard->port;
            }
        } else {
            guard->port.reset();
            guard->ready = false;
        }
    }
    // A running child without a port falls through to a fresh spawn, which replaces it below. If
    // the reused child exits while waiting, the answer is false and a new server is started; a
    // timeout returns the error after that child has been killed.
    if (running && running_port) {
        auto reused = wait_for_server(*running_port, state, settings);
        if (!reused) return std::move(reused).error();
        if (*reused) return SummaryModelStatus{true, true, true};
    }

    std::error_code ec;
    const std::uint16_t port = pick_free_loopback_port(ec);
    if (ec) return runtime_error_from_io(ec);

    ChildProcess child =
        ChildProcess::spawn(*program, llama_server_arguments(summary_model_path(summary_model_dir), port), ec);
    if (ec) return make_error(ErrorKind::SummaryGenerationFailed, ec.message());

    {
        // The record is swapped in one locked step and starts as not ready until wait_for_server
        // sees a healthy answer.
        auto guard = lock_state(state);
        // A server recorded without a port cannot be reached: replace it.
        if (guard->child) guard->child->kill_and_wait();
        guard->child = std::move(child);
        guard->port = port;
        guard->ready = false;
    }
    auto answered = wait_for_server(port, state, settings);
    if (!answered) return std::move(answered).error();
    // The last field is false when the new child exited before it ever answered.
    return SummaryModelStatus{true, true, *answered};
}

}  // namespace qz
