#include "platform/poppler_document.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace qz {

std::unique_ptr<poppler::document> load_pdf_document(const OpenedFile& file, PopplerMessageCapture& messages,
                                                     std::error_code& reopening) {
    return load_pdf_document(file.descriptor_path(), messages, reopening);
}

std::unique_ptr<poppler::document> load_pdf_document(const std::string& path, PopplerMessageCapture& messages,
                                                     std::error_code& reopening) {
    reopening.clear();
    // poppler says only in words that it could not open the name it was
    // given, so the opening is tried here first for the system's error: such
    // a failure passes, and must not be taken for a damaged file.
    const int probe = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (probe < 0) {
        reopening = std::error_code(errno, std::generic_category());
        messages.add(reopening.message());
        return nullptr;
    }
    ::close(probe);
    std::unique_ptr<poppler::document> document(poppler::document::load_from_file(path));
    if (document) return document;
    // Should the opening fail in poppler all the same, its message names the
    // descriptor, which means nothing to a user; the system's reason is kept.
    const std::string last = messages.last_message();
    const std::string opening = "Couldn't open file '" + path + "': ";
    if (last.starts_with(opening)) {
        std::string reason = last.substr(opening.size());
        if (reason.ends_with('.')) reason.pop_back();
        messages.add(std::move(reason));
    }
    return nullptr;
}

}  // namespace qz
