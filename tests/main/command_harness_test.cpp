// Runs the real command-harness binary as a child process.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

// Declared here so that posix_spawn below can hand the child this process's own environment.
extern char** environ;

namespace {

using qz::test::TempDir;

// Feeds `input` on standard input and answers standard output's lines.
std::vector<std::string> run_harness(const TempDir& dir, const std::string& input, int& status) {
    const auto in = dir / "stdin.txt";
    const auto out = dir / "stdout.txt";
    qz::test::write_file(in, input);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input comes from the file just written and standard output goes to a file truncated
    // on each run, so a second call in the same folder never sees old lines; standard error is
    // left as the test's own.
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const std::string program = std::string(QZ_BIN_DIR) + "/command-harness";
    const std::string data_dir = (dir / "data").string();
    // The argument vector must end in nullptr, and the strings it points into must outlive the
    // posix_spawn call.
    std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>("--data-dir"),
                               const_cast<char*>(data_dir.c_str()), nullptr};
    pid_t pid = 0;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0) << program;
    // If the spawn failed there is no child to wait for, so status stays -1 and callers' exit
    // checks fail instead of hanging.
    status = -1;
    if (rc == 0) waitpid(pid, &status, 0);
    // The output file is read only after the child has exited, so every answer it wrote is already
    // in it.
    std::istringstream lines(qz::test::read_file(out));
    std::vector<std::string> result;
    for (std::string line; std::getline(lines, line);) result.push_back(line);
    return result;
}

TEST(CommandHarnessTest, AnswersOneLinePerRequestOnANewDataFolder) {
    TempDir dir;
    int status = 0;
    // Seven request lines give six answers: load_state succeeds, "not json" errs, "Load_state" is
    // unhandled because command names match case, the blank line gets no answer, limit -1 fails
    // u64 parsing, the wait answers null, and a request without "command" errs.
    auto lines = run_harness(dir,
                             "{\"command\": \"load_state\"}\n"
                             "not json\n"
                             "{\"command\": \"Load_state\", \"args\": {}}\n"
                             "\n"
                             "{\"command\": \"list_documents\", \"args\": {\"limit\": -1}}\n"
                             "{\"wait\": \"index_idle\"}\n"
                             "{\"args\": {}}\n",
                             status);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0],
              R"({"ok":{"selected_directory":null,"max_files":150,"total_documents":0,"indexed_documents":0,)"
              R"("ocr_documents":0,"requires_ocr_documents":0,"skipped_documents":0,"total_chunks":0,)"
              R"("embedded_chunks":0,"embedding_model":"paraphrase-multilingual-MiniLM-L12-v2",)"
              R"("embedding_dimensions":384,"last_indexed_at":null}})");
    EXPECT_EQ(lines[1].rfind(R"({"err":")", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2], R"({"unhandled":"Load_state"})");
    EXPECT_EQ(lines[3],
              R"({"err":"invalid args `limit` for command `list_documents`: invalid value: integer `-1`, expected u64"})");
    EXPECT_EQ(lines[4], R"({"ok":null})");
    EXPECT_EQ(lines[5], R"({"err":"a request needs a \"command\" string"})");
    // Start-up alone creates the database file in the given data folder.
    EXPECT_TRUE(std::filesystem::exists(dir / "data" / "quillmere-lite.sqlite"));
}

TEST(CommandHarnessTest, WaitsForTaskCommandsBeforeExiting) {
    TempDir dir;
    int status = 0;
    // The single answer must be written before the harness exits, even though this task command
    // fails.
    auto lines = run_harness(dir, "{\"command\": \"summarize_results\", \"args\": {\"query\": \"q\"}}\n", status);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind(R"({"err":)", 0), 0u) << lines[0];
}

}  // namespace
