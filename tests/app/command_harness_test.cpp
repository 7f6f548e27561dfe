// Runs the real command-harness binary as a child process.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>

#include <algorithm>
#include <map>
#include <optional>
#include <chrono>
#include <csignal>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json_text.h"
#include "indexing/indexing_test_support.h"
#include "support/gguf_bytes.h"
#include "support/process_support.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qz::test::TempDir;

// Feeds `input` on standard input and answers standard output's lines.
std::vector<std::string> run_harness(const TempDir& dir, const std::string& input, int& status,
                                     const std::vector<std::string>& options = {}) {
    const auto in = dir / "stdin.txt";
    const auto out = dir / "stdout.txt";
    qz::test::write_file(in, input);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const std::string program = std::string(QZ_BIN_DIR) + "/command-harness";
    const std::string data_dir = (dir / "data").string();
    std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>("--data-dir"),
                               const_cast<char*>(data_dir.c_str())};
    for (const auto& option : options) argv.push_back(const_cast<char*>(option.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0) << program;
    status = -1;
    if (rc == 0) waitpid(pid, &status, 0);
    std::istringstream lines(qz::test::read_file(out));
    std::vector<std::string> result;
    for (std::string line; std::getline(lines, line);) result.push_back(line);
    return result;
}

TEST(CommandHarnessTest, AnswersOneLinePerRequestOnANewDataFolder) {
    TempDir dir;
    int status = 0;
    auto lines = run_harness(dir,
                             "{\"command\": \"load_state\"}\n"
                             "not json\n"
                             "{\"command\": \"Load_state\", \"args\": {}}\n"
                             "\n"
                             "{\"command\": \"list_documents\", \"args\": {\"limit\": -1}}\n"
                             "{\"wait\": \"index_idle\"}\n"
                             "{\"args\": {}}\n",
                             status);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0],
              R"({"ok":{"selected_directory":null,"max_files":150,"total_documents":0,"indexed_documents":0,)"
              R"("ocr_documents":0,"requires_ocr_documents":0,"skipped_documents":0,"total_chunks":0,)"
              R"("embedded_chunks":0,"embedding_model":"paraphrase-multilingual-MiniLM-L12-v2",)"
              R"("embedding_dimensions":384,"last_indexed_at":null}})");
    EXPECT_EQ(lines[1].rfind(R"({"err":")", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2], R"({"unhandled":"Load_state"})");
    EXPECT_EQ(lines[3],
              R"({"err":"invalid args `limit` for command `list_documents`: invalid value: integer `-1`, expected u64"})");
    EXPECT_EQ(lines[4], R"({"ok":null})");
    EXPECT_EQ(lines[5], R"({"err":"a request needs a \"command\" string"})");
    EXPECT_TRUE(std::filesystem::exists(dir / "data" / "quillmere-lite.sqlite"));
}

TEST(CommandHarnessTest, WaitsForTaskCommandsBeforeExiting) {
    TempDir dir;
    int status = 0;
    auto lines = run_harness(dir, "{\"command\": \"summarize_results\", \"args\": {\"query\": \"q\"}}\n", status);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind(R"({"err":)", 0), 0u) << lines[0];
}

// An index job thread sets its libraries up (libcurl with OpenSSL, ONNX
// Runtime) right after "start_indexing" answers. A harness whose input ends
// there used to tear those libraries down at exit under the job: a crash in
// about one run of five.
TEST(CommandHarnessTest, EndsCleanlyWhileAnIndexJobStarts) {
    TempDir dir;
    qz::test::install_fixture_model(dir / "data" / "models");
    for (int i = 0; i < 3; ++i)
        qz::test::write_file(dir / "library" / ("doc" + std::to_string(i) + ".txt"), qz::test::words(200));
    int status = 0;
    const std::string choose = R"({"command":"set_directory","args":{"path":)" +
                               qz::to_json_text(qz::Json((dir / "library").string())) + "}}\n";
    run_harness(dir, choose + R"({"command":"start_indexing","args":{}})" "\n" R"({"wait":"index_idle"})" "\n",
                status);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    // Nothing answers at the download address: the model is in place.
    const std::vector<std::string> options = {"--download-base", "http://127.0.0.1:9"};
    for (int run = 0; run < 25; ++run) {
        auto lines = run_harness(dir, R"({"command":"start_indexing","args":{}})" "\n", status, options);
        ASSERT_TRUE(WIFEXITED(status)) << "run " << run << " ended by signal " << WTERMSIG(status);
        ASSERT_EQ(WEXITSTATUS(status), 0) << "run " << run;
        // The job's progress events may come before or after the answer.
        const auto started = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.rfind(R"({"ok":{"running":true,"operation":"full")", 0) == 0;
        });
        ASSERT_NE(started, lines.end()) << "run " << run;
    }
}

