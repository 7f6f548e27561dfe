// Shared set-up for the indexing tests: a data folder with the fixture
// embedding model already in place (so nothing is downloaded), the indexing's
// part of the shared state built on it, and waits on the job status.
#pragma once

#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/database.h"
#include "embedding/embedding_model.h"
#include "indexing/index_job_status.h"
#include "indexing/index_jobs.h"
#include "support/temp_dir.h"

namespace qz::test {

namespace fs = std::filesystem;

inline void install_fixture_model(const fs::path& models_dir) {
    const fs::path target = embedding_model_dir(models_dir);
    fs::create_directories(target);
    for (auto name : kEmbeddingModelFiles) {
        fs::copy_file(fs::path(QZ_FIXTURES_DIR) / "embedding-model" / name, target / name,
                      fs::copy_options::overwrite_existing);
    }
}

// A data folder, the library folder to index, and the state the indexing shares.
class TestLibrary {
public:
    TestLibrary() {
        data.db_path = dir / "data" / "quillmere-lite.sqlite";
        data.models_dir = dir / "data" / "models";
        fs::create_directories(data.models_dir / "summary");
        fs::create_directories(folder);
        install_fixture_model(data.models_dir);
        data.embedding_slot = std::make_shared<PoisonMutex<EmbeddingModelSlot>>();
        data.index_job = std::make_shared<PoisonMutex<IndexJobStatus>>(idle_job_status());
        data.watcher = std::make_shared<PoisonMutex<WatcherState>>();
        // Never reached: the model files are in place.
        data.download_base = "http://127.0.0.1:9/unreachable";
    }

    EmbeddingModelSource model_source() const { return {data.models_dir, data.download_base, {}}; }

    DbConnection db() {
        auto opened = open_database(data.db_path);
        EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error().text);
        return std::move(opened).value();
    }

    IndexJobStatus status() { return index_job_snapshot(*data.index_job); }

    // absolute_path of every stored document, in byte order.
    std::vector<std::string> document_paths() {
        DbConnection connection = db();
        std::vector<std::string> paths;
        auto s = Statement::prepare(connection, "SELECT absolute_path FROM documents ORDER BY absolute_path");
        while (*s->step()) paths.push_back(*s->column_text(0));
        return paths;
    }

    // Polls the status until `done` holds; fails the test after `limit`.
    IndexJobStatus wait_for(const std::function<bool(const IndexJobStatus&)>& done,
                            std::chrono::seconds limit = std::chrono::seconds(120)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            IndexJobStatus current = status();
            if (done(current)) return current;
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "status never reached the expected state; last: "
                              << serialize_index_job_status(current);
                return current;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    IndexJobStatus wait_until_finished() {
        return wait_for([](const IndexJobStatus& s) { return !s.running; });
    }

    TempDir dir;
    fs::path folder = dir / "library";
    IndexingContext data;
};

// A file read within the second of its last change is read again by the
// next job, since an edit later in that second would keep its size and time.
// Files a test has just written are aged a minute, as files saved a while
// before a job reads them: `path` itself, or every file below a folder.
inline void age_files(const fs::path& path) {
    const auto age = [](const fs::path& file) {
        fs::last_write_time(file, fs::last_write_time(file) - std::chrono::minutes(1));
    };
    if (!fs::is_directory(fs::symlink_status(path))) return age(path);
    for (const auto& entry : fs::recursive_directory_iterator(path)) {
        if (entry.is_regular_file() && !entry.is_symlink()) age(entry.path());
    }
}

// Takes from the calling thread, and from the threads it starts meanwhile (a
// job's thread among them), the capabilities that let root read and list
// what permission bits refuse, so that a chmod is felt as by any other user;
// gives them back at the end. Threads started before keep theirs. Without
// those capabilities to begin with, it changes nothing.
class WithoutPermissionOverride {
public:
    WithoutPermissionOverride() {
        header_.version = _LINUX_CAPABILITY_VERSION_3;
        header_.pid = 0;  // the calling thread
        if (syscall(SYS_capget, &header_, saved_) != 0) {
            ADD_FAILURE() << "capget failed";
            return;
        }
        __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
        reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        EXPECT_EQ(syscall(SYS_capset, &header_, reduced), 0);
    }
    ~WithoutPermissionOverride() { EXPECT_EQ(syscall(SYS_capset, &header_, saved_), 0); }
    WithoutPermissionOverride(const WithoutPermissionOverride&) = delete;
    WithoutPermissionOverride& operator=(const WithoutPermissionOverride&) = delete;

private:
    __user_cap_header_struct header_{};
    __user_cap_data_struct saved_[2]{};
};

// `count` distinct words: "w<seed>x<i>" ... so that texts differ per file.
inline std::string words(std::size_t count, const std::string& seed = "w") {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i) out += ' ';
        out += seed + std::to_string(i);
    }
    return out;
}

}  // namespace qz::test
