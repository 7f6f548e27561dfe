// Shared libraries opened while the program runs: ONNX Runtime is looked for
// at run time, so that a missing library is an error of the embedding model
// and never stops start-up.
#pragma once

#include <filesystem>

#include "core/result.h"

namespace qz {

// An opened library. It is never closed: unloading a library whose
// initialisers ran is riskier than the few pages it holds.
struct SharedLibrary {
    void* handle = nullptr;
};

// Opens `file`, binding every symbol at once and keeping its symbols to
// itself. Failure: Runtime with the loader's text ("unknown error" when it
// gives none).
Result<SharedLibrary> open_shared_library(const std::filesystem::path& file);

// The address of the symbol `name` in `library`, or null.
void* find_symbol(const SharedLibrary& library, const char* name);

}  // namespace qz
