/*
 * Assembles PDF 1.4 files as text. Objects are numbered from 1 in order, and the byte offset where
 * each one begins is recorded as it is appended. xref_and_trailer turns those offsets into the
 * cross-reference table and trailer. write_pdf_with_unused_stream uses the same layout but writes
 * to disk, leaving one stream body as a zero-filled gap.
 */
#include "support/pdf_bytes.h"

#include <cstdio>
#include <fstream>

#include "support/temp_dir.h"

namespace qz::test {

namespace {

// The cross-reference table of objects 1.. at `offsets`, and the trailer
// pointing at it from `xref`.
std::string xref_and_trailer(const std::vector<std::uint64_t>& offsets, std::uint64_t xref) {
    // Entry 0 is the free head that every table starts with, so the table holds one more entry
    // than there are objects.
    std::string tail = "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
    for (std::uint64_t offset : offsets) {
        char entry[32];
        // Each entry is exactly 20 bytes: a 10-digit zero-padded offset, generation 0 and the
        // in-use flag.
        std::snprintf(entry, sizeof entry, "%010llu 00000 n \n", static_cast<unsigned long long>(offset));
        tail += entry;
    }
    return tail + "trailer\n<< /Size " + std::to_string(offsets.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
}

}  // namespace

std::string pdf_of_objects(const std::vector<std::string>& objects) {
    std::string pdf = "%PDF-1.4\n";
    std::vector<std::uint64_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    // The table starts where the last object ended, so that length is the startxref value.
    return pdf + xref_and_trailer(offsets, pdf.size());
}

std::string pdf_of_pages_sharing(const std::string& stream, int pages) {
    // Object 2 is a placeholder until the page numbers are known.
    std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", "",
                                        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
                                        "<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream +
                                            "\nendstream"};
    std::string kids;
    for (int i = 0; i < pages; ++i) {
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 3 0 R "
                          ">> >> /Contents 4 0 R >>");
        // A page's number is the list's length right after its push: with two pages, the kids are
        // 5 0 R and 6 0 R.
        kids += std::to_string(objects.size()) + " 0 R ";
    }
    objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>";
    return pdf_of_objects(objects);
}

void write_pdf_with_unused_stream(const std::filesystem::path& path, std::string_view line,
                                  std::uint64_t unused_bytes) {
    const std::string text = "BT /F1 12 Tf 72 720 Td (" + std::string(line) + ") Tj ET";
    const std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [5 0 R] /Count 1 >>",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
        "<< /Length " + std::to_string(text.size()) + " >>\nstream\n" + text + "\nendstream",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 3 0 R >> >> "
        "/Contents 4 0 R >>",
    };
    std::string head = "%PDF-1.4\n";
    std::vector<std::uint64_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(head.size());
        head += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    offsets.push_back(head.size());
    head += std::to_string(objects.size() + 1) + " 0 obj\n<< /Length " + std::to_string(unused_bytes) +
            " >>\nstream\n";
    // The tail begins after unused_bytes of stream body, which are never written as data.
    const std::uint64_t tail_at = head.size() + unused_bytes;
    std::string tail = "\nendstream\nendobj\n";
    // tail.size() is taken before the table is appended, so the xref offset is where the table
    // itself begins.
    tail += xref_and_trailer(offsets, tail_at + tail.size());
    write_file(path, head);
    // Growing the file to tail_at fills the gap with zero bytes.
    std::filesystem::resize_file(path, tail_at);
    std::ofstream(path, std::ios::binary | std::ios::app) << tail;
}

}  // namespace qz::test
