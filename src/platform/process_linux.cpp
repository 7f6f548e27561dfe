#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

extern char** environ;

namespace qz {
namespace {

// posix_spawn reports exec failures (missing file, no permission) as its own
// return value, so "could be started" is exactly a zero return here.
int spawn_child(const std::filesystem::path& program, const std::vector<std::string>& args,
                posix_spawn_file_actions_t* actions, pid_t* pid) {
    std::vector<std::string> owned;
    owned.reserve(args.size() + 1);
    owned.push_back(program.string());
    owned.insert(owned.end(), args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(owned.size() + 1);
    for (auto& a : owned) argv.push_back(a.data());
    argv.push_back(nullptr);

    const bool bare = owned[0].find('/') == std::string::npos;
    return bare ? posix_spawnp(pid, owned[0].c_str(), actions, nullptr, argv.data(), environ)
                : posix_spawn(pid, owned[0].c_str(), actions, nullptr, argv.data(), environ);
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
    posix_spawn_file_actions_t actions;
    if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) {
        error.assign(rc, std::generic_category());
        return {};
    }
    int rc = posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    // A server child must not keep our listening sockets or pipes open.
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    pid_t pid = -1;
    if (rc == 0) rc = spawn_child(program, args, &actions, &pid);
    posix_spawn_file_actions_destroy(&actions);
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

bool run_to_completion(const std::filesystem::path& program, const std::vector<std::string>& args) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    int rc = posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    pid_t pid = -1;
    if (rc == 0) rc = spawn_child(program, args, &actions, &pid);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return false;
    }
    char buffer[4096];
    for (;;) {
        ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    close(fds[0]);
    int status = 0;
    wait_blocking(pid, &status);
    return true;
}

}  // namespace qz
