#include "platform/data_folders.h"

#include <cstdlib>
#include <optional>

namespace qz {
namespace {

// Relative values are ignored: a data folder that moved with the working
// directory would silently split the library in two.
std::optional<std::filesystem::path> absolute_env(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    std::filesystem::path path(value);
    if (!path.is_absolute()) return std::nullopt;
    return path;
}

}  // namespace

Result<std::filesystem::path> resolve_data_dir() {
    std::filesystem::path base;
    if (auto xdg = absolute_env("XDG_DATA_HOME")) {
        base = *xdg;
    } else if (auto home = absolute_env("HOME")) {
        base = *home / ".local" / "share";
    } else {
        return make_error(ErrorKind::DataDirUnavailable);
    }
    return base / "orvandale" / "Quillmere Zaro" / "data";
}

}  // namespace qz

namespace qz {

Result<std::filesystem::path> executable_dir() {
    std::error_code error;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return runtime_error_from_io(error);
    return exe.parent_path();
}

}  // namespace qz
