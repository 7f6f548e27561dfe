// The hook the window shell runs once the application is built.
#pragma once

#include "app/app_data.h"
#include "core/app_handle.h"

namespace qz {

// Starts the folder watcher and, when the selected folder was indexed before,
// a sync job. Both results are dropped: without them the program still runs
// and the page learns the state through its own commands.
void setup_app(AppData& data, const AppHandle& app);

}  // namespace qz
