// The model slot and its downloads, against a real loopback file server and
// the fixture model run by the real ONNX Runtime.
#include "embedding/embedding_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "core/app_handle.h"
#include "support/download_server.h"
#include "support/temp_dir.h"
#include "support/lock_waiters.h"

namespace qz {
namespace {

using test::DownloadServer;
using test::ServedFile;
using test::TempDir;

const std::string kBasePath = "/wp-content/uploads/downloads/quillmere-lite";

std::string fixture(std::string_view name) {
    return test::read_file(std::filesystem::path(QZ_FIXTURES_DIR) / "embedding-model" / name);
}

std::string file_path(std::string_view name) {
    return kBasePath + "/" + std::string(kEmbeddingModelFolder) + "/" + std::string(name);
}

// Collects the payloads of the progress events, in order.
struct EventLog {
    std::mutex mutex;
    std::vector<std::string> payloads;
    AppHandle handle{[this](std::string_view name, const std::string& payload) {
        EXPECT_EQ(name, "embedding-download-progress");
        std::lock_guard lock(mutex);
        payloads.push_back(payload);
    }};
};

std::string progress(std::uint64_t downloaded, std::optional<std::uint64_t> total, std::optional<int> percent) {
    auto text = [](auto v) { return v ? std::to_string(*v) : std::string("null"); };
    return R"({"downloaded_bytes":)" + std::to_string(downloaded) + R"(,"total_bytes":)" + text(total) +
           R"(,"percent":)" + text(percent) + "}";
}

class EmbeddingModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (std::string_view name : kEmbeddingModelFiles) files[std::string(name)] = fixture(name);
    }

    void serve_all(bool state_size = true) {
        for (const auto& [name, bytes] : files) {
            ServedFile file(bytes);
            if (!state_size) file.without_size();
            server.serve(file_path(name), file);
        }
    }

    EmbeddingModelSource source() const { return {temp.path(), server.base_url() + kBasePath, {}}; }
    std::filesystem::path model_dir() const { return embedding_model_dir(temp.path()); }
    void place_all() {
        for (const auto& [name, bytes] : files) test::write_file(model_dir() / name, bytes);
    }
    bool slot_loaded() { return slot.lock()->runner != nullptr; }

    std::vector<std::string> expected_requests(const char* method, std::vector<std::string_view> names) const {
        std::vector<std::string> out;
        for (std::string_view name : names) out.push_back(std::string(method) + " " + file_path(name));
        return out;
    }

    std::map<std::string, std::string> files;
    TempDir temp;
    DownloadServer server;
    PoisonMutex<EmbeddingModelSlot> slot;
};

TEST_F(EmbeddingModelTest, FirstUseProbesDownloadsInOrderAndLoadsOnce) {
    serve_all();
    EventLog events;
    std::uint64_t total = 0;
    for (const auto& [name, bytes] : files) total += bytes.size();

    {
        auto guard = ensure_embedding_model(slot, source(), &events.handle);
        ASSERT_TRUE(guard.ok()) << guard.error().text;
        auto vectors = embed_texts(*guard, {"passage: fattura di marzo", "query: contratto"}, 8);
        ASSERT_TRUE(vectors.ok()) << vectors.error().text;
        ASSERT_EQ(vectors->size(), 2u);
        EXPECT_EQ((*vectors)[0].size(), kEmbeddingDimension);
    }

    std::vector<std::string_view> order(kEmbeddingModelFiles.begin(), kEmbeddingModelFiles.end());
    auto expected = expected_requests("HEAD", order);
    auto gets = expected_requests("GET", order);
    expected.insert(expected.end(), gets.begin(), gets.end());
    EXPECT_EQ(server.requests(), expected);
    for (const auto& [name, bytes] : files) {
        EXPECT_TRUE(test::read_file(model_dir() / name) == bytes) << name;
        EXPECT_FALSE(std::filesystem::exists(model_dir() / (name + ".part"))) << name;
    }

    ASSERT_GE(events.payloads.size(), 7u);  // announce, >= one per file, final
    EXPECT_EQ(events.payloads.front(), progress(0, total, 0));
    EXPECT_EQ(events.payloads.back(), progress(total, total, 100));
    std::uint64_t last = 0;
    for (const std::string& payload : events.payloads) {
        auto downloaded = std::stoull(payload.substr(payload.find(':') + 1));
        EXPECT_GE(downloaded, last) << payload;
        last = downloaded;
    }

    // Loaded: later calls touch neither the network nor the folder, and send nothing.
    std::filesystem::remove_all(model_dir());
    EventLog later;
    auto again = ensure_embedding_model(slot, source(), &later.handle);
    ASSERT_TRUE(again.ok()) << again.error().text;
    EXPECT_NE((*again)->runner, nullptr);
    EXPECT_EQ(server.requests().size(), expected.size());
    EXPECT_TRUE(later.payloads.empty());
}

