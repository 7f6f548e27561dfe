// Placeholder: the folder watcher state. Filled in by the indexing work.
#pragma once

namespace qz {

struct WatcherState {};

}  // namespace qz
