// One process at a time on a data folder, with real processes: every entry
// point refuses a folder another process holds and changes nothing in it,
// whatever was deleted, renamed or linked there under the holder;
// simultaneous starts leave exactly one running, and a holder killed with
// SIGKILL frees the folder at once. No display is needed: start-up refuses
// before the window would open one.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/database.h"
#include "support/gguf_bytes.h"
#include "support/process_support.h"
#include "support/temp_dir.h"

namespace qz {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kDataFolder = fs::path("share") / "orvandale" / "Quillmere Zaro" / "data";

fs::path tool(const char* name) { return fs::path(QZ_BIN_DIR) / name; }

constexpr const char* kLoadState = R"({"command":"load_state"})";

std::string refusal(const fs::path& data_dir, std::optional<pid_t> holder) {
    const std::string who = holder ? "(pid " + std::to_string(*holder) + ") " : "";
    return "data folder in use: Runtime(\"another Quillmere Zaro process " + who + "is using " + data_dir.string() +
           "\")\n";
}

// Every inotify event in the data folder and its two model folders (those
// that exist), by name.
class FolderEvents {
public:
    explicit FolderEvents(const fs::path& data_dir) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        for (const auto& folder : {data_dir, data_dir / "models", data_dir / "models" / "summary"})
            inotify_add_watch(fd_, folder.c_str(), IN_ALL_EVENTS);
    }
    ~FolderEvents() { close(fd_); }
    FolderEvents(const FolderEvents&) = delete;
    FolderEvents& operator=(const FolderEvents&) = delete;

    // The names of the entries looked at or changed since the last call ("" for
    // a folder itself), and whether any of them was changed.
    struct Seen {
        std::set<std::string> names;
        bool changed = false;
    };
    Seen seen() {
        Seen found;
        alignas(inotify_event) char buffer[16384];
        ssize_t length;
        while ((length = read(fd_, buffer, sizeof buffer)) > 0) {
            for (char* at = buffer; at < buffer + length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                found.names.insert(event->len ? event->name : "");
                if (event->mask & ~(IN_OPEN | IN_ACCESS | IN_CLOSE_NOWRITE | IN_ISDIR)) found.changed = true;
                at += sizeof(inotify_event) + event->len;
            }
        }
        return found;
    }

private:
    int fd_;
};

TEST(DataFolderUse, HeldFolderIsRefusedByEveryEntryPointWithoutATouch) {
    test::TempDir home;
    const fs::path data_dir = home / kDataFolder;
    test::HarnessChild holder(tool("command-harness"), data_dir, home / "holder.txt");
    ASSERT_TRUE(holder.request(kLoadState)) << holder.output();
    ASSERT_EQ(holder.output().rfind(R"({"ok":{"selected_directory":null)", 0), 0u) << holder.output();

    struct Entry {
        std::vector<std::string> argv;
        std::map<std::string, std::string> env;
        int status;
        std::string prefix;
    };
    const std::vector<Entry> entries = {
        {{tool("command-harness").string(), "--data-dir", data_dir.string()}, {}, 1, "command-harness: "},
        {{tool("bridge-server").string(), "--data-dir", data_dir.string()}, {}, 1, "bridge-server: "},
        // The window on its per-user folder, without a session bus to hand
        // over to and without a display.
        {{test::window_executable().string()},
         {{"HOME", home.path().string()},
          {"XDG_DATA_HOME", (home / "share").string()},
          {"DISPLAY", ""},
          {"WAYLAND_DISPLAY", ""},
          {"DBUS_SESSION_BUS_ADDRESS", test::no_session_bus(home.path())}},
         101,
         ""},
    };
    for (const auto& entry : entries) {
        SCOPED_TRACE(entry.argv.front());
        if (!fs::exists(entry.argv.front())) {
            ADD_FAILURE() << "not built";
            continue;
        }
        FolderEvents events(data_dir);
        test::Child second(entry.argv, entry.env, home / "second.txt");
        EXPECT_EQ(second.wait(), entry.status);
        EXPECT_EQ(test::read_file(home / "second.txt"), entry.prefix + refusal(data_dir, holder.pid()));
        // It opened the folder to lock it and read the holder's number, and
        // nothing else: not the database, not a model folder; and it changed
        // nothing.
        const auto seen = events.seen();
        EXPECT_EQ(seen.names, (std::set<std::string>{"", "quillmere-lite.lock"}));
        EXPECT_FALSE(seen.changed);
    }

    // The holder never noticed.
    ASSERT_TRUE(holder.request(kLoadState));
    EXPECT_EQ(holder.finish(), 0);
}

