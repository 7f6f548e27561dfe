// "open_document" and "reveal_document": look a document's file up by id,
// check that it is still there, and hand it to the opener.
#pragma once

#include <cstdint>

#include "app/app_data.h"
#include "core/result.h"
#include "platform/opener.h"

namespace qz {

// The dispatcher passes system_opener(); tests pass a recording one.
// A file that is gone, unreadable or now a folder: DocumentUnavailable, and
// the opener is not called. The opener's failure becomes OpenDocumentFailed /
// RevealDocumentFailed with its text.
Status open_document(std::int64_t id, const AppData& data, const Opener& opener);
Status reveal_document(std::int64_t id, const AppData& data, const Opener& opener);

}  // namespace qz
