// The folder watcher's shared state: at most one active watcher and the stop
// flag its thread checks, the syncs its thread owes its folder, and whether
// the library is to follow a folder chosen while a job ran.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "core/app_handle.h"
#include "core/path_text.h"
#include "platform/folder_watcher.h"

namespace qz {

// A sync owed to a watched folder: the reported paths of the bursts it
// answers (in path order, as ChangedPaths), and the application handle of a
// job it follows, so that a model download it causes shows progress.
struct OwedSync {
    std::set<std::filesystem::path, PathOrder> paths;
    std::optional<AppHandle> app;
};

// The sync one watcher thread owes its folder: bursts that ended while a job
// ran, and syncs that found the data folder unavailable (a burst's, a job's
// that the watcher started, the one that follows a folder chosen during a
// job). Anyone may add to it; only the watcher thread takes it, and it is
// dropped with that thread, since its paths name the old folder's files.
class PendingSync {
public:
    explicit PendingSync(std::filesystem::path folder) : folder_(std::move(folder)) {}

    // The folder the watcher watches, in stored text form.
    const std::filesystem::path& folder() const { return folder_; }

    // Merges `more` into what is owed: the paths of both, and the newest
    // application handle given.
    void owe(OwedSync more) {
        std::lock_guard lock(mutex_);
        if (!owed_) {
            owed_ = std::move(more);
            return;
        }
        owed_->paths.merge(more.paths);
        if (more.app) owed_->app = std::move(more.app);
    }
    bool owes() const {
        std::lock_guard lock(mutex_);
        return owed_.has_value();
    }
    // A copy of what is owed, leaving it owed.
    std::optional<OwedSync> owed() const {
        std::lock_guard lock(mutex_);
        return owed_;
    }
    std::optional<OwedSync> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(owed_, std::nullopt);
    }

private:
    const std::filesystem::path folder_;
    mutable std::mutex mutex_;
    std::optional<OwedSync> owed_;
};

struct ActiveWatcher {
    std::vector<std::unique_ptr<FolderWatcher>> watchers;
    // Shared with the watcher thread; only ever set, never cleared.
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    // Shared with the watcher thread; jobs and the follow-up of a folder
    // chosen during a job reach it through the watcher state.
    std::shared_ptr<PendingSync> pending;

    ActiveWatcher() = default;
    ActiveWatcher(ActiveWatcher&&) = default;
    ActiveWatcher& operator=(ActiveWatcher&& other) noexcept {
        if (this != &other) {
            raise_stop();
            watchers = std::move(other.watchers);
            stop = std::move(other.stop);
            pending = std::move(other.pending);
        }
        return *this;
    }
    // The thread must see the flag before the watchers go, so that a burst it
    // is gathering is dropped rather than answered for a folder no longer watched.
    ~ActiveWatcher() { raise_stop(); }

    void raise_stop() {
        if (stop) stop->store(true);
    }
};

// The sync that follows a folder chosen while a job ran, found the data
// folder unavailable while no watcher was there to owe it to.
struct OwedFollowUp {
    std::filesystem::path job_folder;  // the folder of the job it follows
    std::optional<AppHandle> app;
};

struct WatcherState {
    std::optional<ActiveWatcher> active;
    // Set when a folder is chosen while a job runs, under the job-status
    // lock and so before that job can end; taken by the job's thread once
    // the job has ended, which then syncs the chosen folder. A folder chosen
    // once no job runs starts nothing.
    bool folder_chosen_during_job = false;
    // Handed to the next watcher stored, unless that one watches the job's
    // own folder.
    std::optional<OwedFollowUp> owed_follow_up;
};

}  // namespace qz
