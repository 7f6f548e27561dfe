#include "app/task_commands.h"

#include <array>
#include <exception>
#include <utility>

#include "app/command_dispatcher.h"
#include "core/app_error.h"
#include "core/held_data_folder.h"
#include "core/strict_json.h"
#include "summaries/summary_generation.h"
#include "summaries/summary_model.h"
#include "summaries/summary_server.h"
#include "summaries/update_check.h"

namespace qz {
namespace {

// What the four works may take from AppData: copies and new references only,
// so a task never reaches into the shared state while it runs.
struct TaskInputs {
    std::filesystem::path summary_model_dir;
    SharedSummaryServer summary_server;
    std::string download_base;
    std::string manifest_url;
    std::filesystem::path executable_dir;
    AppHandle app;
};

// Worded as the dispatcher words them, so that the page sees one form.
std::string bytes_payload_reason(std::string_view command, std::string_view key) {
    return "command " + std::string(command) + " expected a value for key " + std::string(key) +
           " but the IPC call used a bytes payload";
}

// A required text argument; on failure the plain failure string (JSON text) to answer.
Result<std::string> read_text_arg(const Json& args, std::string_view command, std::string_view key) {
    auto refuse = [&](const std::string& reason) {
        return runtime_error(to_json_text(Json(invalid_args_message(key, command, reason))));
    };
    if (!args.is_object()) return refuse(bytes_payload_reason(command, key));
    auto it = args.find(std::string(key));
    if (it == args.end()) return refuse(missing_key_reason(command, key));
    if (!it->is_string()) return refuse("invalid type: " + describe_json_value(*it) + ", expected a string");
    return it->get<std::string>();
}

template <class T>
CommandAnswer answer_with(Result<T> result, std::string (*serialize)(const T&)) {
    if (!result) return {false, serialize_app_error(result.error())};
    try {
        return {true, serialize(*result)};
    } catch (const std::exception& e) {
        return {false, to_json_text(Json(e.what()))};
    }
}

CommandAnswer run_task(const CommandRequest& request, const TaskInputs& in) {
    const std::string& command = request.command;
    if (command == "check_app_update")
        return answer_with(check_for_update(in.manifest_url), &serialize_update_info);
    // The summary server is handed the model's own path (this process's
    // descriptors mean nothing to it), after the check that the data folder
    // is still there; the download writes through the folder's descriptor.
    auto model_dir = reach_data_folder_file(in.summary_model_dir);
    if (command == "start_summary_server") {
        if (!model_dir) return answer_with(Result<SummaryModelStatus>(model_dir.error()), &serialize_summary_model_status);
        SummaryServerSettings settings;
        settings.executable_dir = in.executable_dir;
        return answer_with(ensure_summary_server(in.summary_model_dir, in.summary_server, settings),
                           &serialize_summary_model_status);
    }
    if (command == "download_summary_model") {
        if (!model_dir) return answer_with(Result<SummaryModelStatus>(model_dir.error()), &serialize_summary_model_status);
        return answer_with(fetch_summary_model(in.app, *model_dir, in.summary_server,
                                               SummaryDownloadSettings{in.download_base, in.executable_dir}),
                           &serialize_summary_model_status);
    }
    // summarize_results: query, language, results, in that order.
    auto query = read_text_arg(request.args, command, "query");
    if (!query) return {false, query.error().text};
    auto language = read_text_arg(request.args, command, "language");
    if (!language) return {false, language.error().text};
    Result<std::vector<SummaryRequestResult>> results =
        request.args.is_object()
            ? extract_results_arg(request.args)
            : Result<std::vector<SummaryRequestResult>>(runtime_error(
                  invalid_args_message("results", command, bytes_payload_reason(command, "results"))));
    if (!results) return {false, to_json_text(Json(results.error().text))};
    if (!model_dir) return answer_with(Result<SummaryResult>(model_dir.error()), &serialize_summary_result);
    SummaryServerSettings settings;
    settings.executable_dir = in.executable_dir;
    return answer_with(generate_summary(std::move(*query), std::move(*language), std::move(*results),
                                        in.summary_model_dir, in.summary_server, settings),
                       &serialize_summary_result);
}

}  // namespace

bool is_task_command(std::string_view command) {
    static constexpr std::array<std::string_view, 4> kNames = {
        "check_app_update", "start_summary_server", "download_summary_model", "summarize_results"};
    for (auto name : kNames)
        if (command == name) return true;
    return false;
}

void start_task_command(CommandRequest request, const AppData& data, const AppHandle& app, TaskRuntime& runtime) {
    auto shared = std::make_shared<CommandRequest>(std::move(request));
    auto inputs = std::make_shared<TaskInputs>(TaskInputs{data.summary_model_dir, data.summary_server,
                                                          data.download_base, data.manifest_url,
                                                          data.executable_dir, app});
    // Answered exactly once: by the work, or by the runtime when the work ended abnormally.
    runtime.spawn_blocking(
        shared->command, [shared, inputs] { shared->respond(run_task(*shared, *inputs)); },
        [shared](const std::string& failure) { shared->respond({false, serialize_app_error(runtime_error(failure))}); });
}

}  // namespace qz
