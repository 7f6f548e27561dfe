#include <cstdlib>

#include "indexing/document_readers.h"
#include "platform/ocr_engine.h"
#include "platform/pdf_text_extractor.h"

namespace qz {

ExtractionResult read_pdf_document(const OpenedFile& file, const ReadLimits& limits, const OcrPlacement& ocr) {
    // The embedded text and the OCR both read the file opened once, never its
    // path again.
    PdfText embedded = extract_pdf_text(file, limits.text_bytes, limits.pdf_text_time);
    if (embedded.over_limit) return text_too_large(limits.text_bytes);
    if (embedded.over_time) return reading_too_slow(limits.pdf_text_time);
    if (embedded.reopening) return read_failure(embedded.reopening);
    if (embedded.interrupted) {
        return ExtractionResult::failure("the PDF reader was ended from outside", ExtractionFailure::Interrupted);
    }
    if (embedded.reader_failed) {
        return ExtractionResult::failure(std::string(kPdfReaderEndedText), ExtractionFailure::ReaderFailed);
    }
    // A file the extractor cannot parse is not an error yet: it may well be a
    // scan the OCR engine can still read, so its message is dropped.
    if (!embedded.error && count_alphanumeric(embedded.text) >= kMinNativePdfAlphanumerics) {
        return ExtractedText{std::move(embedded.text), "native", 0, 0};
    }
    return ocr_pdf_text(file, ocr);
}

ExtractionResult ocr_pdf_text(const OpenedFile& file, const OcrPlacement& ocr) {
    OcrOptions options;
    options.languages = ocr_languages_from_environment();
    OcrDocumentText result = ocr_pdf(file, options, ocr);
    if (result.error) return ExtractionResult::failure(std::move(*result.error));
    const char* source = result.pages_with_text > 0 ? "ocr" : "native";
    return ExtractedText{std::move(result.text), source, result.pages_with_text, 0};
}

}  // namespace qz
