// The desktop opener against a real GIO set-up: a temporary XDG data and
// configuration folder that registers a test MIME type and a desktop entry
// whose program records what it was started with.
#include "platform/opener.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include "support/temp_dir.h"

namespace qz {
namespace {

namespace fs = std::filesystem;

// The fixture builds a private desktop set-up under a temporary folder. gtest makes a new instance
// for each test, so each test starts with an empty folder and no marker.
class OpenerTest : public ::testing::Test {
protected:
    // The entry's program writes its arguments to a temporary file and then moves it into place as
    // the marker. The MIME package maps *.qztest to the test type, and mimeapps.list makes the
    // entry the default for that type and for folders.
    void SetUp() override {
        marker = dir / "launched.txt";
        const auto script = dir / "bin" / "record-open";
        // printf '%s\n' "$@" writes one argument per line. The mv afterwards makes the marker
        // appear only once it is complete, so launched_with never reads half a file.
        test::write_file(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + (dir / "marker.tmp").string() +
                                     "\"\nmv \"" + (dir / "marker.tmp").string() + "\" \"" + marker.string() + "\"\n");
        // Owner read, write and execute, so the desktop entry can run the script.
        fs::permissions(script, fs::perms::owner_all);
        test::write_file(dir / "data" / "mime" / "packages" / "qz-test.xml",
                         "<?xml version=\"1.0\"?>\n"
                         "<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n"
                         "  <mime-type type=\"application/x-qz-test\"><glob pattern=\"*.qztest\" weight=\"90\"/>"
                         "</mime-type>\n</mime-info>\n");
        // GIO reads the database that this tool compiles, not the package XML, so the test type
        // exists only after it has run.
        const std::string update = "update-mime-database " + (dir / "data" / "mime").string() + " >/dev/null 2>&1";
        ASSERT_EQ(std::system(update.c_str()), 0) << "update-mime-database (shared-mime-info) is needed";
        // %f passes one local path. The quotes keep the script's path a single word in Exec.
        test::write_file(dir / "data" / "applications" / "qz-record-open.desktop",
                         "[Desktop Entry]\nType=Application\nName=Record open\nNoDisplay=true\n"
                         "Exec=\"" + script.string() + "\" %f\n"
                         "MimeType=application/x-qz-test;inode/directory;\n");
        // The inode/directory default is what the reveal test expects when it falls back to
        // opening the folder.
        test::write_file(dir / "config" / "mimeapps.list",
                         "[Default Applications]\napplication/x-qz-test=qz-record-open.desktop\n"
                         "inode/directory=qz-record-open.desktop\n");
        // The XDG base directory rules require the runtime folder to be owned by the user with
        // mode 0700, which owner_all gives.
        fs::create_directories(dir / "runtime");
        fs::permissions(dir / "runtime", fs::perms::owner_all);
    }

    // Runs `call` in a child process under the temporary desktop set-up (GIO
    // reads it once per process) with no session bus. Returns the failure
    // text, or "" on success.
    std::string in_desktop(const std::function<Status()>& call) {
        const auto failure_file = dir / "failure.txt";
        // A failure text left by an earlier call would otherwise be reported for this one.
        fs::remove(failure_file);
        const pid_t child = fork();
        // Only the child changes its environment, so the test process and its GIO state are
        // untouched between calls.
        if (child == 0) {
            setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
            setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
            setenv("XDG_RUNTIME_DIR", (dir / "runtime").c_str(), 1);
            unsetenv("DBUS_SESSION_BUS_ADDRESS");
            unsetenv("DISPLAY");
            unsetenv("WAYLAND_DISPLAY");
            auto status = call();
            if (!status) std::ofstream(failure_file) << status.error().text;
            // _exit skips atexit handlers and static destructors, gtest's included, which would
            // otherwise run a second time in the forked copy.
            _exit(status ? 0 : 1);
        }
        int status = 0;
        waitpid(child, &status, 0);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
        // "child failed" covers a child that ended without writing its text, for example by
        // crashing.
        return fs::exists(failure_file) ? test::read_file(failure_file) : "child failed";
    }

    // The arguments the desktop entry was started with, once it has run.
    std::string launched_with() {
        // The program is started asynchronously, so this polls for up to 200 × 50 ms, that is 10
        // seconds.
        for (int i = 0; i < 200 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return fs::exists(marker) ? test::read_file(marker) : "";
    }

    test::TempDir dir;
    fs::path marker;
};

TEST_F(OpenerTest, OpensAFileWithTheDefaultApplicationOfItsType) {
    // The space in the name checks that the path reaches the program as one argument.
    const auto file = dir / "library" / "quarterly report.qztest";
    test::write_file(file, "content");
    EXPECT_EQ(in_desktop([&] { return system_opener().open_path(file); }), "");
    EXPECT_EQ(launched_with(), file.string() + "\n");
}

// With no session bus there is no file manager to ask, so the folder itself is opened through its
// default application.
TEST_F(OpenerTest, RevealWithoutAFileManagerOpensTheContainingFolder) {
    const auto file = dir / "library" / "notes.qztest";
    test::write_file(file, "content");
    EXPECT_EQ(in_desktop([&] { return system_opener().reveal_paths({file}); }), "");
    EXPECT_EQ(launched_with(), (dir / "library").string() + "\n");
}

TEST_F(OpenerTest, MissingFilesAndRefusedAddressesStartNothing) {
    // A missing file must fail, and it must fail before anything is started.
    EXPECT_NE(in_desktop([&] { return system_opener().open_path(dir / "library" / "gone.qztest"); }), "");
    const auto file = dir / "library" / "local.qztest";
    test::write_file(file, "content");
    // A file URL, a bare path and an ftp URL are all refused with a text containing "not allowed".
    for (const std::string& url : {"file://" + file.string(), file.string(), std::string("ftp://example.org/x")}) {
        const std::string failure = in_desktop([&] { return system_opener().open_url(url); });
        EXPECT_NE(failure.find("not allowed"), std::string::npos) << url << ": " << failure;
    }
    // This gives any wrongly started program time to write its marker; its absence shows that none
    // of the calls above started one.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
}  // namespace qz
