#include "summaries/summary_generation.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/strict_json.h"
#include "fake_llama.h"

namespace qz {
namespace {

using namespace std::chrono_literals;
using test::FakeLlama;

// Builds a request result whose matches each carry only snippet text. The file name and path are
// filled in unless a test needs its own.
SummaryRequestResult result(std::string snippet, std::vector<std::string> matches = {},
                            std::string filename = "a.txt", std::string path = "docs/a.txt") {
    // The empty braces leave matches empty for the loop below to fill.
    SummaryRequestResult r{std::move(filename), std::move(path), std::move(snippet), {}};
    for (auto& m : matches) r.matches.push_back({std::move(m)});
    return r;
}

// Only the exact two letters "it", in any case, select Italian. A region tag, a three-letter code,
// a leading space or an empty string all fall back to English.
TEST(SummaryPrompt, InstructionFollowsOnlyATwoLetterItalianCode) {
    const struct {
        const char* language;
        bool italian;
    } cases[] = {{"it", true}, {"IT", true}, {"iT", true}, {"", false}, {"en", false},
                 {"it-IT", false}, {"ita", false}, {" it", false}};
    for (const auto& c : cases) {
        const std::string system = summary_system_prompt(c.language);
        EXPECT_EQ(system.find(c.italian ? "Rispondi in italiano." : "Answer in English.") != std::string::npos, true)
            << c.language;
    }
    EXPECT_EQ(summary_system_prompt("it"),
              "Sei Quillmere Zaro. Usa solo i passaggi forniti. Rispondi in italiano. Fai un riassunto di massimo "
              "150 parole. Usa frasi complete e non interrompere una frase a metà. Mostra solo la risposta o il "
              "riassunto, senza prefissi. Se i passaggi non bastano, dillo chiaramente senza inventare.");
}

// Of five results, only the first three reach the prompt. Each block is "[n] filename (path)" and
// then its passage, and blocks are separated by a blank line after the query. With no results,
// only the query and the separator remain.
TEST(SummaryPrompt, UsesTheFirstThreeResultsNumberedInBlocks) {
    std::vector<SummaryRequestResult> results;
    for (int i = 1; i <= 5; ++i)
        results.push_back(result("text " + std::to_string(i), {}, "f" + std::to_string(i) + ".txt",
                                 "dir/f" + std::to_string(i) + ".txt"));
    EXPECT_EQ(summary_user_prompt("what?", results),
              "what?\n\n[1] f1.txt (dir/f1.txt)\ntext 1\n\n[2] f2.txt (dir/f2.txt)\ntext 2\n\n"
              "[3] f3.txt (dir/f3.txt)\ntext 3");
    EXPECT_EQ(summary_user_prompt("q", {}), "q\n\n");
}

// When a match, once trimmed, equals the snippet or an earlier kept match, it is dropped. Only the
// first three matches are looked at. Runs of whitespace, newlines and tabs included, collapse to
// single spaces, and the result is trimmed.
TEST(SummaryPrompt, PassageTextSkipsRepeatedMatchesAndLimitsLength) {
    const struct {
        SummaryRequestResult input;
        std::string expected;
    } cases[] = {
        // The search repeats the result's snippet as its first match.
        {result("alpha beta", {"alpha beta", "gamma", "delta"}), "alpha beta gamma delta"},
        // Only the first three matches are looked at.
        {result("a", {"b", "c", "d", "e"}), "a b c d"},
        // Matches are trimmed before the comparison, the result's snippet is not.
        {result("same", {"  same  "}), "same"},
        {result("  same", {"same"}), "same same"},
        {result("x", {"   ", "y", "y"}), "x y"},
        {result("", {"only match"}), "only match"},
        {result("line\none\t two", {}), "line one two"},
    };
    for (const auto& c : cases) EXPECT_EQ(summary_passage_text(c.input), c.expected) << c.input.snippet;

    // Exactly 800 characters pass unchanged. 801 two-byte "è" characters are cut to 800 characters
    // with "..." appended, which shows the limit counts characters and not bytes.
    const std::string exact(800, 'e');
    EXPECT_EQ(summary_passage_text(result(exact)), exact);
    // Lengths count characters, not bytes.
    std::string long_text;
    for (int i = 0; i < 801; ++i) long_text += "è";
    std::string first_800;
    for (int i = 0; i < 800; ++i) first_800 += "è";
    EXPECT_EQ(summary_passage_text(result(long_text)), first_800 + "...");
}

// The answer is cut after its last ".", "?" or "!", or before a line break. Closing quotes and
// brackets that follow a full stop stay. Text with no sentence end at all is only trimmed, so
// brackets, currency signs and a trailing comma do not cause a cut.
TEST(TrimUnfinishedAnswer, CutsBackToTheLastSentenceEnd) {
    const struct {
        const char* input;
        const char* expected;
    } cases[] = {
        {"First sentence. Second one is cut in the midd", "First sentence."},
        {"Is it? Yes! And then", "Is it? Yes!"},
        {"Line one\nline two, and", "Line one"},
        {"no sentence end at all", "no sentence end at all"},
        {"Costs rose (see 2)", "Costs rose (see 2)"},
        {"One. Two, three,", "One."},
        {"Done.\")", "Done.\")"},
        {"Price 10 €", "Price 10 €"},
        {"Total: £", "Total: £"},
        {"  Finished.  ", "Finished."},
        {"\"')", "\"')"},
        {"   ", ""},
        {"A. b -", "A."},
    };
    for (const auto& c : cases) EXPECT_EQ(trim_unfinished_answer(c.input), c.expected) << c.input;
}

TEST(ExtractResultsArg, ReadsObjectsAndArraysAndRefusesWithTheArgumentFailure) {
    // The first result is an object with extra keys (document_id, score, chunk_id) that are
    // ignored, and it holds one object match and one array match. The second result is a
    // three-element array read as filename, relative_path and snippet.
    auto args = parse_strict_json(
        R"({"results":[{"document_id":1,"filename":"a.txt","relative_path":"a.txt","snippet":"s","score":0.5,)"
        R"("matches":[{"chunk_id":3,"snippet":"m"},["n"]]},["b.txt","d/b.txt","t"]],"query":"x"})");
    ASSERT_TRUE(args.ok());
    auto results = extract_results_arg(*args);
    ASSERT_TRUE(results.ok()) << results.error().text;
    ASSERT_EQ(results->size(), 2u);
    EXPECT_EQ((*results)[0].matches.size(), 2u);
    EXPECT_EQ((*results)[0].matches[1].snippet, "n");
    EXPECT_EQ((*results)[1].relative_path, "d/b.txt");

    // Every refusal begins with this prefix naming the argument and the command, followed by the
    // specific reason.
    const std::string prefix = "invalid args `results` for command `summarize_results`: ";
    const struct {
        const char* args;
        const char* reason_part;
    } refused[] = {
        {R"({})", "command summarize_results missing required key results"},
        {R"({"results":{}})", "expected a sequence"},
        {R"({"results":[3]})", "expected struct SummaryRequestResult"},
        {R"({"results":[["a","b"]]})", "expected struct SummaryRequestResult with 4 elements"},
        {R"({"results":[{"filename":"a","relative_path":"b"}]})", "missing field `snippet`"},
        {R"({"results":[{"filename":"a","relative_path":"b","snippet":null}]})", "invalid type: null"},
        {R"({"results":[{"filename":"a","filename":"b","relative_path":"b","snippet":""}]})",
         "duplicate field `filename`"},
        {R"({"results":[{"filename":"a","relative_path":"b","snippet":"","matches":null}]})", "expected a sequence"},
        {R"({"results":[{"filename":"a","relative_path":"b","snippet":"","matches":[{}]}]})",
         "missing field `snippet`"},
        {R"({"results":[{"filename":"a","relative_path":"b","snippet":"","matches":[1]}]})",
         "expected struct SummaryRequestMatch"},
    };
    for (const auto& c : refused) {
        auto parsed = parse_strict_json(c.args);
        ASSERT_TRUE(parsed.ok()) << c.args;
        auto read = extract_results_arg(*parsed);
        ASSERT_FALSE(read.ok()) << c.args;
        EXPECT_EQ(read.error().text.rfind(prefix, 0), 0u) << read.error().text;
        EXPECT_NE(read.error().text.find(c.reason_part), std::string::npos) << read.error().text;
    }
}

TEST(SerializeSummaryResult, EscapesOnlyWhatJsonRequires) {
    // Only the quotes, the backslash and the newline are escaped. "ì" and "è" stay as raw UTF-8.
    EXPECT_EQ(serialize_summary_result({"Sì, \"ok\"\n\\ è"}), "{\"summary\":\"Sì, \\\"ok\\\"\\n\\\\ è\"}");
}

// End to end through the stand-in server.
class GenerateSummary : public ::testing::Test {
protected:
    Result<SummaryResult> run(const std::string& language = "en") {
        // A 20-second wait limit, and one result with the snippet "passage" in a.txt under
        // docs/a.txt.
        return generate_summary("query", language, {result("passage")}, fake.model_dir(), state, fake.settings(20s));
    }
    std::vector<Json> requests() const {
        std::vector<Json> out;
        std::ifstream in(fake.requests_file());
        for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
        return out;
    }

