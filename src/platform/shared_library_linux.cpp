#include "platform/shared_library.h"

#include <dlfcn.h>

namespace qz {

Result<SharedLibrary> open_shared_library(const std::filesystem::path& file) {
    // Cleared so that the text read after a failure is this call's.
    dlerror();
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        return runtime_error(why ? why : "unknown error");
    }
    return SharedLibrary{handle};
}

void* find_symbol(const SharedLibrary& library, const char* name) { return dlsym(library.handle, name); }

}  // namespace qz
