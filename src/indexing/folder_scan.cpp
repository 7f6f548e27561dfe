#include "indexing/folder_scan.h"

#include <algorithm>
#include <memory>

#include "core/path_text.h"
#include "indexing/text_extraction.h"
#include "platform/open_folder.h"

namespace qz {

namespace fs = std::filesystem;

namespace {

std::function<void(const fs::path&)>& scan_observer() {
    static std::function<void(const fs::path&)> observer;
    return observer;
}

// A folder still to be walked: its path as reported, and the open folder it
// is an entry of (none for the scanned folder itself), kept open until
// every subfolder waiting on it has been opened.
struct PendingFolder {
    fs::path path;
    std::shared_ptr<const OpenFolder> parent;
    std::string name;
};

}  // namespace

FolderScan scan_folder(const fs::path& folder) {
    FolderScan scan;
    const auto& observer = scan_observer();
    // One listing per folder, so that a folder that fails costs only its own
    // entries, not the walk. A folder denied to us is an error like any other
    // here, so that it is reported rather than taken for empty; so is an
    // entry whose kind cannot be read, which may be a file still there.
    std::shared_ptr<const OpenFolder> root = OpenFolder::open(folder);
    if (!root) {
        scan.unreadable_folders.push_back(folder);
        return scan;
    }
    scan.folder_identity = root->identity();
    std::vector<PendingFolder> pending{{folder, nullptr, {}}};
    while (!pending.empty()) {
        PendingFolder next = std::move(pending.back());
        pending.pop_back();
        std::shared_ptr<const OpenFolder> open = next.parent ? next.parent->open_subfolder(next.name) : std::move(root);
        next.parent.reset();
        if (!open) {
            scan.unreadable_folders.push_back(std::move(next.path));
            continue;
        }
        const FolderListing listing = open->list();
        for (const FolderEntry& entry : listing.entries) {
            fs::path path = next.path / entry.name;
            if (observer) observer(path);
            if (entry.kind == FolderEntryKind::Folder) {
                pending.push_back({std::move(path), open, entry.name});
            } else if (entry.kind == FolderEntryKind::RegularFile && supported_extension(path)) {
                scan.files.push_back(std::move(path));
            }
        }
        if (!listing.complete) scan.unreadable_folders.push_back(std::move(next.path));
    }
    std::stable_sort(scan.files.begin(), scan.files.end(), PathOrder{});
    std::stable_sort(scan.unreadable_folders.begin(), scan.unreadable_folders.end(), PathOrder{});
    return scan;
}

std::vector<fs::path> scan_directory(const fs::path& folder) { return scan_folder(folder).files; }

void set_folder_scan_observer(std::function<void(const fs::path&)> observer) {
    scan_observer() = std::move(observer);
}

}  // namespace qz