    FakeLlama fake;
    SharedSummaryServer state = FakeLlama::new_state();
};

TEST_F(GenerateSummary, AsksOnceWhenTheAnswerFinished) {
    // The reply has surrounding spaces and a "Riassunto:" prefix. The expected summary shows that
    // both are removed.
    fake.script({{"completions", Json::array({{{"content", "  Riassunto:  Il testo parla di X.  "},
                                               {"finish_reason", "stop"}}})}});
    auto summary = run("IT");
    ASSERT_TRUE(summary.ok()) << debug_form(summary.error());
    EXPECT_EQ(summary->summary, "Il testo parla di X.");
    const auto sent = requests();
    ASSERT_EQ(sent.size(), 1u);
    // One finished answer means one request at the first token limit, 320.
    EXPECT_EQ(sent[0]["max_tokens"], 320);
    EXPECT_EQ(sent[0]["messages"][0]["content"], summary_system_prompt("IT"));
    EXPECT_EQ(sent[0]["messages"][1]["content"], "query\n\n[1] a.txt (docs/a.txt)\npassage");
}

TEST_F(GenerateSummary, AsksAgainWithMoreTokensAndTrimsOnlyAnAnswerStillCut) {
    // Both answers stop at the length limit. The second request repeats the same messages with 512
    // tokens, and only that second answer, still cut, is trimmed back to "Whole.".
    fake.script({{"completions", Json::array({{{"content", "Cut off."}, {"finish_reason", "length"}},
                                              {{"content", "Whole. Still cut in the mid"},
                                               {"finish_reason", "length"}}})}});
    auto summary = run();
    ASSERT_TRUE(summary.ok()) << debug_form(summary.error());
    EXPECT_EQ(summary->summary, "Whole.");
    const auto sent = requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1]["max_tokens"], 512);
    EXPECT_EQ(sent[1]["messages"], sent[0]["messages"]);
}

