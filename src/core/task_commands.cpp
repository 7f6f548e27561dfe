/*
 * Recognises the four slow commands by name and answers each one, from the task runtime's blocking
 * pool, with a runtime error saying the command is not available.
 */
#include "core/task_commands.h"

#include <array>

#include "core/app_error.h"

namespace qz {

bool is_task_command(std::string_view command) {
    static constexpr std::array<std::string_view, 4> kNames = {
        "check_app_update", "start_summary_server", "download_summary_model", "summarize_results"};
    for (auto name : kNames)
        if (command == name) return true;
    return false;
}

void start_task_command(CommandRequest request, const AppData&, const AppHandle&, TaskRuntime& runtime) {
    // Both callbacks hold the one request through a shared pointer, so the job and the failure
    // callback respond on the same request, and any copies std::function makes share it too.
    auto shared = std::make_shared<CommandRequest>(std::move(request));
    runtime.spawn_blocking(
        shared->command,
        [shared] {
            shared->respond({false, serialize_app_error(runtime_error("command not available in this build"))});
        },
        [shared](const std::string& failure) { shared->respond({false, serialize_app_error(runtime_error(failure))}); });
}

}  // namespace qz
