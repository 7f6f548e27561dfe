// A PDF document loaded by poppler-cpp from a file the caller opened, not
// from its path: poppler reads the open file itself, page by page as it needs
// them, so a large scan is never held in memory whole.
#pragma once

#include <memory>
#include <string>
#include <system_error>

#include <poppler/cpp/poppler-document.h>

#include "platform/opened_file.h"
#include "platform/poppler_messages.h"

namespace qz {

// The document over `file` (a regular file), which must stay open until the
// document is loaded; the document then holds the file open on its own for
// as long as it lives. Null when poppler cannot read it, with poppler's
// reason in `messages`; when the reason is that the file could not be opened
// again (its permissions changed since, no descriptor left), `reopening` holds
// the system's error, a passing failure rather than one of the file's content.
std::unique_ptr<poppler::document> load_pdf_document(const OpenedFile& file, PopplerMessageCapture& messages,
                                                     std::error_code& reopening);

// The same from a name that opens the file (OpenedFile::descriptor_path(), or
// such a name of the process's own descriptor).
std::unique_ptr<poppler::document> load_pdf_document(const std::string& file_name, PopplerMessageCapture& messages,
                                                     std::error_code& reopening);

// Has poppler make, on this thread, the colour profiles it keeps for the whole
// process, which it otherwise makes without a lock as the first page state of
// the process is made (a page drawn, or its text read): called before pages
// are drawn or read on several threads at once, so that none of them sets
// them. Once per process; any thread.
void prepare_page_states();

}  // namespace qz