// Files moved behind a redirect to another server (301 for some, 302 for the
// others) are probed and fetched there: the sizes and bodies are the new
// address's, as if the files had never moved.
TEST_F(EmbeddingModelTest, FilesBehindARedirectAreProbedAndFetchedWhereTheyAre) {
    DownloadServer mirror;
    std::uint64_t total = 0;
    int n = 0;
    for (const auto& [name, bytes] : files) {
        mirror.serve("/mirror/" + name, ServedFile(bytes));
        const int code = n++ % 2 ? 302 : 301;
        server.serve(file_path(name), ServedFile().moved_to(mirror.base_url() + "/mirror/" + name, code));
        total += bytes.size();
    }
    EventLog events;
    auto guard = ensure_embedding_model(slot, source(), &events.handle);
    ASSERT_TRUE(guard.ok()) << guard.error().text;
    EXPECT_NE((*guard)->runner, nullptr);
    for (const auto& [name, bytes] : files) EXPECT_TRUE(test::read_file(model_dir() / name) == bytes) << name;
    EXPECT_EQ(events.payloads.front(), progress(0, total, 0));
    EXPECT_EQ(events.payloads.back(), progress(total, total, 100));
    EXPECT_EQ(mirror.requests().size(), 2 * kEmbeddingModelFiles.size());  // HEAD and GET of each, there
}

TEST_F(EmbeddingModelTest, AllFilesPresentMeansNoNetworkAndTwoZeroEvents) {
    place_all();
    EventLog events;
    auto guard = ensure_embedding_model(slot, source(), &events.handle);
    ASSERT_TRUE(guard.ok()) << guard.error().text;
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(events.payloads, (std::vector<std::string>{progress(0, 0, std::nullopt), progress(0, 0, std::nullopt)}));
}

TEST_F(EmbeddingModelTest, EmptyFileCountsAsMissingAndOnlyItIsFetched) {
    place_all();
    test::write_file(model_dir() / "config.json", "");
    serve_all();
    auto before = std::filesystem::last_write_time(model_dir() / "tokenizer.json");

    auto guard = ensure_embedding_model(slot, source(), nullptr);
    ASSERT_TRUE(guard.ok()) << guard.error().text;
    EXPECT_EQ(server.requests(), expected_requests("GET", {"config.json"}));
    EXPECT_EQ(test::read_file(model_dir() / "config.json"), files["config.json"]);
    EXPECT_EQ(std::filesystem::last_write_time(model_dir() / "tokenizer.json"), before);

    EXPECT_TRUE(model_file_missing(model_dir(), "absent.json"));
    std::filesystem::create_directories(model_dir() / "folder.json");
    EXPECT_TRUE(model_file_missing(model_dir(), "folder.json"));
    EXPECT_FALSE(model_file_missing(model_dir(), "config.json"));
}

