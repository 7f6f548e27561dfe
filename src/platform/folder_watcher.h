// Recursive change notification for a directory tree.
//
// The watcher delivers every event on a notification thread of its own, as
// the list of full paths the event concerns; errors come through the same
// handler. Destroying the watcher stops that thread before it returns, so the
// handler is never called afterwards.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace qz {

struct FolderWatchEvent {
    // Full paths the event concerns (may be empty); meaningful when `error` is absent.
    std::vector<std::filesystem::path> paths;
    // Display text of a watcher failure (for example a lost notification).
    std::optional<std::string> error;
};

using FolderWatchHandler = std::function<void(FolderWatchEvent)>;

class FolderWatcher {
public:
    virtual ~FolderWatcher() = default;
    // Watches the folder and every folder below it, also those created later.
    // Runtime with the system's text when the folder cannot be watched. Returns
    // once the folder itself is watched; the folders below it are added by the
    // notification thread right after, so a large tree costs the caller nothing.
    virtual Status watch_recursive(const std::filesystem::path& folder) = 0;
};

// Runtime with the system's text when no watcher can be created.
Result<std::unique_ptr<FolderWatcher>> create_folder_watcher(FolderWatchHandler handler);

}  // namespace qz
