/*
 * Tests dispatch_command against AppData built fresh in a temporary folder for each test. The
 * tests cover: argument errors answered as plain strings, refused NUL-byte paths, default and
 * clamped paging, exact name matching, handler failures answered as error records, and task
 * commands that answer once through the runtime. The fixture collects every answer of a call so
 * each test can check that exactly one arrived.
 */
#include "app/command_dispatcher.h"

#include <gtest/gtest.h>

#include <vector>

#include "app/startup.h"
#include "core/library_fixture.h"
#include "core/library_state.h"

namespace qz {
namespace {

using test::insert_document;
using test::TempDir;

class CommandDispatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        // ASSERT in SetUp stops the test before any case runs against missing app data.
        auto built = build_app_data(dir_.path());
        ASSERT_TRUE(built.ok()) << built.error().text;
        data_ = std::move(built).value();
    }

    // Dispatches one call; answers are collected so "exactly once" can be checked.
    bool call(const std::string& command, Json args = Json::object()) {
        // Cleared on each call, so only_answer sees that call's answers only.
        answers_.clear();
        CommandRequest request{command, std::move(args), [this](CommandAnswer a) { answers_.push_back(a); }};
        // Returns whether the name matched a command; an unmatched name leaves answers_ empty.
        return dispatch_command(std::move(request), data_, app_, runtime_);
    }

    CommandAnswer only_answer() {
        // EXPECT rather than ASSERT, so a wrong count is reported but the test goes on with the
        // first answer, or a default one when there is none.
        EXPECT_EQ(answers_.size(), 1u);
        return answers_.empty() ? CommandAnswer{} : answers_.front();
    }

    TempDir dir_;
    AppData data_;
    AppHandle app_;
    TaskRuntime runtime_;
    std::vector<CommandAnswer> answers_;
};

TEST_F(CommandDispatcherTest, ArgumentsThatCannotBeReadFailWithAPlainString) {
    struct Case {
        const char* command;
        const char* args;
        const char* key;
        const char* reason;
    } cases[] = {
        {"open_document", "{}", "documentId", "command open_document missing required key documentId"},
        {"reveal_document", R"({"documentId":null})", "documentId", "invalid type: null, expected i64"},
        {"open_document", R"({"documentId":"5"})", "documentId", R"(invalid type: string "5", expected i64)"},
        {"open_document", R"({"documentId":1.0})", "documentId", "invalid type: floating point `1.0`, expected i64"},
        {"open_document", R"({"documentId":9223372036854775808})", "documentId",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {"list_documents", R"({"limit":-1})", "limit", "invalid value: integer `-1`, expected u64"},
        {"list_indexed_documents", R"({"limit":2e1})", "limit", "invalid type: floating point `20.0`, expected u64"},
        {"list_requires_ocr_documents", R"({"offset":"3"})", "offset", R"(invalid type: string "3", expected u64)"},
        {"list_skipped_documents", R"({"limit":1,"offset":[1]})", "offset", "invalid type: sequence, expected u64"},
        {"set_directory", R"({"path":3})", "path", "invalid type: integer `3`, expected a string"},
        {"set_directory", R"({"path":null})", "path", "invalid type: null, expected a string"},
        // The query is read first, so its absence is reported before the bad limit.
        {"search_documents", R"({"limit":"x"})", "query", "command search_documents missing required key query"},
        {"search_documents", R"({"query":"q","limit":true})", "limit", "invalid type: boolean `true`, expected u64"},
        // Arguments sent as raw bytes refuse every key, optional ones included.
        {"list_documents", R"("raw bytes")", "limit",
         "command list_documents expected a value for key limit but the IPC call used a bytes payload"},
        {"set_directory", "[1,2]", "path",
         "command set_directory expected a value for key path but the IPC call used a bytes payload"},
    };
    // Every name here is known, so dispatch returns true while the answer is a failure; each
    // answer must match invalid_args_message(key, command, reason), including 2e1 read as the
    // float 20.0 and 2^63 rejected as out of range for i64.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args);
        ASSERT_TRUE(call(c.command, Json::parse(c.args)));
        auto answer = only_answer();
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(Json::parse(answer.json), invalid_args_message(c.key, c.command, c.reason));
    }
    // The rejected set_directory calls never reached the handler.
    auto db = open_database(data_.db_path);
    // Not one set_directory case reached the handler, so the setting is still absent.
    EXPECT_EQ(*get_setting(*db, kSelectedDirectoryKey), std::nullopt);
}

TEST_F(CommandDispatcherTest, PathsHoldingANulByteAreRefusedAsUnusableFolders) {
    // A valid folder is set first, so the refusals below can be checked to leave it in place.
    const auto folder = dir_ / "chosen";
    std::filesystem::create_directories(folder / "etc");
    ASSERT_TRUE(call("set_directory", Json::object({{"path", folder.string()}})));
    ASSERT_TRUE(only_answer().ok);

    // Each names an existing folder up to its NUL byte.
    for (const std::string& path : {dir_.path().string() + std::string("\0", 1) + "/etc",
                                    (folder / "etc").string() + std::string("\0", 1),
                                    std::string("\0", 1) + folder.string()}) {
        SCOPED_TRACE(Json(path).dump());
        ASSERT_TRUE(call("set_directory", Json::parse(R"({"path":)" + Json(path).dump() + "}")));
        EXPECT_EQ(only_answer().json, R"({"code":"invalid_directory"})");
    }
    auto db = open_database(data_.db_path);
    EXPECT_EQ(*get_setting(*db, kSelectedDirectoryKey), folder.string());
}

