#include "indexing/folder_watcher.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "core/database.h"
#include "core/library_state.h"
#include "core/path_text.h"
#include "platform/detached_thread.h"
#include "platform/folder_watcher.h"

namespace qz {
namespace {

namespace fs = std::filesystem;
using PathList = std::vector<fs::path>;

// Unbounded channel from the watcher's event handler to the watcher thread.
// It closes when the last sender goes, that is when the watcher holding the
// handler is discarded.
class WatchChannel {
public:
    enum class Received { Message, TimedOut, Closed };

    class Sender {
    public:
        explicit Sender(std::shared_ptr<WatchChannel> channel) : channel_(std::move(channel)) { channel_->attach(); }
        Sender(const Sender& other) : channel_(other.channel_) { channel_->attach(); }
        Sender& operator=(const Sender&) = delete;
        ~Sender() { channel_->detach(); }
        void send(PathList paths) const { channel_->push(std::move(paths)); }

    private:
        std::shared_ptr<WatchChannel> channel_;
    };

    Received receive_for(std::chrono::milliseconds timeout, PathList& out) {
        std::unique_lock lock(mutex_);
        if (!ready_.wait_for(lock, timeout, [&] { return !queue_.empty() || senders_ == 0; })) {
            return Received::TimedOut;
        }
        if (queue_.empty()) return Received::Closed;
        out = std::move(queue_.front());
        queue_.pop_front();
        return Received::Message;
    }

private:
    void attach() {
        std::lock_guard lock(mutex_);
        ++senders_;
    }
    void detach() {
        {
            std::lock_guard lock(mutex_);
            --senders_;
        }
        ready_.notify_all();
    }
    void push(PathList paths) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(paths));
        }
        ready_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<PathList> queue_;
    int senders_ = 0;
};

// Every successful event goes on, whatever its kind and even without paths;
// watcher errors are dropped.
void forward_watch_event(const WatchChannel::Sender& sender, FolderWatchEvent event) {
    if (event.error) return;
    sender.send(std::move(event.paths));
}

void add_normalized(ChangedPaths& changed, const PathList& paths) {
    for (const auto& path : paths) changed.insert(path_from_stored_text(stored_path_text(path)));
}

// The watcher thread. `job` holds the folder and the shared cells; each burst
// becomes its changed_paths.
void watch_loop(std::shared_ptr<WatchChannel> channel, std::shared_ptr<std::atomic<bool>> stop, IndexJob job) {
    PathList paths;
    // Paths of bursts that ended while a job ran: a job that scanned the
    // folder before those edits would otherwise leave them unindexed until
    // some later change. They are offered again at every idle slice.
    ChangedPaths waiting;
    for (;;) {
        if (stop->load()) return;
        auto received = channel->receive_for(kWatchPollSlice, paths);
        if (received == WatchChannel::Received::Closed) return;
        if (received == WatchChannel::Received::TimedOut && waiting.empty()) continue;

        ChangedPaths changed = std::move(waiting);
        waiting.clear();
        if (received == WatchChannel::Received::Message) {
            add_normalized(changed, paths);
            while (channel->receive_for(kWatchQuietPeriod, paths) == WatchChannel::Received::Message) {
                add_normalized(changed, paths);
                if (stop->load()) return;
            }
            if (stop->load()) return;
        }

        IndexJob burst = job;
        burst.changed_paths = changed;
        try {
            auto answer = sync_after_change(std::move(burst));
            if (answer.ok() && answer->job_was_running) waiting = std::move(changed);
        } catch (const std::exception&) {
            // The trigger's failures are dropped; the watcher keeps watching.
        }
    }
}

AppError watcher_lock_error() { return runtime_error("watcher_lock_failed"); }

}  // namespace

Status restart_watcher(const IndexingContext& data) {
    {
        auto state = data.watcher->lock();
        if (state.poisoned()) return watcher_lock_error();
        state->active.reset();
    }

    fs::path folder;
    {
        auto db = open_database(data.db_path);
        if (!db.ok()) return std::move(db).error();
        auto selected = get_setting(*db, kSelectedDirectoryKey);
        if (!selected.ok()) return std::move(selected).error();
        if (!*selected) return ok_status();
        folder = path_from_stored_text(**selected);
    }
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return ok_status();

    auto channel = std::make_shared<WatchChannel>();
    ActiveWatcher record;
    {
        WatchChannel::Sender sender(channel);
        auto watcher = create_folder_watcher(
            [sender](FolderWatchEvent event) { forward_watch_event(sender, std::move(event)); });
        if (!watcher.ok()) return runtime_error(std::move(watcher).error().text);
        if (auto watching = (*watcher)->watch_recursive(folder); !watching.ok()) {
            return runtime_error(watching.error().text);
        }
        record.watchers.push_back(std::move(*watcher));
    }

    IndexJob job = make_index_job(data, folder, JobOperation::Sync);
    start_detached_thread([channel, stop = record.stop, job = std::move(job)]() mutable {
        watch_loop(std::move(channel), std::move(stop), std::move(job));
    });

    auto state = data.watcher->lock();
    // On a poisoned state `record` is discarded on return: its stop flag is
    // raised and its watcher's channel closes, which ends the new thread.
    if (state.poisoned()) return watcher_lock_error();
    state->active = std::move(record);
    return ok_status();
}

Result<BurstAnswer> sync_after_change(IndexJob job) {
    IndexJobStatus current = index_job_snapshot(*job.status);
    if (current.running) return BurstAnswer{std::move(current), true};
    job.operation = JobOperation::Sync;
    {
        auto db = open_database(job.db_path);
        if (!db.ok()) return std::move(db).error();
        std::error_code ec;
        if (!fs::is_directory(job.folder, ec)) return BurstAnswer{index_job_snapshot(*job.status)};
        auto last = get_setting(*db, kLastIndexedAtKey);
        if (!last.ok()) return std::move(last).error();
        if (!*last) {
            auto count = count_documents(*db, std::nullopt);
            if (!count.ok()) return std::move(count).error();
            if (*count == 0) return BurstAnswer{index_job_snapshot(*job.status)};
        }
    }
    // A command may have started a job since the first look.
    auto offer = offer_index_job(std::move(job));
    if (!offer.ok()) return std::move(offer).error();
    return BurstAnswer{std::move(offer->status), !offer->accepted};
}

}  // namespace qz
