/*
 * Tests how locate_llama_server finds the llama-server program and how ensure_summary_server
 * starts it, waits for it, reuses it and kills it. Each test builds a FakeLlama, sets its
 * behaviour with script, takes a fresh state from FakeLlama::new_state and passes both to
 * ensure_summary_server. Results are read from the returned SummaryModelStatus and from the pid,
 * port and args file that FakeLlama records. The time limit given to settings decides how long a
 * call may wait: 20 s where success is expected, 1500 ms where a timeout is.
 */
#include "summaries/summary_server.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include "core/strict_json.h"
#include "fake_llama.h"
#include "summaries/summary_model.h"

namespace qz {
namespace {

using namespace std::chrono_literals;
using test::FakeLlama;

// The search order shown here, from weakest to strongest: a regular file straight in the
// executable folder, then bin/llama/<triple>/llama-server, then
// bin/llama-runtime/llama-server-<triple>. A folder that only carries the name is passed over.
TEST(LocateLlamaServer, TakesTheFirstRegularFileAndSkipsFoldersOfThatName) {
    FakeLlama fake(false);
    const auto d = fake.exe_dir();
    // With FakeLlama(false), nothing in exe_dir matches yet, so the search returns nullopt.
    EXPECT_EQ(locate_llama_server(d), std::nullopt);

    // A folder carrying the program's name is not a candidate.
    std::filesystem::create_directories(d / "bin/llama-runtime/llama-server");
    // The shell line only makes a regular file to be found; it is never run here.
    test::write_file(d / "llama-server", "#!/bin/sh\n");
    EXPECT_EQ(locate_llama_server(d), d / "llama-server");

    // An earlier folder wins, and within a folder the target-triple name first.
    test::write_file(d / "bin/llama/x86_64-unknown-linux-gnu/llama-server", "");
    EXPECT_EQ(locate_llama_server(d), d / "bin/llama/x86_64-unknown-linux-gnu/llama-server");
    test::write_file(d / "bin/llama-runtime/llama-server-x86_64-unknown-linux-gnu", "");
    EXPECT_EQ(locate_llama_server(d), d / "bin/llama-runtime/llama-server-x86_64-unknown-linux-gnu");

    EXPECT_EQ(locate_llama_server({}), std::nullopt) << "no executable folder, nothing on the search path";
}

TEST(LocateLlamaServer, FallsBackToTheSearchPathAndStartsTheServerByItsBareName) {
    FakeLlama fake(false);
    test::TempDir path_dir;
    // The symlink points at the program FakeLlama provides, so a launch by bare name through PATH
    // still runs that program.
    std::filesystem::create_symlink(test::fake_llama_binary(), path_dir / "llama-server");
    // PATH is set to this one folder, so the search can find only the symlink and no other
    // llama-server on the machine.
    test::ScopedEnv path("PATH", path_dir.path().string());

    // With no candidate under exe_dir, the result is the bare name, not the full path inside
    // path_dir.
    EXPECT_EQ(locate_llama_server(fake.exe_dir()), std::filesystem::path("llama-server"));

    auto state = FakeLlama::new_state();
    auto status = ensure_summary_server(fake.model_dir(), state, fake.settings(20s));
    ASSERT_TRUE(status.ok()) << debug_form(status.error());
    // The bare name is enough to start the server and reach the same all-true status as a launch
    // by full path.
    EXPECT_EQ(*status, (SummaryModelStatus{true, true, true}));
}

TEST(LlamaServerArguments, AreTheFixedCommandLineInOrder) {
    FakeLlama fake;
    // An empty script object starts the program with no scripted delays or failures.
    fake.script(Json::object());
    auto state = FakeLlama::new_state();
    auto status = ensure_summary_server(fake.model_dir(), state, fake.settings(20s));
    ASSERT_TRUE(status.ok()) << debug_form(status.error());

    const auto port = FakeLlama::recorded_port(state);
    ASSERT_TRUE(port);
    // args_file holds the command line the program was started with, stored as JSON and read back
    // with the strict parser.
    auto recorded = parse_strict_json(test::read_file(fake.args_file()));
    ASSERT_TRUE(recorded.ok());
    // The match is exact and order-sensitive: the model path, loopback host and the port recorded
    // in the state come first, then the fixed generation and device flags. Any added, dropped or
    // reordered flag fails the equality.
    const Json expected = Json::array({"-m", summary_model_path(fake.model_dir()).string(), "--host", "127.0.0.1",
                                       "--port", std::to_string(*port), "-n", "512", "-c", "2048", "--temp", "0.2",
                                       "--device", "none", "--fit", "off", "-ngl", "0", "--no-warmup", "--parallel",
                                       "1"});
    EXPECT_EQ(*recorded, expected);
}

TEST(EnsureSummaryServer, AnswersWithoutStartingWhenModelOrProgramIsMissing) {
    {
        // Both constructor flags false: the call succeeds with an all-false status.
        FakeLlama fake(false, false);
        auto state = FakeLlama::new_state();
        auto status = ensure_summary_server(fake.model_dir(), state, fake.settings());
        ASSERT_TRUE(status.ok());
        EXPECT_EQ(*status, (SummaryModelStatus{false, false, false}));
    }
    {
        // The status {false, true, false} comes back and the recorded pid stays -1, so no process
        // was started.
        FakeLlama fake(true, false);
        auto state = FakeLlama::new_state();
        auto status = ensure_summary_server(fake.model_dir(), state, fake.settings());
        ASSERT_TRUE(status.ok());
        EXPECT_EQ(*status, (SummaryModelStatus{false, true, false}));
        EXPECT_EQ(FakeLlama::recorded_pid(state), -1);
    }
    {
        // The opposite pair of flags makes the call fail with SummaryRuntimeUnavailable instead of
        // returning a status.
        FakeLlama fake(false, true);
        auto state = FakeLlama::new_state();
        auto status = ensure_summary_server(fake.model_dir(), state, fake.settings());
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.error().kind, ErrorKind::SummaryRuntimeUnavailable);
    }
}

TEST(EnsureSummaryServer, WaitsThroughLoadingThenReusesTheReadyServer) {
    FakeLlama fake;
    // The program waits 300 ms before it listens and then reports loading for 400 ms, so the first
    // call has to keep polling through both phases within its 20 s limit.
    fake.script({{"listen_delay_ms", 300}, {"loading_ms", 400}});
    auto state = FakeLlama::new_state();
    // A fresh state holds no server, so it is not ready.
    EXPECT_FALSE(summary_server_ready(state));

    auto first = ensure_summary_server(fake.model_dir(), state, fake.settings(20s));
    ASSERT_TRUE(first.ok()) << debug_form(first.error());
    EXPECT_EQ(*first, (SummaryModelStatus{true, true, true}));
    const int pid = FakeLlama::recorded_pid(state);
    const auto port = FakeLlama::recorded_port(state);
    EXPECT_TRUE(summary_server_ready(state));

    // The second call finds the ready server in the same state, so pid and port stay unchanged.
    auto second = ensure_summary_server(fake.model_dir(), state, fake.settings(20s));
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(*second, (SummaryModelStatus{true, true, true}));
    EXPECT_EQ(FakeLlama::recorded_pid(state), pid) << "no second process";
    EXPECT_EQ(FakeLlama::recorded_port(state), port);

    // Discarding the state kills the server and reaps it.
    state.reset();
    EXPECT_FALSE(FakeLlama::process_exists(pid));
}

TEST(EnsureSummaryServer, KillsAServerThatNeverListensAndForgetsIt) {
    FakeLlama fake;
    fake.script({{"never_listen", true}});
    auto state = FakeLlama::new_state();
    // Within the 1500 ms limit the program never listens, so the call fails with a timeout. The
    // serialized error carries only its code.
    auto status = ensure_summary_server(fake.model_dir(), state, fake.settings(1500ms));
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().kind, ErrorKind::SummaryGenerationTimeout);
    EXPECT_EQ(serialize_app_error(status.error()), R"({"code":"summary_generation_timeout"})");

