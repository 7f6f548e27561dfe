// The folder watcher's shared state: at most one active watcher and the stop
// flag its thread checks, and whether the library is to follow a folder
// chosen while a job ran.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "platform/folder_watcher.h"

namespace qz {

struct ActiveWatcher {
    std::vector<std::unique_ptr<FolderWatcher>> watchers;
    // Shared with the watcher thread; only ever set, never cleared.
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);

    ActiveWatcher() = default;
    ActiveWatcher(ActiveWatcher&&) = default;
    ActiveWatcher& operator=(ActiveWatcher&& other) noexcept {
        if (this != &other) {
            raise_stop();
            watchers = std::move(other.watchers);
            stop = std::move(other.stop);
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

struct WatcherState {
    std::optional<ActiveWatcher> active;
    // Set when a folder is chosen while a job runs, under the job-status
    // lock and so before that job can end; taken by the job's thread once
    // the job has ended, which then syncs the chosen folder. A folder chosen
    // once no job runs starts nothing.
    bool folder_chosen_during_job = false;
};

}  // namespace qz
