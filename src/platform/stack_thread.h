// A thread with a stack of a chosen size, run to its end before returning.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "core/result.h"

namespace qz {

// Runs `body` on a new thread whose stack is `stack_bytes` and waits for it.
// Fails (Runtime with the system's text) only when the thread cannot be made.
Status run_on_thread_with_stack(std::size_t stack_bytes, std::function<void()> body);

}  // namespace qz
