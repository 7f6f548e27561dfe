// Where the benchmarks find what is generated outside the repository, once
// per machine, because it is too large to keep there (the real-size model,
// the long-text library).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>

namespace qz::bench {

// $<variable> when set, else $XDG_CACHE_HOME (or ~/.cache)/quillmere-zaro/<name>;
// none when neither can be resolved. The folder need not exist.
inline std::optional<std::filesystem::path> cache_folder(const char* variable, std::string_view name) {
    if (const char* set = std::getenv(variable); set && *set) return std::filesystem::path(set);
    const char* cache = std::getenv("XDG_CACHE_HOME");
    const char* home = std::getenv("HOME");
    std::filesystem::path dir;
    if (cache && *cache == '/')
        dir = std::filesystem::path(cache);
    else if (home && *home)
        dir = std::filesystem::path(home) / ".cache";
    else
        return std::nullopt;
    return dir / "quillmere-zaro" / name;
}

}  // namespace qz::bench
