/*
 * Looks a document's path up by id in a freshly opened database, checks with one status call that
 * the file still exists and is not a folder, and only then hands it to the opener. Both public
 * functions share that lookup, so any failure there is returned before the opener runs, and the
 * opener's own failure is rewrapped with its text.
 */
#include "app/document_open.h"

#include <system_error>

#include "core/document_path.h"

namespace qz {

namespace {

// The document's path when its file is still there (links followed).
Result<std::filesystem::path> existing_document_path(std::int64_t id, const AppData& data) {
    auto db = open_database(data.db_path);
    if (!db) return std::move(db).error();
    auto path = document_path_by_id(*db, id);
    if (!path) return path;
    std::error_code error;
    const auto status = std::filesystem::status(*path, error);
    // A status error, a missing target (a dangling link counts, since status follows links) or a
    // directory all become DocumentUnavailable.
    if (error || !std::filesystem::exists(status) || std::filesystem::is_directory(status))
        return make_error(ErrorKind::DocumentUnavailable);
    return path;
}

}  // namespace

Status open_document(std::int64_t id, const AppData& data, const Opener& opener) {
    auto path = existing_document_path(id, data);
    if (!path) return std::move(path).error();
    if (auto opened = opener.open_path(*path); !opened)
        return make_error(ErrorKind::OpenDocumentFailed, std::move(opened).error().text);
    return ok_status();
}

Status reveal_document(std::int64_t id, const AppData& data, const Opener& opener) {
    auto path = existing_document_path(id, data);
    if (!path) return std::move(path).error();
    if (auto shown = opener.reveal_paths({*path}); !shown)
        return make_error(ErrorKind::RevealDocumentFailed, std::move(shown).error().text);
    return ok_status();
}

}  // namespace qz
