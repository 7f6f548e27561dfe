/*
 * Checks how AppError values become JSON records, debug strings and Runtime errors built from
 * std::error_code.
 */
#include "core/app_error.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qz {
namespace {

// Only text-carrying kinds keep a message. MissingDirectory drops "ignored", while Runtime keeps
// even an empty message.
TEST(AppErrorTest, RecordCarriesMessageOnlyForTextKinds) {
    struct Case {
        AppError error;
        const char* record;
    } cases[] = {
        {{ErrorKind::SummaryGenerationTimeout, ""}, R"({"code":"summary_generation_timeout"})"},
        {{ErrorKind::MissingDirectory, "ignored"}, R"({"code":"missing_directory"})"},
        {runtime_error(""), R"({"code":"runtime_error","message":""})"},
        {embedding_unavailable("model_not_initialized"),
         R"({"code":"embedding_unavailable","message":"model_not_initialized"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(serialize_app_error(c.error), c.record) << c.record;
}

TEST(AppErrorTest, MessageSurvivesQuotesBackslashesAndLineBreaks) {
    const std::string text = "a \"quoted\" \\ path\nnext\tline";
    // Parsing the record back and comparing it proves that quotes, backslashes, the newline and
    // the tab were escaped into valid JSON.
    auto parsed = nlohmann::json::parse(serialize_app_error(runtime_error(text)));
    EXPECT_EQ(parsed["message"], text);
}

TEST(AppErrorTest, DebugForm) {
    EXPECT_EQ(debug_form({ErrorKind::DataDirUnavailable, ""}), "DataDirUnavailable");
    // The debug form wraps the text in Runtime("...") and escapes the quote, backslash and newline
    // characters.
    EXPECT_EQ(debug_form(runtime_error("a \"b\"\\\n")), R"(Runtime("a \"b\"\\\n"))");
}

TEST(AppErrorTest, IoErrorKeepsLibraryWording) {
    // The text is the standard library's message for ENOENT, used unchanged.
    auto error = runtime_error_from_io(std::make_error_code(std::errc::no_such_file_or_directory));
    EXPECT_EQ(error.kind, ErrorKind::Runtime);
    EXPECT_EQ(error.text, "No such file or directory");
}

}  // namespace
}  // namespace qz
