// The lock that keeps a data folder to one process. Two attempts from this
// process conflict as two processes' do: a flock belongs to the open file,
// not to the process. Tests with separate processes live beside the harness
// and the window.
#include "platform/data_folder_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "support/temp_dir.h"

namespace qz {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

constexpr char kHolderFile[] = "quillmere-lite.lock";

bool taken(const Result<std::variant<DataFolderLock, DataFolderInUse>>& attempt) {
    return attempt.ok() && std::holds_alternative<DataFolderLock>(*attempt);
}

// The holder a refused attempt names; fails the test when it is not refused.
std::optional<long> refused_holder(const fs::path& folder) {
    auto attempt = lock_data_folder(folder, kHolderFile);
    if (!attempt.ok() || !std::holds_alternative<DataFolderInUse>(*attempt)) {
        ADD_FAILURE() << "not refused";
        return std::nullopt;
    }
    return std::get<DataFolderInUse>(*attempt).holder;
}

TEST(DataFolderLock, OneHolderAtATimeUntilItLetsGo) {
    TempDir dir;
    const auto file = dir / kHolderFile;
    auto first = lock_data_folder(dir.path(), kHolderFile);
    ASSERT_TRUE(taken(first));
    EXPECT_EQ(test::read_file(file), std::to_string(getpid()) + "\n");

    // Refused: told the number the holder wrote, and the file is left as it
    // was (this process's own number would hide a rewrite; the number must
    // name a living process).
    const std::string other = std::to_string(getppid()) + "\n";
    test::write_file(file, other);
    EXPECT_EQ(refused_holder(dir.path()), getppid());
    EXPECT_EQ(test::read_file(file), other);

    // A moved hold is still held; only its end frees the folder.
    auto moved = std::move(std::get<DataFolderLock>(*first));
    EXPECT_FALSE(taken(lock_data_folder(dir.path(), kHolderFile)));
    { DataFolderLock ended = std::move(moved); }
    EXPECT_TRUE(taken(lock_data_folder(dir.path(), kHolderFile)));
}

// The lock is the folder's own: deleting, renaming or replacing the holder
// file (or anything else in the folder) leaves it held.
TEST(DataFolderLock, NoFileOperationInTheFolderUndoesTheLock) {
    TempDir dir;
    const auto file = dir / kHolderFile;
    auto holder = lock_data_folder(dir.path(), kHolderFile);
    ASSERT_TRUE(taken(holder));

    fs::remove(file);
    EXPECT_EQ(refused_holder(dir.path()), std::nullopt);
    EXPECT_FALSE(fs::exists(file)) << "a refused attempt created the file again";

    test::write_file(file, "77\n");
    fs::rename(file, dir / "moved.lock");
    EXPECT_EQ(refused_holder(dir.path()), std::nullopt);
    test::write_file(file, std::to_string(getppid()) + "\n");  // a new file of the name
    EXPECT_EQ(refused_holder(dir.path()), getppid());
}

// Whatever stands at the holder file's name, a refused attempt only learns
// no number from it, creates nothing and follows no link.
TEST(DataFolderLock, HolderIsUnknownWhileTheFileHoldsNoNumber) {
    TempDir dir;
    const fs::path folder = dir / "data";
    fs::create_directory(folder);
    const auto file = folder / kHolderFile;
    auto holder = lock_data_folder(folder, kHolderFile);
    ASSERT_TRUE(taken(holder));
    const struct {
        const char* name;
        std::function<void()> make;
    } cases[] = {
        {"empty: not written yet", [&] { test::write_file(file, ""); }},
        {"not a number", [&] { test::write_file(file, "42x\n"); }},
        {"deleted", [] {}},
        {"a folder", [&] { fs::create_directory(file); }},
        {"a FIFO, which would block a plain open", [&] { ASSERT_EQ(mkfifo(file.c_str(), 0644), 0); }},
        {"a link to a number outside", [&] {
             test::write_file(dir / "outside.txt", "99\n");
             fs::create_symlink(dir / "outside.txt", file);
         }},
        {"a dangling link", [&] { fs::create_symlink(dir / "nowhere" / "target", file); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(file);
        c.make();
        const auto before = fs::symlink_status(file).type();
        EXPECT_EQ(refused_holder(folder), std::nullopt);
        EXPECT_EQ(fs::symlink_status(file).type(), before);
        EXPECT_FALSE(fs::exists(dir / "nowhere"));
    }
}

// A link at the holder file's name is replaced by the file, never followed:
// nothing is created or written outside the folder.
TEST(DataFolderLock, AHolderFileThatIsALinkIsReplacedNotFollowed) {
    TempDir dir;
    const fs::path folder = dir / "data";
    fs::create_directory(folder);
    const auto file = folder / kHolderFile;
    test::write_file(dir / "outside.txt", "kept");
    for (const fs::path& target : {dir / "nowhere" / "target", dir / "missing.txt", dir / "outside.txt"}) {
        SCOPED_TRACE(target);
        fs::remove(file);
        fs::create_symlink(target, file);
        {
            auto holder = lock_data_folder(folder, kHolderFile);
            ASSERT_TRUE(taken(holder));
            EXPECT_EQ(fs::symlink_status(file).type(), fs::file_type::regular);
            EXPECT_EQ(test::read_file(file), std::to_string(getpid()) + "\n");
        }
        EXPECT_FALSE(fs::exists(dir / "nowhere"));
        EXPECT_FALSE(fs::exists(dir / "missing.txt"));
        EXPECT_EQ(test::read_file(dir / "outside.txt"), "kept");
    }
}

// Where a folder cannot be locked (NFS), the holder file carries the lock:
// one holder at a time, named to the refused, a link at the name replaced and
// never followed, and a file swapped in after a holder let go locked anew.
TEST(DataFolderLock, TheHolderFileCarriesTheLockWhereAFolderCannot) {
    TempDir dir;
    const fs::path folder = dir / "data";
    fs::create_directory(folder);
    const auto file = folder / kHolderFile;
    test::write_file(dir / "outside.txt", "kept");
    fs::create_symlink(dir / "outside.txt", file);
    {
        auto first = lock_data_folder_by_holder_file(folder, kHolderFile);
        ASSERT_TRUE(taken(first));
        EXPECT_EQ(fs::symlink_status(file).type(), fs::file_type::regular);
        EXPECT_EQ(test::read_file(file), std::to_string(getpid()) + "\n");
        EXPECT_EQ(test::read_file(dir / "outside.txt"), "kept");

        auto second = lock_data_folder_by_holder_file(folder, kHolderFile);
        ASSERT_TRUE(second.ok());
        ASSERT_TRUE(std::holds_alternative<DataFolderInUse>(*second));
        EXPECT_EQ(std::get<DataFolderInUse>(*second).holder, getpid());
    }
    fs::remove(file);
    test::write_file(file, "4242\n");
    EXPECT_TRUE(taken(lock_data_folder_by_holder_file(folder, kHolderFile)));

    fs::remove(file);
    fs::create_directory(file);
    auto attempt = lock_data_folder_by_holder_file(folder, kHolderFile);
    ASSERT_FALSE(attempt.ok());
    EXPECT_EQ(attempt.error(), runtime_error("Is a directory"));
}

TEST(DataFolderLock, UnusableFolderIsAnIoError) {
    TempDir dir;
    test::write_file(dir / "a-file", "x");
    struct Case {
        fs::path folder;
        const char* text;
    } cases[] = {
        {dir / "missing", "No such file or directory"},
        {dir / "a-file", "Not a directory"},
    };
    for (const auto& c : cases) {
        auto attempt = lock_data_folder(c.folder, kHolderFile);
        ASSERT_FALSE(attempt.ok()) << c.folder;
        EXPECT_EQ(attempt.error(), runtime_error(c.text));
    }
    EXPECT_FALSE(fs::exists(dir / "missing"));
    EXPECT_EQ(test::read_file(dir / "a-file"), "x");

    // A holder file that cannot be written costs only the number.
    fs::create_directory(dir / "data");
    fs::create_directory(dir / "data" / kHolderFile);
    auto holder = lock_data_folder(dir / "data", kHolderFile);
    EXPECT_TRUE(taken(holder));
    EXPECT_EQ(refused_holder(dir / "data"), std::nullopt);
}

// A holder of another program's making, in a child process: it locks the
// folder as the program does, then after `delay` writes its number into the
// holder file (when `names_itself`), and then either stays until it is
// killed or ends (when `ends`).
class ForeignHolder {
public:
    ForeignHolder(const fs::path& folder, std::chrono::milliseconds delay, bool names_itself, bool ends) {
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0) return;
        const std::string file = (folder / kHolderFile).string();
        pid_ = fork();
        if (pid_ == 0) {
            const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
            if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(1);
            [[maybe_unused]] auto sent = write(ready[1], "x", 1);
            std::this_thread::sleep_for(delay);
            if (names_itself) {
                const std::string pid = std::to_string(getpid()) + "\n";
                const int out = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                [[maybe_unused]] auto written = write(out, pid.data(), pid.size());
                close(out);
            }
            if (ends) _exit(0);
            for (;;) pause();
        }
        close(ready[1]);
        char byte = 0;
        locked_ = read(ready[0], &byte, 1) == 1;
        close(ready[0]);
    }
    ~ForeignHolder() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    ForeignHolder(const ForeignHolder&) = delete;
    ForeignHolder& operator=(const ForeignHolder&) = delete;

    bool locked() const { return locked_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    bool locked_ = false;
};

// The number of a process that has ended.
pid_t ended_process() {
    const pid_t pid = fork();
    if (pid == 0) _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

// A holder names itself only after it has the lock. A start refused in that
// moment (two launches of one double click) waits for the number, rather
// than name nobody or the process that held the folder before; it waits
// within a bound for a holder that never names itself, and takes the folder
// when the holder ends meanwhile.
TEST(DataFolderLock, ARefusedAttemptWaitsForTheHolderToNameItself) {
    using namespace std::chrono_literals;
    enum class Outcome { NamesTheHolder, NamesNobody, TakesTheFolder };
    const struct {
        const char* name;
        std::optional<std::string> left_before;  // the holder file as an earlier holder left it
        bool names_itself;
        bool ends;
        Outcome outcome;
    } cases[] = {
        {"no file yet, named a moment later", std::nullopt, true, false, Outcome::NamesTheHolder},
        {"an ended holder's number, replaced a moment later", std::to_string(ended_process()) + "\n", true, false,
         Outcome::NamesTheHolder},
        {"an empty file, written a moment later", "", true, false, Outcome::NamesTheHolder},
        {"never named", std::nullopt, false, false, Outcome::NamesNobody},
        {"an ended holder's number, never replaced", std::to_string(ended_process()) + "\n", false, false,
         Outcome::NamesNobody},
        {"the holder ends without naming itself", std::nullopt, false, true, Outcome::TakesTheFolder},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path folder = dir / "data";
        fs::create_directory(folder);
        if (c.left_before) test::write_file(folder / kHolderFile, *c.left_before);
        ForeignHolder holder(folder, 300ms, c.names_itself, c.ends);
        ASSERT_TRUE(holder.locked());
        auto attempt = lock_data_folder(folder, kHolderFile);
        ASSERT_TRUE(attempt.ok()) << attempt.error().text;
        switch (c.outcome) {
            case Outcome::NamesTheHolder:
                ASSERT_TRUE(std::holds_alternative<DataFolderInUse>(*attempt));
                EXPECT_EQ(std::get<DataFolderInUse>(*attempt).holder, holder.pid());
                break;
            case Outcome::NamesNobody:
                ASSERT_TRUE(std::holds_alternative<DataFolderInUse>(*attempt));
                EXPECT_EQ(std::get<DataFolderInUse>(*attempt).holder, std::nullopt);
                // Only read: an earlier holder's number is left as it was.
                EXPECT_EQ(fs::exists(folder / kHolderFile), c.left_before.has_value());
                if (c.left_before) {
                    EXPECT_EQ(test::read_file(folder / kHolderFile), *c.left_before);
                }
                break;
            case Outcome::TakesTheFolder:
                ASSERT_TRUE(std::holds_alternative<DataFolderLock>(*attempt));
                EXPECT_EQ(test::read_file(folder / kHolderFile), std::to_string(getpid()) + "\n");
                break;
        }
    }
}

// Two attempts let go at the same instant, many times over, each time on a
// new folder: the one refused always names the holder, though it often comes
// between the holder's lock and its writing of the number.
TEST(DataFolderLock, TheRefusedOneOfTwoSimultaneousAttemptsAlwaysNamesTheHolder) {
    constexpr int kPairs = 400;
    TempDir dir;
    int unnamed = 0;
    for (int pair = 0; pair < kPairs; ++pair) {
        const fs::path folder = dir / std::to_string(pair);
        fs::create_directory(folder);
        std::atomic<int> arrived{0};
        std::optional<Result<std::variant<DataFolderLock, DataFolderInUse>>> outcomes[2];
        auto attempt = [&](int which) {
            arrived.fetch_add(1);
            while (arrived.load() < 2) {
            }
            outcomes[which].emplace(lock_data_folder(folder, kHolderFile));
        };
        std::thread other(attempt, 1);
        attempt(0);
        other.join();
        int taken_count = 0;
        for (const auto& outcome : outcomes) {
            ASSERT_TRUE(outcome->ok());
            if (std::holds_alternative<DataFolderLock>(**outcome)) {
                ++taken_count;
            } else if (std::get<DataFolderInUse>(**outcome).holder != getpid()) {
                ++unnamed;
            }
        }
        EXPECT_EQ(taken_count, 1);
    }
    EXPECT_EQ(unnamed, 0) << "of " << kPairs << " refusals";
}

// The same wait where the holder file carries the lock.
TEST(DataFolderLock, ARefusedAttemptOnTheHolderFileWaitsForTheNumberToo) {
    TempDir dir;
    const fs::path folder = dir / "data";
    fs::create_directory(folder);
    auto first = lock_data_folder_by_holder_file(folder, kHolderFile);
    ASSERT_TRUE(taken(first));
    // As the holder file reads between the holder's lock and its write.
    test::write_file(folder / kHolderFile, "");
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        test::write_file(folder / kHolderFile, std::to_string(getpid()) + "\n");
    });
    auto second = lock_data_folder_by_holder_file(folder, kHolderFile);
    late.join();
    ASSERT_TRUE(second.ok());
    ASSERT_TRUE(std::holds_alternative<DataFolderInUse>(*second));
    EXPECT_EQ(std::get<DataFolderInUse>(*second).holder, getpid());
}

// The holder tells whether the folder's path still names the folder it
// locked, and reaches that folder through its own descriptor wherever it
// was moved; a removed folder takes no new file.
TEST(DataFolderLock, TheHolderKnowsWhetherItsFolderIsStillAtItsPath) {
    const struct {
        const char* name;
        std::function<void(const fs::path& folder, const fs::path& aside)> swap;
        bool still_named;
        bool reachable;  // a file can still be made in the locked folder
    } cases[] = {
        {"untouched", [](const fs::path&, const fs::path&) {}, true, true},
        {"renamed away", [](const fs::path& f, const fs::path& a) { fs::rename(f, a); }, false, true},
        {"renamed away and another made at its path",
         [](const fs::path& f, const fs::path& a) {
             fs::rename(f, a);
             fs::create_directory(f);
         },
         false, true},
        {"renamed away and back", [](const fs::path& f, const fs::path& a) {
             fs::rename(f, a);
             fs::rename(a, f);
         },
         true, true},
        {"removed", [](const fs::path& f, const fs::path&) { fs::remove_all(f); }, false, false},
        {"removed and made again",
         [](const fs::path& f, const fs::path&) {
             fs::remove_all(f);
             fs::create_directory(f);
         },
         false, false},
        {"replaced by a link to another folder",
         [](const fs::path& f, const fs::path& a) {
             fs::create_directory(a);
             fs::remove_all(f);
             fs::create_directory_symlink(a, f);
         },
         false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path folder = dir / "data";
        const fs::path aside = dir / "aside";
        fs::create_directory(folder);
        auto attempt = lock_data_folder(folder, kHolderFile);
        ASSERT_TRUE(taken(attempt));
        const auto& lock = std::get<DataFolderLock>(*attempt);
        EXPECT_TRUE(lock.still_named_by(folder));
        c.swap(folder, aside);
        EXPECT_EQ(lock.still_named_by(folder), c.still_named);

        const bool made = [&] {
            std::ofstream out(lock.through_holder() / "made.txt");
            return static_cast<bool>(out << "made");
        }();
        EXPECT_EQ(made, c.reachable);
        // Whatever stands at the path now never receives the file, unless it
        // is the locked folder itself.
        EXPECT_EQ(fs::exists(folder / "made.txt"), c.reachable && c.still_named);
        if (c.reachable && !c.still_named) {
            EXPECT_EQ(test::read_file(aside / "made.txt"), "made");
        }
    }
    EXPECT_TRUE(DataFolderLock().through_holder().empty());
    EXPECT_FALSE(DataFolderLock().still_named_by(fs::path("/")));
}

}  // namespace
}  // namespace qz
