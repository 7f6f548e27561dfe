#include "core/held_data_folder.h"

#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace qz {
namespace {

struct Entry {
    std::uint64_t id = 0;
    std::filesystem::path folder;
    std::filesystem::path through_holder;
    std::shared_ptr<const std::function<bool()>> still_named;
};

struct Registry {
    std::mutex mutex;
    std::uint64_t next_id = 1;
    std::vector<Entry> entries;
};

Registry& registry() {
    // Never destroyed: a detached job thread may still reach a file while the
    // process ends.
    static Registry* instance = new Registry;
    return *instance;
}

// The part of `path` below `folder`, when `path` is `folder` or lies in it.
std::optional<std::filesystem::path> below(const std::filesystem::path& folder, const std::filesystem::path& path) {
    auto at = path.begin();
    for (const auto& part : folder) {
        if (part.empty()) continue;  // the empty last part of a folder named with a trailing '/'
        if (at == path.end() || *at != part) return std::nullopt;
        ++at;
    }
    std::filesystem::path rest;
    for (; at != path.end(); ++at) rest /= *at;
    return rest;
}

}  // namespace

HeldDataFolder::HeldDataFolder(std::filesystem::path folder, std::filesystem::path through_holder,
                               std::function<bool()> still_named) {
    Registry& held = registry();
    std::lock_guard lock(held.mutex);
    id_ = held.next_id++;
    held.entries.push_back(Entry{id_, std::move(folder), std::move(through_holder),
                                 std::make_shared<const std::function<bool()>>(std::move(still_named))});
}

HeldDataFolder::~HeldDataFolder() {
    Registry& held = registry();
    std::lock_guard lock(held.mutex);
    std::erase_if(held.entries, [this](const Entry& entry) { return entry.id == id_; });
}

Result<std::filesystem::path> reach_data_folder_file(const std::filesystem::path& path) {
    std::optional<Entry> match;
    std::optional<std::filesystem::path> rest;
    {
        Registry& held = registry();
        std::lock_guard lock(held.mutex);
        // The innermost holder, should one held folder lie inside another.
        std::size_t depth = 0;
        for (const auto& entry : held.entries) {
            auto inside = below(entry.folder, path);
            const auto parts = static_cast<std::size_t>(std::distance(entry.folder.begin(), entry.folder.end()));
            if (inside && (!match || parts > depth)) {
                match = entry;
                rest = std::move(inside);
                depth = parts;
            }
        }
    }
    if (!match) return path;
    if (!(*match->still_named)()) return make_error(ErrorKind::DataDirUnavailable);
    if (match->through_holder.empty()) return path;
    return rest->empty() ? match->through_holder : match->through_holder / *rest;
}

}  // namespace qz
