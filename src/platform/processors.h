// How many processors this process may run on.
#pragma once

#include <cstddef>

namespace qz {

// The processors the process's affinity mask allows (so a job started under
// taskset or in a container with a CPU set counts only those), else the
// machine's count; at least 1. Any thread.
std::size_t usable_processor_count();

}  // namespace qz
