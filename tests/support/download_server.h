// A file server on 127.0.0.1 (port chosen by the system) that stands in for
// the maker's download server in tests. It serves bodies held in memory with
// or without a stated size, fails or stalls on request, and records what it
// was asked. Stops, and waits for its threads, in its destructor.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qz::test {

struct ServedFile {
    explicit ServedFile(std::string content = {}) : body(std::move(content)) {}

    ServedFile& with_status(int code) { return status = code, *this; }
    ServedFile& without_size() { return state_size = false, *this; }
    ServedFile& until_close() { return state_size = false, close_delimited = true, *this; }
    ServedFile& hold_at(std::size_t bytes) { return held_after = bytes, *this; }
    // A redirect to `url` (absolute, or a path on this server) with `code`.
    ServedFile& moved_to(std::string url, int code = 302) { return location = std::move(url), status = code, *this; }
    ServedFile& cut_at(std::size_t bytes) { return cut_after = bytes, *this; }
    ServedFile& stall_at(std::size_t bytes) { return stall_after = bytes, *this; }
    ServedFile& in_blocks(std::size_t size, std::chrono::milliseconds delay = {}) {
        return block_size = size, block_delay = delay, *this;
    }
    ServedFile& endless() { return state_size = false, without_end = true, *this; }
    ServedFile& first_calling(std::function<void()> call) { return before_answer = std::move(call), *this; }

    std::string body;
    int status = 200;
    // false: no Content-Length (chunked body), also in answers to HEAD.
    bool state_size = true;
    // With no Content-Length: no chunked encoding either, the body ends where
    // the connection does, so a cut body looks whole to the client.
    bool close_delimited = false;
    // Send only this many bytes of the body, then wait for release() (or the
    // server's end) before the rest.
    std::optional<std::size_t> held_after;
    // Answer with a Location header (and the status set with it).
    std::optional<std::string> location;
    // Send only this many bytes of the body, then drop the connection; the
    // stated size stays that of the whole body.
    std::optional<std::size_t> cut_after;
    // Send only this many bytes of the body (0: only the head), then keep the
    // connection open and send nothing more until the server stops.
    std::optional<std::size_t> stall_after;
    // Write the body in pieces of this size (0: all at once), waiting
    // `block_delay` before each piece but the first (a wait that the
    // server's stop cuts short).
    std::size_t block_size = 0;
    std::chrono::milliseconds block_delay{0};
    // Send the body (not empty) over and over, chunked and without a size,
    // until the client goes away or the server stops.
    bool without_end = false;
    // Called on the server's thread when the request arrives, before the
    // answer's head is sent.
    std::function<void()> before_answer;
};

class DownloadServer {
public:
    DownloadServer();
    ~DownloadServer();
    DownloadServer(const DownloadServer&) = delete;
    DownloadServer& operator=(const DownloadServer&) = delete;

    // Serves `file` at `path` (e.g. "/models/a.bin") to GET and HEAD;
    // replaces what was served there. Other paths answer 404.
    void serve(const std::string& path, ServedFile file);
    void remove(const std::string& path);

    int port() const;
    // "http://127.0.0.1:<port>", no trailing '/'.
    std::string base_url() const;
    // Requests received so far, in arrival order, as "GET /path" or "HEAD /path".
    std::vector<std::string> requests() const;
    // Waits until `count` answers in all have reached their hold (hold_at);
    // false when that takes longer than `limit`.
    bool wait_for_holds(std::size_t count, std::chrono::milliseconds limit);
    // Lets every held answer, and every later one, go on past its hold.
    void release();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qz::test
