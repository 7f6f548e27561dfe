// The orderly end of the program, shared by the window (closed, or asked to
// end by a signal) and the command harness.
#pragma once

#include "app/app_data.h"

namespace qz {

// Stops the folder watcher, so that no sync job starts while the program
// ends, and kills and reaps the summary server. Index jobs and task work are
// not waited for: nothing cancels them, and the process then ends under them
// with end_process (platform/process_lifetime.h); SQLite's journal undoes a
// transaction they leave open.
void shut_down(AppData& data);

}  // namespace qz
