// Starting the window executable and X helpers as real child processes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace qz::test {

inline std::filesystem::path window_executable() { return std::filesystem::path(QZ_BIN_DIR) / "quillmere-zaro"; }

// A session bus address in `dir` at which nothing listens: a program given it
// runs as on a machine without a desktop session bus, whatever session the
// tests themselves run in.
inline std::string no_session_bus(const std::filesystem::path& dir) {
    return "unix:path=" + (dir / "no-session-bus").string();
}

// Whether `condition` holds within `limit`, asked every 100 ms.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(90)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return condition();
}

// Whether `program` is found on PATH.
inline bool on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    if (!path) return false;
    std::string dirs = path;
    std::size_t start = 0;
    while (start <= dirs.size()) {
        const auto end = dirs.find(':', start);
        const auto dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!dir.empty() && access((std::filesystem::path(dir) / program).c_str(), X_OK) == 0) return true;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return false;
}

// A child process, ended (SIGTERM, then reaped) when this goes away.
class Child {
public:
    // `env` entries replace or add variables; an empty value removes one.
    // Standard output and error go to `output` when given, else /dev/null;
    // standard input is `input_fd` when given, else ours.
    Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
          const std::optional<std::filesystem::path>& output = std::nullopt, int keep_fd = -1, int input_fd = -1) {
        std::map<std::string, std::string> vars;
        for (char** e = environ; *e; ++e) {
            std::string entry = *e;
            const auto eq = entry.find('=');
            if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        for (const auto& [key, value] : env) {
            if (value.empty()) vars.erase(key);
            else vars[key] = value;
        }
        std::vector<std::string> env_text;
        for (const auto& [key, value] : vars) env_text.push_back(key + "=" + value);
        std::vector<char*> args, envp;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        for (const auto& e : env_text) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        const std::string out = output ? output->string() : "/dev/null";
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            if (input_fd >= 0) dup2(input_fd, 0);
            FILE* sink = std::fopen(out.c_str(), "w");
            if (sink) {
                dup2(fileno(sink), 1);
                dup2(fileno(sink), 2);
            }
            for (int fd = 3; fd < 256; ++fd)
                if (fd != keep_fd) close(fd);
            execvpe(args[0], args.data(), envp.data());
            _exit(127);
        }
    }
    ~Child() { stop(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }

    // Waits for the end; the exit status, or 128 + signal.
    int wait() {
        if (pid_ <= 0) return status_;
        int status = 0;
        waitpid(pid_, &status, 0);
        ended(status);
        return status_;
    }
    // Whether the child is still running; reaps it once it has ended.
    bool running() {
        if (pid_ <= 0) return false;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
        ended(status);
        return false;
    }
    // The status waitpid gave once the child was reaped, to tell an exit with
    // status 128 + n from a death by signal n.
    int wait_status() const { return wait_status_; }
    void stop() {
        if (pid_ <= 0) return;
        kill(-pid_, SIGTERM);
        wait();
    }

private:
    void ended(int status) {
        pid_ = -1;
        wait_status_ = status;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    pid_t pid_ = -1;
    int status_ = -1;
    int wait_status_ = -1;
};

// Starts a program that tells it is ready by writing one line to a
// descriptor it is handed: `argv_for(fd)` forms its command line around the
// descriptor's number; `child` then holds it. Answers the line without its
// end, empty when none came within 30 s.
template <class ArgvFor>
std::string start_and_read_ready_line(std::unique_ptr<Child>& child, ArgvFor&& argv_for,
                                      const std::optional<std::filesystem::path>& output = std::nullopt) {
    int fds[2];
    if (pipe(fds) != 0) return "";
    child = std::make_unique<Child>(argv_for(fds[1]), std::map<std::string, std::string>{}, output, fds[1]);
    close(fds[1]);
    std::string line;
    pollfd ready{fds[0], POLLIN, 0};
    char c;
    while (poll(&ready, 1, 30000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    close(fds[0]);
    return line;
}

// A command harness on `data_dir` whose standard input stays open until
// finish(), so that it holds the folder meanwhile. Its standard output and
// error go to `output`.
class HarnessChild {
public:
    HarnessChild(const std::filesystem::path& program, const std::filesystem::path& data_dir,
                 std::filesystem::path output)
        : output_(std::move(output)) {
        int input[2];
        if (pipe2(input, O_CLOEXEC) != 0) return;
        child_ = std::make_unique<Child>(std::vector<std::string>{program.string(), "--data-dir", data_dir.string()},
                                         std::map<std::string, std::string>{}, output_, -1, input[0]);
        close(input[0]);
        input_ = input[1];
    }
    ~HarnessChild() {
        if (input_ >= 0) close(input_);
    }
    HarnessChild(const HarnessChild&) = delete;
    HarnessChild& operator=(const HarnessChild&) = delete;

    Child& child() { return *child_; }
    pid_t pid() const { return child_ ? child_->pid() : -1; }
    std::string output() const { return read_file(output_); }

    // Sends one request line and waits for one more line of output.
    bool request(const std::string& line) {
        const auto lines = [&] {
            const std::string now = output();
            return std::count(now.begin(), now.end(), '\n');
        };
        const auto answered = lines() + 1;
        const std::string text = line + "\n";
        if (input_ < 0 || write(input_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return false;
        return eventually([&] { return lines() >= answered; });
    }
    // Ends the input; the harness then ends as usual. Its status.
    int finish() {
        if (input_ >= 0) close(std::exchange(input_, -1));
        return child_->wait();
    }

private:
    std::filesystem::path output_;
    std::unique_ptr<Child> child_;
    int input_ = -1;
};

// The children of `parent` whose process name is `name` (as the kernel keeps
// it: the executed file's name, cut to 15 bytes).
inline std::vector<pid_t> children_named(pid_t parent, const std::string& name) {
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string pid_text = entry.path().filename().string();
        if (pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // "pid (name) state ppid ...": the name may hold blanks and brackets.
        const auto open = line.find('(');
        const auto close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open) continue;
        char state = 0;
        int ppid = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
        if (ppid == parent && line.substr(open + 1, close - open - 1) == name) found.push_back(std::stoi(pid_text));
    }
    return found;
}

// The processes that have `file` open, whichever their parent.
inline std::set<pid_t> processes_with_open(const std::filesystem::path& file) {
    std::set<pid_t> found;
    std::error_code ec;
    const auto target = std::filesystem::canonical(file, ec);
    if (ec) return found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string pid_text = entry.path().filename().string();
        if (pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process may end meanwhile, or not be ours to look into.
        std::error_code unreadable;
        for (std::filesystem::directory_iterator fd(entry.path() / "fd", unreadable), end; !unreadable && fd != end;
             fd.increment(unreadable)) {
            std::error_code gone;
            if (std::filesystem::read_symlink(fd->path(), gone) == target) found.insert(std::stoi(pid_text));
        }
    }
    return found;
}

// While it lives, the orphans of this process's descendants become its own
// children instead of init's: a server that outlives the program under test
// is then seen here, and reaped here (init may not reap at all in a container).
class OrphanAdopter {
public:
    OrphanAdopter() { prctl(PR_SET_CHILD_SUBREAPER, 1); }
    ~OrphanAdopter() { prctl(PR_SET_CHILD_SUBREAPER, 0); }
    OrphanAdopter(const OrphanAdopter&) = delete;
    OrphanAdopter& operator=(const OrphanAdopter&) = delete;
};

// Whether process `pid` is gone (ended and reaped, or ended and left as a
// zombie) within `limit`. One adopted by this process is reaped here; one
// still running at the limit is killed, so no test leaves it behind.
inline bool ended_within(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        waitpid(pid, nullptr, WNOHANG);
        if (kill(pid, 0) != 0 && errno == ESRCH) return true;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (std::getline(stat, line)) {
            const auto close = line.rfind(')');
            if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace qz::test
