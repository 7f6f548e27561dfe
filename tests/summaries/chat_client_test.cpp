/*
 * Covers the summary chat client from the request body it builds, through reading an answer body,
 * to a round trip against a scripted fake server. The answer reader is held to strict JSON rules
 * and cleans the first choice's text. The finish reason decides whether a longer answer is needed.
 */
#include "summaries/chat_client.h"

#include <gtest/gtest.h>

#include <string>

#include "fake_llama.h"

namespace qz {
namespace {

using namespace std::chrono_literals;
using test::FakeLlama;

TEST(ChatRequestBody, IsCompactWithKeysInByteOrder) {
    // Keys are sorted by byte order at every level (content before role), and model and
    // temperature are fixed. Quote, newline and tab are escaped, while è stays raw UTF-8.
    EXPECT_EQ(chat_request_body({"sys \"q\"", "user\nè\t"}, 320),
              "{\"max_tokens\":320,\"messages\":[{\"content\":\"sys \\\"q\\\"\",\"role\":\"system\"},"
              "{\"content\":\"user\\nè\\t\",\"role\":\"user\"}],\"model\":\"local\",\"temperature\":0.2}");
}

TEST(ReadChatAnswer, PicksAndCleansTheFirstChoice) {
    const struct {
        const char* body;
        const char* text;
        std::optional<std::string> finish;
    } cases[] = {
        {R"({"choices":[{"text":"","message":{"content":"  Riassunto: Una frase."},"finish_reason":"stop"}]})",
         "Una frase.", "stop"},
        {R"({"choices":[{"text":"from text","message":{"content":null}}]})", "from text", std::nullopt},
        {R"({"choices":[{"message":{}}]})", "", std::nullopt},
        {R"({"choices":[{"text":"x","message":{"content":""},"finish_reason":null}]})", "", std::nullopt},
        {R"({"choices":[{"message":{"content":"riassunto: resta"}}]})", "riassunto: resta", std::nullopt},
        {R"({"choices":[{"message":{"content":"Summary: Summary: twice"}}]})", "Summary: twice", std::nullopt},
        {R"({"choices":[]})", "", std::nullopt},
        {R"({"id":"c1","created":1,"usage":{"total_tokens":[1,{"a":2}]},"choices":[["t",["m"],"length"],)"
         R"({"text":"second"}]} )",
         "m", "length"},
    };
    // A string content wins over text, even when it is empty; text is used only when content is
    // null or absent. After trimming, one capitalised prefix such as Summary: or Riassunto: is
    // dropped, but a lower-case one stays. A choice may also be an array of text, message and
    // finish reason.
    for (const auto& c : cases) {
        auto answer = read_chat_answer(c.body);
        ASSERT_TRUE(answer.ok()) << c.body << ": " << answer.error().text;
        EXPECT_EQ(answer->text, c.text) << c.body;
        EXPECT_EQ(answer->finish_reason, c.finish) << c.body;
    }
    // Unicode white space is trimmed around the answer and its prefix.
    auto unicode = read_chat_answer("{\"choices\":[{\"message\":{\"content\":\"\u2003Summary:\u00a0x\u2003\"}}]}");
    ASSERT_TRUE(unicode.ok());
    EXPECT_EQ(unicode->text, "x");
}

TEST(ReadChatAnswer, RefusesBodiesThatBreakTheReadingRules) {
    // Counting the outer object, this body nests 129 levels and is refused, while deep_ok nests
    // 126 and is read.
    const std::string deep = std::string(128, '[') + std::string(128, ']');
    const char* refused[] = {
        R"({"choices":[]} {"choices":[]})",
        R"({"choices":[]}x)",
        R"({})",
        R"({"choices":null})",
        R"({"choices":[{"text":null}]})",
        R"({"choices":[{"text":"a","text":"b"}]})",
        R"({"choices":[],"choices":[]})",
        R"({"choices":[["only two",null]]})",
        R"({"choices":[{"message":{"content":3}}]})",
        R"({"choices":[{"finish_reason":7}]})",
        R"([])",
        "not json",
        "\u00a0{\"choices\":[]}",  // a no-break space is not JSON white space
    };
    // Refused bodies include a second top-level value, duplicate keys, a null text (though a null
    // content passes), a two-element array choice and wrongly typed fields.
    for (const char* body : refused) EXPECT_FALSE(read_chat_answer(body).ok()) << body;
    EXPECT_FALSE(read_chat_answer(R"({"choices":[],"x":)" + deep + "}").ok()) << "nesting of 128 levels";
    const std::string deep_ok = std::string(125, '[') + std::string(125, ']');
    EXPECT_TRUE(read_chat_answer(R"({"choices":[],"x":)" + deep_ok + "}").ok());
}

TEST(NeedsLongerAnswer, OnlyForLengthOrALimit) {
    const struct {
        std::optional<std::string> reason;
        bool longer;
    } cases[] = {{"length", true},        {"LENGTH", true},   {"Length", true}, {"token_limit", true},
                 {"LIMIT reached", true}, {"stop", false},    {"lengthy", false}, {std::nullopt, false},
                 {"", false}};
    // In these cases the reason counts when it is length in any letter case or contains limit. The
    // case lengthy shows that a longer word is not enough.
    for (const auto& c : cases)
        EXPECT_EQ(needs_longer_answer({"text", c.reason}), c.longer) << c.reason.value_or("<none>");
}

TEST(RequestChatCompletion, TalksToTheServerAndReportsItsFailures) {
    FakeLlama fake;
    // The fake answers in script order: a good answer, a 503 status, a body holding two JSON
    // values, then an empty choices list.
    fake.script({{"completions", Json::array({{{"content", "Summary: fine."}, {"finish_reason", "stop"}},
                                              {{"status", 503}},
                                              {{"body", R"({"choices":[]} {"choices":[]})"}},
                                              {{"body", R"({"choices":[]})"}}})}});
    auto state = FakeLlama::new_state();
    ASSERT_TRUE(ensure_summary_server(fake.model_dir(), state, fake.settings(20s)).ok());
    const auto port = *FakeLlama::recorded_port(state);
    const ChatPrompt prompt{"s", "u"};

    auto ok = request_chat_completion(port, prompt, 320);
    ASSERT_TRUE(ok.ok()) << debug_form(ok.error());
    EXPECT_EQ(ok->text, "fine.");
    // The fake writes each request body on its own line, so the client sent exactly the output of
    // chat_request_body.
    EXPECT_EQ(test::read_file(fake.requests_file()), chat_request_body(prompt, 320) + "\n");

    for (int i = 0; i < 2; ++i) {
        auto failed = request_chat_completion(port, prompt, 320);
        ASSERT_FALSE(failed.ok());
        EXPECT_EQ(failed.error().kind, ErrorKind::SummaryGenerationFailed);
    }
    // Empty choices are not a failure; they give empty text with no finish reason.
    auto empty = request_chat_completion(port, prompt, 320);
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty->text, "");
    EXPECT_FALSE(empty->finish_reason);

    state.reset();  // kills the server
    // With the server gone, the refused connection gets the same error kind as a bad status or
    // body.
    auto refused = request_chat_completion(port, prompt, 320);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, ErrorKind::SummaryGenerationFailed);
}

}  // namespace
}  // namespace qz
