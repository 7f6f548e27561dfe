#include "platform/poppler_document.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include <poppler/cpp/poppler-page-renderer.h>
#include <poppler/cpp/poppler-page.h>

namespace qz {
namespace {

// A PDF of one blank page, 8 points square.
std::string blank_page_pdf() {
    const char* const objects[] = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 8 8] >>",
    };
    std::string pdf = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < std::size(objects); ++i) {
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t table = pdf.size();
    pdf += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
    for (const std::size_t offset : offsets) {
        std::string number = std::to_string(offset);
        pdf += std::string(10 - number.size(), '0') + number + " 00000 n \n";
    }
    pdf += "trailer\n<< /Size " + std::to_string(offsets.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(table) + "\n%%EOF\n";
    return pdf;
}

}  // namespace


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

// poppler (22.12) makes two colour profiles of its own, process-wide, when
// the first page state of the process is made (as a page is drawn or its text
// read), and sets them without a lock: two threads making their first page
// states at once could both set them, one releasing a profile while the other
// still sets it, and end the program. One blank page drawn here, once, before
// any other page is, sets them while no other thread draws; later page states
// only read them. Failing for want of memory, it is tried again next time.
void prepare_page_states() {
    static std::once_flag once;
    try {
        std::call_once(once, [] {
            PopplerMessageCapture messages;  // whatever poppler says of it goes nowhere
            const std::string pdf = blank_page_pdf();
            const std::unique_ptr<poppler::document> document(
                poppler::document::load_from_raw_data(pdf.data(), static_cast<int>(pdf.size())));
            if (!document) return;
            const std::unique_ptr<poppler::page> page(document->create_page(0));
            if (!page) return;
            poppler::page_renderer renderer;
            renderer.set_image_format(poppler::image::format_gray8);
            renderer.render_page(page.get(), 72.0, 72.0);
        });
    } catch (const std::exception&) {
    }
}

}  // namespace qz
