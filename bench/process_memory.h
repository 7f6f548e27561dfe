// The process's resident memory as the kernel reports it, for the benchmarks
// that measure peaks.
#pragma once

#include <fstream>
#include <stdexcept>
#include <string>

namespace qz::bench {

// Resident memory from /proc/self/status, in MB: "VmHWM" (the peak since the
// last reset), "VmRSS" (now) or "RssAnon" (anonymous memory now).
inline double status_mb(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
    throw std::runtime_error("no " + field + " in /proc/self/status");
}

// Makes "VmHWM" start again from the present resident size.
inline void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace qz::bench
