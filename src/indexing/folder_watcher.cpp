#include "indexing/folder_watcher.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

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

// The program's own data folder (database, its "-wal" and "-shm" files, the
// lock file, the models), in the stored form the watcher's changed paths
// take: every open and close of the database changes files there, so a
// library that holds it would answer its own sync with the next one for
// ever. Its canonical path, and the same folder as named through the watched
// folder's path when that is not canonical itself; worked out once per
// watcher, since events come from paths below the watched folder as given.
std::vector<fs::path> own_data_folder_forms(const fs::path& db_path, const fs::path& watched) {
    if (!db_path.has_parent_path()) return {};
    std::error_code ec;
    fs::path data = fs::absolute(db_path, ec).parent_path();
    if (ec) data = db_path.parent_path();
    fs::path canonical = fs::weakly_canonical(data, ec);
    if (ec) canonical = data.lexically_normal();
    const auto stored = [](const fs::path& path) { return path_from_stored_text(stored_path_text(path)); };
    std::vector<fs::path> forms{stored(canonical)};
    const fs::path watched_canonical = fs::weakly_canonical(watched, ec);
    if (!ec && path_starts_with(canonical, watched_canonical)) {
        forms.push_back(stored(watched / canonical.lexically_relative(watched_canonical)));
    }
    return forms;
}

bool inside_any(const fs::path& path, const std::vector<fs::path>& folders) {
    const fs::path stored = path_from_stored_text(stored_path_text(path));
    return std::any_of(folders.begin(), folders.end(),
                       [&](const fs::path& folder) { return path_starts_with(stored, folder); });
}

// Every successful event goes on, whatever its kind and even without paths,
// except for its paths inside the program's own data folder: an event left
// with none of its paths is dropped. Watcher errors are dropped.
void forward_watch_event(const WatchChannel::Sender& sender, FolderWatchEvent event,
                         const std::vector<fs::path>& own_folders) {
    if (event.error) return;
    if (!event.paths.empty()) {
        std::erase_if(event.paths, [&](const fs::path& path) { return inside_any(path, own_folders); });
        if (event.paths.empty()) return;
    }
    sender.send(std::move(event.paths));
}

void add_normalized(ChangedPaths& changed, const PathList& paths) {
    for (const auto& path : paths) changed.insert(path_from_stored_text(stored_path_text(path)));
}

// The watcher thread. `job` holds the folder and the shared cells; each burst
// becomes its changed_paths. `pending` is what the thread owes its folder.
void watch_loop(std::shared_ptr<WatchChannel> channel, std::shared_ptr<std::atomic<bool>> stop,
                std::shared_ptr<PendingSync> pending, IndexJob job) {
    PathList paths;
    for (;;) {
        if (stop->load()) return;
        auto received = channel->receive_for(kWatchPollSlice, paths);
        if (received == WatchChannel::Received::Closed) return;
        // Bursts that ended while a job ran (a job that scanned the folder
        // before those edits would otherwise leave them unindexed until some
        // later change), and syncs that found the data folder unavailable,
        // are offered again at every idle slice; with nothing owed, an idle
        // slice looks at nothing.
        if (received == WatchChannel::Received::TimedOut && !pending->owes()) continue;

        ChangedPaths changed;
        if (received == WatchChannel::Received::Message) {
            add_normalized(changed, paths);
            while (channel->receive_for(kWatchQuietPeriod, paths) == WatchChannel::Received::Message) {
                add_normalized(changed, paths);
                if (stop->load()) return;
            }
            if (stop->load()) return;
        }

        // A watcher replaced meanwhile (its folder no longer chosen) starts
        // nothing more: the flag is looked at again when the job would be
        // accepted, under the job-status lock, so that a replacement that
        // sets it before then can never be followed by a sync of this folder.
        if (stop->load()) return;
        IndexJob burst = job;
        if (auto owed = pending->take()) {
            changed.merge(owed->paths);
            burst.app = std::move(owed->app);
        }
        burst.changed_paths = changed;
        burst.owed_when_data_folder_unavailable = true;
        std::optional<AppHandle> app = burst.app;
        try {
            auto answer = sync_after_change(std::move(burst), stop.get());
            const bool keep = answer.ok() ? answer->job_was_running
                                          : answer.error().kind == ErrorKind::DataDirUnavailable;
            if (keep) pending->owe(OwedSync{std::move(changed), std::move(app)});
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
            [sender, own = own_data_folder_forms(data.db_path, folder)](FolderWatchEvent event) {
                forward_watch_event(sender, std::move(event), own);
            });
        if (!watcher.ok()) return runtime_error(std::move(watcher).error().text);
        if (auto watching = (*watcher)->watch_recursive(folder); !watching.ok()) {
            return runtime_error(watching.error().text);
        }
        record.watchers.push_back(std::move(*watcher));
    }

    record.pending = std::make_shared<PendingSync>(folder);
    IndexJob job = make_index_job(data, folder, JobOperation::Sync);
    start_detached_thread([channel, stop = record.stop, pending = record.pending, job = std::move(job)]() mutable {
        watch_loop(std::move(channel), std::move(stop), std::move(pending), std::move(job));
    });

    auto state = data.watcher->lock();
    // On a poisoned state `record` is discarded on return: its stop flag is
    // raised and its watcher's channel closes, which ends the new thread.
    if (state.poisoned()) return watcher_lock_error();
    // A follow-up that found the data folder unavailable while no watcher
    // was there is this watcher's to run, unless it watches the folder of
    // the job that follow-up followed: the library holds that one already.
    if (auto follow_up = std::exchange(state->owed_follow_up, std::nullopt)) {
        if (follow_up->job_folder.native() != folder.native()) {
            record.pending->owe(OwedSync{{}, std::move(follow_up->app)});
        }
    }
    state->active = std::move(record);
    return ok_status();
}

Result<BurstAnswer> sync_after_change(IndexJob job, const std::atomic<bool>* stop) {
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
    auto offer = offer_index_job(std::move(job), stop);
    if (!offer.ok()) return std::move(offer).error();
    if (!offer->accepted && stop && stop->load()) return BurstAnswer{std::move(offer->status)};
    return BurstAnswer{std::move(offer->status), !offer->accepted};
}

}  // namespace qz
