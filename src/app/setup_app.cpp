/*
 * Derives one indexing context from the shared state, restarts the watcher with it, then starts
 * any sync.
 */
#include "app/setup_app.h"

#include "indexing/folder_watcher.h"
#include "indexing/index_jobs.h"

namespace qz {

void setup_app(AppData& data, const AppHandle& app) {
    const IndexingContext indexing = indexing_context(data);
    (void)restart_watcher(indexing);
    (void)start_sync_if_indexed(indexing, app);
}

}  // namespace qz
