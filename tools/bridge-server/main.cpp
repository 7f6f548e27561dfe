// Serves the built page over loopback HTTP with a `window.__qzShell` that
// reaches the real command dispatcher, so a browser can drive the whole
// program without the desktop window. For tests only:
//
//   bridge-server --data-dir DIR [--port N] [--dist DIR] [--folder PATH]
//                 [--download-base URL] [--manifest-url URL]
//                 [--executable-dir DIR] [--record-opens] [--hold-write-lock]
//
// Prints "listening <port>" on standard output once it accepts connections.
// With --hold-write-lock the database's write lock is taken before the setup
// hook starts its sync, so that sync waits at its first write until a test
// releases the lock (POST /__qz/write-lock); a writer waits up to 5 s.
// Like the program, it holds its data folder while it runs and refuses one
// that another process holds (status 1, the reason on standard error).
// SIGTERM or SIGINT ends it the way the program ends: the folder watcher is
// stopped and the summary server child killed.
//
// Routes besides the page and its assets:
//   POST /__qz/invoke          {"command", "args"} -> {"ok": value} | {"err": value}
//   GET  /__qz/events          server-sent events, each {"event", "payload"}
//   GET  /__qz/folder          {"folder": text | null}, what the folder dialog answers
//   POST /__qz/folder          {"folder": text | null} changes that answer
//   POST /__qz/open-url        {"url"}: recorded instead of opened
//   GET  /__qz/opened-urls     the recorded addresses
//   GET  /__qz/opened-documents  with --record-opens: [{"action", "path"}]
//   POST /__qz/write-lock      {"held": bool}: takes or releases the database's
//                              write lock; answers once it is so
#include <fcntl.h>
#include <httplib.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "app/app_data.h"
#include "app/command_dispatcher.h"
#include "app/document_open.h"
#include "app/setup_app.h"
#include "app/shutdown.h"
#include "app/startup.h"
#include "core/app_error.h"
#include "core/app_handle.h"
#include "core/database.h"
#include "core/json_text.h"
#include "platform/command_queue.h"
#include "platform/opener.h"
#include "platform/process_lifetime.h"
#include "platform/shell_policy.h"
#include "platform/task_runtime.h"

namespace {

namespace fs = std::filesystem;
using qz::Json;

// The shell object the page finds before its own scripts run. Events come
// over one EventSource; `listen` waits until it is connected so that nothing
// emitted after a subscription resolves is missed.
constexpr char kShellScript[] = R"JS(<script>
(() => {
  const listeners = new Map()
  const source = new EventSource('/__qz/events')
  const connected = new Promise((resolve) => source.addEventListener('open', () => resolve(), { once: true }))
  source.onmessage = (message) => {
    const { event, payload } = JSON.parse(message.data)
    for (const handler of [...(listeners.get(event) ?? [])]) handler({ payload })
  }
  async function post(path, body) {
    const response = await fetch(path, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) })
    return response.json()
  }
  window.__qzShell = {
    async invoke(command, args) {
      const answer = await post('/__qz/invoke', { command, args: args ?? {} })
      if ('ok' in answer) return answer.ok
      throw answer.err
    },
    async listen(event, handler) {
      await connected
      if (!listeners.has(event)) listeners.set(event, new Set())
      const handlers = listeners.get(event)
      const entry = (e) => handler(e)
      handlers.add(entry)
      return () => handlers.delete(entry)
    },
    async openFolderDialog() {
      const { folder } = await (await fetch('/__qz/folder')).json()
      return folder
    },
    async openUrl(url) {
      const answer = await post('/__qz/open-url', { url })
      if ('err' in answer) throw answer.err
    },
  }
})()
</script>
)JS";

struct Options {
    std::string data_dir;
    std::string dist_dir = QZ_WEB_DIST_DIR;
    int port = 0;
    std::optional<std::string> folder;
    std::string download_base;
    std::string manifest_url;
    std::string executable_dir;
    bool record_opens = false;
    bool hold_write_lock = false;
};

int usage() {
    std::cerr << "usage: bridge-server --data-dir DIR [--port N] [--dist DIR] [--folder PATH]\n"
                 "                     [--download-base URL] [--manifest-url URL]\n"
                 "                     [--executable-dir DIR] [--record-opens] [--hold-write-lock]\n";
    return 2;
}

