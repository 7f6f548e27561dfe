// Hands files, folders and addresses to the desktop: a file to its default
// application, a file shown selected in the file manager, an address to its
// default handler. The commands reach it through this interface so that their
// logic can be exercised with a recording opener.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/result.h"

namespace qz {

// Every failure is Runtime carrying the display text the user should see.
class Opener {
public:
    virtual ~Opener() = default;
    // Starts the default application of the file and returns without waiting
    // for it. The file's metadata is read again first.
    virtual Status open_path(const std::filesystem::path& path) const = 0;
    // Shows the files selected in their folder.
    virtual Status reveal_paths(const std::vector<std::filesystem::path>& paths) const = 0;
    // Opens an address with the default handler of its scheme. Only the
    // addresses opener_url_allowed accepts are ever handed on.
    virtual Status open_url(const std::string& url) const = 0;
};

// The desktop's opener (GIO and the FileManager1 D-Bus interface on Linux).
const Opener& system_opener();

}  // namespace qz
