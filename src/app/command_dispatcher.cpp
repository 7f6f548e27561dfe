/*
 * Routes each command request from the page to its handler. Task commands go to the task runtime,
 * which answers them itself. All others go through run_inline, a chain of name comparisons that
 * reads arguments with ArgReader and calls a handler. A handler result becomes either its
 * serialized value or an AppError record, while a refused argument is answered as a bare JSON
 * string. dispatch_command answers every command it recognizes exactly once, turns exceptions from
 * inline handlers into error records, and returns false without answering for unknown names.
 */
#include "app/command_dispatcher.h"

#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "app/document_open.h"
#include "app/task_commands.h"
#include "core/document_lists.h"
#include "core/held_data_folder.h"
#include "core/json_text.h"
#include "core/library_state.h"
#include "core/strict_json.h"
#include "indexing/index_job_status.h"
#include "indexing/index_jobs.h"
#include "search/search_documents.h"
#include "summaries/summary_model.h"

namespace qz {

// Builds the message for a refused argument. For example, key "limit" on command "list_documents"
// gives "invalid args" followed by both names in backquotes and then the reason.
std::string invalid_args_message(std::string_view key, std::string_view command, std::string_view reason) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

// The reason used when a required key is absent.
std::string missing_key_reason(std::string_view command, std::string_view key) {
    return "command " + std::string(command) + " missing required key " + std::string(key);
}

namespace {

// ---- answering ----

CommandAnswer success(std::string json) { return {true, std::move(json)}; }
// Error records come from serialize_app_error, and failure_text wraps a plain string as a JSON
// string, so the page receives the two kinds of failure in different shapes.
CommandAnswer failure_record(const AppError& error) { return {false, serialize_app_error(error)}; }
CommandAnswer failure_text(const std::string& text) { return {false, to_json_text(Json(text))}; }

template <class T, class Serialize>
CommandAnswer answer(Result<T> result, Serialize serialize) {
    // A Result converts to false when it holds an error.
    if (!result) return failure_record(result.error());
    return success(serialize(*result));
}

// ---- argument kinds ----

// Either the value read or the plain failure string.
template <class T>
struct Arg {
    std::optional<T> value;
    std::string failure;
    // ok() looks only at failure. For optional_count a success with nothing given still holds an
    // engaged value containing an empty optional, so callers can dereference value whenever ok()
    // is true.
    bool ok() const { return failure.empty(); }
};

// Holds a reference to the request, which must outlive the reader; in run_inline both are locals
// of the same call.
class ArgReader {
public:
    explicit ArgReader(const CommandRequest& request) : request_(request) {}

    // A JSON string; absent, null or any other type is refused.
    Arg<std::string> text(std::string_view key) const {
        const Json* value = nullptr;
        // A bytes payload refusal from lookup comes before the missing-key check.
        if (auto refused = lookup(key, value); !refused.empty()) return {std::nullopt, refused};
        if (!value) return {std::nullopt, fail(key, missing_key_reason(request_.command, key))};
        if (!value->is_string()) return {std::nullopt, fail(key, "invalid type: " + describe_json_value(*value) + ", expected a string")};
        return {value->get<std::string>(), {}};
    }

    // Absent or null: not given. Otherwise an integer from 0 to the u64 maximum.
    Arg<std::optional<std::uint64_t>> optional_count(std::string_view key) const {
        const Json* value = nullptr;
        if (auto refused = lookup(key, value); !refused.empty()) return {std::nullopt, refused};
        // No key or null means not given. 5 reads as 5, -1 is refused as an invalid value, and 2.5
        // or "5" is refused as an invalid type.
        if (!value || value->is_null()) return {std::optional<std::uint64_t>(), {}};
        if (value->is_number_unsigned()) return {std::optional<std::uint64_t>(value->get<std::uint64_t>()), {}};
        // Negative integers reach this branch, because non-negative ones were already taken as
        // unsigned above.
        if (value->is_number_integer()) {
            const auto signed_value = value->get<std::int64_t>();
            if (signed_value >= 0) return {std::optional<std::uint64_t>(static_cast<std::uint64_t>(signed_value)), {}};
            return {std::nullopt, fail(key, "invalid value: " + describe_json_value(*value) + ", expected u64")};
        }
        return {std::nullopt, fail(key, "invalid type: " + describe_json_value(*value) + ", expected u64")};
    }