TEST_F(EmbeddingModelTest, WithoutStatedSizesTheFinalEventTakesTheDownloadedBytes) {
    serve_all(/*state_size=*/false);
    EventLog events;
    auto guard = ensure_embedding_model(slot, source(), &events.handle);
    ASSERT_TRUE(guard.ok()) << guard.error().text;

    std::uint64_t total = 0;
    for (const auto& [name, bytes] : files) total += bytes.size();
    ASSERT_GE(events.payloads.size(), 7u);
    EXPECT_EQ(events.payloads.front(), progress(0, std::nullopt, std::nullopt));
    for (std::size_t i = 1; i + 1 < events.payloads.size(); ++i)
        EXPECT_NE(events.payloads[i].find(R"("total_bytes":null,"percent":null})"), std::string::npos)
            << events.payloads[i];
    EXPECT_EQ(events.payloads.back(), progress(total, total, 100));
}

TEST_F(EmbeddingModelTest, FailedDownloadKeepsEarlierFilesAndTheNextCallResumes) {
    serve_all();
    server.serve(file_path("tokenizer.json"), ServedFile("gone").with_status(404));

    auto failed = ensure_embedding_model(slot, source(), nullptr);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().kind, ErrorKind::EmbeddingUnavailable);
    EXPECT_NE(failed.error().text.find("404"), std::string::npos) << failed.error().text;
    EXPECT_FALSE(slot_loaded());
    EXPECT_EQ(test::read_file(model_dir() / "model_optimized.onnx"), files["model_optimized.onnx"]);
    EXPECT_FALSE(std::filesystem::exists(model_dir() / "tokenizer.json"));

    serve_all();
    const std::size_t seen = server.requests().size();
    auto resumed = ensure_embedding_model(slot, source(), nullptr);
    ASSERT_TRUE(resumed.ok()) << resumed.error().text;
    const std::vector<std::string> all = server.requests();
    std::vector<std::string> after(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end());
    EXPECT_EQ(after, expected_requests("GET", {"tokenizer.json", "config.json", "special_tokens_map.json",
                                               "tokenizer_config.json"}));
}

// A body that breaks off or stops arriving fails with the transport's text
// and leaves neither the file nor its ".part"; the next call starts afresh.
TEST_F(EmbeddingModelTest, ABrokenOrStalledBodyLeavesNoFileAndTheNextCallStartsAfresh) {
    const std::string& model = files["model_optimized.onnx"];
    const std::string stalled = "Operation timed out: no data received for 500 milliseconds";
    const struct {
        const char* name;
        ServedFile file;
        std::string error;  // empty: the transport's own text, whatever it is
    } cases[] = {
        {"cut short", ServedFile(model).cut_at(1000), ""},
        {"stalls after the head", ServedFile(model).stall_at(0), stalled},
        {"stalls halfway", ServedFile(model).stall_at(model.size() / 2), stalled},
    };
    serve_all();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir data;
        DownloadServer stalling;
        stalling.serve(file_path("model_optimized.onnx"), c.file);
        EmbeddingModelSource from{data.path(), stalling.base_url() + kBasePath, {}};
        from.stall_timeout = std::chrono::milliseconds(500);
        const auto dir = embedding_model_dir(data.path());
        PoisonMutex<EmbeddingModelSlot> fresh;

        auto failed = ensure_embedding_model(fresh, from, nullptr);
        ASSERT_FALSE(failed.ok());
        EXPECT_EQ(failed.error().kind, ErrorKind::EmbeddingUnavailable);
        if (c.error.empty()) {
            EXPECT_FALSE(failed.error().text.empty());
        } else {
            EXPECT_EQ(failed.error().text, c.error);
        }
        EXPECT_FALSE(std::filesystem::exists(dir / "model_optimized.onnx"));
        EXPECT_FALSE(std::filesystem::exists(dir / "model_optimized.onnx.part"));
        EXPECT_EQ(fresh.lock()->runner, nullptr);

        from.download_base = server.base_url() + kBasePath;
        auto fetched = ensure_embedding_model(fresh, from, nullptr);
        ASSERT_TRUE(fetched.ok()) << fetched.error().text;
        EXPECT_TRUE(test::read_file(dir / "model_optimized.onnx") == model);
    }
}