// The lock is the folder's, not its file's: with the holder's lock file
// deleted, renamed or replaced by a link, or its model folders deleted, a
// second process is still refused, and changes nothing (it recreates neither
// the file nor the folders, and follows no link out of the data folder).
TEST(DataFolderUse, NothingDoneInTheFolderLetsASecondProcessIn) {
    test::TempDir dir;
    const fs::path data_dir = dir / "data";
    const fs::path lock_file = data_dir / "quillmere-lite.lock";
    test::HarnessChild holder(tool("command-harness"), data_dir, dir / "holder.txt");
    ASSERT_TRUE(holder.request(kLoadState)) << holder.output();
    const struct {
        const char* name;
        std::function<void()> act;
    } acts[] = {
        {"lock file deleted", [&] { fs::remove(lock_file); }},
        {"lock file renamed", [&] {
             test::write_file(lock_file, "4242\n");
             fs::rename(lock_file, data_dir / "renamed.lock");
         }},
        {"lock file replaced by a dangling link", [&] {
             fs::remove(lock_file);
             fs::create_symlink(dir / "outside" / "quillmere-lite.lock", lock_file);
         }},
        {"model folders deleted", [&] {
             fs::remove(lock_file);
             fs::remove_all(data_dir / "models");
         }},
    };
    for (const auto& act : acts) {
        SCOPED_TRACE(act.name);
        act.act();
        FolderEvents events(data_dir);
        test::Child second({tool("command-harness").string(), "--data-dir", data_dir.string()}, {},
                           dir / "second.txt");
        EXPECT_EQ(second.wait(), 1);
        EXPECT_EQ(test::read_file(dir / "second.txt"), "command-harness: " + refusal(data_dir, std::nullopt));
        EXPECT_FALSE(events.seen().changed);
        EXPECT_FALSE(fs::exists(dir / "outside"));
    }
    EXPECT_FALSE(fs::exists(data_dir / "models"));

    // The holder never noticed, and the next one after it runs as ever.
    ASSERT_TRUE(holder.request(kLoadState)) << holder.output();
    EXPECT_EQ(holder.finish(), 0);
    test::HarnessChild next(tool("command-harness"), data_dir, dir / "next.txt");
    ASSERT_TRUE(next.request(kLoadState)) << next.output();
    EXPECT_TRUE(fs::is_directory(data_dir / "models" / "summary"));
    EXPECT_EQ(next.finish(), 0);
}

// A lock file that is a dangling link when the program starts is replaced by
// the holder's own file: nothing is created where the link pointed.
TEST(DataFolderUse, ALockFileThatIsADanglingLinkCreatesNothingOutside) {
    test::TempDir dir;
    const fs::path data_dir = dir / "data";
    const fs::path lock_file = data_dir / "quillmere-lite.lock";
    fs::create_directories(data_dir);
    fs::create_symlink(dir / "outside" / "quillmere-lite.lock", lock_file);
    test::HarnessChild holder(tool("command-harness"), data_dir, dir / "holder.txt");
    ASSERT_TRUE(holder.request(kLoadState)) << holder.output();
    EXPECT_FALSE(fs::exists(dir / "outside"));
    EXPECT_EQ(fs::symlink_status(lock_file).type(), fs::file_type::regular);
    EXPECT_EQ(test::read_file(lock_file), std::to_string(holder.pid()) + "\n");

    test::Child second({tool("command-harness").string(), "--data-dir", data_dir.string()}, {}, dir / "second.txt");
    EXPECT_EQ(second.wait(), 1);
    EXPECT_EQ(test::read_file(dir / "second.txt"), "command-harness: " + refusal(data_dir, holder.pid()));
    EXPECT_EQ(holder.finish(), 0);
}