// A harness fed through a pipe, its answers read from a file as they come;
// event lines are left aside.
class LiveHarness {
public:
    explicit LiveHarness(const TempDir& dir) : output_(dir / "output") {
        int input[2];
        EXPECT_EQ(pipe2(input, O_CLOEXEC), 0);
        const std::string program = std::string(QZ_BIN_DIR) + "/command-harness";
        child_.emplace(std::vector<std::string>{program, "--data-dir", (dir / "data").string(), "--download-base",
                                                "http://127.0.0.1:9"},
                       std::map<std::string, std::string>{}, output_, -1, input[0]);
        close(input[0]);
        input_ = input[1];
    }
    ~LiveHarness() {
        if (input_ >= 0) close(input_);
    }
    LiveHarness(const LiveHarness&) = delete;
    LiveHarness& operator=(const LiveHarness&) = delete;

    void send(const std::string& requests) {
        ASSERT_EQ(write(input_, requests.data(), requests.size()), static_cast<ssize_t>(requests.size()));
    }

    // The next answer; empty when none comes within two minutes.
    std::string answer() {
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        for (;;) {
            std::istringstream lines(qz::test::read_file(output_));
            std::size_t seen = 0;
            for (std::string line; std::getline(lines, line) && !lines.eof();) {
                if (line.rfind(R"({"event":)", 0) == 0) continue;
                if (seen++ == answered_) {
                    ++answered_;
                    return line;
                }
            }
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "no answer " << answered_;
                return {};
            }
            std::this_thread::sleep_for(5ms);
        }
    }

    // Closes the input and answers the exit status.
    int end() {
        close(input_);
        input_ = -1;
        return child_->wait();
    }

private:
    fs::path output_;
    int input_ = -1;
    std::size_t answered_ = 0;
    std::optional<qz::test::Child> child_;
};

// Inline commands are answered one at a time, so a search that waited for a
// document's whole embedding held up every command after it. The index job
// takes the model a batch of passages at a time: a search sent while it
// embeds a long text, and the status request right after it, are answered
// while the job is still at that text.
TEST(CommandHarnessTest, ASearchDuringALongEmbeddingIsAnsweredWhileTheJobIsStillAtTheText) {
    TempDir dir;
    qz::test::install_fixture_model(dir / "data" / "models");
    qz::test::write_file(dir / "library" / "a-first.txt", "alfa beta gamma " + qz::test::words(300, "alfa"));
    std::string long_text;
    while (long_text.size() < (3u << 20)) long_text += qz::test::words(1000, "lungo") + "\n";
    qz::test::write_file(dir / "library" / "b-long.txt", long_text);
    qz::test::age_files(dir / "library");

    LiveHarness harness(dir);
    harness.send(R"({"command":"set_directory","args":{"path":)" +
                 qz::to_json_text(qz::Json((dir / "library").string())) + "}}\n" +
                 R"({"command":"start_indexing","args":{}})" "\n");
    EXPECT_EQ(harness.answer().rfind(R"({"ok":)", 0), 0u);
    EXPECT_EQ(harness.answer().rfind(R"({"ok":{"running":true)", 0), 0u);
    const std::string status = R"({"command":"index_job_status","args":{}})" "\n";
    const auto at_long_text = [](const std::string& answer) {
        return answer.find(R"("current_file":"b-long.txt")") != std::string::npos &&
               answer.find(R"("processed_files":1,)") != std::string::npos;
    };
    std::string polled;
    do {
        harness.send(status);
        polled = harness.answer();
        ASSERT_EQ(polled.find(R"("processed_files":2,)"), std::string::npos) << "the job passed the long text";
    } while (!at_long_text(polled));

    harness.send(R"({"command":"search_documents","args":{"query":"alfa beta"}})" "\n" + status);
    const std::string found = harness.answer();
    const std::string after = harness.answer();
    EXPECT_NE(found.find(R"("filename":"a-first.txt")"), std::string::npos) << found;
    EXPECT_TRUE(at_long_text(after)) << after;

    harness.send(R"({"wait":"index_idle"})" "\n" + status);
    harness.answer();
    const std::string done = harness.answer();
    EXPECT_NE(done.find(R"("phase":"complete")"), std::string::npos) << done;
    EXPECT_NE(done.find(R"("processed_files":2,)"), std::string::npos) << done;
    EXPECT_EQ(harness.end(), 0);
}

