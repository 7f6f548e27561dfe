#include "indexing/folder_scan.h"

#include <algorithm>

#include "core/path_text.h"
#include "indexing/text_extraction.h"

namespace qz {

namespace fs = std::filesystem;

std::vector<fs::path> scan_directory(const fs::path& folder) {
    std::vector<fs::path> files;
    // One directory_iterator per folder, so that a folder that fails (no
    // access, vanished meanwhile) costs only its own entries, not the walk.
    std::vector<fs::path> pending{folder};
    while (!pending.empty()) {
        fs::path dir = std::move(pending.back());
        pending.pop_back();
        std::error_code ec;
        fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            // symlink_status: links are neither followed nor taken as files.
            std::error_code status_ec;
            auto status = it->symlink_status(status_ec);
            if (status_ec) continue;
            if (fs::is_directory(status)) {
                pending.push_back(it->path());
            } else if (fs::is_regular_file(status) && supported_extension(it->path())) {
                files.push_back(it->path());
            }
        }
    }
    std::stable_sort(files.begin(), files.end(), PathOrder{});
    return files;
}

}  // namespace qz
