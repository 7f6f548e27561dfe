// The real window under Xvfb: size and size limits, the page served from the
// asset table and drawn, the page's calls answered through the bridge, and the
// opener refusing addresses outside its four schemes. Skips without Xvfb.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "support/gguf_bytes.h"
#include "support/process_support.h"
#include "support/temp_dir.h"
#include "support/virtual_display.h"

namespace qz {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::capture;
using test::eventually;

struct Size {
    int width = 0;
    int height = 0;
};

// The number after `label` in xwininfo's report, or 0.
int reported(const std::string& info, const std::string& label) {
    const auto at = info.find(label);
    return at == std::string::npos ? 0 : std::atoi(info.c_str() + at + label.size());
}

Size window_size(const std::string& display) {
    const std::string info = capture(display, "xwininfo -name 'Quillmere Zaro'");
    return {reported(info, "Width: "), reported(info, "Height: ")};
}

class WindowShellTest : public ::testing::Test {
protected:
    void SetUp() override {
#ifdef __SANITIZE_ADDRESS__
        // The address sanitizer's regexec interceptor deadlocks inside Mesa's
        // driconf parsing while GTK opens the display, before our code runs.
        GTEST_SKIP() << "the window cannot start under the address sanitizer (Mesa driconf regexec deadlock)";
#endif
        for (const char* tool : {"Xvfb", "xwininfo", "xprop", "xdotool", "import", "convert"})
            if (!test::on_path(tool)) GTEST_SKIP() << tool << " is not installed";
        if (!fs::exists(test::window_executable())) GTEST_SKIP() << "the window executable is not built";

        xvfb_ = std::make_unique<test::VirtualDisplay>();
        ASSERT_FALSE(xvfb_->name().empty()) << "Xvfb did not start";
        display_ = xvfb_->name();

        // A window manager applies the size hints to resize requests, as on a desktop.
        if (test::on_path("openbox"))
            wm_ = std::make_unique<test::Child>(std::vector<std::string>{"openbox"},
                                                std::map<std::string, std::string>{{"DISPLAY", display_},
                                                                                   {"HOME", home_.path().string()}});
    }

    // The window's environment: this test's display and folders, and no
    // session bus unless `bus` names one (the desktop's own would hand a
    // launch over to a copy running there).
    std::map<std::string, std::string> window_env(const std::string& test_script = "",
                                                  const std::string& bus = "") const {
        return {
                {"DISPLAY", display_},
                {"WAYLAND_DISPLAY", ""},
                {"HOME", home_.path().string()},
                {"XDG_DATA_HOME", (home_ / "share").string()},
                {"XDG_CONFIG_HOME", (home_ / "config").string()},
                {"XDG_CACHE_HOME", (home_ / "cache").string()},
                {"DBUS_SESSION_BUS_ADDRESS", bus.empty() ? test::no_session_bus(home_.path()) : bus},
                {"QZ_SHELL_TRACE", trace_path().string()},
                {"QZ_SHELL_TEST_SCRIPT", test_script},
        };
    }

    void start_window(const std::string& test_script = "", const std::string& bus = "") {
        app_ = std::make_unique<test::Child>(std::vector<std::string>{executable_.string()},
                                             window_env(test_script, bus), home_ / "window-output.txt");
    }

    fs::path trace_path() const { return home_ / "trace.txt"; }
    std::string trace() const { return fs::exists(trace_path()) ? test::read_file(trace_path()) : ""; }
    bool traced(const std::string& text) const { return trace().find(text) != std::string::npos; }

    test::TempDir home_;
    fs::path executable_ = test::window_executable();
    std::string display_;
    std::unique_ptr<test::VirtualDisplay> xvfb_;
    std::unique_ptr<test::Child> wm_;
    std::unique_ptr<test::Child> app_;

