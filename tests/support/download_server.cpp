#include "support/download_server.h"

#include <httplib.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace qz::test {

struct DownloadServer::Impl {
    httplib::Server server;
    std::thread thread;
    int port = 0;
    mutable std::mutex mutex;
    std::map<std::string, std::shared_ptr<const ServedFile>> files;
    std::vector<std::string> requests;
    // Set when the server stops: stalled answers then end.
    bool stopping = false;
    std::condition_variable stop_requested;
    // Answers that reached their hold, and whether holds are lifted.
    std::size_t holds_reached = 0;
    bool released = false;
    std::condition_variable hold_changed;

    // Marks a hold reached and waits until it is lifted.
    void hold() {
        std::unique_lock lock(mutex);
        ++holds_reached;
        hold_changed.notify_all();
        hold_changed.wait(lock, [this] { return released || stopping; });
    }

    void hold_until_stopped() {
        std::unique_lock lock(mutex);
        stop_requested.wait(lock, [this] { return stopping; });
    }

    // Waits `delay`; false when the server stops meanwhile.
    bool pause(std::chrono::milliseconds delay) {
        std::unique_lock lock(mutex);
        return !stop_requested.wait_for(lock, delay, [this] { return stopping; });
    }

    void handle(const httplib::Request& request, httplib::Response& response) {
        std::shared_ptr<const ServedFile> file;
        {
            std::lock_guard lock(mutex);
            requests.push_back(request.method + " " + request.path);
            if (auto it = files.find(request.path); it != files.end()) file = it->second;
        }
        if (!file) {
            response.status = 404;
            response.set_content("not found", "text/plain");
            return;
        }
        if (file->before_answer) file->before_answer();
        response.status = file->status;
        if (file->location) response.set_header("Location", *file->location);
        std::size_t limit = file->cut_after ? std::min(*file->cut_after, file->body.size()) : file->body.size();
        if (file->stall_after) limit = std::min(limit, *file->stall_after);
        // Writes the piece that starts at `offset`; false once the body is cut
        // or, after the stall, once the server stops.
        auto write_piece = [this, file, limit](std::size_t offset, httplib::DataSink& sink) {
            if (offset >= limit && file->stall_after) hold_until_stopped();
            if (offset >= limit) return false;
            // Pieces end at the hold, so one piece starts exactly there.
            if (file->held_after && offset == *file->held_after) hold();
            if (offset > 0 && file->block_delay.count() > 0 && !pause(file->block_delay)) return false;
            std::size_t piece = file->block_size ? file->block_size : limit;
            piece = std::min(piece, limit - offset);
            if (file->held_after && offset < *file->held_after) piece = std::min(piece, *file->held_after - offset);
            return sink.write(file->body.data() + offset, piece);
        };
        if (file->without_end) {
            response.set_chunked_content_provider(
                "application/octet-stream", [this, file](std::size_t offset, httplib::DataSink& sink) {
                    if (offset > 0 && file->block_delay.count() > 0 && !pause(file->block_delay)) return false;
                    const std::size_t start = offset % file->body.size();
                    const std::size_t piece = std::min(file->block_size ? file->block_size : file->body.size(),
                                                       file->body.size() - start);
                    return sink.write(file->body.data() + start, piece);
                });
        } else if (file->state_size && file->body.empty()) {
            // A content provider of length 0 would go out without any stated
            // size; an empty body states "Content-Length: 0".
            response.set_content("", "application/octet-stream");
        } else if (file->state_size) {
            response.set_content_provider(file->body.size(), "application/octet-stream",
                                          [write_piece](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                              return write_piece(offset, sink);
                                          });
        } else if (file->close_delimited) {
            response.set_content_provider(
                "application/octet-stream", [write_piece, limit](std::size_t offset, httplib::DataSink& sink) {
                    if (offset < limit) return write_piece(offset, sink);
                    sink.done();
                    return true;
                });
        } else {
            const bool cut = file->cut_after.has_value() || file->stall_after.has_value();
            response.set_chunked_content_provider(
                "application/octet-stream", [write_piece, limit, cut](std::size_t offset, httplib::DataSink& sink) {
                    if (offset >= limit) {
                        // A cut or stalled body ends without the closing chunk.
                        if (cut) return write_piece(offset, sink);
                        sink.done();
                        return true;
                    }
                    return write_piece(offset, sink);
                });
        }
    }
};

DownloadServer::DownloadServer() : impl_(std::make_unique<Impl>()) {
    impl_->server.set_keep_alive_timeout(1);
    // One request per connection: a body without a size or chunks then ends
    // as soon as it is written, when the connection closes.
    impl_->server.set_keep_alive_max_count(1);
    // Each block leaves at once, so a client sees the pieces the file asks for.
    impl_->server.set_tcp_nodelay(true);
    impl_->server.Get(".*", [impl = impl_.get()](const httplib::Request& request, httplib::Response& response) {
        impl->handle(request, response);
    });
    impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
    if (impl_->port <= 0) throw std::runtime_error("download server: cannot bind to 127.0.0.1");
    impl_->thread = std::thread([impl = impl_.get()] { impl->server.listen_after_bind(); });
    // stop() only takes effect once the accept loop runs; the socket already
    // listens, so requests sent before then simply queue.
    for (int waited = 0; !impl_->server.is_running(); ++waited) {
        if (waited == 10000) {
            impl_->thread.join();
            throw std::runtime_error("download server: the accept loop did not start");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

DownloadServer::~DownloadServer() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->stop_requested.notify_all();
    impl_->hold_changed.notify_all();
    impl_->server.stop();
    impl_->thread.join();
}

void DownloadServer::serve(const std::string& path, ServedFile file) {
    std::lock_guard lock(impl_->mutex);
    impl_->files[path] = std::make_shared<const ServedFile>(std::move(file));
}

void DownloadServer::remove(const std::string& path) {
    std::lock_guard lock(impl_->mutex);
    impl_->files.erase(path);
}

int DownloadServer::port() const { return impl_->port; }

std::string DownloadServer::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

std::vector<std::string> DownloadServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

bool DownloadServer::wait_for_holds(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(impl_->mutex);
    return impl_->hold_changed.wait_for(lock, limit, [&] { return impl_->holds_reached >= count; });
}

void DownloadServer::release() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->released = true;
    }
    impl_->hold_changed.notify_all();
}

}  // namespace qz::test
