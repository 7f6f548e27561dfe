#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>

extern char** environ;

namespace qz {
namespace {

// Everything the child needs between fork and exec, prepared by the caller:
// a forked copy of a threaded process may only make async-signal-safe calls,
// so it allocates nothing and reads only this.
struct SpawnPlan {
    std::vector<std::string> candidates;  // full paths to try, in order
    std::vector<char*> argv;              // null-terminated
    char** envp = nullptr;
    int input_fd = -1;                    // becomes standard input when set
    int output_fd = -1;                   // becomes standard output, and error unless error_output_fd is set
    int error_output_fd = -1;
    int error_fd = -1;                    // exec failure: errno written here
    int open_max = 1024;                  // descriptor limit, for closing without close_range
    pid_t parent = -1;
};

// Closes [first, last]; `last` may be ~0U for every descriptor from `first`
// on. Without close_range (kernels before 5.9) each one up to `open_max`.
void close_descriptors(unsigned first, unsigned last, int open_max) {
    if (first > last) return;
    if (close_range(first, last, 0) == 0) return;
    const unsigned end = std::min(last, static_cast<unsigned>(open_max - 1));
    for (unsigned fd = first; fd <= end; ++fd) close(static_cast<int>(fd));
}

[[noreturn]] void child_failed(int error_fd, int error) {
    [[maybe_unused]] ssize_t written = write(error_fd, &error, sizeof error);
    _exit(127);
}

// The child side of spawn_child. Async-signal-safe calls only.
[[noreturn]] void exec_child(const SpawnPlan& plan) {
    // Bind the child's life to ours: the kernel kills it when the thread that
    // forked it ends (see Spawner for why that thread lives as long as the
    // process; a child forked by a thread that waits for its end needs no
    // such thread). Should the program have ended already, between the fork and
    // this call, nobody is left to send the signal: give up at once.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_failed(plan.error_fd, errno);
    if (getppid() != plan.parent) _exit(127);

    // The forking thread's blocked signals would otherwise survive the exec.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);

    if (plan.input_fd >= 0 && dup2(plan.input_fd, STDIN_FILENO) < 0) child_failed(plan.error_fd, errno);
    const int error_output = plan.error_output_fd >= 0 ? plan.error_output_fd : plan.output_fd;
    if (dup2(plan.output_fd, STDOUT_FILENO) < 0 || dup2(error_output, STDERR_FILENO) < 0)
        child_failed(plan.error_fd, errno);
    // A server child must not keep our listening sockets or pipes open. The
    // failure pipe is close-on-exec: it goes with a successful exec.
    const auto error_fd = static_cast<unsigned>(plan.error_fd);
    close_descriptors(STDERR_FILENO + 1, error_fd - 1, plan.open_max);
    close_descriptors(error_fd + 1, ~0U, plan.open_max);

    // The search path the way execvp walks it, without its fall-back of
    // running a file that is not an executable through /bin/sh.
    bool denied = false;
    int error = ENOENT;
    for (const auto& candidate : plan.candidates) {
        execve(candidate.c_str(), plan.argv.data(), plan.envp);
        error = errno;
        switch (error) {
            case EACCES:
                denied = true;
                continue;
            case ENOENT:
            case ENOTDIR:
            case ESTALE:
            case ENODEV:
            case ETIMEDOUT:
                continue;
            default:
                child_failed(plan.error_fd, error);
        }
    }
    child_failed(plan.error_fd, denied ? EACCES : error);
}

// Forks every child of the program. PR_SET_PDEATHSIG fires when the *thread*
// that forked the child ends, not when the process does; forking on the
// caller's thread would kill a server started from a blocking-pool thread as
// soon as that thread ends. This thread is started on first use and never
// ends (nor is it destroyed), so the signal comes exactly when the process
// goes, however it goes: closed, killed with SIGKILL, or crashed.
class Spawner {
public:
    static Spawner& instance() {
        static Spawner* spawner = new Spawner();  // never destroyed: see above
        return *spawner;
    }

