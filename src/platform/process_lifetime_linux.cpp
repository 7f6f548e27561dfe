#include "platform/process_lifetime.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <system_error>
#include <thread>

#include "platform/http_client.h"

namespace qz {
namespace {

int end_signal_pipe[2] = {-1, -1};

extern "C" void forward_end_signal(int signal) {
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signal);
    [[maybe_unused]] ssize_t written = write(end_signal_pipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

void initialize_process_libraries() { initialize_http_library(); }

void on_end_signal(std::function<void(int signal)> handler) {
    if (end_signal_pipe[0] >= 0 || pipe2(end_signal_pipe, O_CLOEXEC) != 0) return;
    // Never destroyed: the thread may run it while the process ends.
    auto* owned = new std::function<void(int)>(std::move(handler));
    try {
        std::thread([owned] {
            unsigned char byte = 0;
            ssize_t got = 0;
            do {
                got = read(end_signal_pipe[0], &byte, 1);
            } while (got < 0 && errno == EINTR);
            if (got == 1) (*owned)(byte);
        }).detach();
    } catch (const std::system_error&) {
        return;  // the signals keep their default action
    }
    struct sigaction action {};
    action.sa_handler = forward_end_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaction(signal, &action, nullptr);
}

void end_process(int status) {
    static std::atomic<bool> ending{false};
    if (ending.exchange(true)) {
        for (;;) pause();
    }
    // Not fflush(nullptr): that also locks standard input, which the main
    // thread may hold while it waits for a line.
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(status);
}

}  // namespace qz
