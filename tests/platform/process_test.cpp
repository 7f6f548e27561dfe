// Child processes: how a start that fails is told, what a child receives from
// us, and that a child is tied to the process rather than to the thread that
// started it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>
#include <thread>

#include "platform/process.h"
#include "support/temp_dir.h"

namespace qz {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Replaces PATH for one test.
class SearchPath {
public:
    explicit SearchPath(const std::string& value) {
        if (const char* old = std::getenv("PATH")) old_ = old;
        setenv("PATH", value.c_str(), 1);
    }
    ~SearchPath() {
        if (old_) setenv("PATH", old_->c_str(), 1);
        else unsetenv("PATH");
    }

private:
    std::optional<std::string> old_;
};

TEST(ProcessTest, StartFailuresAreReported) {
    test::TempDir dir;
    test::write_file(dir / "bin" / "not-executable", "#!/bin/sh\n");
    fs::permissions(dir / "bin" / "not-executable", fs::perms(0644));
    // Executable but neither a binary nor a script: never run through a shell.
    test::write_file(dir / "bin" / "no-interpreter", "echo started\n");
    fs::permissions(dir / "bin" / "no-interpreter", fs::perms(0755));
    fs::create_directories(dir / "bin" / "a-folder");
    SearchPath path((dir / "empty").string() + ":" + (dir / "bin").string());

    const struct {
        std::string program;
        int error;
    } cases[] = {
        {(dir / "missing").string(), ENOENT},
        {"qz-no-such-program", ENOENT},
        {(dir / "bin" / "not-executable").string(), EACCES},
        {"not-executable", EACCES},
        {(dir / "bin" / "a-folder").string(), EACCES},
        {"a-folder", EACCES},
        {(dir / "bin" / "no-interpreter").string(), ENOEXEC},
    };
    for (const auto& c : cases) {
        std::error_code error;
        ChildProcess child = ChildProcess::spawn(c.program, {}, error);
        EXPECT_FALSE(child.valid()) << c.program;
        EXPECT_EQ(error.value(), c.error) << c.program << ": " << error.message();
        EXPECT_FALSE(run_to_completion(c.program, {})) << c.program;
    }
}

std::string status_field(pid_t pid, const std::string& name) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(name + ":", 0) == 0) return line.substr(line.find_first_not_of(" \t", name.size() + 1));
    return "";
}

TEST(ProcessTest, ChildGetsOnlyItsStandardStreamsAndNoBlockedSignals) {
    // A descriptor another part of the program left inheritable, and a signal
    // blocked on the starting thread: the child must get neither.
    int stray[2];
    ASSERT_EQ(pipe(stray), 0);
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &previous), 0);

    std::error_code error;
    ChildProcess child = ChildProcess::spawn("sleep", {"60"}, error);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ASSERT_TRUE(child.valid()) << error.message();
    close(stray[1]);

    // The spawn answers once the exec has happened, after the child closed
    // what it must not keep: our end is then the pipe's last writer.
    pollfd hangup{stray[0], POLLIN, 0};
    EXPECT_EQ(poll(&hangup, 1, 0), 1);
    EXPECT_TRUE(hangup.revents & POLLHUP) << "the child kept the stray descriptor";
    close(stray[0]);
    for (const char* stream : {"1", "2"})
        EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(child.pid()) + "/fd/" + stream), "/dev/null") << stream;
    EXPECT_EQ(status_field(child.pid(), "SigBlk"), "0000000000000000");
    child.kill_and_wait();
}

// A child run until a deadline reads the descriptor it is lent as its input
// and answers what it wrote once it closed its output; one that outlives its
// deadline, uses more processor time than allowed, or writes more than was
// asked for, is killed there.
TEST(ProcessTest, RunUntilADeadlineReadsTheOutputOrEndsTheChild) {
    test::TempDir dir;
    test::write_file(dir / "input.txt", "lent to the child\n");
    const int input = open((dir / "input.txt").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(input, 0);
    // Such a child is forked by the thread that waits for it: no thread of
    // the program's is started for it, not even on first use.
    const auto threads = [] {
        return std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator());
    };
    const auto threads_before = threads();
    const struct {
        const char* name;
        const char* command;  // run by sh -c
        std::uint64_t max_output;
        bool ended;
        const char* output;  // nullptr: not compared
    } cases[] = {
        {"reads its input", "cat; echo done", 1000, true, "lent to the child\ndone\n"},
        {"its errors go nowhere", "echo to-error >&2; echo out", 1000, true, "out\n"},
        {"exactly the bytes allowed", "printf 12345", 5, true, "12345"},
        {"more than allowed", "yes", 1000, false, nullptr},
        {"outlives the deadline", "echo early; exec sleep 30", 1000, false, nullptr},
        // Its output closed, it is done with: it ends then.
        {"output closed, still running", "exec sleep 30 >&-", 1000, true, ""},
    };
    for (const auto& c : cases) {
        std::error_code error;
        const auto started = std::chrono::steady_clock::now();
        const BoundedRun run =
            run_until("/bin/sh", {"-c", c.command}, input, c.max_output, started + 1500ms, error, 500ms);
        ASSERT_FALSE(error) << c.name << ": " << error.message();
        EXPECT_EQ(run.ended, c.ended) << c.name;
        if (c.output != nullptr) {
            EXPECT_EQ(run.output, c.output) << c.name;
        }
        EXPECT_LE(run.output.size(), c.max_output) << c.name;
    }
    // Processor time is counted whatever the clock allows.
    std::error_code busy_error;
    const BoundedRun busy = run_until("/bin/sh", {"-c", "while :; do :; done"}, input, 1000,
                                      std::chrono::steady_clock::now() + 600s, busy_error, 300ms);
    EXPECT_FALSE(busy_error) << busy_error.message();
    EXPECT_FALSE(busy.ended);
    close(input);
    EXPECT_EQ(threads(), threads_before);

    std::error_code error;
    run_until(dir / "missing", {}, 0, 10, std::chrono::steady_clock::now() + 1s, error);
    EXPECT_EQ(error, std::errc::no_such_file_or_directory);
}

// The kernel's parent-death signal follows the thread that forked, not the
// process: a server started from a worker thread must outlive that thread.
TEST(ProcessTest, ChildOutlivesTheThreadThatStartedIt) {
    ChildProcess child;
    std::error_code error;
    pid_t starter = 0;
    std::thread([&] {
        starter = gettid();
        child = ChildProcess::spawn("sleep", {"60"}, error);
    }).join();
    ASSERT_TRUE(child.valid()) << error.message();

    // The join returns before the kernel has finished the thread's exit; its
    // task entry goes only after any parent-death signal has been sent.
    const fs::path task = "/proc/self/task/" + std::to_string(starter);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (fs::exists(task) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(fs::exists(task));

    // A SIGKILL sent at the thread's end would have won over this SIGTERM.
    const pid_t pid = child.pid();
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    child = ChildProcess();
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM) << "the child died with the thread that started it";
}

}  // namespace
}  // namespace qz