    // An integer within the signed 64-bit range; absent or anything else is refused.
    Arg<std::int64_t> document_id(std::string_view key) const {
        const Json* value = nullptr;
        if (auto refused = lookup(key, value); !refused.empty()) return {std::nullopt, refused};
        if (!value) return {std::nullopt, fail(key, missing_key_reason(request_.command, key))};
        if (value->is_number_unsigned()) {
            const auto unsigned_value = value->get<std::uint64_t>();
            // Unsigned values above the int64 maximum, such as 2^63, are refused as invalid
            // values. Negative integers are accepted by the next branch.
            if (unsigned_value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return {static_cast<std::int64_t>(unsigned_value), {}};
            return {std::nullopt, fail(key, "invalid value: " + describe_json_value(*value) + ", expected i64")};
        }
        if (value->is_number_integer()) return {value->get<std::int64_t>(), {}};
        // Floats, strings, booleans, null and containers are refused as invalid types.
        return {std::nullopt, fail(key, "invalid type: " + describe_json_value(*value) + ", expected i64")};
    }

private:
    // Finds `key`; `value` stays null when the key is absent. Arguments that
    // arrived as raw bytes (not an object) refuse every key.
    std::string lookup(std::string_view key, const Json*& value) const {
        // Non-object arguments refuse every key, optional ones included, so even a list command
        // with no limit fails.
        if (!request_.args.is_object())
            return fail(key, "command " + request_.command + " expected a value for key " + std::string(key) +
                                 " but the IPC call used a bytes payload");
        auto it = request_.args.find(std::string(key));
        // The pointer refers into the request's JSON and stays valid only while the request lives.
        value = it == request_.args.end() ? nullptr : &*it;
        return {};
    }

    std::string fail(std::string_view key, const std::string& reason) const {
        return invalid_args_message(key, request_.command, reason);
    }

    const CommandRequest& request_;
};

// ---- handlers owned by other subsystems ----
//
// Each of these is the single place where its command meets its handler. The
// arguments have already been read.

CommandAnswer handle_set_directory(const std::string& path, AppData& data) {
    // indexing_context adds fresh references to the shared slot, job status and watcher on each
    // call.
    return answer(set_directory(path, indexing_context(data)), serialize_library_state);
}

CommandAnswer handle_start_indexing(const AppHandle& app, AppData& data) {
    return answer(start_indexing(app, indexing_context(data)), serialize_index_job_status);
}

CommandAnswer handle_start_index_sync(const AppHandle& app, AppData& data) {
    return answer(start_index_sync(app, indexing_context(data)), serialize_index_job_status);
}

CommandAnswer handle_index_job_status(AppData& data) {
    // Answers with the serialized job status and cannot fail.
    return success(serialize_index_job_status(index_job_snapshot(*data.index_job)));
}

CommandAnswer handle_search_documents(const std::string& query, std::optional<std::uint64_t> limit,
                                      std::optional<std::uint64_t> offset, AppData& data) {
    return answer(search_documents(query, limit, offset, data.db_path, shared_embedding_model(data)),
                  serialize_search_page);
}

CommandAnswer handle_open_document(std::int64_t document_id, AppData& data) {
    auto opened = open_document(document_id, data, system_opener());
    if (!opened) return failure_record(opened.error());
    // Open and reveal both answer JSON null on success.
    return success("null");
}

CommandAnswer handle_reveal_document(std::int64_t document_id, AppData& data) {
    auto shown = reveal_document(document_id, data, system_opener());
    if (!shown) return failure_record(shown.error());
    return success("null");
}

CommandAnswer handle_summary_model_status(AppData& data) {
    // The check may remove a model that is not whole: only in this process's
    // own data folder.
    auto model_dir = reach_data_folder_file(data.summary_model_dir);
    // A failure to reach the model folder through the held data folder is answered with its error
    // record.
    if (!model_dir) return failure_record(model_dir.error());
    return success(serialize_summary_model_status(
        summary_model_status(*model_dir, data.summary_server, data.executable_dir)));
}

// ---- the command table ----

using ListHandler = Result<DocumentPage> (*)(std::optional<std::uint64_t>, std::optional<std::uint64_t>,
                                            const std::filesystem::path&);

// Shared by the four list commands. limit is read and checked before offset, so a bad limit is the
// one reported when both are bad.
CommandAnswer run_list(const ArgReader& args, AppData& data, ListHandler handler) {
    auto limit = args.optional_count("limit");
    if (!limit.ok()) return failure_text(limit.failure);
    auto offset = args.optional_count("offset");
    if (!offset.ok()) return failure_text(offset.failure);
    // *limit.value is the inner optional, which may be empty; it is forwarded to the handler as
    // not given.
    return answer(handler(*limit.value, *offset.value, data.db_path), serialize_document_page);
}

// Runs an inline command; nullopt when `command` is not one of them.
std::optional<CommandAnswer> run_inline(const CommandRequest& request, AppData& data, const AppHandle& app) {
    const std::string_view command = request.command;
    const ArgReader args(request);

    // load_state reads no arguments, so any keys sent with it are never looked at.
    if (command == "load_state") return answer(load_state(data.db_path), serialize_library_state);
    if (command == "set_directory") {
        auto path = args.text("path");
        if (!path.ok()) return failure_text(path.failure);
        return handle_set_directory(*path.value, data);
    }
    if (command == "start_indexing") return handle_start_indexing(app, data);
    if (command == "start_index_sync") return handle_start_index_sync(app, data);
    if (command == "index_job_status") return handle_index_job_status(data);
    if (command == "search_documents") {
        auto query = args.text("query");
        if (!query.ok()) return failure_text(query.failure);
        auto limit = args.optional_count("limit");
        if (!limit.ok()) return failure_text(limit.failure);
        auto offset = args.optional_count("offset");
        if (!offset.ok()) return failure_text(offset.failure);
        // query is required, while limit and offset may be absent or null.
        return handle_search_documents(*query.value, *limit.value, *offset.value, data);
    }
    if (command == "list_documents") return run_list(args, data, list_documents);
    if (command == "list_indexed_documents") return run_list(args, data, list_indexed_documents);
    if (command == "list_requires_ocr_documents") return run_list(args, data, list_requires_ocr_documents);
    // No handler of its own elsewhere: the dispatcher's own arm.
    if (command == "list_skipped_documents") return run_list(args, data, list_skipped_documents);
    // Both commands read the same "documentId" key and differ only in the handler called.
    if (command == "open_document" || command == "reveal_document") {
        auto id = args.document_id("documentId");
        if (!id.ok()) return failure_text(id.failure);
        return command == "open_document" ? handle_open_document(*id.value, data)
                                          : handle_reveal_document(*id.value, data);
    }
    if (command == "summary_model_status") return handle_summary_model_status(data);
    // nullopt tells dispatch_command that this is not an inline command.
    return std::nullopt;
}

}  // namespace

// The request is taken by value so it can be moved into a task, or answered through respond.
bool dispatch_command(CommandRequest request, AppData& data, const AppHandle& app, TaskRuntime& runtime) {
    if (is_task_command(request.command)) {
        // The task reads the arguments itself and answers from the runtime.
        start_task_command(std::move(request), data, app, runtime);
        return true;
    }
    std::optional<CommandAnswer> answer;
    try {
        // Handlers may throw, and only exceptions derived from std::exception are caught and
        // turned into an error record.
        answer = run_inline(request, data, app);
    } catch (const std::exception& error) {
        // The request must still be answered exactly once.
        answer = failure_record(runtime_error(error.what()));
    }
    // An unknown command is left unanswered, and false is returned to the caller.
    if (!answer) return false;
    request.respond(std::move(*answer));
    return true;
}

}  // namespace qz
