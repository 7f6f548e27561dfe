// The single entry through which the page's command calls reach the native side.
#pragma once

#include "app/app_data.h"
#include "core/app_handle.h"
#include "platform/command_request.h"
#include "platform/task_runtime.h"

namespace qz {

// Recognises the seventeen command names (byte-for-byte, case-sensitive),
// reads each command's arguments by key in a fixed order and answers the
// request exactly once: inline commands before returning, the four task
// commands later from `runtime`. An argument that is missing or of the wrong
// kind answers with a plain JSON string naming the key and the command; a
// handler's AppError answers with the error record.
//
// Returns true when the name is a command (the request has been or will be
// answered), false otherwise (the request is dropped unanswered and the caller
// answers by its own rules).
//
// Runs inline commands on the calling thread; each that uses the database
// opens and closes its own connection.
bool dispatch_command(CommandRequest request, AppData& data, const AppHandle& app, TaskRuntime& runtime);

// The plain failure strings (as text, before JSON quoting).
std::string invalid_args_message(std::string_view key, std::string_view command, std::string_view reason);
std::string missing_key_reason(std::string_view command, std::string_view key);

}  // namespace qz
