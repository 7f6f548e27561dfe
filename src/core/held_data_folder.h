// The data folders this process holds, and the one way their files are
// reached.
//
// A data folder is locked through a descriptor, but its files are opened by
// name: SQLite forms the names of its log, shared-memory and journal files
// from the database's name and creates, opens and deletes them at its own
// moments, and the model files are downloaded, renamed and read by name.
// Once the folder is removed, or renamed and another made at its path, a
// second process may lock the new folder and use it; a name would then lead
// this process into that other process's files. So every file of a held
// folder is reached through reach_data_folder_file: it refuses once the
// folder's path no longer names the folder that was locked, and otherwise
// answers a name that leads through the held descriptor itself, so that a
// swap between that check and the use still lands in this process's own
// folder, wherever it now lies.
//
// Threading: any thread may register, unregister and reach; the checks run
// outside the registry's own lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

#include "core/result.h"

namespace qz {

// One folder this process holds, from construction to destruction.
class HeldDataFolder {
public:
    // `folder`: the path the folder was locked under, as the program forms
    // the names of its files; `through_holder`: a name of the same folder
    // that leads through the held descriptor, whatever the folder is called
    // by now (empty where there is none: the files are then reached by their
    // own paths, after the check); `still_named`: whether `folder` still names the folder that
    // was locked (called on the reaching thread, with no lock of ours held).
    HeldDataFolder(std::filesystem::path folder, std::filesystem::path through_holder,
                   std::function<bool()> still_named);
    ~HeldDataFolder();
    HeldDataFolder(const HeldDataFolder&) = delete;
    HeldDataFolder& operator=(const HeldDataFolder&) = delete;

private:
    std::uint64_t id_;
};

// The name through which to create, open, rename or delete `path`. A path
// inside a held folder (compared component by component with the path it was
// locked under): DataDirUnavailable when that folder was removed, or renamed
// with or without another put in its place; otherwise the same file's name
// through the held descriptor. Any other path is answered unchanged.
Result<std::filesystem::path> reach_data_folder_file(const std::filesystem::path& path);

}  // namespace qz