    // Forks a child that runs `plan`; answers its pid, or -1 with `error` set.
    pid_t fork_child(const SpawnPlan& plan, int& error) {
        std::lock_guard one_at_a_time(call_mutex_);
        std::unique_lock lock(mutex_);
        if (!started_) {
            error = EAGAIN;
            return -1;
        }
        request_ = &plan;
        pid_ = -1;
        ready_.notify_all();
        ready_.wait(lock, [&] { return request_ == nullptr; });
        error = error_;
        return pid_;
    }

private:
    Spawner() {
        try {
            std::thread([this] { run(); }).detach();
            started_ = true;
        } catch (const std::system_error&) {
            started_ = false;  // every spawn then fails with EAGAIN
        }
    }

    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            ready_.wait(lock, [&] { return request_ != nullptr; });
            const pid_t pid = fork();
            if (pid == 0) exec_child(*request_);
            error_ = pid < 0 ? errno : 0;
            pid_ = pid;
            request_ = nullptr;
            ready_.notify_all();
        }
    }

    std::mutex call_mutex_;
    std::mutex mutex_;
    std::condition_variable ready_;
    const SpawnPlan* request_ = nullptr;
    pid_t pid_ = -1;
    int error_ = 0;
    bool started_ = false;
};

// Moves a descriptor above the standard streams, so that the child's dup2 onto
// 1 and 2 never meets a descriptor that already is one of them.
int above_standard_streams(int fd) {
    if (fd < 0 || fd > STDERR_FILENO) return fd;
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    close(fd);
    return moved;
}

std::vector<std::string> exec_candidates(const std::string& program) {
    if (program.find('/') != std::string::npos) return {program};
    const char* path = std::getenv("PATH");
    // glibc's execvp default when PATH is unset.
    const std::string dirs = path ? path : "/bin:/usr/bin";
    std::vector<std::string> candidates;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = dirs.find(':', start);
        const std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // An empty entry names the working folder.
        candidates.push_back(dir.empty() ? program : dir + "/" + program);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return candidates;
}

// Starts `program` with `args`, its standard output and error on `output_fd`
// (which the caller keeps and closes), standard input inherited. Answers 0 and
// the pid, or the errno value of the failure: that of the exec too, so "could
// be started" is exactly a zero answer. `input_fd` and `error_output_fd`, when
// set (above the standard streams, kept by the caller), become its standard
// input and error. A child that the caller waits for on this thread until it
// has ended is forked `here`: this thread outlives it, so the parent-death
// signal still comes only when the process goes, and no thread is started.
int spawn_child(const std::filesystem::path& program, const std::vector<std::string>& args, int output_fd,
                pid_t* pid, int input_fd = -1, int error_output_fd = -1, bool here = false) {
    SpawnPlan plan;
    std::vector<std::string> owned;
    owned.reserve(args.size() + 1);
    owned.push_back(program.string());
    owned.insert(owned.end(), args.begin(), args.end());
    for (auto& a : owned) plan.argv.push_back(a.data());
    plan.argv.push_back(nullptr);
    plan.candidates = exec_candidates(owned[0]);
    plan.envp = environ;
    plan.parent = getpid();
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < (1u << 20))
        plan.open_max = static_cast<int>(limit.rlim_cur);
    else
        plan.open_max = 1 << 20;

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return errno;
    const int read_end = above_standard_streams(fds[0]);
    plan.error_fd = above_standard_streams(fds[1]);
    plan.output_fd = output_fd;
    plan.input_fd = input_fd;
    plan.error_output_fd = error_output_fd;
    if (read_end < 0 || plan.error_fd < 0) {
        const int error = errno;
        if (read_end >= 0) close(read_end);
        if (plan.error_fd >= 0) close(plan.error_fd);
        return error;
    }

    int error = 0;
    pid_t child = -1;
    if (here) {
        child = fork();
        if (child == 0) exec_child(plan);
        if (child < 0) error = errno;
    } else {
        child = Spawner::instance().fork_child(plan, error);
    }
    close(plan.error_fd);
    if (child < 0) {
        close(read_end);
        return error;
    }
    // End of file without a word: the exec succeeded and closed the pipe.
    int child_error = 0;
    ssize_t got = 0;
    do {
        got = read(read_end, &child_error, sizeof child_error);
    } while (got < 0 && errno == EINTR);
    close(read_end);
    if (got == static_cast<ssize_t>(sizeof child_error)) {
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        return child_error;
    }
    *pid = child;
    return 0;
}