// Four harnesses started together on a folder nobody has used yet: one runs,
// the others refuse, whatever order they reach the lock in.
TEST(DataFolderUse, SimultaneousStartsLeaveOneRunning) {
    test::TempDir dir;
    const fs::path data_dir = dir / "data";
    std::vector<std::unique_ptr<test::HarnessChild>> harnesses;
    for (int i = 0; i < 4; ++i)
        harnesses.push_back(std::make_unique<test::HarnessChild>(tool("command-harness"), data_dir,
                                                      dir / ("harness-" + std::to_string(i) + ".txt")));
    const auto running = [&] {
        return std::count_if(harnesses.begin(), harnesses.end(), [](auto& h) { return h->child().running(); });
    };
    ASSERT_TRUE(test::eventually([&] { return running() <= 1; }, 90s)) << running() << " run together";
    ASSERT_EQ(running(), 1);
    for (auto& harness : harnesses) {
        if (harness->child().running()) {
            ASSERT_TRUE(harness->request(kLoadState));
            EXPECT_EQ(harness->output().rfind(R"({"ok":{"selected_directory":null)", 0), 0u) << harness->output();
            EXPECT_EQ(harness->finish(), 0);
        } else {
            EXPECT_EQ(harness->child().wait(), 1);
            // Whether the winner had written its number yet depends on timing.
            EXPECT_EQ(harness->output().rfind("command-harness: data folder in use: Runtime(\"another Quillmere Zaro "
                                              "process ", 0), 0u) << harness->output();
        }
    }
}

// The kernel drops the lock with the holder, even when it has no time to do
// anything, and no child kept a copy of it: the summary server the harness
// started has not got the lock file open. The next start needs no wait.
TEST(DataFolderUse, HolderKilledWithSigkillFreesTheFolderAtOnce) {
    const fs::path fake = tool("fake-llama-server");
    ASSERT_TRUE(fs::exists(fake)) << fake;
    test::TempDir dir;
    const fs::path data_dir = dir / "data";
    // The harness's own copy finds the stand-in summary server beside it.
    const fs::path harness_copy = dir / "command-harness";
    std::error_code ec;
    fs::create_hard_link(tool("command-harness"), harness_copy, ec);
    if (ec) fs::copy_file(tool("command-harness"), harness_copy);
    fs::create_symlink(fake, dir / "llama-server");
    test::write_file(data_dir / "models/summary/qwen2.5-1.5b-instruct-q4_k_m.gguf", test::whole_gguf_model());

    test::OrphanAdopter adopter;
    test::HarnessChild holder(harness_copy, data_dir, dir / "holder.txt");
    ASSERT_TRUE(holder.request(R"({"command":"start_summary_server"})")) << holder.output();
    ASSERT_NE(holder.output().find(R"("server_ready":true)"), std::string::npos) << holder.output();
    const auto servers = test::children_named(holder.pid(), "llama-server");
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_EQ(test::processes_with_open(data_dir), std::set<pid_t>{holder.pid()});

    ASSERT_EQ(kill(holder.pid(), SIGKILL), 0);
    holder.child().wait();
    test::HarnessChild next(tool("command-harness"), data_dir, dir / "next.txt");
    ASSERT_TRUE(next.request(kLoadState)) << next.output();
    EXPECT_EQ(next.output().rfind(R"({"ok":{"selected_directory":null)", 0), 0u) << next.output();
    EXPECT_EQ(next.finish(), 0);
    EXPECT_TRUE(test::ended_within(servers[0], 2s)) << "the summary server outlived the harness";
}

}  // namespace
}  // namespace qz
