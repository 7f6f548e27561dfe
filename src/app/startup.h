// Start-up up to the point where the window shell takes over: the per-user
// folders, a first open of the database, and the shared state.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "app/app_data.h"
#include "core/result.h"
#include "platform/data_folder_lock.h"

namespace qz {

// The folders and files below one data folder.
struct DataPaths {
    std::filesystem::path data_dir;
    std::filesystem::path models_dir;         // data_dir / "models"
    std::filesystem::path summary_model_dir;  // models_dir / "summary"
    std::filesystem::path db_path;            // data_dir / "quillmere-lite.sqlite"
    std::filesystem::path lock_path;          // data_dir / "quillmere-lite.lock", the holder's process id
};

// Forms the paths and creates the data, models and summary folders (with any
// missing parents; existing folders are fine). The first failure is Runtime
// with the I/O error's text and the later folders are not attempted.
Result<DataPaths> create_data_folders(const std::filesystem::path& data_dir);

// Opens the database once (creating and upgrading it) and closes it again.
Status prove_database(const std::filesystem::path& db_path);

// The shared state for those paths: empty model slot, idle job status, no
// summary server, no watcher; download addresses from the build settings.
AppData make_app_data(const DataPaths& paths);

// start_up_in with the failure's error alone.
Result<AppData> build_app_data(const std::filesystem::path& data_dir);

// A fatal start-up failure: the fixed text and the error behind it.
struct StartupFailure {
    // "local data path unavailable", "data folder in use" or "database unavailable"
    std::string text;
    AppError error;
    // Set for "data folder in use": what the lock file told of the holder.
    std::optional<DataFolderInUse> in_use = std::nullopt;
};

// "<text>: <debug form of the error>", the line written to standard error
// before the process ends with status 101.
std::string startup_failure_report(const StartupFailure& failure);

// Start-up for a given data folder, with the failures mapped to their texts:
// the data folder (with its parents), then its lock (taken before anything
// in the folder is created or opened; a folder another process holds is
// "data folder in use", refused without a change in it), then the models
// and summary folders, then the database. The AppData holds the lock for as
// long as it or a copy of it lives.
std::variant<AppData, StartupFailure> start_up_in(const std::filesystem::path& data_dir);
// Resolves the per-user data folder first (DataDirUnavailable maps to
// "local data path unavailable"), then start_up_in.
std::variant<AppData, StartupFailure> start_up();

}  // namespace qz
