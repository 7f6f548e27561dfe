#include "core/json_text.h"

namespace qz {

std::string to_json_text(const Json& value) {
    // Indent -1 gives compact text; false keeps non-ASCII characters unescaped.
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace qz
