#include "indexing/folder_scan.h"

#include <algorithm>

#include "core/path_text.h"
#include "indexing/text_extraction.h"

namespace qz {

namespace fs = std::filesystem;

FolderScan scan_folder(const fs::path& folder) {
    FolderScan scan;
    // One directory_iterator per folder, so that a folder that fails costs
    // only its own entries, not the walk. A folder denied to us is an error
    // like any other here, so that it is reported rather than taken for empty.
    std::vector<fs::path> pending{folder};
    while (!pending.empty()) {
        fs::path dir = std::move(pending.back());
        pending.pop_back();
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            // symlink_status: links are neither followed nor taken as files.
            std::error_code status_ec;
            auto status = it->symlink_status(status_ec);
            if (status_ec) continue;
            if (fs::is_directory(status)) {
                pending.push_back(it->path());
            } else if (fs::is_regular_file(status) && supported_extension(it->path())) {
                scan.files.push_back(it->path());
            }
        }
        if (ec) scan.unreadable_folders.push_back(std::move(dir));
    }
    std::stable_sort(scan.files.begin(), scan.files.end(), PathOrder{});
    std::stable_sort(scan.unreadable_folders.begin(), scan.unreadable_folders.end(), PathOrder{});
    return scan;
}

std::vector<fs::path> scan_directory(const fs::path& folder) { return scan_folder(folder).files; }

}  // namespace qz