std::optional<Options> parse_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--record-opens") {
            o.record_opens = true;
            continue;
        }
        if (option == "--hold-write-lock") {
            o.hold_write_lock = true;
            continue;
        }
        if (i + 1 >= argc) return std::nullopt;
        const std::string value = argv[++i];
        if (option == "--data-dir") o.data_dir = value;
        else if (option == "--dist") o.dist_dir = value;
        else if (option == "--port") o.port = std::atoi(value.c_str());
        else if (option == "--folder") o.folder = value;
        else if (option == "--download-base") o.download_base = value;
        else if (option == "--manifest-url") o.manifest_url = value;
        else if (option == "--executable-dir") o.executable_dir = value;
        else return std::nullopt;
    }
    if (o.data_dir.empty()) return std::nullopt;
    return o;
}

// Fans each emitted event out to every connected event stream.
class EventHub {
public:
    struct Stream {
        std::mutex mutex;
        std::condition_variable ready;
        std::deque<std::string> pending;
        bool closed = false;
    };

    std::shared_ptr<Stream> connect() {
        auto stream = std::make_shared<Stream>();
        std::lock_guard lock(mutex_);
        streams_.push_back(stream);
        return stream;
    }

    void disconnect(const std::shared_ptr<Stream>& stream) {
        std::lock_guard lock(mutex_);
        streams_.remove(stream);
    }

    void publish(std::string_view event, const std::string& payload_json) {
        // The payload is the program's own JSON text, passed on unchanged.
        const std::string frame = "data: {\"event\":" + qz::to_json_text(Json(std::string(event))) +
                                  ",\"payload\":" + payload_json + "}\n\n";
        std::lock_guard lock(mutex_);
        for (auto& stream : streams_) {
            std::lock_guard stream_lock(stream->mutex);
            stream->pending.push_back(frame);
            stream->ready.notify_all();
        }
    }

    void close_all() {
        std::lock_guard lock(mutex_);
        for (auto& stream : streams_) {
            std::lock_guard stream_lock(stream->mutex);
            stream->closed = true;
            stream->ready.notify_all();
        }
    }

private:
    std::mutex mutex_;
    std::list<std::shared_ptr<Stream>> streams_;
};

// Keeps what the page asked the desktop to open instead of opening it.
class RecordingOpener final : public qz::Opener {
public:
    qz::Status open_path(const fs::path& path) const override {
        record("open", path);
        return qz::ok_status();
    }
    qz::Status reveal_paths(const std::vector<fs::path>& paths) const override {
        for (const auto& path : paths) record("reveal", path);
        return qz::ok_status();
    }
    qz::Status open_url(const std::string&) const override { return qz::ok_status(); }

    Json entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }

private:
    void record(const char* action, const fs::path& path) const {
        std::lock_guard lock(mutex_);
        entries_.push_back({{"action", action}, {"path", path.string()}});
    }
    mutable std::mutex mutex_;
    mutable Json entries_ = Json::array();
};

// Holds the database's write lock on a connection of its own thread (a
// connection never changes threads), as another process would: an open
// immediate transaction, which every writer of the program waits for.
class WriteLockHolder {
public:
    explicit WriteLockHolder(fs::path db_path) : db_path_(std::move(db_path)) {}
    ~WriteLockHolder() { release(); }

    // Answers once the lock is held, or with the reason it could not be taken.
    std::optional<std::string> hold() {
        std::unique_lock lock(mutex_);
        if (thread_.joinable()) return std::nullopt;
        state_ = State::Taking;
        release_ = false;
        thread_ = std::thread([this] { run(); });
        changed_.wait(lock, [this] { return state_ != State::Taking; });
        if (state_ == State::Held) return std::nullopt;
        lock.unlock();
        thread_.join();
        return failure_;
    }