    void TearDown() override {
        app_.reset();
        wm_.reset();
        xvfb_.reset();
    }
};

TEST_F(WindowShellTest, OpensThePageAndAnswersItsCalls) {
    start_window();
    ASSERT_TRUE(eventually([&] { return traced("answer load_state ok {\"selected_directory\":null"); }))
        << trace() << test::read_file(home_ / "window-output.txt");
    EXPECT_TRUE(traced("page-loaded qz://localhost/index.html"));

    const Size size = window_size(display_);
    EXPECT_EQ(size.width, 1120);
    EXPECT_EQ(size.height, 760);
    const std::string hints = capture(display_, "xprop -name 'Quillmere Zaro' WM_NORMAL_HINTS _NET_WM_ICON");
    EXPECT_NE(hints.find("minimum size: 960 by 640"), std::string::npos) << hints;
    EXPECT_EQ(hints.find("maximum size"), std::string::npos) << hints;
    EXPECT_NE(hints.find("Icon (32 x 32)"), std::string::npos) << hints;
    EXPECT_EQ(capture(display_, "xprop -name 'Quillmere Zaro' WM_NAME"), "WM_NAME(STRING) = \"Quillmere Zaro\"\n");
    // The class a desktop entry's StartupWMClass names, from the executable's name.
    EXPECT_EQ(capture(display_, "xprop -name 'Quillmere Zaro' WM_CLASS"),
              "WM_CLASS(STRING) = \"quillmere-zaro\", \"Quillmere-zaro\"\n");

    // The page is drawn: a blank or failed page has a handful of colours.
    const auto shot = home_ / "window.png";
    EXPECT_TRUE(eventually([&] {
        capture(display_, "import -window root -crop 1120x760+0+0 " + shot.string());
        const std::string colours = capture(display_, "convert " + shot.string() + " -format %k info:");
        return !colours.empty() && std::stoi(colours) > 40;
    }, 30s));
}

TEST_F(WindowShellTest, ResizingStopsAtTheMinimumAndNotAbove) {
    if (!wm_) GTEST_SKIP() << "openbox is not installed";
    start_window();
    ASSERT_TRUE(eventually([&] { return traced("answer load_state ok"); })) << trace();
    const std::string resize = "xdotool search --onlyvisible --name '^Quillmere Zaro$' windowsize ";

    capture(display_, resize + "700 500");
    EXPECT_TRUE(eventually([&] {
        const Size size = window_size(display_);
        return size.width == 960 && size.height == 640;
    }, 20s)) << window_size(display_).width << "x" << window_size(display_).height;

    capture(display_, resize + "1500 1100");
    EXPECT_TRUE(eventually([&] {
        const Size size = window_size(display_);
        return size.width == 1500 && size.height == 1100;
    }, 20s)) << window_size(display_).width << "x" << window_size(display_).height;
}

// A request to end the program (SIGTERM when the session ends, SIGINT from a
// terminal, SIGHUP when it closes) ends it as closing the window does. SIGKILL
// leaves it no time for that: the kernel then ends the server with it.
class WindowEndTest : public WindowShellTest, public ::testing::WithParamInterface<int> {};

TEST_P(WindowEndTest, SummaryServerDoesNotOutliveTheProgram) {
    const int signal = GetParam();
    const fs::path fake = fs::path(QZ_BIN_DIR) / "fake-llama-server";
    if (!fs::exists(fake)) GTEST_SKIP() << "the stand-in llama-server is not built";
    // The program's own copy, with the stand-in beside it where it looks first.
    fs::create_directories(home_ / "app");
    executable_ = home_ / "app" / "quillmere-zaro";
    std::error_code ec;
    fs::create_hard_link(test::window_executable(), executable_, ec);
    if (ec) fs::copy_file(test::window_executable(), executable_);
    fs::create_symlink(fake, home_ / "app" / "llama-server");
    test::write_file(home_ / "share/orvandale/Quillmere Zaro/data/models/summary/qwen2.5-1.5b-instruct-q4_k_m.gguf",
                     test::whole_gguf_model());

    test::OrphanAdopter adopter;
    start_window("window.__qzShell.invoke('start_summary_server', {}).catch(() => {});");
    ASSERT_TRUE(eventually([&] { return traced("answer start_summary_server ok"); }))
        << trace() << test::read_file(home_ / "window-output.txt");
    ASSERT_NE(trace().find("\"server_ready\":true"), std::string::npos) << trace();
    const auto servers = test::children_named(app_->pid(), "llama-server");
    ASSERT_EQ(servers.size(), 1u);

    ASSERT_EQ(kill(app_->pid(), signal), 0);
    ASSERT_TRUE(eventually([&] { return !app_->running(); }, 30s)) << "the program did not end";
    const int ended = app_->wait_status();
    if (signal == SIGKILL) {
        EXPECT_TRUE(WIFSIGNALED(ended) && WTERMSIG(ended) == SIGKILL) << ended;
    } else {
        EXPECT_TRUE(WIFEXITED(ended) && WEXITSTATUS(ended) == 0)
            << ended << " " << test::read_file(home_ / "window-output.txt");
    }
    EXPECT_TRUE(test::ended_within(servers[0], 2s)) << "the summary server outlived the program";
}

INSTANTIATE_TEST_SUITE_P(Signals, WindowEndTest, ::testing::Values(SIGKILL, SIGTERM, SIGINT, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) { return std::string(sigabbrev_np(info.param)); });

TEST_F(WindowShellTest, OpenUrlRefusesLocalFilesAndOtherSchemes) {
    start_window(
        "window.__qzShell.openUrl('file:///etc/passwd').catch(() => {});"
        "window.__qzShell.openUrl('ftp://example.org/file').catch(() => {});"
        "window.__qzShell.invoke('no_such_command', {}).catch(() => {});");
    ASSERT_TRUE(eventually([&] { return traced("answer no_such_command"); })) << trace();
    const std::string lines = trace();
    EXPECT_NE(lines.find("answer open_url err \"opening file:///etc/passwd is not allowed"), std::string::npos)
        << lines;
    EXPECT_NE(lines.find("answer open_url err \"opening ftp://example.org/file is not allowed"), std::string::npos)
        << lines;
    EXPECT_NE(lines.find("answer no_such_command err \"command no_such_command not found\""), std::string::npos)
        << lines;
}

// The summary server is the one child the program starts; it must not outlive
// the window. The program finds the real llama-server the build placed beside
// it, and runs the tiny test model.
TEST_F(WindowShellTest, ClosingTheWindowEndsTheSummaryServer) {
    if (!wm_) GTEST_SKIP() << "openbox is not installed";
    if (!test::on_path("wmctrl")) GTEST_SKIP() << "wmctrl is not installed";
    ASSERT_TRUE(fs::is_regular_file(QZ_LLAMA_SERVER)) << QZ_LLAMA_SERVER;
    const fs::path model =
        home_ / "share/orvandale/Quillmere Zaro/data/models/summary/qwen2.5-1.5b-instruct-q4_k_m.gguf";
    fs::create_directories(model.parent_path());
    fs::copy_file(QZ_TINY_LLAMA_MODEL, model);
    start_window("window.__qzShell.invoke('start_summary_server', {}).catch(() => {});");
    ASSERT_TRUE(eventually([&] { return traced("answer start_summary_server ok"); }))
        << trace() << test::read_file(home_ / "window-output.txt");
    ASSERT_NE(trace().find("\"server_ready\":true"), std::string::npos) << trace();
    // The server's command line names the model file inside this test's home.
    // The bracket keeps the pattern from matching the shell that runs pgrep.
    const std::string home = home_.path().string();
    const std::string server = "pgrep -f -- '-m [" + home.substr(0, 1) + "]" + home.substr(1) + "/'";
    ASSERT_FALSE(capture(display_, server).empty()) << "the server is not running";

    // Asks the window manager to close it, as the title bar's close button does.
    capture(display_, "wmctrl -c 'Quillmere Zaro'");
    EXPECT_TRUE(eventually([&] { return !app_->running(); }, 30s)) << "the window did not close";
    EXPECT_TRUE(eventually([&] { return capture(display_, server).empty(); }, 10s)) << "the server outlived the window";
}

// A desktop session bus of one test's own, with no services to start.
class SessionBus {
public:
    explicit SessionBus(const fs::path& dir) {
        fs::create_directories(dir);
        const fs::path config = dir / "session.conf";
        test::write_file(config, "<busconfig><type>session</type><listen>unix:path=" + (dir / "socket").string() +
                                         "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                         "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                                         "<allow own=\"*\"/></policy></busconfig>");
        address_ = test::start_and_read_ready_line(
            daemon_,
            [&](int fd) {
                return std::vector<std::string>{"dbus-daemon", "--config-file=" + config.string(), "--nofork",
                                                "--nopidfile", "--print-address=" + std::to_string(fd)};
            },
            dir / "bus-output.txt");
    }
    // Empty when the bus did not start.
    const std::string& address() const { return address_; }

private:
    std::unique_ptr<test::Child> daemon_;
    std::string address_;
};

// With a session bus a second launch presents the running window and ends.
// The bus alone never lets a launch through: a launch on a data folder held
// by a process other than the copy registered there refuses. The lock is
// the window's alone (its web view's processes do not share it), so SIGKILL
// frees the folder at once.
TEST_F(WindowShellTest, SecondLaunchPresentsTheRunningWindow) {
    if (!test::on_path("dbus-daemon")) GTEST_SKIP() << "dbus-daemon is not installed";
    SessionBus bus(home_ / "bus");
    ASSERT_FALSE(bus.address().empty()) << test::read_file(home_ / "bus" / "bus-output.txt");
    start_window("", bus.address());
    ASSERT_TRUE(eventually([&] { return traced("answer load_state ok"); }))
        << trace() << test::read_file(home_ / "window-output.txt");
    const fs::path data_dir = home_ / "share/orvandale/Quillmere Zaro/data";
    EXPECT_EQ(test::processes_with_open(data_dir), std::set<pid_t>{app_->pid()});

    const std::string find = "xdotool search --onlyvisible --name '^Quillmere Zaro$'";
    const auto map_state = [&] { return capture(display_, "xwininfo -name 'Quillmere Zaro' | grep 'Map State'"); };
    if (wm_) {
        capture(display_, find + " windowminimize");
        ASSERT_TRUE(eventually([&] { return map_state().find("IsUnMapped") != std::string::npos; }, 20s))
            << map_state();
    }
    test::Child second({executable_.string()}, window_env("", bus.address()), home_ / "second-output.txt");
    EXPECT_EQ(second.wait(), 0);
    EXPECT_EQ(test::read_file(home_ / "second-output.txt"), "");
    EXPECT_TRUE(eventually([&] { return traced("window-presented"); }, 30s)) << trace();
    if (wm_) {
        EXPECT_TRUE(eventually([&] { return map_state().find("IsViewable") != std::string::npos; }, 20s))
            << map_state();
    }
    const std::string windows = capture(display_, find);
    EXPECT_EQ(std::count(windows.begin(), windows.end(), '\n'), 1) << windows;

    // Another data folder, held by a harness: the copy on the bus is not the
    // holder, so it is not asked, and the launch refuses.
    test::TempDir other;
    const fs::path other_data = other / "share/orvandale/Quillmere Zaro/data";
    test::HarnessChild holder(fs::path(QZ_BIN_DIR) / "command-harness", other_data, other / "holder.txt");
    ASSERT_TRUE(holder.request(R"({"command":"load_state"})")) << holder.output();
    auto env = window_env("", bus.address());
    env["HOME"] = other.path().string();
    env["XDG_DATA_HOME"] = (other / "share").string();
    test::Child refused({executable_.string()}, env, other / "refused-output.txt");
    EXPECT_EQ(refused.wait(), 101);
    EXPECT_EQ(test::read_file(other / "refused-output.txt"),
              "data folder in use: Runtime(\"another Quillmere Zaro process (pid " + std::to_string(holder.pid()) +
                  ") is using " + other_data.string() + "\")\n");
    EXPECT_EQ(trace().find("window-presented"), trace().rfind("window-presented")) << trace();
    EXPECT_EQ(holder.finish(), 0);

    ASSERT_EQ(kill(app_->pid(), SIGKILL), 0);
    app_->wait();
    test::HarnessChild next(fs::path(QZ_BIN_DIR) / "command-harness", data_dir, home_ / "next.txt");
    ASSERT_TRUE(next.request(R"({"command":"load_state"})")) << next.output();
    EXPECT_EQ(next.output().rfind(R"({"ok":{"selected_directory":null)", 0), 0u) << next.output();
    EXPECT_EQ(next.finish(), 0);
}

// Two launches at the same moment, as a double click on the desktop entry
// makes them: one window opens, and the other launch, refused by the data
// folder's lock before the first has named itself or registered on the bus,
// still hands over to it and ends with status 0.
TEST_F(WindowShellTest, SimultaneousLaunchesOpenOneWindowAndHandOver) {
    if (!test::on_path("dbus-daemon")) GTEST_SKIP() << "dbus-daemon is not installed";
    SessionBus bus(home_ / "bus");
    ASSERT_FALSE(bus.address().empty()) << test::read_file(home_ / "bus" / "bus-output.txt");
    const auto presented = [&] {
        const std::string text = trace();
        std::size_t count = 0;
        for (auto at = text.find("window-presented"); at != std::string::npos;
             at = text.find("window-presented", at + 1))
            ++count;
        return count;
    };
    constexpr int kRounds = 4;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::unique_ptr<test::Child> launches[2];
        for (int i = 0; i < 2; ++i)
            launches[i] = std::make_unique<test::Child>(
                std::vector<std::string>{executable_.string()}, window_env("", bus.address()),
                home_ / ("launch-" + std::to_string(round) + "-" + std::to_string(i) + ".txt"));
        ASSERT_TRUE(eventually([&] { return !launches[0]->running() || !launches[1]->running(); }, 60s));
        const int ended = launches[0]->running() ? 1 : 0;
        auto& window = launches[1 - ended];
        EXPECT_EQ(launches[ended]->wait(), 0);
        EXPECT_EQ(test::read_file(home_ / ("launch-" + std::to_string(round) + "-" + std::to_string(ended) + ".txt")),
                  "");
        EXPECT_TRUE(eventually([&] { return presented() == static_cast<std::size_t>(round + 1); }, 30s)) << trace();
        EXPECT_TRUE(window->running());
        window->stop();
    }
}

}  // namespace
}  // namespace qz
