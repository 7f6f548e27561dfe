/*
 * Exercises start_task_command from outside by building a CommandRequest whose reply callback
 * fulfils a promise, then waiting on the matching future for the single answer. The fixture points
 * AppData at a FakeLlama's model and executable folders and gives it fresh server state and an
 * empty script. Its TaskRuntime is declared last, so it is destroyed before the fake and the data.
 * The cases cover argument errors, starting the summary server and summarising, an update check
 * against a host where nothing listens, and two simultaneous downloads that must share one
 * transfer.
 */
#include "app/task_commands.h"

#include <gtest/gtest.h>

#include <future>

#include "core/strict_json.h"
#include "summaries/fake_llama.h"
#include "support/download_server.h"

namespace qz {
namespace {

using namespace std::chrono_literals;
using test::FakeLlama;

// Starts a task command and hands back the future of its one answer.
std::future<CommandAnswer> start(TaskRuntime& runtime, const AppData& data, std::string command, Json args,
                                 const AppHandle& app = {}) {
    // The promise is owned through a shared_ptr captured by the callback, so it outlives this
    // function's frame for as long as the callback exists.
    auto answered = std::make_shared<std::promise<CommandAnswer>>();
    auto future = answered->get_future();
    CommandRequest request{std::move(command), std::move(args),
                           [answered](CommandAnswer answer) { answered->set_value(std::move(answer)); }};
    // std::promise::set_value may run only once, so a command that answered twice would throw
    // std::future_error inside the callback.
    start_task_command(std::move(request), data, app, runtime);
    return future;
}

CommandAnswer wait(std::future<CommandAnswer>& future) {
    // The 60-second bound turns a command that never answers into a recorded test failure.
    EXPECT_EQ(future.wait_for(60s), std::future_status::ready);
    return future.get();
}

class TaskCommands : public ::testing::Test {
protected:
    // A fresh summary_server state lets recorded_pid report -1 when no server was launched, and
    // the empty script is the default reply unless a test scripts another.
    TaskCommands() {
        data.summary_model_dir = fake.model_dir();
        data.executable_dir = fake.exe_dir();
        data.summary_server = FakeLlama::new_state();
        fake.script(Json::object());
    }
    // Members are destroyed in reverse order, so fake and data outlive runtime and its jobs.
    FakeLlama fake;
    AppData data;
    // Destroyed first: every job ends before the state and the folders go.
    TaskRuntime runtime;
};

// A malformed args object must answer with a plain JSON string that names the offending key and
// the command. The third case is missing both query and results but reports query, so query is
// checked before results.
TEST_F(TaskCommands, ArgumentFailuresAreThePlainStringAndStartNothing) {
    const struct {
        Json args;
        const char* answer;
    } cases[] = {
        {{{"query", "q"}, {"language", "en"}},
         "invalid args `results` for command `summarize_results`: command summarize_results missing required key "
         "results"},
        {{{"query", "q"}, {"language", 3}, {"results", Json::array()}},
         "invalid args `language` for command `summarize_results`: invalid type: integer `3`, expected a string"},
        {{{"language", "en"}},
         "invalid args `query` for command `summarize_results`: command summarize_results missing required key "
         "query"},
    };
    for (const auto& c : cases) {
        auto future = start(runtime, data, "summarize_results", c.args);
        const auto answer = wait(future);
        EXPECT_FALSE(answer.ok);
        // Each expected text is passed through to_json_text, so the answer is a quoted JSON string
        // rather than an error record.
        EXPECT_EQ(answer.json, to_json_text(Json(c.answer))) << c.args.dump();
    }
    // A binary value has no keys at all, and the first key reported is query.
    auto raw = start(runtime, data, "summarize_results", Json::binary({1, 2, 3}));
    const auto raw_answer = wait(raw);
    EXPECT_FALSE(raw_answer.ok);
    EXPECT_NE(raw_answer.json.find("invalid args `query` for command `summarize_results`"), std::string::npos);
    // A pid of -1 shows that none of the failing commands got as far as launching a server.
    EXPECT_EQ(FakeLlama::recorded_pid(data.summary_server), -1) << "no server was started";
}

TEST_F(TaskCommands, SummarizeAndStartAnswerTheirRecords) {
    // The fake is scripted with one completion that stops normally, and its content begins with a
    // "Riassunto: " label.
    fake.script({{"completions", Json::array({{{"content", "Riassunto: Va bene."}, {"finish_reason", "stop"}}})}});
    auto started = start(runtime, data, "start_summary_server", Json::object());
    const auto started_answer = wait(started);
    EXPECT_TRUE(started_answer.ok);
    // All three flags are true because the fake provides both the model and the runtime and the
    // server came up.
    EXPECT_EQ(started_answer.json, R"({"downloaded":true,"runtime_available":true,"server_ready":true})");

    auto summary = start(runtime, data, "summarize_results",
                         {{"query", "q"}, {"language", "it"},
                          {"results", Json::array({{{"filename", "a"}, {"relative_path", "a"}, {"snippet", "s"}}})}});
    const auto summary_answer = wait(summary);
    EXPECT_TRUE(summary_answer.ok) << summary_answer.json;
    // With language "it", the answer keeps "Va bene." and drops the leading label from the
    // completion text.
    EXPECT_EQ(summary_answer.json, R"({"summary":"Va bene."})");
}

TEST_F(TaskCommands, UpdateCheckWithoutAServerAnswersNothingAvailable) {
    {
        // The server is destroyed at the end of this block, which leaves a URL where nothing
        // listens.
        test::DownloadServer stopped;
        data.manifest_url = stopped.base_url() + "/update.json";
    }
    auto future = start(runtime, data, "check_app_update", Json::object());
    const auto answer = wait(future);
    // An unreachable manifest still answers ok, with available false and every remote field null,
    // rather than failing.
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.json,
              R"({"current_version":"0.1.0","latest_version":null,"available":false,"download_url":null,)"
              R"("message_it":null,"message_en":null})");
}

// However the two tasks meet, one transfer serves both: the second either
// waits for the first and shares its answer, or finds the model in place.
TEST_F(TaskCommands, TwoDownloadsStartedTogetherBothAnswerFromOneTransfer) {
    test::DownloadServer server;
    const std::string model = test::whole_gguf_model(200000);
    // The file is served under "/base" plus kSummaryModelDownloadPath, and download_base ends in
    // "/base", so the download request joins the two.
    server.serve(std::string("/base") + kSummaryModelDownloadPath, test::ServedFile(model));
    data.download_base = server.base_url() + "/base";
    // Removing the model file means the first task has to fetch it.
    std::filesystem::remove(summary_model_path(fake.model_dir()));
    auto first = start(runtime, data, "download_summary_model", Json::object());
    auto second = start(runtime, data, "download_summary_model", Json::object());
    for (auto* future : {&first, &second}) {
        const auto answer = wait(*future);
        EXPECT_TRUE(answer.ok) << answer.json;
        // server_ready stays false because downloading does not start the server.
        EXPECT_EQ(answer.json, R"({"downloaded":true,"runtime_available":true,"server_ready":false})");
    }
    EXPECT_TRUE(test::read_file(summary_model_path(fake.model_dir())) == model);
    // Exactly one request reached the server, so the second task never started its own transfer.
    EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace qz
