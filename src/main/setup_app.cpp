/*
 * Calls restart_watcher and then start_sync_if_indexed when the shell runs its setup hook, and
 * discards both results.
 */
#include "main/setup_app.h"

#include "indexing/folder_watcher.h"
#include "indexing/index_jobs.h"

namespace qz {

void setup_app(AppData& data, const AppHandle& app) {
    (void)restart_watcher(data);
    (void)start_sync_if_indexed(data, app);
}

}  // namespace qz
