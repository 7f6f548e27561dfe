// A stand-in for llama.cpp's "llama-server", for tests: it accepts the real
// command line, serves "/health" and "/v1/chat/completions" on 127.0.0.1 and
// behaves as a script tells it.
//
// The script is a JSON file named by QZ_FAKE_LLAMA_SCRIPT, or else
// "fake-llama-script.json" beside the program as it was called. Every key is
// optional:
//   "listen_delay_ms"  wait before binding the port (default 0)
//   "never_listen"     never bind the port at all
//   "loading_ms"       "/health" answers 503 this long after binding
//   "exit_after_ms"    end by itself (exit status 1) after this long
//   "health_hang_file" while this file exists, "/health" stops answering
//   "args_file"        append the command line there as a JSON array line
//   "requests_file"    append each chat request body there, one per line
//   "completions"      list of answers used in turn (the last one repeats):
//       {"content": "...", "finish_reason": "stop"}  a normal answer
//       {"body": "...", "status": 200}               the body sent verbatim
//       {"status": 503}                              an error status
//       {"hang_ms": 5000, ...}                       wait before answering
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// A forgotten stand-in must not outlive a crashed test run for long.
constexpr auto kMaxLifetime = std::chrono::minutes(5);

Json load_script(const char* argv0) {
    std::filesystem::path path;
    if (const char* env = std::getenv("QZ_FAKE_LLAMA_SCRIPT"); env && *env) {
        path = env;
    } else if (std::string(argv0).find('/') != std::string::npos) {
        path = std::filesystem::path(argv0).parent_path() / "fake-llama-script.json";
    }
    if (path.empty()) return Json::object();
    std::ifstream in(path);
    if (!in) return Json::object();
    try {
        return Json::parse(in);
    } catch (const std::exception& e) {
        std::cerr << "fake-llama-server: bad script " << path << ": " << e.what() << "\n";
        return Json::object();
    }
}

long long ms_value(const Json& script, const char* key, long long fallback) {
    auto it = script.find(key);
    return (it != script.end() && it->is_number()) ? it->get<long long>() : fallback;
}

Json normal_answer(const Json& entry) {
    Json message = {{"role", "assistant"}, {"content", entry.value("content", "")}};
    Json choice = {{"index", 0}, {"message", message}};
    choice["finish_reason"] = entry.contains("finish_reason") ? entry["finish_reason"] : Json("stop");
    return Json{{"id", "chatcmpl-fake"},
                {"object", "chat.completion"},
                {"created", 1700000000},
                {"model", "local"},
                {"choices", Json::array({choice})},
                {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 5}, {"total_tokens", 15}}}};
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    for (const auto& a : args) {
        if (a == "--help" || a == "-h") {
            std::cout << "usage: llama-server [options]\n  -m FILE  --host HOST  --port PORT\n";
            return 0;
        }
    }
    int port = 8080;
    std::string host = "127.0.0.1";
    for (std::size_t i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == "--port") port = std::atoi(args[i + 1].c_str());
        if (args[i] == "--host") host = args[i + 1];
    }

    const Json script = load_script(argv[0]);
    const auto started = Clock::now();

    if (auto it = script.find("args_file"); it != script.end() && it->is_string()) {
        std::ofstream out(it->get<std::string>(), std::ios::app);
        out << Json(std::vector<std::string>(args.begin() + 1, args.end())).dump() << "\n";
    }

    const long long exit_after = ms_value(script, "exit_after_ms", -1);
    std::thread([exit_after, started] {
        const auto limit = exit_after >= 0 ? std::chrono::milliseconds(exit_after)
                                           : std::chrono::duration_cast<std::chrono::milliseconds>(kMaxLifetime);
        std::this_thread::sleep_until(started + limit);
        std::_Exit(1);
    }).detach();

    if (script.value("never_listen", false)) {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(ms_value(script, "listen_delay_ms", 0)));

    const auto loading = std::chrono::milliseconds(ms_value(script, "loading_ms", 0));
    const std::string health_hang_file = script.value("health_hang_file", "");
    Json completions = script.contains("completions") ? script["completions"] : Json::array();
    std::mutex mutex;
    std::size_t next_answer = 0;
    std::string requests_file = script.value("requests_file", "");

    httplib::Server server;
    Clock::time_point bound_at = Clock::now();
    server.Get("/health", [&](const httplib::Request&, httplib::Response& res) {
        const auto now = Clock::now();
        if (!health_hang_file.empty() && std::filesystem::exists(health_hang_file)) {
            std::this_thread::sleep_for(std::chrono::minutes(5));
        }
        if (now - bound_at < loading) {
            res.status = 503;
            res.set_content(R"({"error":{"code":503,"message":"Loading model","type":"unavailable_error"}})",
                            "application/json");
            return;
        }
        res.set_content(R"({"status":"ok"})", "application/json");
    });
    server.Post("/v1/chat/completions", [&](const httplib::Request& req, httplib::Response& res) {
        Json entry = Json::object();
        {
            std::lock_guard lock(mutex);
            if (!requests_file.empty()) {
                std::ofstream out(requests_file, std::ios::app);
                out << req.body << "\n";
            }
            if (!completions.empty()) {
                entry = completions[std::min(next_answer, completions.size() - 1)];
                ++next_answer;
            }
        }
        if (auto hang = entry.find("hang_ms"); hang != entry.end())
            std::this_thread::sleep_for(std::chrono::milliseconds(hang->get<long long>()));
        res.status = entry.value("status", 200);
        if (auto body = entry.find("body"); body != entry.end()) {
            res.set_content(body->get<std::string>(), "application/json");
        } else if (res.status >= 400) {
            res.set_content(R"({"error":{"message":"unavailable"}})", "application/json");
        } else {
            res.set_content(normal_answer(entry).dump(), "application/json");
        }
    });
    bound_at = Clock::now();
    if (!server.listen(host.c_str(), port)) {
        std::cerr << "fake-llama-server: cannot listen on " << host << ":" << port << "\n";
        return 2;
    }
    return 0;
}