pid_t wait_blocking(pid_t pid, int* status) {
    for (;;) {
        pid_t r = waitpid(pid, status, 0);
        if (r >= 0 || errno != EINTR) return r;
    }
}

}  // namespace

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), reaped_(std::exchange(other.reaped_, false)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        release();
        pid_ = std::exchange(other.pid_, -1);
        reaped_ = std::exchange(other.reaped_, false);
    }
    return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() {
    if (pid_ > 0 && !reaped_) {
        int status = 0;
        waitpid(pid_, &status, WNOHANG);
    }
    pid_ = -1;
    reaped_ = false;
}

ChildProcess ChildProcess::spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
                                 std::error_code& error) {
    error.clear();
    const int null_fd = above_standard_streams(open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (null_fd < 0) {
        error.assign(errno, std::generic_category());
        return {};
    }
    pid_t pid = -1;
    const int rc = spawn_child(program, args, null_fd, &pid);
    close(null_fd);
    if (rc != 0) {
        error.assign(rc, std::generic_category());
        return {};
    }
    return ChildProcess(pid);
}

bool ChildProcess::try_wait(std::error_code& error) {
    error.clear();
    if (pid_ <= 0 || reaped_) return true;
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r < 0) {
        error.assign(errno, std::generic_category());
        return false;
    }
    if (r == 0) return false;
    reaped_ = true;
    return true;
}

void ChildProcess::kill_and_wait() {
    if (pid_ <= 0 || reaped_) return;
    kill(pid_, SIGKILL);
    int status = 0;
    wait_blocking(pid_, &status);
    reaped_ = true;
}

int ChildProcess::wait_for_end() {
    if (pid_ <= 0 || reaped_) return -1;
    int status = 0;
    if (wait_blocking(pid_, &status) < 0) return -1;
    reaped_ = true;
    return status;
}

ChildProcess ChildProcess::spawn_lean(const std::filesystem::path& program, const std::vector<std::string>& args,
                                      int stream, std::error_code& error) {
    error.clear();
    const int null_fd = above_standard_streams(open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (null_fd < 0) {
        error.assign(errno, std::generic_category());
        return {};
    }
    // Lent as a copy above the standard streams (see below).
    const int lent = fcntl(stream, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (lent < 0) {
        error.assign(errno, std::generic_category());
        close(null_fd);
        return {};
    }
    std::vector<std::string> owned;
    owned.reserve(args.size() + 1);
    owned.push_back(program.string());
    owned.insert(owned.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : owned) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    // dup2 onto the standard streams clears close-on-exec on the copies; every
    // descriptor above them goes. Neither copy is itself a standard stream: a
    // dup2 of a descriptor onto itself would keep its close-on-exec.
    posix_spawn_file_actions_adddup2(&actions, lent, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, null_fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, null_fd, STDERR_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    // Neither the spawning thread's blocked signals nor the signals this
    // process ignores (a broken pipe, say) are the child's.
    sigset_t none, every;
    sigemptyset(&none);
    sigfillset(&every);
    sigdelset(&every, SIGKILL);
    sigdelset(&every, SIGSTOP);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &every);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    close(lent);
    close(null_fd);
    if (rc != 0) {
        error.assign(rc, std::generic_category());
        return {};
    }
    return ChildProcess(pid);
}

bool run_to_completion(const std::filesystem::path& program, const std::vector<std::string>& args) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    const int read_end = above_standard_streams(fds[0]);
    const int write_end = above_standard_streams(fds[1]);
    if (read_end < 0 || write_end < 0) {
        if (read_end >= 0) close(read_end);
        if (write_end >= 0) close(write_end);
        return false;
    }
    pid_t pid = -1;
    const int rc = spawn_child(program, args, write_end, &pid);
    close(write_end);
    if (rc != 0) {
        close(read_end);
        return false;
    }
    char buffer[4096];
    for (;;) {
        ssize_t n = read(read_end, buffer, sizeof buffer);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    close(read_end);
    int status = 0;
    wait_blocking(pid, &status);
    return true;
}

std::optional<std::chrono::milliseconds> child_processor_time(int pid) {
    std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(stat_file, stat)) return std::nullopt;
    // The name, in parentheses, may hold blanks and parentheses itself.
    const std::size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(name_end + 1));
    // After the name: state, then ten fields, then utime and stime in ticks.
    std::string skipped;
    for (int i = 0; i < 11; ++i) fields >> skipped;
    unsigned long long user = 0, system = 0;
    if (!(fields >> user >> system)) return std::nullopt;
    static const long ticks = sysconf(_SC_CLK_TCK);
    if (ticks <= 0) return std::nullopt;
    return std::chrono::milliseconds(static_cast<std::int64_t>((user + system) * 1000 / static_cast<unsigned long long>(ticks)));
}

