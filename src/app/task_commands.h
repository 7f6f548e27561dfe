// The four commands that run as tasks: "check_app_update",
// "start_summary_server", "download_summary_model", "summarize_results".
#pragma once

#include <string_view>

#include "app/app_data.h"
#include "core/app_handle.h"
#include "platform/command_request.h"
#include "platform/task_runtime.h"

namespace qz {

bool is_task_command(std::string_view command);

// Takes the request, reads its arguments on the runtime and answers it exactly
// once from there. Returns at once.
void start_task_command(CommandRequest request, const AppData& data, const AppHandle& app, TaskRuntime& runtime);

}  // namespace qz
