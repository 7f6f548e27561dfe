// An Xvfb display for the tests that open the real window.
#pragma once

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/process_support.h"

namespace qz::test {

// Starts Xvfb on a display number it picks itself (it writes the number to a
// pipe once it accepts clients); `name()` is empty when it did not start.
// Ended with the object.
class VirtualDisplay {
public:
    explicit VirtualDisplay(const std::string& screen = "1600x1200x24") {
        const std::string number = start_and_read_ready_line(xvfb_, [&](int fd) {
            return std::vector<std::string>{"Xvfb", "-displayfd", std::to_string(fd), "-screen", "0", screen,
                                            "-nolisten", "tcp"};
        });
        if (!number.empty()) name_ = ":" + number;
    }

    const std::string& name() const { return name_; }

private:
    std::unique_ptr<Child> xvfb_;
    std::string name_;
};

// Runs a shell command line with DISPLAY set and returns its standard output.
inline std::string capture(const std::string& display, const std::string& command) {
    const std::string line = "DISPLAY=" + display + " " + command + " 2>/dev/null";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(line.c_str(), "r"), pclose);
    if (!pipe) return "";
    std::string out;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe.get())) out.append(buffer, n);
    return out;
}

}  // namespace qz::test