BoundedRun run_until(const std::filesystem::path& program, const std::vector<std::string>& args, int input,
                     std::uint64_t max_output, std::chrono::steady_clock::time_point deadline,
                     std::error_code& error, std::chrono::milliseconds max_processor_time) {
    error.clear();
    BoundedRun run;
    const auto fail = [&](int value, std::initializer_list<int> fds) {
        error.assign(value, std::generic_category());
        for (const int fd : fds) {
            if (fd >= 0) close(fd);
        }
        return run;
    };
    // The caller's descriptor is lent to the child as a copy above the
    // standard streams, so that the child's dup2 onto them never meets it.
    const int input_copy = fcntl(input, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (input_copy < 0) return fail(errno, {});
    const int null_fd = above_standard_streams(open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (null_fd < 0) return fail(errno, {input_copy});
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return fail(errno, {input_copy, null_fd});
    const int read_end = above_standard_streams(fds[0]);
    const int write_end = above_standard_streams(fds[1]);
    if (read_end < 0 || write_end < 0) return fail(errno, {input_copy, null_fd, read_end, write_end});
    pid_t pid = -1;
    const int rc = spawn_child(program, args, write_end, &pid, input_copy, null_fd, true);
    close(write_end);
    close(input_copy);
    close(null_fd);
    if (rc != 0) return fail(rc, {read_end});

    bool too_much = false;
    const bool counts_processor_time = max_processor_time != std::chrono::milliseconds::max();
    char buffer[64 * 1024];
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        if (counts_processor_time) {
            const auto used = child_processor_time(pid);
            if (used && *used > max_processor_time) break;
        }
        pollfd ready{read_end, POLLIN, 0};
        const std::int64_t wait_ms = std::min<std::int64_t>(left.count(), counts_processor_time ? 250 : 60'000);
        const int polled = poll(&ready, 1, static_cast<int>(wait_ms));
        if (polled < 0 && errno != EINTR) break;
        if (polled <= 0) continue;
        const ssize_t got = read(read_end, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) break;
        if (got == 0) {
            run.ended = true;  // end of output: the child has ended or is ending
            break;
        }
        if (run.output.size() + static_cast<std::size_t>(got) > max_output) {
            too_much = true;
            break;
        }
        run.output.append(buffer, static_cast<std::size_t>(got));
    }
    close(read_end);
    if (too_much) run.ended = false;
    // Having closed its output, the child is ending; one that is not, or is
    // out of time, ends here. Either way nothing of it is left.
    kill(pid, SIGKILL);
    int status = 0;
    wait_blocking(pid, &status);
    return run;
}

}  // namespace qz
