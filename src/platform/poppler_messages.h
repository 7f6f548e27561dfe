// Poppler reports parse problems through one process-wide callback and
// otherwise prints them on stderr. While a capture lives, the messages raised
// on its thread are kept for it; all others are dropped.
#pragma once

#include <string>
#include <vector>

namespace qz {

class PopplerMessageCapture {
public:
    PopplerMessageCapture();
    ~PopplerMessageCapture();
    PopplerMessageCapture(const PopplerMessageCapture&) = delete;
    PopplerMessageCapture& operator=(const PopplerMessageCapture&) = delete;

    // The last message, without poppler's "error (offset): " prefix, trimmed;
    // empty when none came.
    std::string last_message() const;

    void add(std::string message) { messages_.push_back(std::move(message)); }
    // Forgets what came so far, so that a later failure is not blamed on an
    // earlier, recovered problem.
    void clear() { messages_.clear(); }

private:
    std::vector<std::string> messages_;
    PopplerMessageCapture* outer_;
};

}  // namespace qz
