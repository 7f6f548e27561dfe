/*
 * Sends poppler's process-wide message callback to the newest capture alive on the calling thread.
 * Each capture, on construction, becomes current and keeps the previous one in outer_, restoring
 * it on destruction, so captures on one thread must end in reverse order. Messages raised with no
 * capture on their thread are dropped.
 */
#include "platform/poppler_messages.h"

#include <mutex>
#include <string_view>

#include <poppler/cpp/poppler-global.h>

namespace qz {
namespace {

thread_local PopplerMessageCapture* current_capture = nullptr;

void route_message(const std::string& message, void*) {
    if (current_capture != nullptr) current_capture->add(message);
}

void install_route() {
    static std::once_flag once;
    // Installed once per process; later captures only change the thread's current one.
    std::call_once(once, [] { poppler::set_debug_error_function(&route_message, nullptr); });
}

}  // namespace

PopplerMessageCapture::PopplerMessageCapture() : outer_(current_capture) {
    install_route();
    current_capture = this;
}

PopplerMessageCapture::~PopplerMessageCapture() { current_capture = outer_; }

std::string PopplerMessageCapture::last_message() const {
    if (messages_.empty()) return {};
    std::string_view text = messages_.back();
    // For example "error (120): Bad trailer" becomes "Bad trailer"; text without ": " is kept
    // whole.
    if (text.starts_with("error")) {
        const std::size_t colon = text.find(": ");
        if (colon != std::string_view::npos) text.remove_prefix(colon + 2);
    }
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return std::string(text);
}

}  // namespace qz
