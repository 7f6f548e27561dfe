// The one error type of the native side, its wire record and its debug form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace qz {

// Order and names are fixed; the position is used by no wire format.
enum class ErrorKind : std::uint8_t {
    DataDirUnavailable,
    InvalidDirectory,
    MissingDirectory,
    EmbeddingUnavailable,
    SummaryRuntimeUnavailable,
    SummaryModelDownloadFailed,
    SummaryGenerationTimeout,
    SummaryGenerationFailed,
    UpdateCheckFailed,
    DocumentUnavailable,
    OpenDocumentFailed,
    RevealDocumentFailed,
    Runtime,
};

struct AppError {
    ErrorKind kind = ErrorKind::Runtime;
    // Only meaningful for the seven kinds that carry a text; may be empty.
    std::string text;

    bool operator==(const AppError&) const = default;
};

// The snake_case code of a kind ("runtime_error" for Runtime).
std::string_view error_code(ErrorKind kind);
// The variant name, as used in the debug form ("DataDirUnavailable").
std::string_view error_name(ErrorKind kind);
bool carries_text(ErrorKind kind);

// Builders for the kinds the code raises most; the text is taken as given.
inline AppError make_error(ErrorKind kind, std::string text = {}) { return AppError{kind, std::move(text)}; }
inline AppError runtime_error(std::string text) { return AppError{ErrorKind::Runtime, std::move(text)}; }
inline AppError embedding_unavailable(std::string text) {
    return AppError{ErrorKind::EmbeddingUnavailable, std::move(text)};
}

// The error record: {"code":...} or {"code":...,"message":...}, compact.
std::string serialize_app_error(const AppError& error);
// `Runtime("text")` / `MissingDirectory`, used only in fatal start-up reports.
std::string debug_form(const AppError& error);

// Library failures become Runtime with the library's own display text.
AppError runtime_error_from_io(const std::error_code& error);
AppError runtime_error_from_errno(int errno_value);

}  // namespace qz
