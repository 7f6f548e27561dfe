#include "platform/folder_watcher.h"

namespace qz {

Result<std::unique_ptr<FolderWatcher>> create_folder_watcher(FolderWatchHandler) {
    return runtime_error("folder watching not available yet");
}

}  // namespace qz
