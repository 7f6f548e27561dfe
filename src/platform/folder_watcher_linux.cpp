// inotify watches one folder per watch descriptor, so the tree is covered by a
// watch per folder, and folders that appear later are added as their creation
// is reported. Only the top folder is watched before watch_recursive returns:
// walking a large tree takes seconds (tens of thousands of folders under a
// home or root folder), so the notification thread adds the watches below it,
// a few folders at a time between reading events.
#include "platform/folder_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace qz {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kFolderMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                      IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
                                      IN_DONT_FOLLOW;

// Folders whose subfolders are listed between two looks at the event queue,
// so that events and a stop request wait at most a few milliseconds.
constexpr std::size_t kFoldersPerWalkStep = 32;

class InotifyWatcher final : public FolderWatcher {
public:
    InotifyWatcher(int inotify_fd, int wake_fd, FolderWatchHandler handler)
        : inotify_fd_(inotify_fd), wake_fd_(wake_fd), handler_(std::move(handler)) {
        thread_ = std::thread([this] { run(); });
    }

    ~InotifyWatcher() override {
        stopping_ = true;
        wake();
        thread_.join();
        ::close(inotify_fd_);
        ::close(wake_fd_);
    }

    Status watch_recursive(const fs::path& folder) override {
        {
            std::lock_guard lock(mutex_);
            int wd = ::inotify_add_watch(inotify_fd_, folder.c_str(), kFolderMask);
            if (wd < 0) return runtime_error_from_errno(errno);
            folders_[wd] = folder;
            roots_.push_back(folder);
            unwalked_.push_back(folder);
        }
        wake();
        return ok_status();
    }

private:
    void wake() {
        std::uint64_t one = 1;
        // The write can only fail when the counter would overflow, which
        // wake-ups that are read back never do.
        [[maybe_unused]] auto written = ::write(wake_fd_, &one, sizeof one);
    }

    bool walking() {
        std::lock_guard lock(mutex_);
        return !unwalked_.empty();
    }

    // Watches the subfolders of a few folders still waiting to be walked.
    // Subfolders that cannot be watched are left out: their changes go
    // unnoticed, but the rest of the tree is still watched.
    void walk_step() {
        std::lock_guard lock(mutex_);
        for (std::size_t done = 0; done < kFoldersPerWalkStep && !unwalked_.empty(); ++done) {
            const fs::path folder = std::move(unwalked_.back());
            unwalked_.pop_back();
            std::error_code ec;
            fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
            for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
                std::error_code type_ec;
                if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) continue;
                int wd = ::inotify_add_watch(inotify_fd_, it->path().c_str(), kFolderMask);
                if (wd < 0) continue;
                folders_[wd] = it->path();
                unwalked_.push_back(it->path());
            }
        }
    }

    void run() {
        alignas(inotify_event) char buffer[64 * 1024];
        pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        for (;;) {
            // While folders wait to be walked, only look whether events came.
            if (::poll(fds, 2, walking() ? 0 : -1) < 0) {
                if (errno == EINTR) continue;
                deliver({{}, std::string(std::strerror(errno))});
                return;
            }
            if (fds[1].revents) {
                std::uint64_t count;
                [[maybe_unused]] auto got = ::read(wake_fd_, &count, sizeof count);
                if (stopping_) return;
            }
            if (fds[0].revents & POLLIN) {
                ssize_t length = ::read(inotify_fd_, buffer, sizeof buffer);
                if (length < 0 && errno != EAGAIN && errno != EINTR) {
                    deliver({{}, std::string(std::strerror(errno))});
                    return;
                }
                for (ssize_t offset = 0; offset < length;) {
                    const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
                    handle(*event);
                    offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                }
            }
            walk_step();
        }
    }

    void handle(const inotify_event& event) {
        std::vector<fs::path> paths;
        {
            std::lock_guard lock(mutex_);
            if (event.mask & IN_Q_OVERFLOW) {
                // Events were lost: report the watched folders themselves so
                // that the next sync re-checks everything below them.
                paths = roots_;
            } else {
                auto found = folders_.find(event.wd);
                if (found == folders_.end()) return;
                fs::path path = found->second;
                if (event.len > 0 && event.name[0] != '\0') path /= event.name;
                if (event.mask & IN_IGNORED) {
                    folders_.erase(found);
                    return;
                }
                if ((event.mask & IN_ISDIR) && (event.mask & (IN_CREATE | IN_MOVED_TO))) {
                    int wd = ::inotify_add_watch(inotify_fd_, path.c_str(), kFolderMask);
                    if (wd >= 0) {
                        folders_[wd] = path;
                        unwalked_.push_back(path);
                    }
                    // Files may have landed in it before its watch existed;
                    // reporting the folder covers them.
                }
                paths.push_back(std::move(path));
            }
        }
        deliver({std::move(paths), std::nullopt});
    }

    void deliver(FolderWatchEvent event) {
        try {
            handler_(std::move(event));
        } catch (...) {
            // A failing handler must not end the notification thread.
        }
    }

    int inotify_fd_;
    int wake_fd_;
    FolderWatchHandler handler_;
    std::atomic<bool> stopping_ = false;
    std::mutex mutex_;  // guards folders_, roots_ and unwalked_
    std::map<int, fs::path> folders_;
    std::vector<fs::path> roots_;
    // Watched folders whose subfolders are not watched yet.
    std::vector<fs::path> unwalked_;
    std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<FolderWatcher>> create_folder_watcher(FolderWatchHandler handler) {
    int inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_fd < 0) return runtime_error_from_errno(errno);
    int wake_fd = ::eventfd(0, EFD_CLOEXEC);
    if (wake_fd < 0) {
        int saved = errno;
        ::close(inotify_fd);
        return runtime_error_from_errno(saved);
    }
    return std::unique_ptr<FolderWatcher>(new InotifyWatcher(inotify_fd, wake_fd, std::move(handler)));
}

}  // namespace qz
