// A stand-in for the PDF text host, for tests: it answers as the real one
// does, except for a file whose name holds one of these words, on which it
//   host-segv     dies of SIGSEGV
//   host-exit1    ends with status 1, no answer
//   host-garbage  writes bytes that are no answer, and waits for more work
//   host-cut      announces a whole answer, writes half of it, and ends with 0
//   host-pad      announces and writes a whole answer with one byte more
//   host-pause    writes its process id to the FIFO "host-pid" beside the
//                 name it was started as, and waits to be ended
// Started as the real host is (see src/main/pdf_text_host.cpp).
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "platform/pdf_text_extractor.h"

namespace {

bool send_bytes(int socket, const std::string& bytes) {
    return ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

std::string framed(const std::string& answer) { return std::to_string(answer.size()) + '\n' + answer; }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 1) return 2;
    const int socket = STDIN_FILENO;
    if (!qz::end_with_the_program(socket)) return 2;
    if (!qz::announce_pdf_text_host(socket)) return 1;
    while (const auto request = qz::receive_pdf_text_request(socket)) {
        const std::string descriptor = "/proc/self/fd/" + std::to_string(request->file);
        std::error_code error;
        const std::string name = std::filesystem::read_symlink(descriptor, error).filename().string();
        const qz::PdfText text = qz::read_pdf_text(descriptor, request->max_text_bytes, request->time_limit);
        ::close(request->file);
        const std::string answer = qz::encode_pdf_text(text);
        if (name.find("host-segv") != std::string::npos) {
            signal(SIGSEGV, SIG_DFL);
            raise(SIGSEGV);
        } else if (name.find("host-exit1") != std::string::npos) {
            _exit(1);
        } else if (name.find("host-garbage") != std::string::npos) {
            if (!send_bytes(socket, "this is no answer\n")) return 1;
        } else if (name.find("host-cut") != std::string::npos) {
            send_bytes(socket, std::to_string(answer.size()) + '\n' + answer.substr(0, answer.size() / 2));
            return 0;
        } else if (name.find("host-pad") != std::string::npos) {
            if (!send_bytes(socket, framed(answer + "x"))) return 1;
        } else if (name.find("host-pause") != std::string::npos) {
            const auto fifo = std::filesystem::path(argv[0]).parent_path() / "host-pid";
            const int out = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
            const std::string pid = std::to_string(::getpid()) + '\n';
            if (out < 0 || ::write(out, pid.data(), pid.size()) != static_cast<ssize_t>(pid.size())) return 1;
            ::close(out);
            for (;;) pause();
        } else if (!send_bytes(socket, framed(answer))) {
            return 1;
        }
    }
    return 0;
}