TEST_F(GenerateSummary, TheSecondAnswerIsTakenAsItIsWhenItFinished) {
    // "Length" with a capital letter still counts as a cut answer, since the second completion is
    // the one returned. That answer finished, so it is kept without trimming even though it has no
    // sentence end.
    fake.script({{"completions", Json::array({{{"content", "Cut"}, {"finish_reason", "Length"}},
                                              {{"content", "Complete answer, no full stop"},
                                               {"finish_reason", "stop"}}})}});
    auto summary = run();
    ASSERT_TRUE(summary.ok()) << debug_form(summary.error());
    EXPECT_EQ(summary->summary, "Complete answer, no full stop");
}

TEST_F(GenerateSummary, AnAnswerThatIsOnlyAPrefixIsAnEmptyOutput) {
    // Removing the prefix leaves nothing, and that is reported as summary_empty_output under the
    // generation-failure code.
    fake.script({{"completions", Json::array({{{"content", "Riassunto:"}, {"finish_reason", "stop"}}})}});
    auto summary = run();
    ASSERT_FALSE(summary.ok());
    EXPECT_EQ(serialize_app_error(summary.error()),
              R"({"code":"summary_generation_failed","message":"summary_empty_output"})");
}

TEST_F(GenerateSummary, AFailedChatRequestIsAGenerationFailure) {
    // A chat request answered with HTTP 503 is a generation failure whose text includes the
    // status.
    fake.script({{"completions", Json::array({{{"status", 503}}})}});
    auto summary = run();
    ASSERT_FALSE(summary.ok());
    EXPECT_EQ(summary.error().kind, ErrorKind::SummaryGenerationFailed);
    EXPECT_NE(summary.error().text.find("503"), std::string::npos) << summary.error().text;
}

TEST(GenerateSummaryWithoutModel, IsUnavailableAndStartsNothing) {
    // The program link exists but the model file does not.
    FakeLlama fake(true, false);
    auto state = FakeLlama::new_state();
    auto summary = generate_summary("q", "en", {}, fake.model_dir(), state, fake.settings());
    ASSERT_FALSE(summary.ok());
    EXPECT_EQ(summary.error().kind, ErrorKind::SummaryRuntimeUnavailable);
    // A recorded pid of -1 means no server child was stored in the shared state, so nothing was
    // started.
    EXPECT_EQ(FakeLlama::recorded_pid(state), -1);
}

}  // namespace
}  // namespace qz
