#include "app/startup.h"

#include <memory>
#include <system_error>

#include "core/build_settings.h"
#include "core/database.h"
#include "core/held_data_folder.h"
#include "platform/data_folders.h"

namespace qz {
namespace {

constexpr const char* kDataPathUnavailable = "local data path unavailable";
constexpr const char* kDataFolderInUse = "data folder in use";
constexpr const char* kDatabaseUnavailable = "database unavailable";
constexpr const char* kLockFileName = "quillmere-lite.lock";

Status create_folder(const std::filesystem::path& path) {
    // The model folders are made in the folder that was locked, even should
    // its path name another one by now.
    auto folder = reach_data_folder_file(path);
    if (!folder) return std::move(folder).error();
    std::error_code error;
    std::filesystem::create_directories(*folder, error);
    if (error) return runtime_error_from_io(error);
    // create_directories reports success for an existing path of any kind; a
    // file standing where the folder should be must still stop start-up.
    if (!std::filesystem::is_directory(*folder, error))
        return runtime_error_from_io(error ? error : std::make_error_code(std::errc::not_a_directory));
    return ok_status();
}

}  // namespace

Result<DataPaths> create_data_folders(const std::filesystem::path& data_dir) {
    DataPaths paths;
    paths.data_dir = data_dir;
    paths.models_dir = data_dir / "models";
    paths.summary_model_dir = paths.models_dir / "summary";
    for (const auto* folder : {&paths.data_dir, &paths.models_dir, &paths.summary_model_dir})
        if (auto s = create_folder(*folder); !s) return std::move(s).error();
    paths.db_path = data_dir / "quillmere-lite.sqlite";
    paths.lock_path = data_dir / kLockFileName;
    return paths;
}

Status prove_database(const std::filesystem::path& db_path) {
    auto db = open_database(db_path);
    if (!db) return std::move(db).error();
    return ok_status();
}

AppData make_app_data(const DataPaths& paths) {
    AppData data;
    data.db_path = paths.db_path;
    data.models_dir = paths.models_dir;
    data.summary_model_dir = paths.summary_model_dir;
    data.embedding_slot = std::make_shared<PoisonMutex<EmbeddingModelSlot>>();
    data.index_job = std::make_shared<PoisonMutex<IndexJobStatus>>(idle_job_status());
    data.summary_server = std::make_shared<PoisonMutex<SummaryServerState>>();
    data.watcher = std::make_shared<PoisonMutex<WatcherState>>();
    data.download_base = std::string(download_origin()) + "/wp-content/uploads/downloads/quillmere-lite";
    data.manifest_url = std::string(download_origin()) + "/wp-content/uploads/updates/quillmere-lite/update.json";
    // Only the summary server looks beside the executable; an unreadable
    // /proc/self/exe leaves it empty and that lookup finds nothing.
    if (auto dir = executable_dir()) data.executable_dir = *dir;
    return data;
}

Result<AppData> build_app_data(const std::filesystem::path& data_dir) {
    auto started = start_up_in(data_dir);
    if (auto* failure = std::get_if<StartupFailure>(&started)) return std::move(failure->error);
    return std::move(std::get<AppData>(started));
}

std::string startup_failure_report(const StartupFailure& failure) {
    return failure.text + ": " + debug_form(failure.error);
}

std::variant<AppData, StartupFailure> start_up_in(const std::filesystem::path& data_dir) {
    // The data folder alone first, for its lock: a process refused because
    // another one holds the folder creates nothing in it (a holder's deleted
    // "models" folder stays deleted until the holder itself needs it).
    if (auto s = create_folder(data_dir); !s) return StartupFailure{kDataPathUnavailable, std::move(s).error()};
    auto lock = lock_data_folder(data_dir, kLockFileName);
    if (!lock) return StartupFailure{kDataPathUnavailable, std::move(lock).error()};
    if (auto* in_use = std::get_if<DataFolderInUse>(&*lock)) {
        std::string text = "another Quillmere Zaro process ";
        if (in_use->holder) text += "(pid " + std::to_string(*in_use->holder) + ") ";
        return StartupFailure{kDataFolderInUse, runtime_error(text + "is using " + data_dir.string()), *in_use};
    }
    auto held_lock = std::make_shared<const DataFolderLock>(std::move(std::get<DataFolderLock>(*lock)));
    // From here on every file of the folder is reached through the lock's
    // descriptor, and only while the folder is still at its path.
    auto held = std::make_shared<const HeldDataFolder>(data_dir, held_lock->through_holder(),
                                                       [held_lock, data_dir] { return held_lock->still_named_by(data_dir); });
    auto paths = create_data_folders(data_dir);
    if (!paths) return StartupFailure{kDataPathUnavailable, std::move(paths).error()};
    if (auto s = prove_database(paths->db_path); !s) return StartupFailure{kDatabaseUnavailable, std::move(s).error()};
    AppData data = make_app_data(*paths);
    data.data_folder_lock = std::move(held_lock);
    data.held_data_folder = std::move(held);
    return data;
}

std::variant<AppData, StartupFailure> start_up() {
    auto data_dir = resolve_data_dir();
    if (!data_dir) return StartupFailure{kDataPathUnavailable, std::move(data_dir).error()};
    return start_up_in(*data_dir);
}

}  // namespace qz
