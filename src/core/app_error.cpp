/*
 * Maps each ErrorKind to its name, wire code and text flag through a table indexed by the enum's
 * position. The JSON error record and the escaped debug form are built from those entries. Library
 * error codes become Runtime errors carrying their message.
 */
#include "core/app_error.h"

#include <cstdio>
#include <cstring>

#include "core/json_text.h"

namespace qz {
namespace {

struct KindInfo {
    std::string_view name;
    std::string_view code;
    bool has_text;
};

// Entries must stay in the enum's declaration order, because info indexes by the numeric value;
// Runtime, the thirteenth enumerator, reads the last entry.
constexpr KindInfo kKinds[] = {
    {"DataDirUnavailable", "data_dir_unavailable", false},
    {"InvalidDirectory", "invalid_directory", false},
    {"MissingDirectory", "missing_directory", false},
    {"EmbeddingUnavailable", "embedding_unavailable", true},
    {"SummaryRuntimeUnavailable", "summary_runtime_unavailable", false},
    {"SummaryModelDownloadFailed", "summary_model_download_failed", true},
    {"SummaryGenerationTimeout", "summary_generation_timeout", false},
    {"SummaryGenerationFailed", "summary_generation_failed", true},
    {"UpdateCheckFailed", "update_check_failed", true},
    {"DocumentUnavailable", "document_unavailable", false},
    {"OpenDocumentFailed", "open_document_failed", true},
    {"RevealDocumentFailed", "reveal_document_failed", true},
    {"Runtime", "runtime_error", true},
};

const KindInfo& info(ErrorKind kind) { return kKinds[static_cast<std::size_t>(kind)]; }

}  // namespace

std::string_view error_code(ErrorKind kind) { return info(kind).code; }
std::string_view error_name(ErrorKind kind) { return info(kind).name; }
bool carries_text(ErrorKind kind) { return info(kind).has_text; }

std::string serialize_app_error(const AppError& error) {
    Json record = Json::object();
    record["code"] = std::string(error_code(error.kind));
    // Kinds without text omit "message" even when error.text is non-empty, so MissingDirectory
    // yields only its code.
    if (carries_text(error.kind)) record["message"] = error.text;
    return to_json_text(record);
}

std::string debug_form(const AppError& error) {
    std::string out(error_name(error.kind));
    if (!carries_text(error.kind)) return out;
    out += "(\"";
    // Reading bytes as unsigned char lets bytes above 0x7f pass through unchanged, so only control
    // bytes and DEL are escaped.
    for (unsigned char c : error.text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += "\")";
    return out;
}

AppError runtime_error_from_io(const std::error_code& error) { return runtime_error(error.message()); }

AppError runtime_error_from_errno(int errno_value) {
    return runtime_error(std::error_code(errno_value, std::generic_category()).message());
}

}  // namespace qz
