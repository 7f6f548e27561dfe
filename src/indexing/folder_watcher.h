// Watching the chosen folder and answering each burst of changes with a sync
// job that knows the reported paths.
//
// Timing: the watcher thread waits for events in 1 s slices (only so that it
// notices its stop flag), then gathers further events until 2 s pass without
// one. A steady stream of changes keeps it gathering. A burst that ends while
// a job runs is kept, merged with later ones, and answered by one sync once
// that job has ended (seen at the next slice). So is a sync that found the
// data folder unavailable (the burst's own, a job's it started, the one that
// follows a folder chosen during a job): offered again at each slice until
// the data folder is back. With nothing owed an idle slice looks at nothing.
#pragma once

#include <atomic>
#include <chrono>

#include "core/result.h"
#include "indexing/index_jobs.h"

namespace qz {

inline constexpr std::chrono::seconds kWatchPollSlice{1};
inline constexpr std::chrono::seconds kWatchQuietPeriod{2};

// Stops the current watcher, then watches the chosen folder (when one is
// chosen and exists) with a new watcher thread. Runtime "watcher_lock_failed"
// on a poisoned watcher state; Runtime with the watcher's text when the folder
// cannot be watched (then no watcher remains); database errors as they come.
Status restart_watcher(const IndexingContext& data);

// What sync_after_change did with a burst.
struct BurstAnswer {
    IndexJobStatus status;
    // A job was running, so none was started: the caller keeps the paths
    // for a sync after that job.
    bool job_was_running = false;
};

// Starts a sync job for the gathered paths unless a job runs, the folder is
// gone, the library was never indexed, or `stop` (the watcher's stop flag,
// when given) is set by the time the job would be accepted; in those cases
// answers the current status. `job` carries the watcher's folder, the
// gathered paths and the shared cells; its operation is taken as sync.
Result<BurstAnswer> sync_after_change(IndexJob job, const std::atomic<bool>* stop = nullptr);

}  // namespace qz
