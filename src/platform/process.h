// Child processes started from an argument vector, never through a shell.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace qz {

// One started child. Owns the right to reap it; moving transfers that right.
// Dropping a handle neither kills nor waits for the child (a child that has
// already ended is reaped so it leaves no zombie).
class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    // Starts `program` with `args` (not including the program itself). A
    // program name without '/' is resolved through the search path. Standard
    // output and error go to the null device; standard input, environment and
    // working folder are inherited; no other open descriptor is passed on.
    // The child never outlives this process: it is killed when the process
    // ends, however it ends (closed, killed, crashed). On failure (the exec's
    // too) returns an empty handle and sets `error`.
    static ChildProcess spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
                              std::error_code& error);

    // Starts `program` with `args`, `stream` (an open descriptor kept by the
    // caller, a socket say) as its standard input and its standard output and
    // error on the null device; nothing else open is passed on. Unlike
    // `spawn` nothing of this process is copied: the child shares its memory
    // until the exec (posix_spawn), so a program holding a large model starts
    // it as cheaply as a small one, and a program that cannot be run fails as
    // fast. That leaves binding the child's life to ours to the child itself,
    // which must end once the other end of `stream` closes: the kernel closes
    // it when this process ends, however it ends (closed, killed, crashed), as
    // long as no other process holds it. On failure returns an empty handle
    // and sets `error`.
    static ChildProcess spawn_lean(const std::filesystem::path& program, const std::vector<std::string>& args,
                                   int stream, std::error_code& error);

    bool valid() const { return pid_ > 0; }
    int pid() const { return pid_; }

    // Asks without waiting whether the child has ended (and reaps it if so).
    // Sets `error` when the system cannot answer.
    bool try_wait(std::error_code& error);

    // Kills the child and waits for it to end; failures are ignored. No-op on
    // an empty handle or a child already reaped.
    void kill_and_wait();

    // Waits for the child to end, reaps it and answers its wait status (as
    // waitpid gives it); -1 on an empty handle, a child reaped already, or a
    // failure of the system.
    int wait_for_end();

private:
    explicit ChildProcess(int pid) : pid_(pid) {}
    void release();

    int pid_ = -1;
    bool reaped_ = false;
};

// Runs `program` with `args`, its standard output and error captured and read
// to the end, and waits for it. Answers whether it could be started at all,
// whatever its exit status and output. Started as `spawn` starts a child.
bool run_to_completion(const std::filesystem::path& program, const std::vector<std::string>& args);

// The processor time (user and system) a child of ours has used so far, in
// the system's ticks, or nothing when the system does not say.
std::optional<std::chrono::milliseconds> child_processor_time(int pid);

// What a child run until a deadline wrote, and whether it finished in time.
struct BoundedRun {
    std::string output;  // its standard output, at most the bytes asked for
    // It closed its output (ended, however) before the deadline, having
    // written at most that much.
    bool ended = false;
};

// Runs `program` with `args`, `input` (an open descriptor, kept by the
// caller) as its standard input and its standard error on the null device,
// and reads its standard output until the child closes it (by ending,
// usually). A child whose output is still open at `deadline`, that has used
// more than `max_processor_time` of processor time (user and system, looked
// at four times a second), or that writes more than `max_output` bytes, is
// cut off there, and the answer says it did not end. Either way the child is
// killed and reaped before the answer: none is left running. Started as
// `spawn` starts a child, but forked by the calling thread, which waits for
// it; on a failure to start, `error` is set.
BoundedRun run_until(const std::filesystem::path& program, const std::vector<std::string>& args, int input,
                     std::uint64_t max_output, std::chrono::steady_clock::time_point deadline,
                     std::error_code& error,
                     std::chrono::milliseconds max_processor_time = std::chrono::milliseconds::max());

}  // namespace qz