    // Answers once the transaction has ended and the connection is closed.
    void release() {
        {
            std::lock_guard lock(mutex_);
            if (!thread_.joinable()) return;
            release_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

private:
    enum class State { Taking, Held, Failed };

    void run() {
        auto db = qz::open_database(db_path_);
        std::optional<std::string> failure;
        if (!db) failure = qz::debug_form(db.error());
        else if (auto begun = qz::execute_sql(*db, "BEGIN IMMEDIATE"); !begun)
            failure = qz::debug_form(begun.error());
        std::unique_lock lock(mutex_);
        failure_ = failure;
        state_ = failure ? State::Failed : State::Held;
        changed_.notify_all();
        if (failure) return;
        changed_.wait(lock, [this] { return release_; });
        lock.unlock();
        (void)qz::execute_sql(*db, "COMMIT");
    }

    fs::path db_path_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::thread thread_;
    State state_ = State::Taking;
    bool release_ = false;
    std::optional<std::string> failure_;
};

std::optional<std::string> read_text_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string with_shell_script(std::string html) {
    const auto at = html.find("<script type=\"module\"");
    html.insert(at == std::string::npos ? html.find("</head>") : at, kShellScript);
    return html;
}

Json parse_body(const httplib::Request& req) {
    Json body = Json::parse(req.body, nullptr, false);
    return body.is_object() ? body : Json::object();
}

void send_json(httplib::Response& res, const std::string& json_text) {
    res.set_content(json_text, "application/json");
}

int signal_pipe[2] = {-1, -1};

extern "C" void on_stop_signal(int) {
    const char byte = 1;
    [[maybe_unused]] auto written = write(signal_pipe[1], &byte, 1);
}

}  // namespace

int main(int argc, char** argv) {
    qz::initialize_process_libraries();
    // A test runner that dies must not leave the server behind.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    auto options = parse_options(argc, argv);
    if (!options) return usage();

    auto started = qz::start_up_in(options->data_dir);
    if (auto* failure = std::get_if<qz::StartupFailure>(&started)) {
        std::cerr << "bridge-server: " << qz::startup_failure_report(*failure) << '\n';
        return 1;
    }
    auto data = std::make_shared<qz::AppData>(std::move(std::get<qz::AppData>(started)));
    if (!options->download_base.empty()) data->download_base = options->download_base;
    if (!options->manifest_url.empty()) data->manifest_url = options->manifest_url;
    if (!options->executable_dir.empty()) data->executable_dir = options->executable_dir;

    EventHub hub;
    qz::AppHandle app;
    app.emit = [&hub](std::string_view event, const std::string& payload) { hub.publish(event, payload); };

    RecordingOpener recorder;
    WriteLockHolder write_lock(data->db_path);
    qz::TaskRuntime runtime;
    // One command thread in arrival order, as in the window shell.
    qz::CommandQueue queue([&](qz::CommandRequest request) {
        if (options->record_opens && (request.command == "open_document" || request.command == "reveal_document")) {
            const Json& args = request.args;
            auto id = args.is_object() ? args.find("documentId") : args.end();
            if (id != args.end() && id->is_number_integer()) {
                const auto value = id->get<std::int64_t>();
                auto done = request.command == "open_document" ? qz::open_document(value, *data, recorder)
                                                               : qz::reveal_document(value, *data, recorder);
                request.respond(done ? qz::CommandAnswer{true, "null"}
                                     : qz::CommandAnswer{false, qz::serialize_app_error(done.error())});
                return true;
            }
        }
        return qz::dispatch_command(std::move(request), *data, app, runtime);
    });

    std::mutex shell_mutex;
    std::optional<std::string> folder = options->folder;
    Json opened_urls = Json::array();

    httplib::Server server;
    server.new_task_queue = [] { return new httplib::ThreadPool(32); };
    const fs::path dist = options->dist_dir;
    server.set_mount_point("/assets", (dist / "assets").string());

    auto serve_index = [dist](const httplib::Request&, httplib::Response& res) {
        auto html = read_text_file(dist / "index.html");
        if (!html) {
            res.status = 404;
            res.set_content("web/dist/index.html is missing: run npm run build in web/", "text/plain");
            return;
        }
        res.set_content(with_shell_script(std::move(*html)), "text/html; charset=utf-8");
    };
    server.Get("/", serve_index);
    server.Get("/index.html", serve_index);

    server.Post("/__qz/invoke", [&](const httplib::Request& req, httplib::Response& res) {
        const Json body = parse_body(req);
        auto command = body.find("command");
        if (command == body.end() || !command->is_string()) {
            send_json(res, R"({"err":"a call needs a \"command\" string"})");
            return;
        }
        auto answered = std::make_shared<std::promise<qz::CommandAnswer>>();
        auto result = answered->get_future();
        auto args = body.find("args");
        queue.submit(command->get<std::string>(), args == body.end() ? Json::object() : *args,
                     [answered](qz::CommandAnswer answer) { answered->set_value(std::move(answer)); });
        const qz::CommandAnswer answer = result.get();
        send_json(res, std::string(answer.ok ? "{\"ok\":" : "{\"err\":") + answer.json + "}");
    });

