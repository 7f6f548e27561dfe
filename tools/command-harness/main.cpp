// Drives the real command dispatcher from standard input, one JSON request per
// line, for tests and for poking at a data folder by hand:
//
//   command-harness --data-dir DIR [--download-base URL] [--manifest-url URL]
//
// Input lines:  {"command": "<name>", "args": {...}}   ("args" may be omitted;
//               a non-object "args" stands for arguments sent as raw bytes)
//               {"wait": "index_idle"}                 (answers once no index job runs)
// Output lines: {"ok": value} | {"err": value} | {"unhandled": "<name>"}
//               {"event": "<name>", "payload": value}
// A malformed line answers {"err": "<reason>"} and the harness reads on. At the
// end of input it waits for running task commands, then ends as the window
// does when it closes (folder watcher stopped, summary server killed) with
// status 0, without waiting for an index job. SIGTERM, SIGINT and SIGHUP end it
// the same way at once, with status 128 + the signal's number.
// It holds its data folder while it runs: on a folder that a window, another
// harness or a bridge server holds, it writes "command-harness: data folder in
// use: ..." to standard error and ends with status 1, touching nothing there.
#include <chrono>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <variant>

#include "app/app_data.h"
#include "app/command_dispatcher.h"
#include "app/shutdown.h"
#include "app/startup.h"
#include "core/app_handle.h"
#include "core/json_text.h"
#include "core/strict_json.h"
#include "indexing/index_job_status.h"
#include "platform/process_lifetime.h"
#include "platform/task_runtime.h"

namespace {

std::mutex output_mutex;

void print_line(const qz::Json& line) {
    const std::string text = qz::to_json_text(line);
    std::lock_guard lock(output_mutex);
    std::cout << text << '\n' << std::flush;
}

// JSON text produced by the program, embedded as a value; kept as a string
// should it ever fail to parse, so the line stays readable.
qz::Json embedded_value(const std::string& json_text) {
    auto parsed = qz::parse_strict_json(json_text);
    return parsed ? std::move(parsed).value() : qz::Json(json_text);
}

// Returns once the index job is no longer running.
void wait_for_index_idle(qz::AppData& data) {
    while (qz::index_job_snapshot(*data.index_job).running)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// Ends the harness after its last whole line of output.
[[noreturn]] void end_harness(qz::AppData& data, int status) {
    qz::shut_down(data);
    std::lock_guard lock(output_mutex);
    qz::end_process(status);
}

int usage() {
    std::cerr << "usage: command-harness --data-dir DIR [--download-base URL] [--manifest-url URL]\n";
    return 2;
}

void handle_line(const std::string& line, qz::AppData& data, const qz::AppHandle& app, qz::TaskRuntime& runtime) {
    auto parsed = qz::parse_strict_json(line);
    if (!parsed) return print_line({{"err", parsed.error().text}});
    const qz::Json& request = *parsed;
    if (!request.is_object()) return print_line({{"err", "a request must be a JSON object"}});

    if (auto wait = request.find("wait"); wait != request.end()) {
        if (*wait != "index_idle") return print_line({{"err", "unknown wait target"}});
        wait_for_index_idle(data);
        return print_line({{"ok", nullptr}});
    }

    auto command = request.find("command");
    if (command == request.end() || !command->is_string())
        return print_line({{"err", "a request needs a \"command\" string"}});
    qz::CommandRequest call;
    call.command = command->get<std::string>();
    if (auto args = request.find("args"); args != request.end()) call.args = *args;
    call.respond = [](qz::CommandAnswer answer) {
        print_line({{answer.ok ? "ok" : "err", embedded_value(answer.json)}});
    };
    const std::string name = call.command;
    if (!qz::dispatch_command(std::move(call), data, app, runtime)) print_line({{"unhandled", name}});
}

}  // namespace

int main(int argc, char** argv) {
    qz::initialize_process_libraries();
    std::string data_dir, download_base, manifest_url;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (i + 1 >= argc) return usage();
        const std::string value = argv[++i];
        if (option == "--data-dir") data_dir = value;
        else if (option == "--download-base") download_base = value;
        else if (option == "--manifest-url") manifest_url = value;
        else return usage();
    }
    if (data_dir.empty()) return usage();

    auto started = qz::start_up_in(data_dir);
    if (auto* failure = std::get_if<qz::StartupFailure>(&started)) {
        std::cerr << "command-harness: " << qz::startup_failure_report(*failure) << '\n';
        return 1;
    }
    qz::AppData data = std::move(std::get<qz::AppData>(started));
    if (!download_base.empty()) data.download_base = download_base;
    if (!manifest_url.empty()) data.manifest_url = manifest_url;

    qz::AppHandle app;
    app.emit = [](std::string_view event, const std::string& payload) {
        print_line({{"event", std::string(event)}, {"payload", embedded_value(payload)}});
    };

    qz::on_end_signal([&data](int signal) { end_harness(data, 128 + signal); });

    // Like everything else here, never destroyed: end_harness does not return.
    qz::TaskRuntime runtime;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        handle_line(line, data, app, runtime);
    }
    runtime.wait_idle();
    end_harness(data, 0);
}
