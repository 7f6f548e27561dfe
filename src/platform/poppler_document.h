// A PDF document loaded by poppler-cpp from the file's bytes, read once by
// the caller, rather than from its path.
#pragma once

#include <memory>
#include <string_view>

#include <poppler/cpp/poppler-document.h>

#include "platform/poppler_messages.h"

namespace qz {

// The document over `pdf`, which must outlive it; null when poppler cannot
// read it, with poppler's reason in `messages` (the same reason poppler gives
// when it reads the file itself).
std::unique_ptr<poppler::document> load_pdf_document(std::string_view pdf, PopplerMessageCapture& messages);

}  // namespace qz