    server.Get("/__qz/events", [&hub](const httplib::Request&, httplib::Response& res) {
        auto stream = hub.connect();
        res.set_header("Cache-Control", "no-store");
        res.set_chunked_content_provider(
            "text/event-stream",
            [stream](std::size_t, httplib::DataSink& sink) {
                std::string out;
                {
                    std::unique_lock lock(stream->mutex);
                    // The comment line sent on a quiet second finds a closed peer.
                    stream->ready.wait_for(lock, std::chrono::seconds(1),
                                           [&] { return stream->closed || !stream->pending.empty(); });
                    if (stream->closed) return false;
                    while (!stream->pending.empty()) {
                        out += stream->pending.front();
                        stream->pending.pop_front();
                    }
                }
                if (out.empty()) out = ": idle\n\n";
                return sink.write(out.data(), out.size());
            },
            [&hub, stream](bool) { hub.disconnect(stream); });
    });

    server.Get("/__qz/folder", [&](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(shell_mutex);
        send_json(res, qz::to_json_text(Json{{"folder", folder ? Json(*folder) : Json(nullptr)}}));
    });
    server.Post("/__qz/folder", [&](const httplib::Request& req, httplib::Response& res) {
        const Json body = parse_body(req);
        auto value = body.find("folder");
        std::lock_guard lock(shell_mutex);
        if (value != body.end() && value->is_string()) folder = value->get<std::string>();
        else folder.reset();
        send_json(res, "null");
    });

    server.Post("/__qz/open-url", [&](const httplib::Request& req, httplib::Response& res) {
        const Json body = parse_body(req);
        auto url = body.find("url");
        if (url == body.end() || !url->is_string() || !qz::opener_url_allowed(url->get<std::string>())) {
            send_json(res, R"({"err":"not allowed to open this address"})");
            return;
        }
        std::lock_guard lock(shell_mutex);
        opened_urls.push_back(*url);
        send_json(res, R"({"ok":null})");
    });
    server.Get("/__qz/opened-urls", [&](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(shell_mutex);
        send_json(res, qz::to_json_text(opened_urls));
    });
    server.Get("/__qz/opened-documents", [&](const httplib::Request&, httplib::Response& res) {
        send_json(res, qz::to_json_text(recorder.entries()));
    });
    server.Post("/__qz/write-lock", [&](const httplib::Request& req, httplib::Response& res) {
        const Json body = parse_body(req);
        auto held = body.find("held");
        if (held == body.end() || !held->is_boolean()) {
            send_json(res, R"({"err":"a write-lock call needs a \"held\" boolean"})");
            return;
        }
        if (!held->get<bool>()) {
            write_lock.release();
            send_json(res, R"({"ok":null})");
            return;
        }
        auto failure = write_lock.hold();
        send_json(res, failure ? qz::to_json_text(Json{{"err", *failure}}) : std::string(R"({"ok":null})"));
    });

    const int port = options->port == 0 ? server.bind_to_any_port("127.0.0.1")
                                        : (server.bind_to_port("127.0.0.1", options->port) ? options->port : -1);
    if (port <= 0) {
        std::cerr << "bridge-server: cannot listen on 127.0.0.1\n";
        return 1;
    }

    if (options->hold_write_lock) {
        if (auto failure = write_lock.hold()) {
            std::cerr << "bridge-server: cannot hold the write lock: " << *failure << '\n';
            return 1;
        }
    }

    // As the window shell does once its window is built: watcher and start-up sync.
    qz::setup_app(*data, app);

    if (pipe2(signal_pipe, O_CLOEXEC) != 0) return 1;
    std::signal(SIGTERM, on_stop_signal);
    std::signal(SIGINT, on_stop_signal);
    std::thread stopper([&] {
        char byte = 0;
        while (read(signal_pipe[0], &byte, 1) < 0 && errno == EINTR) {
        }
        hub.close_all();
        server.stop();
        // As the program ends: watcher stopped, summary server killed and
        // reaped, index jobs and task threads left running under the end.
        qz::shut_down(*data);
        qz::end_process(0);
    });
    stopper.detach();

    std::cout << "listening " << port << std::endl;
    server.listen_after_bind();
    // Stopped: the stopper thread ends the process (a return from main would
    // run exit-time teardown under it and under the jobs).
    qz::shut_down(*data);
    qz::end_process(0);
}
