// A free TCP port on the loopback interface, learnt from the system.
#pragma once

#include <cstdint>
#include <system_error>

namespace qz {

// Binds a listener to 127.0.0.1 port 0, reads the port the system gave it and
// closes it again. The port is free only at that moment: nothing reserves it.
// Answers 0 and sets `error` on failure.
std::uint16_t pick_free_loopback_port(std::error_code& error);

}  // namespace qz
