// One process at a time on a data folder, with real processes: every entry
// point refuses a folder another process holds and changes nothing in it,
// whatever was deleted, renamed or linked there under the holder;
// simultaneous starts leave exactly one running, and a holder killed with
// SIGKILL frees the folder at once. No display is needed: start-up refuses
// before the window would open one.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/database.h"
#include "core/json_text.h"
#include "indexing/indexing_test_support.h"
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

// Every file below `folder` with its bytes, by path below it.
std::map<std::string, std::string> files_below(const fs::path& folder) {
    std::map<std::string, std::string> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const auto relative = fs::relative(it->path(), folder).string();
        found[relative] = it->is_regular_file() ? test::read_file(it->path()) : "<folder>";
    }
    return found;
}

std::string last_line(const std::string& text) {
    const auto end = text.find_last_not_of('\n');
    if (end == std::string::npos) return "";
    const auto start = text.rfind('\n', end);
    return text.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
}

std::string choose(const fs::path& folder) {
    return R"({"command":"set_directory","args":{"path":)" + to_json_text(Json(folder.string())) + "}}";
}

// The data folder removed, or renamed, under the process that holds it, with
// or without a new one made at its path, where a second process may then
// run: the holder's every command that would reach a file of its folder
// answers that the folder is gone, and it creates, opens and writes nothing
// at that path. The second process's library stays its own, byte for byte.
// A folder renamed away and back is the holder's own again.
TEST(DataFolderUse, AFolderSwappedUnderItsHolderIsNeverReachedThroughItsPath) {
    // Every command that reaches the data folder; those that would download
    // something are asked only while the folder is gone.
    const auto commands = [](const fs::path& library, bool gone) {
        std::vector<std::string> all = {choose(library), kLoadState, R"({"command":"list_documents","args":{}})",
                                        R"({"command":"list_skipped_documents","args":{}})",
                                        R"({"command":"open_document","args":{"documentId":1}})",
                                        R"({"command":"summary_model_status","args":{}})"};
        if (gone) {
            for (const char* command : {R"({"command":"start_indexing","args":{}})",
                                        R"({"command":"start_index_sync","args":{}})",
                                        R"({"command":"search_documents","args":{"query":"words"}})",
                                        R"({"command":"download_summary_model","args":{}})",
                                        R"({"command":"start_summary_server","args":{}})",
                                        R"({"command":"summarize_results","args":{"query":"q","language":"en","results":[]}})"})
                all.emplace_back(command);
        }
        return all;
    };
    const struct {
        const char* name;
        std::function<void(const fs::path& data_dir, const fs::path& aside)> swap;
        bool another_made;
        bool back;
    } cases[] = {
        {"renamed away, another made at its path", [](const fs::path& d, const fs::path& a) { fs::rename(d, a); },
         true, false},
        {"removed, another made at its path", [](const fs::path& d, const fs::path&) { fs::remove_all(d); }, true,
         false},
        {"renamed away", [](const fs::path& d, const fs::path& a) { fs::rename(d, a); }, false, false},
        {"removed", [](const fs::path& d, const fs::path&) { fs::remove_all(d); }, false, false},
        {"renamed away and back", [](const fs::path& d, const fs::path& a) { fs::rename(d, a); }, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const fs::path data_dir = dir / "data";
        const fs::path aside = dir / "aside";
        test::write_file(dir / "library" / "a.txt", "words of the holder");
        fs::create_directories(dir / "other-library");
        test::HarnessChild holder(tool("command-harness"), data_dir, dir / "holder.txt");
        ASSERT_TRUE(holder.request(choose(dir / "library"))) << holder.output();
        ASSERT_EQ(last_line(holder.output()).rfind(R"({"ok":{"selected_directory":)", 0), 0u) << holder.output();

        c.swap(data_dir, aside);
        if (c.another_made) {
            // A second process may now take the folder at the path.
            test::HarnessChild second(tool("command-harness"), data_dir, dir / "second.txt");
            ASSERT_TRUE(second.request(kLoadState)) << second.output();
            ASSERT_EQ(second.output().rfind(R"({"ok":{"selected_directory":null)", 0), 0u) << second.output();
            ASSERT_TRUE(second.request(choose(dir / "other-library"))) << second.output();
            ASSERT_EQ(second.finish(), 0);
        }
        if (c.back) fs::rename(aside, data_dir);
        const auto before = files_below(data_dir);
        FolderEvents events(data_dir);

        for (const auto& command : commands(dir / "library", !c.back)) {
            SCOPED_TRACE(command);
            ASSERT_TRUE(holder.request(command)) << holder.output();
            const std::string answer = last_line(holder.output());
            if (c.back) {
                EXPECT_EQ(answer.find("data_dir_unavailable"), std::string::npos) << answer;
            } else {
                EXPECT_EQ(answer, R"({"err":{"code":"data_dir_unavailable"}})");
            }
        }
        ASSERT_TRUE(holder.request(R"({"wait":"index_idle"})"));
        if (c.back) {
            ASSERT_TRUE(holder.request(kLoadState));
            EXPECT_NE(last_line(holder.output()).find(to_json_text(Json((dir / "library").string()))), std::string::npos)
                << holder.output();
            EXPECT_EQ(holder.finish(), 0);
            continue;
        }
        const auto seen = events.seen();
        EXPECT_TRUE(seen.names.empty()) << *seen.names.begin();
        EXPECT_EQ(files_below(data_dir), before);
        EXPECT_EQ(fs::exists(data_dir), c.another_made);
        EXPECT_EQ(holder.finish(), 0);
        EXPECT_EQ(fs::exists(data_dir), c.another_made) << "made again at the holder's end";

        if (c.another_made) {
            // The second library kept its own choice.
            test::HarnessChild third(tool("command-harness"), data_dir, dir / "third.txt");
            ASSERT_TRUE(third.request(kLoadState)) << third.output();
            EXPECT_NE(third.output().find(to_json_text(Json((dir / "other-library").string()))), std::string::npos)
                << third.output();
            EXPECT_EQ(third.finish(), 0);
        }
    }
}

// An index job that runs while its data folder is swapped goes on in the
// folder it locked, wherever that now lies, or ends failed with the folder's
// error; the new folder at the path, and the second process's library in it,
// stay as they were.
TEST(DataFolderUse, AJobRunningAcrossTheSwapNeverWritesIntoTheNewFolder) {
    test::TempDir dir;
    const fs::path data_dir = dir / "data";
    const fs::path aside = dir / "aside";
    test::install_fixture_model(data_dir / "models");
    for (int i = 0; i < 40; ++i)
        test::write_file(dir / "library" / ("doc" + std::to_string(i) + ".txt"), test::words(3000, "d" + std::to_string(i)));
    fs::create_directories(dir / "other-library");
    test::HarnessChild holder(tool("command-harness"), data_dir, dir / "holder.txt");
    ASSERT_TRUE(holder.request(choose(dir / "library"))) << holder.output();
    ASSERT_TRUE(holder.request(R"({"command":"start_indexing","args":{}})")) << holder.output();

    fs::rename(data_dir, aside);
    {
        test::HarnessChild second(tool("command-harness"), data_dir, dir / "second.txt");
        ASSERT_TRUE(second.request(choose(dir / "other-library"))) << second.output();
        ASSERT_EQ(second.finish(), 0);
    }
    const auto before = files_below(data_dir);
    ASSERT_TRUE(holder.request(R"({"wait":"index_idle"})"));
    ASSERT_TRUE(holder.request(R"({"command":"index_job_status","args":{}})"));
    const std::string status = last_line(holder.output());
    if (status.find(R"("phase":"failed")") != std::string::npos) {
        EXPECT_NE(status.find(R"("error_code":"data_dir_unavailable")"), std::string::npos) << status;
    }
    EXPECT_EQ(files_below(data_dir), before);
    EXPECT_EQ(holder.finish(), 0);
    EXPECT_EQ(files_below(data_dir), before);
}

// Pairs of harnesses started at the same moment on a new folder, as a double
// click starts two windows: one runs, and the other's refusal always names
// it, also when it came in before the holder had written its number. Each
// round's harnesses wait at a gate (a FIFO that each reads one line from)
// and are let through together.
TEST(DataFolderUse, EveryRefusalOfSimultaneousStartsNamesTheHolder) {
    test::TempDir dir;
    constexpr int kRounds = 6;
    constexpr int kPairsPerRound = 10;
    const fs::path gate = dir / "gate";
    ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
    // Read and write: the gate never blocks its own opening, and a line
    // written before a harness reaches it waits there for it.
    const int gate_fd = open(gate.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(gate_fd, 0);
    struct Start {
        std::unique_ptr<test::Child> child;
        int input = -1;
        fs::path output;
    };
    for (int round = 0; round < kRounds; ++round) {
        std::vector<Start> starts;
        for (int i = 0; i < 2 * kPairsPerRound; ++i) {
            const fs::path data_dir = dir / ("data-" + std::to_string(round) + "-" + std::to_string(i / 2));
            int input[2];
            ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
            Start start;
            start.output = dir / ("out-" + std::to_string(round) + "-" + std::to_string(i));
            start.child = std::make_unique<test::Child>(
                std::vector<std::string>{"/bin/sh", "-c", R"(read _ < "$0"; exec "$1" --data-dir "$2")", gate.string(),
                                         tool("command-harness").string(), data_dir.string()},
                std::map<std::string, std::string>{}, start.output, -1, input[0]);
            close(input[0]);
            start.input = input[1];
            starts.push_back(std::move(start));
        }
        std::this_thread::sleep_for(200ms);  // all at the gate, or nearly so
        const std::string lines(2 * kPairsPerRound, '\n');
        ASSERT_EQ(write(gate_fd, lines.data(), 2 * kPairsPerRound), 2 * kPairsPerRound);
        for (int pair = 0; pair < kPairsPerRound; ++pair) {
            SCOPED_TRACE("round " + std::to_string(round) + ", pair " + std::to_string(pair));
            const fs::path data_dir = dir / ("data-" + std::to_string(round) + "-" + std::to_string(pair));
            Start& first = starts[2 * pair];
            Start& second = starts[2 * pair + 1];
            ASSERT_TRUE(
                test::eventually([&] { return !first.child->running() || !second.child->running(); }, 60s));
            Start& refused = first.child->running() ? second : first;
            Start& holder = first.child->running() ? first : second;
            EXPECT_EQ(refused.child->wait(), 1);
            EXPECT_EQ(test::read_file(refused.output), "command-harness: " + refusal(data_dir, holder.child->pid()));
        }
        for (auto& start : starts) {
            close(start.input);
            start.child->wait();
        }
    }
    close(gate_fd);
}

}  // namespace
}  // namespace qz
