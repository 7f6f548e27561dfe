#include "app/shutdown.h"

#include <utility>

namespace qz {

void shut_down(AppData& data) {
    // Both locks are taken whatever a thread that ended abnormally left
    // behind: the end must happen all the same.
    {
        auto watcher = data.watcher->lock();
        watcher->active.reset();
    }
    {
        auto server = data.summary_server->lock();
        SummaryServerState discarded = std::exchange(*server, SummaryServerState{});
    }
}

}  // namespace qz
