// The per-user data folder of the program.
#pragma once

#include <filesystem>

#include "core/result.h"

namespace qz {

// The folder that holds the database and the models: on Linux
// $XDG_DATA_HOME (else $HOME/.local/share) / "orvandale" / "Quillmere Zaro" / "data".
// Only absolute values of those variables count, as the XDG rules say.
// Neither resolvable: DataDirUnavailable. Creates nothing.
Result<std::filesystem::path> resolve_data_dir();

}  // namespace qz

namespace qz {

// The folder of the running executable (from /proc/self/exe on Linux);
// "llama-server" is looked for beside it. Runtime when it cannot be read.
Result<std::filesystem::path> executable_dir();

}  // namespace qz
