/*
 * Writes a DownloadProgress as compact JSON, with empty optionals as null.
 */
#include "core/download_progress.h"

#include "core/json_text.h"

namespace qz {

std::string serialize_download_progress(const DownloadProgress& progress) {
    Json out = Json::object();
    out["downloaded_bytes"] = progress.downloaded_bytes;
    out["total_bytes"] = optional_json(progress.total_bytes);
    // The percent byte is widened to unsigned before it becomes a JSON number.
    out["percent"] = progress.percent ? Json(static_cast<unsigned>(*progress.percent)) : Json(nullptr);
    return to_json_text(out);
}

}  // namespace qz
