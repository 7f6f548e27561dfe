// Summaries against the real llama-server that the build places beside the
// program, driven through the command harness as the window would: the model
// comes from a loopback download server, the server is started with its fixed
// command line, answers a summary, and ends with the program. The model is the
// tiny one the build writes for tests: it says " hello" at every step, so
// every request runs to its token limit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.h"
#include "core/strict_json.h"
#include "summaries/summary_model.h"
#include "summaries/summary_server.h"
#include "support/download_server.h"
#include "support/gguf_bytes.h"
#include "support/temp_dir.h"

extern char** environ;

namespace qz {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Only a guard against a harness that hangs: the first start of the server
// and a 512-token answer take seconds, even on a loaded machine.
constexpr auto kAnswerGuard = 240s;

// The children of `parent` whose program name is llama-server.
std::vector<int> llama_children(int parent) {
    std::vector<int> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        const auto open = text.find('('), close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        const std::string comm = text.substr(open + 1, close - open - 1);
        int ppid = 0;
        char state = 0;
        if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
        if (ppid == parent && comm == "llama-server") found.push_back(std::stoi(name));
    }
    return found;
}

// The command harness as a child with its standard input and output on
// pipes, so each task command can be awaited before the next is sent.
class Harness {
public:
    explicit Harness(const std::vector<std::string>& options) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<std::string> owned = {std::string(QZ_BIN_DIR) + "/command-harness"};
        owned.insert(owned.end(), options.begin(), options.end());
        std::vector<char*> argv;
        for (auto& a : owned) argv.push_back(a.data());
        argv.push_back(nullptr);
        // The server inherits this. Its OpenMP threads spin at the barriers of
        // every token's graph; while the suite keeps every core busy a spinning
        // thread waits for descheduled ones, and a token of the tiny model takes
        // half a second instead of milliseconds. Waiting passively keeps the
        // 832 tokens of a summary to seconds.
        std::vector<std::string> env_text = {"OMP_WAIT_POLICY=passive"};
        for (char** e = environ; *e; ++e)
            if (std::string_view(*e).rfind("OMP_WAIT_POLICY=", 0) != 0) env_text.emplace_back(*e);
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    // After a failed check the harness may still run: its servers are killed
    // first, so none outlives the test, then the harness itself.
    ~Harness() {
        close_input();
        if (pid_ > 0) {
            for (int server : llama_children(pid_)) kill(server, SIGKILL);
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (from_ >= 0) close(from_);
    }
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;

    int pid() const { return pid_; }

    // Sends one request and answers the line that answers it ({"ok": ...} or
    // {"err": ...}); event lines before it are kept in `events`.
    Json request(const std::string& command, const Json& args = Json::object()) {
        const std::string line = to_json_text(Json{{"command", command}, {"args", args}}) + "\n";
        if (write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return Json("write failed");
        for (;;) {
            auto next = read_line();
            if (!next) return Json("no answer to " + command);
            auto parsed = parse_strict_json(*next);
            if (!parsed) return Json("unreadable line: " + *next);
            if (parsed->contains("event")) {
                events.push_back(*parsed);
                continue;
            }
            return *parsed;
        }
    }

    // Ends the program the orderly way, as its window closing would: end of
    // input, then its exit status.
    int close_input_and_wait() {
        close_input();
        int status = 0;
        if (pid_ <= 0 || waitpid(pid_, &status, 0) != pid_) return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    std::vector<Json> events;

private:
    void close_input() {
        if (to_ >= 0) close(to_);
        to_ = -1;
    }

    std::optional<std::string> read_line() {
        const auto deadline = std::chrono::steady_clock::now() + kAnswerGuard;
        for (;;) {
            if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{from_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[4096];
            const ssize_t n = read(from_, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    std::string buffer_;
};

std::vector<std::string> command_line(int pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(file)), {});
    std::vector<std::string> args;
    for (std::size_t start = 0; start < text.size();) {
        const auto end = text.find('\0', start);
        args.push_back(text.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return args;
}

bool process_exists(int pid) { return kill(pid, 0) == 0 || errno != ESRCH; }

std::string hello_times(int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += i ? " hello" : "hello";
    return text;
}

class RealLlamaServer : public ::testing::Test {
protected:
    void SetUp() override {
        // Both are build outputs: a missing one is a broken build, not a skip.
        ASSERT_TRUE(fs::is_regular_file(QZ_LLAMA_SERVER)) << QZ_LLAMA_SERVER;
        ASSERT_TRUE(fs::is_regular_file(QZ_TINY_LLAMA_MODEL)) << QZ_TINY_LLAMA_MODEL;
    }

    fs::path model_path() const { return summary_model_path(dir_ / "data" / "models" / "summary"); }
    std::vector<std::string> harness_options(const test::DownloadServer& server) const {
        return {"--data-dir", (dir_ / "data").string(), "--download-base", server.base_url()};
    }

    test::TempDir dir_;
};

TEST_F(RealLlamaServer, DownloadsStartsSummarizesAndEndsWithTheProgram) {
    const std::string model = test::read_file(QZ_TINY_LLAMA_MODEL);
    test::DownloadServer downloads;
    downloads.serve(kSummaryModelDownloadPath, test::ServedFile(model));
    Harness harness(harness_options(downloads));
    ASSERT_GT(harness.pid(), 0);

    EXPECT_EQ(harness.request("download_summary_model"),
              Json::parse(R"({"ok":{"downloaded":true,"runtime_available":true,"server_ready":false}})"));
    ASSERT_FALSE(harness.events.empty());
    EXPECT_EQ(harness.events.back()["payload"],
              (Json{{"downloaded_bytes", model.size()}, {"total_bytes", model.size()}, {"percent", 100}}));
    EXPECT_EQ(test::read_file(model_path()), model);

    EXPECT_EQ(harness.request("start_summary_server"),
              Json::parse(R"({"ok":{"downloaded":true,"runtime_available":true,"server_ready":true}})"));
    const auto servers = llama_children(harness.pid());
    ASSERT_EQ(servers.size(), 1u) << "one server, started by the program";
    const int server = servers[0];
    const auto args = command_line(server);
    ASSERT_EQ(args.size(), 22u);
    // The copy the build placed beside the program is the one started.
    EXPECT_EQ(fs::canonical(args[0]), fs::canonical(QZ_LLAMA_SERVER));
    const std::string port = args[6];
    const std::vector<std::string> expected = {"-m",     model_path().string(), "--host", "127.0.0.1",
                                               "--port", port,                  "-n",     "512",
                                               "-c",     "2048",                "--temp", "0.2",
                                               "--device", "none",              "--fit",  "off",
                                               "-ngl",   "0",                   "--no-warmup", "--parallel",
                                               "1"};
    EXPECT_EQ(std::vector<std::string>(args.begin() + 1, args.end()), expected);
    EXPECT_TRUE(check_server_health(static_cast<std::uint16_t>(std::stoi(port))));
    EXPECT_EQ(harness.request("summary_model_status"),
              Json::parse(R"({"ok":{"downloaded":true,"runtime_available":true,"server_ready":true}})"));

    // The first answer stops at 320 tokens, so the 512-token request follows;
    // its answer, still cut off and without a sentence end, is kept whole.
    const Json results = Json::array({{{"filename", "report.txt"},
                                       {"relative_path", "docs/report.txt"},
                                       {"snippet", "The quarterly report covers sales in the north."},
                                       {"matches", Json::array()}}});
    EXPECT_EQ(harness.request("summarize_results",
                              {{"query", "What does the report cover?"}, {"language", "en"}, {"results", results}}),
              (Json{{"ok", {{"summary", hello_times(512)}}}}));
    EXPECT_TRUE(process_exists(server)) << "the server stays for later summaries";

    EXPECT_EQ(harness.close_input_and_wait(), 0);
    EXPECT_FALSE(process_exists(server)) << "the server outlived the program";
}

// A download of the model that ends early without a stated size looks whole
// to the HTTP client; it is refused and nothing is kept, so the download is
// still offered and the server is not started on it.
TEST_F(RealLlamaServer, ACutDownloadIsRefusedAndNothingIsKept) {
    const std::string model = test::read_file(QZ_TINY_LLAMA_MODEL);
    test::DownloadServer downloads;
    downloads.serve(kSummaryModelDownloadPath, test::ServedFile(model).until_close().cut_at(8 << 20));
    Harness harness(harness_options(downloads));
    ASSERT_GT(harness.pid(), 0);

    EXPECT_EQ(harness.request("download_summary_model"),
              (Json{{"err",
                     {{"code", "summary_model_download_failed"},
                      {"message", "the downloaded model is incomplete: the file has 8388608 bytes, its tensor data "
                                  "ends at byte " + std::to_string(model.size())}}}}));
    EXPECT_FALSE(fs::exists(model_path()));
    EXPECT_EQ(harness.request("summary_model_status"),
              Json::parse(R"({"ok":{"downloaded":false,"runtime_available":true,"server_ready":false}})"));
    EXPECT_EQ(harness.request("start_summary_server"),
              Json::parse(R"({"ok":{"downloaded":false,"runtime_available":true,"server_ready":false}})"));
    EXPECT_TRUE(llama_children(harness.pid()).empty());
    EXPECT_EQ(harness.close_input_and_wait(), 0);
}

// A whole model file that the real server still cannot load (here one
// without any of a language model's metadata) makes it end while it loads:
// the start answers not ready and the summary reports the runtime as
// unavailable.
TEST_F(RealLlamaServer, AModelTheServerCannotLoadEndsItWhileLoading) {
    test::write_file(model_path(), test::whole_gguf_model());
    test::DownloadServer downloads;
    Harness harness(harness_options(downloads));
    ASSERT_GT(harness.pid(), 0);

    EXPECT_EQ(harness.request("start_summary_server"),
              Json::parse(R"({"ok":{"downloaded":true,"runtime_available":true,"server_ready":false}})"));
    EXPECT_TRUE(llama_children(harness.pid()).empty()) << "the ended server was reaped";
    EXPECT_EQ(harness.request("summarize_results", {{"query", "q"}, {"language", "it"}, {"results", Json::array()}}),
              Json::parse(R"({"err":{"code":"summary_runtime_unavailable"}})"));
    EXPECT_EQ(harness.close_input_and_wait(), 0);
}

}  // namespace
}  // namespace qz