// The harness run as the program is: its own copy of the executable with the
// stand-in "llama-server" beside it (where the program looks first), a summary
// model file, and standard input held open so that it runs until it is ended.
class HarnessEndTest : public ::testing::TestWithParam<int> {};

TEST_P(HarnessEndTest, SummaryServerDoesNotOutliveTheHarness) {
    const int signal = GetParam();
    const fs::path fake = fs::path(QZ_BIN_DIR) / "fake-llama-server";
    if (!fs::exists(fake)) GTEST_SKIP() << "the stand-in llama-server is not built";
    TempDir dir;
    const fs::path harness_copy = dir / "command-harness";
    std::error_code ec;
    fs::create_hard_link(fs::path(QZ_BIN_DIR) / "command-harness", harness_copy, ec);
    if (ec) fs::copy_file(fs::path(QZ_BIN_DIR) / "command-harness", harness_copy);
    fs::create_symlink(fake, dir / "llama-server");
    qz::test::write_file(dir / "data/models/summary/qwen2.5-1.5b-instruct-q4_k_m.gguf", qz::test::whole_gguf_model());

    qz::test::OrphanAdopter adopter;
    int input[2];
    ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
    qz::test::Child harness({harness_copy.string(), "--data-dir", (dir / "data").string()}, {}, dir / "output",
                            -1, input[0]);
    close(input[0]);
    const std::string request = R"({"command":"start_summary_server","args":{}})" "\n";
    ASSERT_EQ(write(input[1], request.data(), request.size()), static_cast<ssize_t>(request.size()));
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (qz::test::read_file(dir / "output").find('\n') == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_EQ(qz::test::read_file(dir / "output"),
              R"({"ok":{"downloaded":true,"runtime_available":true,"server_ready":true}})" "\n");
    const auto servers = qz::test::children_named(harness.pid(), "llama-server");
    ASSERT_EQ(servers.size(), 1u);

    ASSERT_EQ(kill(harness.pid(), signal), 0);
    harness.wait();
    const int ended = harness.wait_status();
    if (signal == SIGKILL) {
        EXPECT_TRUE(WIFSIGNALED(ended) && WTERMSIG(ended) == SIGKILL) << ended;
    } else {
        // Its own orderly end, not the signal's default action.
        EXPECT_TRUE(WIFEXITED(ended)) << "ended by signal " << WTERMSIG(ended);
        EXPECT_EQ(WEXITSTATUS(ended), 128 + signal);
    }
    EXPECT_TRUE(qz::test::ended_within(servers[0], 2s)) << "the summary server outlived the harness";
    close(input[1]);
}

INSTANTIATE_TEST_SUITE_P(Signals, HarnessEndTest, ::testing::Values(SIGKILL, SIGTERM, SIGINT, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) { return std::string(sigabbrev_np(info.param)); });

}  // namespace
