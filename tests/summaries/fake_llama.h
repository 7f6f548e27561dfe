// Puts the stand-in llama-server where the summary runtime looks for it (an
// executable folder of its own per test) and scripts how it behaves.
#pragma once

#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "core/json_text.h"
#include "summaries/summary_model.h"
#include "summaries/summary_server.h"
#include "support/gguf_bytes.h"
#include "support/temp_dir.h"

namespace qz::test {

inline std::filesystem::path fake_llama_binary() { return std::filesystem::path(QZ_BIN_DIR) / "fake-llama-server"; }

// Sets an environment variable for one test and restores it afterwards.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

class FakeLlama {
public:
    // An executable folder holding "llama-server" (a link to the stand-in) and
    // a summary folder with a model file, unless told otherwise. The search
    // path is emptied so that only this folder can supply the program.
    explicit FakeLlama(bool with_program = true, bool with_model = true) : path_("PATH", (dir_ / "empty-path").string()) {
        std::filesystem::create_directories(exe_dir());
        std::filesystem::create_directories(model_dir());
        if (with_program) std::filesystem::create_symlink(fake_llama_binary(), exe_dir() / "llama-server");
        if (with_model) write_file(summary_model_path(model_dir()), whole_gguf_model());
    }

    std::filesystem::path exe_dir() const { return dir_ / "app"; }
    std::filesystem::path model_dir() const { return dir_ / "models" / "summary"; }
    std::filesystem::path args_file() const { return dir_ / "args.json"; }
    std::filesystem::path requests_file() const { return dir_ / "requests.txt"; }

    // The script for servers started from now on; the two record files are
    // always added.
    void script(Json script) const {
        script["args_file"] = args_file().string();
        script["requests_file"] = requests_file().string();
        write_file(exe_dir() / "fake-llama-script.json", to_json_text(script));
    }

    SummaryServerSettings settings(std::chrono::milliseconds wait_limit = kServerWaitLimit) const {
        SummaryServerSettings s;
        s.executable_dir = exe_dir();
        s.wait_limit = wait_limit;
        s.poll_interval = std::chrono::milliseconds(50);
        return s;
    }

    static SharedSummaryServer new_state() { return std::make_shared<PoisonMutex<SummaryServerState>>(); }

    static int recorded_pid(const SharedSummaryServer& state) {
        auto guard = state->lock();
        return guard->child ? guard->child->pid() : -1;
    }
    static std::optional<std::uint16_t> recorded_port(const SharedSummaryServer& state) {
        auto guard = state->lock();
        return guard->port;
    }
    // Whether a process of that id still exists (zombies included).
    static bool process_exists(int pid) { return pid > 0 && (kill(pid, 0) == 0 || errno != ESRCH); }

private:
    TempDir dir_;
    ScopedEnv path_;
};

}  // namespace qz::test