// A file that downloads whole but cannot be loaded (a web page answered with
// 200, a body cut short under a short stated size) fails with the runner's
// error as ever, and is removed so that the next call fetches it again.
TEST_F(EmbeddingModelTest, ADownloadedFileThatCannotBeLoadedIsRemovedAndFetchedAgain) {
    const std::string page = "<!DOCTYPE html><html><body>Sign in to the network</body></html>";
    const struct {
        const char* name;
        std::map<std::string, std::string> served;  // in place of the fixture's bytes
        std::vector<std::string_view> removed;
    } cases[] = {
        {"a web page as the model", {{"model_optimized.onnx", page}}, {"model_optimized.onnx"}},
        {"the model under a short size", {{"model_optimized.onnx", files["model_optimized.onnx"].substr(0, 4096)}},
         {"model_optimized.onnx"}},
        {"a web page as the tokenizer", {{"tokenizer.json", page}}, {"tokenizer.json"}},
        // The other three files are not loaded, so nothing tells them apart.
        {"a web page for every file",
         {{"model_optimized.onnx", page}, {"tokenizer.json", page}, {"config.json", page},
          {"special_tokens_map.json", page}, {"tokenizer_config.json", page}},
         {"model_optimized.onnx", "tokenizer.json"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(model_dir());
        serve_all();
        std::map<std::string, std::string> got = files;
        for (const auto& [name, bytes] : c.served) {
            server.serve(file_path(name), ServedFile(bytes));
            got[name] = bytes;
        }
        PoisonMutex<EmbeddingModelSlot> fresh;
        const auto expected = EmbeddingRunner::create(
            {got["tokenizer.json"], got["config.json"], got["special_tokens_map.json"], got["tokenizer_config.json"],
             got["model_optimized.onnx"]});
        ASSERT_FALSE(expected.ok());

        auto failed = ensure_embedding_model(fresh, source(), nullptr);
        ASSERT_FALSE(failed.ok());
        EXPECT_EQ(failed.error(), expected.error());
        for (const auto& [name, bytes] : got) {
            const bool removed = std::find(c.removed.begin(), c.removed.end(), name) != c.removed.end();
            EXPECT_EQ(std::filesystem::exists(model_dir() / name), !removed) << name;
        }

        serve_all();
        const std::size_t seen = server.requests().size();
        auto fetched = ensure_embedding_model(fresh, source(), nullptr);
        ASSERT_TRUE(fetched.ok()) << fetched.error().text;
        const std::vector<std::string> all = server.requests();
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end()),
                  expected_requests("GET", c.removed));
    }
}

TEST_F(EmbeddingModelTest, StaleTemporaryFileIsReplacedNotAppendedTo) {
    serve_all();
    const std::string stale(files["model_optimized.onnx"].size() + 5000, 'z');
    test::write_file(model_dir() / "model_optimized.onnx.part", stale);

    // A refused GET still clears the leftover.
    server.serve(file_path("model_optimized.onnx"), ServedFile("no").with_status(500));
    EXPECT_FALSE(ensure_embedding_model(slot, source(), nullptr).ok());
    EXPECT_FALSE(std::filesystem::exists(model_dir() / "model_optimized.onnx.part"));

    test::write_file(model_dir() / "model_optimized.onnx.part", stale);
    serve_all();
    auto guard = ensure_embedding_model(slot, source(), nullptr);
    ASSERT_TRUE(guard.ok()) << guard.error().text;
    EXPECT_TRUE(test::read_file(model_dir() / "model_optimized.onnx") == files["model_optimized.onnx"]);
    EXPECT_FALSE(std::filesystem::exists(model_dir() / "model_optimized.onnx.part"));
}

