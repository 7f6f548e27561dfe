#include "indexing/folder_scan.h"

#include <algorithm>
#include <memory>
#include <string>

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

// Descriptors of folders the walk holds open at most, the scanned folder's
// included, whatever the depth of the tree: a folder of a thousand levels
// would otherwise hold one per level that has subfolders left to read, and
// run out of them (or take them from the rest of the program). A folder let
// go is opened again from the nearest one still held when a subfolder of it
// is due.
constexpr std::size_t kHeldFolders = 32;

// A folder the walk has opened and listed, kept while subfolders of it wait
// to be opened, or while one below it does.
struct WalkedFolder {
    std::shared_ptr<WalkedFolder> parent;    // none for the scanned folder
    std::string name;                        // its entry in the parent
    std::size_t depth = 0;                   // 0 for the scanned folder
    FileIdentity identity;                   // the folder that was listed
    std::shared_ptr<const OpenFolder> open;  // none while let go
    std::size_t waiting = 0;                 // its subfolders not yet opened
    bool lost = false;                       // could not be opened again as the folder listed
};

// A folder still to be walked: its path as reported, and the folder it is an
// entry of (none for the scanned folder itself).
struct PendingFolder {
    fs::path path;
    std::shared_ptr<WalkedFolder> parent;
    std::string name;
};

// The descriptors the walk holds. All held folders lie on the path from the
// scanned folder to the folder being walked (the walk goes depth first), so
// the one needed last is the shallowest, and that is the one let go when one
// too many is held. The scanned folder is held to the end: every folder
// below it can be opened again from there.
class HeldFolders {
public:
    void hold(const std::shared_ptr<WalkedFolder>& folder, std::shared_ptr<const OpenFolder> open) {
        folder->open = std::move(open);
        const auto at = std::find_if(held_.begin(), held_.end(), [&](const auto& other) {
            return other->depth > folder->depth;
        });
        held_.insert(at, folder);
        if (held_.size() > kHeldFolders) {
            // The scanned folder is first; the next is the shallowest below it.
            held_[1]->open.reset();
            held_.erase(held_.begin() + 1);
        }
    }

    void let_go(const std::shared_ptr<WalkedFolder>& folder) {
        if (!folder->open) return;
        folder->open.reset();
        held_.erase(std::find(held_.begin(), held_.end(), folder));
    }

private:
    std::vector<std::shared_ptr<WalkedFolder>> held_;  // by depth, the scanned folder first
};

// `folder` open, as the folder that was listed: its held descriptor, or one
// opened anew from its nearest held ancestor one name at a time, never
// through a link, each folder on the way checked to be the one listed there
// before. Null when some folder on the way is gone, another, or cannot be
// opened; it is then lost for good, so that a folder is read whole as it was
// listed or not read further at all.
std::shared_ptr<const OpenFolder> reopen(const std::shared_ptr<WalkedFolder>& folder, HeldFolders& held) {
    if (folder->open) return folder->open;
    std::vector<std::shared_ptr<WalkedFolder>> way;
    std::shared_ptr<WalkedFolder> from = folder;
    for (; !from->open; from = from->parent) {
        if (from->lost) return nullptr;
        way.push_back(from);
    }
    std::shared_ptr<const OpenFolder> at = from->open;
    for (auto step = way.rbegin(); step != way.rend(); ++step) {
        WalkedFolder& next = **step;
        std::shared_ptr<const OpenFolder> open = at->open_subfolder(next.name);
        if (!open || open->identity() != next.identity) {
            next.lost = true;
            return nullptr;
        }
        // Folders with subfolders still to open will be wanted again.
        if (next.waiting > 0) held.hold(*step, open);
        at = std::move(open);
    }
    return at;
}

}  // namespace

FolderScan scan_folder(const fs::path& folder) {
    FolderScan scan;
    const auto& observer = scan_observer();
    // One listing per folder, so that a folder that fails costs only its own
    // entries, not the walk. A folder denied to us is an error like any other
    // here, so that it is reported rather than taken for empty; so is an
    // entry whose kind cannot be read, which may be a file still there, and a
    // folder that cannot be opened for want of descriptors.
    std::shared_ptr<const OpenFolder> root = OpenFolder::open(folder);
    if (!root) {
        scan.unreadable_folders.push_back(folder);
        return scan;
    }
    scan.folder_identity = root->identity();
    HeldFolders held;
    std::vector<PendingFolder> pending{{folder, nullptr, {}}};
    while (!pending.empty()) {
        PendingFolder next = std::move(pending.back());
        pending.pop_back();
        std::shared_ptr<const OpenFolder> open;
        if (!next.parent) {
            open = std::move(root);
        } else {
            if (auto parent = reopen(next.parent, held)) open = parent->open_subfolder(next.name);
            if (--next.parent->waiting == 0 && next.parent->depth > 0) held.let_go(next.parent);
        }
        if (!open) {
            scan.unreadable_folders.push_back(std::move(next.path));
            continue;
        }
        auto walked = std::make_shared<WalkedFolder>();
        if (next.parent) walked->depth = next.parent->depth + 1;
        walked->parent = std::move(next.parent);
        walked->name = std::move(next.name);
        walked->identity = open->identity();
        const FolderListing listing = open->list();
        for (const FolderEntry& entry : listing.entries) {
            fs::path path = next.path / entry.name;
            if (observer) observer(path);
            if (entry.kind == FolderEntryKind::Folder) {
                pending.push_back({std::move(path), walked, entry.name});
                ++walked->waiting;
            } else if (entry.kind == FolderEntryKind::RegularFile && supported_extension(path)) {
                scan.files.push_back(std::move(path));
            }
        }
        if (walked->waiting > 0 || walked->depth == 0) held.hold(walked, std::move(open));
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
