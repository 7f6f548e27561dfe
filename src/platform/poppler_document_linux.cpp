#include "platform/poppler_document.h"

#include <string>
#include <string_view>

namespace qz {

std::unique_ptr<poppler::document> load_pdf_document(const OpenedFile& file, PopplerMessageCapture& messages) {
    const std::string path = file.descriptor_path();
    std::unique_ptr<poppler::document> document(poppler::document::load_from_file(path));
    if (document) return document;
    // When poppler cannot open the name it was given, it says so with that
    // name, which means nothing to a user; the system's reason is kept.
    const std::string last = messages.last_message();
    const std::string opening = "Couldn't open file '" + path + "': ";
    if (last.starts_with(opening)) {
        std::string_view reason = std::string_view(last).substr(opening.size());
        if (reason.ends_with('.')) reason.remove_suffix(1);
        messages.add(std::string(reason));
    }
    return nullptr;
}

}  // namespace qz
