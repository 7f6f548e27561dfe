/*
 * Asks the system for a currently unused TCP port on 127.0.0.1. It binds a socket to port 0, reads
 * back the port it was given and closes the socket. Any failure gives 0, with the error taken from
 * errno.
 */
#include "platform/loopback_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace qz {

std::uint16_t pick_free_loopback_port(std::error_code& error) {
    error.clear();
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error.assign(errno, std::generic_category());
        return 0;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Port 0 lets the system choose the port at bind time; getsockname then reports that choice.
    addr.sin_port = 0;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::uint16_t port = 0;
    socklen_t len = sizeof addr;
    // The || chain stops at the first failing call, so errno still belongs to that call when it is
    // read below.
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(fd, 1) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        // errno is read before close(), which could otherwise overwrite it.
        error.assign(errno, std::generic_category());
    } else {
        port = ntohs(addr.sin_port);
    }
    // Runs on both paths; on failure `port` is still 0.
    close(fd);
    return port;
}

}  // namespace qz