TEST_F(EmbeddingModelTest, KnownTotalSendsAnEventAtEachWholePercentStep) {
    // Only the model file is missing: 1,000 bytes in ten blocks.
    place_all();
    std::filesystem::remove(model_dir() / "model_optimized.onnx");
    server.serve(file_path("model_optimized.onnx"),
                 ServedFile(std::string(1000, 'm')).in_blocks(100, std::chrono::milliseconds(20)));
    EventLog events;
    auto result = ensure_embedding_model(slot, source(), &events.handle);
    // 1,000 bytes of 'm' are no model: the download completes, the runner refuses.
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, ErrorKind::EmbeddingUnavailable);

    // One event per block, at 10, 20, ... 100 percent, then one after the file
    // and the final one. Blocks that reach a loaded machine together are read
    // as one: their steps are then missing, never repeated or out of order.
    const std::vector<std::string>& got = events.payloads;
    ASSERT_GE(got.size(), 4u) << ::testing::PrintToString(got);
    EXPECT_EQ(got.front(), progress(0, 1000, 0));
    EXPECT_EQ(std::vector<std::string>(got.end() - 3, got.end()),
              std::vector<std::string>(3, progress(1000, 1000, 100)));  // last block, after the file, final
    std::size_t step = 1;
    for (auto event = got.begin() + 1; event != got.end() - 3; ++event) {
        while (step < 10 && *event != progress(step * 100u, 1000, static_cast<int>(step) * 10)) ++step;
        EXPECT_LT(step, 10u) << "not a block's step, or out of order: " << *event;
        ++step;
    }
}

TEST_F(EmbeddingModelTest, PoisonedSlotFailsWithoutTouchingAnything) {
    serve_all();
    slot.poison();
    auto result = ensure_embedding_model(slot, source(), nullptr);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), embedding_unavailable("model_lock_failed"));
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(std::filesystem::exists(model_dir()));
}

TEST_F(EmbeddingModelTest, EmptySlotAnswersModelNotInitialized) {
    auto guard = slot.lock();
    auto result = embed_texts(guard, {"query: x"}, 1);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), embedding_unavailable("model_not_initialized"));
}

