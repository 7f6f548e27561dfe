// Starting the window executable and X helpers as real child processes.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qz::test {

inline std::filesystem::path window_executable() { return std::filesystem::path(QZ_BIN_DIR) / "quillmere-zaro"; }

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
    // Standard output and error go to `output` when given, else /dev/null.
    Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
          const std::optional<std::filesystem::path>& output = std::nullopt, int keep_fd = -1) {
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

    // Waits for the end; the exit status, or 128 + signal.
    int wait() {
        if (pid_ <= 0) return status_;
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
    }
    // Whether the child is still running; reaps it once it has ended.
    bool running() {
        if (pid_ <= 0) return false;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
        pid_ = -1;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    void stop() {
        if (pid_ <= 0) return;
        kill(-pid_, SIGTERM);
        wait();
    }

private:
    pid_t pid_ = -1;
    int status_ = -1;
};

}  // namespace qz::test