TEST_F(CommandDispatcherTest, TheFixedFailureTextsReadAsWritten) {
    // A read failure answers with a single JSON string, not an object with a code.
    ASSERT_TRUE(call("open_document"));
    EXPECT_EQ(only_answer().json,
              R"("invalid args `documentId` for command `open_document`: command open_document missing required key documentId")");
}

TEST_F(CommandDispatcherTest, AcceptedCountsReachTheListingWithDefaultsAndClamps) {
    {
        auto db = open_database(data_.db_path);
        // Three skipped rows and one indexed row; the listings below count 4, 3 and 1 rows from
        // them.
        for (const char* path : {"b.txt", "a.txt", "c.txt"}) insert_document(*db, path, "skipped");
        insert_document(*db, "0.txt", "indexed");
    }
    struct Case {
        const char* command;
        const char* args;
        // limit 0 clamps up to 1, null gives the default of 100, the largest u64 clamps down to
        // 200 with unknown keys ignored, and offset 2 over three skipped rows leaves one.
        std::uint64_t limit, offset, rows;
    } cases[] = {
        {"list_documents", R"({"limit":0})", 1, 0, 1},
        {"list_documents", R"({"limit":null,"offset":null})", 100, 0, 4},
        {"list_documents", R"({"limit":18446744073709551615,"extra":{"x":1}})", 200, 0, 4},
        {"list_skipped_documents", "{}", 100, 0, 3},
        {"list_skipped_documents", R"({"offset":2})", 100, 2, 1},
        {"list_indexed_documents", "{}", 100, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args);
        ASSERT_TRUE(call(c.command, Json::parse(c.args)));
        auto answer = only_answer();
        ASSERT_TRUE(answer.ok) << answer.json;
        auto page = Json::parse(answer.json);
        EXPECT_EQ(page["limit"], c.limit);
        EXPECT_EQ(page["offset"], c.offset);
        EXPECT_EQ(page["documents"].size(), c.rows);
    }
    ASSERT_TRUE(call("list_skipped_documents"));
    auto page = Json::parse(only_answer().json);
    // a.txt comes first although b.txt was inserted before it.
    EXPECT_EQ(page["documents"][0]["relative_path"], "a.txt");
}

TEST_F(CommandDispatcherTest, NamesMatchExactlyOrAreLeftUnanswered) {
    // Case, surrounding spaces, prefixes and the empty name all fail to match, and none of them
    // gets an answer.
    for (const char* name : {"Load_state", "load_state ", " load_state", "LOAD_STATE", "load", "", "list_document"}) {
        EXPECT_FALSE(call(name)) << name;
        EXPECT_TRUE(answers_.empty()) << name;
    }
    // Unknown arguments are ignored by a command that reads none.
    ASSERT_TRUE(call("load_state", Json::object({{"ignored", 1}})));
    auto answer = only_answer();
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(Json::parse(answer.json)["max_files"], 150);
}

TEST_F(CommandDispatcherTest, HandlerErrorsAnswerWithTheErrorRecord) {
    // A negative id is a valid document id; the failure comes from past the
    // argument reader, as an error record rather than a plain string.
    ASSERT_TRUE(call("open_document", Json::object({{"documentId", -5}})));
    auto answer = only_answer();
    EXPECT_FALSE(answer.ok);
    EXPECT_TRUE(Json::parse(answer.json).is_object()) << answer.json;

    // Pointing db_path into a folder that does not exist makes the handler's open fail, which
    // yields an error record with code and message.
    data_.db_path = dir_ / "missing" / "db.sqlite";
    ASSERT_TRUE(call("list_documents"));
    EXPECT_EQ(only_answer().json, R"({"code":"runtime_error","message":"unable to open database file"})");
}

TEST_F(CommandDispatcherTest, IndexJobStatusAnswersTheIdleRecord) {
    ASSERT_TRUE(call("index_job_status"));
    auto answer = only_answer();
    ASSERT_TRUE(answer.ok);
    auto status = Json::parse(answer.json);
    EXPECT_EQ(status["running"], false);
    EXPECT_EQ(status["phase"], "idle");
}

TEST_F(CommandDispatcherTest, TaskCommandsAnswerOnceFromTheRuntime) {
    std::mutex mutex;
    // The counter is guarded because the answer arrives through the task runtime; wait_idle runs
    // before the count is checked.
    int answered = 0;
    CommandRequest request{"summarize_results", Json::object({{"query", "q"}, {"language", "en"}}),
                           [&](CommandAnswer) {
                               std::lock_guard lock(mutex);
                               ++answered;
                           }};
    EXPECT_TRUE(dispatch_command(std::move(request), data_, app_, runtime_));
    runtime_.wait_idle();
    EXPECT_EQ(answered, 1);
}

}  // namespace
}  // namespace qz