TEST_F(EmbeddingModelTest, ACallerArrivingDuringTheDownloadWaitsAndSharesTheModel) {
    serve_all();
    // A slow model file keeps the first preparation busy for a while.
    server.serve(file_path("model_optimized.onnx"),
                 ServedFile(files["model_optimized.onnx"]).in_blocks(20'000, std::chrono::milliseconds(30)));
    std::thread preparer([&] {
        auto guard = ensure_embedding_model(slot, source(), nullptr);
        EXPECT_TRUE(guard.ok());
    });
    // The first request is sent under the lock.
    while (server.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    {
        auto second = ensure_embedding_model(slot, source(), nullptr);
        // No ASSERT here: the preparing thread must still be joined.
        EXPECT_TRUE(second.ok() && (*second)->runner != nullptr);
    }
    preparer.join();
    EXPECT_EQ(server.requests().size(), kEmbeddingModelFiles.size());  // one GET per file, no second download
}

// Texts of many lengths, so that the batches of one call pad differently.
std::vector<std::string> passages(std::size_t count) {
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < count; ++i) {
        std::string text = "passage: ";
        for (std::size_t word = 0; word < 3 + (i * 37) % 90; ++word) text += "parola" + std::to_string(word * i) + " ";
        texts.push_back(text);
    }
    return texts;
}

// Batch by batch under the lock taken anew, the vectors are those of one
// call over all the texts; the first turn loads the model when the slot is
// empty, even for no text at all.
TEST_F(EmbeddingModelTest, EmbeddingInTurnsGivesTheVectorsOfOneCall) {
    place_all();
    for (const std::size_t count : {0u, 1u, 7u, 8u, 9u, 17u}) {
        SCOPED_TRACE(count);
        PoisonMutex<EmbeddingModelSlot> empty;
        auto in_turns = embed_texts_in_turns(empty, source(), passages(count), 8);
        ASSERT_TRUE(in_turns.ok()) << in_turns.error().text;
        auto guard = ensure_embedding_model(empty, source(), nullptr);
        ASSERT_TRUE(guard.ok());
        auto at_once = embed_texts(*guard, passages(count), 8);
        ASSERT_TRUE(at_once.ok());
        EXPECT_EQ(*in_turns, *at_once);
    }
    EXPECT_TRUE(server.requests().empty());
}

// A caller that comes while the model is embedded in turns gets it at the end
// of the turn under way, and the turns after it wait for that caller; a lock
// poisoned meanwhile fails the next turn as it fails a preparation.
TEST_F(EmbeddingModelTest, ACallerGetsTheModelBetweenTwoTurns) {
    place_all();
    auto expected = embed_texts_in_turns(slot, source(), passages(40), 8);
    ASSERT_TRUE(expected.ok());
    for (const bool poison : {false, true}) {
        SCOPED_TRACE(poison ? "poisoned between turns" : "");
        Result<std::vector<std::vector<float>>> in_turns = model_not_initialized_error();
        bool job_waited_again = false;
        std::thread job, caller;
        {
            auto held = slot.lock();
            job = std::thread([&] { in_turns = embed_texts_in_turns(slot, source(), passages(40), 8); });
            test::wait_for_waiters(slot, 1);
            caller = std::thread([&] {
                auto guard = ensure_embedding_model(slot, source(), nullptr);
                EXPECT_TRUE(guard.ok());
                // The job has had its first turn and waits for its next.
                job_waited_again = test::wait_for_waiters(slot, 1);
                if (poison) slot.poison();
            });
            test::wait_for_waiters(slot, 2);
        }
        caller.join();
        job.join();
        EXPECT_TRUE(job_waited_again);
        if (poison) {
            ASSERT_FALSE(in_turns.ok());
            EXPECT_EQ(in_turns.error(), embedding_unavailable("model_lock_failed"));
        } else {
            ASSERT_TRUE(in_turns.ok());
            EXPECT_EQ(*in_turns, *expected);
        }
    }
}

TEST(EmbeddingModelPaths, FolderAndAddressFollowTheFixedLayout) {
    EXPECT_EQ(embedding_model_dir("/m"),
              std::filesystem::path("/m/orvandale/02-embedding-model-qdrant-paraphrase-multilingual-minilm-l12-v2-onnx-q"));
    EXPECT_EQ(embedding_model_file_url("https://h/wp-content/uploads/downloads/quillmere-lite", "config.json"),
              "https://h/wp-content/uploads/downloads/quillmere-lite/"
              "02-embedding-model-qdrant-paraphrase-multilingual-minilm-l12-v2-onnx-q/config.json");
}

// Model files are read whole whatever their size and however the system
// states it; an unreadable one is a clear EmbeddingUnavailable.
TEST(ReadModelFile, GivesTheWholeFileOrTheIoError) {
    TempDir temp;
    std::string large(200'003, '\0');  // several read blocks, not a multiple of any
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 131 % 251);
    test::write_file(temp / "large.bin", large);
    test::write_file(temp / "empty.json", "");
    std::filesystem::create_directory(temp / "folder.json");

    struct Case {
        const char* file;
        std::optional<std::string> bytes;  // none: an error holding `error`
        std::string error;
    };
    const std::vector<Case> cases = {
        {"large.bin", large, ""},
        {"empty.json", std::string(), ""},
        {"missing.json", std::nullopt, "No such file or directory"},
        {"folder.json", std::nullopt, "Is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        auto read = read_model_file(temp.path(), c.file);
        if (c.bytes) {
            ASSERT_TRUE(read.ok()) << read.error().text;
            EXPECT_TRUE(*read == *c.bytes);
        } else {
            ASSERT_FALSE(read.ok());
            EXPECT_EQ(read.error().kind, ErrorKind::EmbeddingUnavailable);
            EXPECT_NE(read.error().text.find(c.error), std::string::npos) << read.error().text;
        }
    }

    // The system states a size of 0 for this file, which holds text.
    auto status = read_model_file("/proc/self", "status");
    ASSERT_TRUE(status.ok()) << status.error().text;
    EXPECT_NE(status->find("VmRSS:"), std::string::npos);
}

}  // namespace
}  // namespace qz