    // After the timeout, the state under its lock holds no child, port or ready flag, so the next
    // call has to start from scratch.
    auto guard = state->lock();
    EXPECT_FALSE(guard->child);
    EXPECT_FALSE(guard->port);
    EXPECT_FALSE(guard->ready);
}

TEST(EnsureSummaryServer, AServerThatEndsBeforeItIsReadyIsNotAnError) {
    FakeLlama fake;
    // The program exits after 200 ms without ever listening. This ends in success with a false
    // last flag, a pid of -1 and no port, not in a timeout.
    fake.script({{"never_listen", true}, {"exit_after_ms", 200}});
    auto state = FakeLlama::new_state();
    auto status = ensure_summary_server(fake.model_dir(), state, fake.settings(20s));
    ASSERT_TRUE(status.ok()) << debug_form(status.error());
    EXPECT_EQ(*status, (SummaryModelStatus{true, true, false}));
    EXPECT_EQ(FakeLlama::recorded_pid(state), -1);
    EXPECT_FALSE(FakeLlama::recorded_port(state));
}

TEST(EnsureSummaryServer, StartsANewServerOnANewPortAfterTheOldOneWasKilled) {
    FakeLlama fake;
    fake.script(Json::object());
    auto state = FakeLlama::new_state();
    ASSERT_TRUE(ensure_summary_server(fake.model_dir(), state, fake.settings(20s)).ok());
    const int old_pid = FakeLlama::recorded_pid(state);
    const auto old_port = FakeLlama::recorded_port(state);
    // SIGKILL ends the process outside ensure_summary_server, so the state still holds the old
    // child and port until the next call.
    ASSERT_EQ(kill(old_pid, SIGKILL), 0);
    // The port closes with the process; readiness is asked of the port, not the child.
    for (int i = 0; i < 200 && summary_server_ready(state); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(summary_server_ready(state));

    auto status = ensure_summary_server(fake.model_dir(), state, fake.settings(20s));
    ASSERT_TRUE(status.ok()) << debug_form(status.error());
    EXPECT_EQ(*status, (SummaryModelStatus{true, true, true}));
    EXPECT_NE(FakeLlama::recorded_pid(state), old_pid);
    EXPECT_NE(FakeLlama::recorded_port(state), old_port);
    EXPECT_FALSE(FakeLlama::process_exists(old_pid)) << "the killed server was reaped";
}

TEST(EnsureSummaryServer, AReadyServerThatHangsIsKilledAtTheLimitAndTheNextCallStartsAnother) {
    FakeLlama fake;
    test::TempDir flags;
    // The script names a flag file. As the steps below show, creating that file makes the
    // already-ready server hang, and removing it lets a new server answer again.
    fake.script({{"health_hang_file", (flags / "hang").string()}});
    auto state = FakeLlama::new_state();
    ASSERT_TRUE(ensure_summary_server(fake.model_dir(), state, fake.settings(20s)).ok());
    const int hung_pid = FakeLlama::recorded_pid(state);
    // The flag is created only after startup, so the first call succeeded and only the running
    // server is affected.
    test::write_file(flags / "hang", "");
    EXPECT_FALSE(summary_server_ready(state));

    // With a 1500 ms limit, the call on the hung server times out and the hung process is gone
    // afterwards.
    auto timed_out = ensure_summary_server(fake.model_dir(), state, fake.settings(1500ms));
    ASSERT_FALSE(timed_out.ok());
    EXPECT_EQ(timed_out.error().kind, ErrorKind::SummaryGenerationTimeout);
    EXPECT_FALSE(FakeLlama::process_exists(hung_pid));

    // The flag is removed first so that the replacement server answers; otherwise the fresh call
    // would hang as well.
    std::filesystem::remove(flags / "hang");
    auto fresh = ensure_summary_server(fake.model_dir(), state, fake.settings(20s));
    ASSERT_TRUE(fresh.ok()) << debug_form(fresh.error());
    EXPECT_EQ(*fresh, (SummaryModelStatus{true, true, true}));
    EXPECT_NE(FakeLlama::recorded_pid(state), hung_pid);
}

TEST(EnsureSummaryServer, OverlappingCallsShareOneServer) {
    FakeLlama fake;
    fake.script({{"listen_delay_ms", 300}});
    auto state = FakeLlama::new_state();
    std::optional<Result<SummaryModelStatus>> a, b;
    // Two threads call with the same state while listening is delayed by 300 ms, so the second
    // call can arrive while the first is still waiting for the port.
    std::thread first([&] { a.emplace(ensure_summary_server(fake.model_dir(), state, fake.settings(20s))); });
    std::thread second([&] { b.emplace(ensure_summary_server(fake.model_dir(), state, fake.settings(20s))); });
    first.join();
    second.join();
    ASSERT_TRUE(a->ok());
    ASSERT_TRUE(b->ok());
    EXPECT_EQ(**a, (SummaryModelStatus{true, true, true}));
    EXPECT_EQ(**b, (SummaryModelStatus{true, true, true}));
    // Exactly one server was started: the stand-in recorded one command line.
    std::ifstream args(fake.args_file());
    std::string line;
    // args_file gets one line per launch, so the line count equals the number of processes
    // started.
    int lines = 0;
    while (std::getline(args, line)) ++lines;
    EXPECT_EQ(lines, 1);
    EXPECT_TRUE(summary_server_ready(state));
}

}  // namespace
}  // namespace qz
