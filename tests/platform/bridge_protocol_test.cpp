// The page side of the bridge run in Node with a stand-in message handler:
// what the page posts is read back with parse_bridge_message, and the
// shell's settle and emit scripts are run against it.
#include "platform/bridge_protocol.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/process_support.h"
#include "support/temp_dir.h"

namespace qz {
namespace {

// Standard error is merged into the output, and node's exit status is ignored; the tests judge
// only the printed lines. The unique_ptr closes the pipe with pclose on every return path.
std::string run_node(const std::filesystem::path& script) {
    const std::string command = "node " + script.string() + " 2>&1";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::string out;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe.get())) out.append(buffer, n);
    return out;
}

// Encodes the text as a JSON string literal, the form an error answer takes in a settle script.
std::string js_string(const std::string& text) { return to_json_text(Json(text)); }

TEST(BridgeScript, CallsSettleOnceAndEventsReachOnlyCurrentListeners) {
    if (!test::on_path("node")) GTEST_SKIP() << "node is not installed";
    test::TempDir dir;
    std::ostringstream js;
    // The stub handler collects whatever the bridge posts. Calls are numbered in the order they
    // are posted: invokes 1–3, listen 4, unlisten 5, openUrl 6, folder dialog 7. Settling call 4
    // with 7 gives the listen its listener number, which the unlisten then sends back (see
    // messages[4]). Call 3 is settled with text that is not JSON and would break out of a quoted
    // string if it were evaluated.
    js << "const posted = [];\n"
          "globalThis.window = { webkit: { messageHandlers: { qzShell: { postMessage: (m) => posted.push(m) } } } };\n"
       << bridge_script() << "\n"
       << "const log = (...a) => console.log(JSON.stringify(a));\n"
          "const shell = window.__qzShell;\n"
          "(async () => {\n"
          "  const ok = shell.invoke('load_state');\n"
          "  const refused = shell.invoke('set_directory', { path: 3 });\n"
          "  const hostile = shell.invoke('search_documents', { query: 'x' });\n"
          "  const listening = shell.listen('embedding-download-progress', (e) => log('event', e.payload));\n"
       << "  " << settle_script(1, true, R"({"max_files":150})") << "\n"
       << "  " << settle_script(1, true, R"({"max_files":999})") << "\n"  // a second answer is ignored
       << "  " << settle_script(2, false, js_string("invalid args `path`")) << "\n"
       << "  " << settle_script(3, true, "\");throw new Error('ran');//") << "\n"
       << "  " << settle_script(4, true, "7") << "\n"
       << "  log('ok', await ok);\n"
          "  try { await refused; } catch (e) { log('refused', e); }\n"
          "  log('hostile', await hostile);\n"
          "  const unlisten = await listening;\n"
       << "  " << emit_script("embedding-download-progress", R"({"percent":5})") << "\n"
       << "  " << emit_script("summary-download-progress", R"({"percent":6})") << "\n"
       << "  unlisten();\n"
       << "  " << emit_script("embedding-download-progress", R"({"percent":7})") << "\n"
       << "  shell.openUrl('https://example.org/');\n"
          "  shell.openFolderDialog({ directory: true, multiple: false });\n"
          "  for (const m of posted) console.log('posted ' + m);\n"
          "})();\n";
    test::write_file(dir / "bridge.js", js.str());
    // Everything the script logs, plus any error node prints, ends up in one string.
    const std::string out = run_node(dir / "bridge.js");

    // Only the first answer to call 1 counts; the second settle, with 999, must change nothing.
    EXPECT_NE(out.find(R"(["ok",{"max_files":150}])"), std::string::npos) << out;
    EXPECT_NE(out.find(R"(["refused","invalid args `path`"])"), std::string::npos) << out;
    // An answer that is not JSON arrives as its text and runs nothing.
    EXPECT_NE(out.find(R"(["hostile","\");throw new Error('ran');//"])"), std::string::npos) << out;
    EXPECT_NE(out.find(R"(["event",{"percent":5}])"), std::string::npos) << out;
    // Percent 6 went to an event nobody listens to, and percent 7 came after unlisten, so neither
    // may reach the callback.
    EXPECT_EQ(out.find("percent\":6"), std::string::npos) << out;
    EXPECT_EQ(out.find("percent\":7"), std::string::npos) << out;

    // Lines printed as "posted " are read back as the shell would read them, and every one must
    // parse.
    std::vector<BridgeMessage> messages;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("posted ", 0) != 0) continue;
        auto message = parse_bridge_message(line.substr(7));
        ASSERT_TRUE(message.ok()) << line;
        messages.push_back(std::move(*message));
    }
    ASSERT_EQ(messages.size(), 7u) << out;
    EXPECT_EQ(messages[0].kind, BridgeKind::Invoke);
    EXPECT_EQ(messages[0].command, "load_state");
    // An invoke made without arguments still carries an empty object.
    EXPECT_EQ(messages[0].args, Json::object());  // no arguments travel as an empty object
    EXPECT_EQ(messages[1].args, (Json{{"path", 3}}));
    EXPECT_EQ(messages[3].kind, BridgeKind::Listen);
    EXPECT_EQ(messages[3].event, "embedding-download-progress");
    EXPECT_EQ(messages[4].kind, BridgeKind::Unlisten);
    // The listener number is the value call 4 was settled with.
    EXPECT_EQ(messages[4].listener, 7u);
    EXPECT_EQ(messages[5].kind, BridgeKind::OpenUrl);
    EXPECT_EQ(messages[5].url, "https://example.org/");
    EXPECT_EQ(messages[6].kind, BridgeKind::FolderDialog);
    // Ids run from 1 to 7 in posting order, across every kind of message.
    for (std::size_t i = 0; i < messages.size(); ++i) EXPECT_EQ(messages[i].id, i + 1);
}

// Each text must be refused: not an object, a missing or non-positive id, a missing or non-string
// command, an unlisten without a listener, an open_url without a url, an unknown kind, and a
// repeated key.
TEST(BridgeMessages, MalformedMessagesAreRefused) {
    for (const char* text : {
             "not json",
             "[1, \"invoke\"]",
             R"({"kind":"invoke","command":"load_state"})",           // no id
             R"({"id":-1,"kind":"invoke","command":"load_state"})",   // id not a call number
             R"({"id":1,"kind":"invoke"})",                           // no command
             R"({"id":1,"kind":"invoke","command":5})",
             R"({"id":1,"kind":"unlisten","event":"e"})",             // no listener
             R"({"id":1,"kind":"open_url"})",
             R"({"id":1,"kind":"eval","code":"x"})",
             R"({"id":1,"id":2,"kind":"folder_dialog"})",             // duplicate key
         })
        EXPECT_FALSE(parse_bridge_message(text).ok()) << text;
}

}  // namespace
}  // namespace qz
