/*
 * Tests the summary model's download and presence checks against local HTTP servers that can cut,
 * stall, hold, trickle or redirect a served file, with a fake llama runtime beside them. Pure
 * helpers are checked first: the download percentage and the rule deciding when a progress event
 * goes out. The fixture then drives fetch_summary_model end to end and inspects the model file,
 * the partial file and every progress payload. Presence is asked three ways (the file check, the
 * status command, the server start), and each must agree on what counts as a whole model and must
 * leave paths that are not regular files alone. Overlapping downloads share one transfer through
 * the state's download flight.
 */
#include "summaries/summary_model.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>

#include "core/strict_json.h"
#include "fake_llama.h"
#include "support/download_server.h"
#include "support/gguf_bytes.h"
#include "support/process_support.h"

namespace qz {
namespace {

using namespace std::chrono_literals;
using test::DownloadServer;
using test::FakeLlama;
using test::ServedFile;

// Path prefix under each test server's base URL; the file is served at this prefix plus
// kSummaryModelDownloadPath, and the same prefix goes into the download URL so the two meet.
constexpr char kBase[] = "/wp-content/uploads/downloads/quillmere-lite";

// A whole GGUF model of the given byte size from the test support, so the size is also where its
// tensor data ends; the cut-off error texts below rely on that.
std::string model_bytes(std::size_t size) { return test::whole_gguf_model(size); }

// Records every event the download sends.
struct Events {
    // Guards payloads because emit may be called from two threads at once when overlapping
    // downloads run.
    std::mutex mutex;
    std::vector<Json> payloads;
    // The handle's emit captures this Events object, so it must outlive every download given the
    // handle; as a fixture member it does.
    AppHandle handle() {
        AppHandle app;
        // Every emitted event must carry the progress name; its payload is parsed so tests compare
        // JSON values rather than key order or spacing.
        app.emit = [this](std::string_view name, const std::string& payload) {
            EXPECT_EQ(name, "summary-download-progress");
            std::lock_guard lock(mutex);
            payloads.push_back(Json::parse(payload));
        };
        return app;
    }
};

class FetchSummaryModel : public ::testing::Test {
protected:
    // Serves the file on the fixture's server at the download path, then fetches from that server
    // with the fixture's model and exe folders. The stall timeout is the gap without data after
    // which the download gives up.
    Result<SummaryModelStatus> fetch(ServedFile file, std::chrono::milliseconds stall_timeout = kDownloadStallTimeout) {
        server.serve(std::string(kBase) + kSummaryModelDownloadPath, std::move(file));
        return fetch_summary_model(events.handle(), fake.model_dir(), state,
                                   {server.base_url() + kBase, fake.exe_dir(), stall_timeout});
    }
    // Where the finished model lives; tests check its bytes or its absence.
    std::filesystem::path model() const { return summary_model_path(fake.model_dir()); }
    // The partial file the download writes before renaming it to the model; every outcome is
    // expected to leave it gone.
    std::filesystem::path part() const { return fake.model_dir() / kSummaryPartFileName; }

    // Every place that asks whether the model is there: presence itself, the
    // status command and the server's start.
    std::vector<std::function<bool()>> presence_askers() {
        // The three askers run in this order, so a failing SCOPED_TRACE index 0, 1 or 2 names the
        // file check, the status command or the server start.
        return {
            [this] { return summary_model_present(fake.model_dir()); },
            [this] { return summary_model_status(fake.model_dir(), state, fake.exe_dir()).downloaded; },
            [this] {
                // The server start counts as saying present only if it succeeds and reports the
                // model downloaded; 20 seconds is its start timeout.
                auto started = ensure_summary_server(fake.model_dir(), state, fake.settings(std::chrono::seconds(20)));
                return started.ok() && started->downloaded;
            },
        };
    }

    // The exe folder holds no llama-server here, so downloads report runtime_available false
    // unless a test links the fake binary in.
    FakeLlama fake{false, false};
    DownloadServer server;
    Events events;
    // Shared state handed to every download and server start; the overlap test reads its download
    // flight to see a waiting caller.
    SharedSummaryServer state = FakeLlama::new_state();
};

// Worked cases: 1/200 is 0.5% and rounds up to 1, 1/201 is just under 0.5% and gives 0, 2/3 gives
// 67, 199/200 is 99.5% and gives 100, 900/600 is 150% and is capped at 100. Both a missing total
// and a total of 0 give no percentage.
TEST(DownloadPercent, RoundsHalfAwayFromZeroAndCapsAtOneHundred) {
    const struct {
        std::uint64_t done;
        std::optional<std::uint64_t> total;
        std::optional<int> percent;
    } cases[] = {{0, std::nullopt, std::nullopt}, {5, 0, std::nullopt}, {0, 600, 0}, {150, 600, 25},
                 {1, 200, 1},  {1, 201, 0}, {2, 3, 67}, {199, 200, 100}, {900, 600, 100}};
    for (const auto& c : cases) {
        const auto p = download_percent(c.done, c.total);
        // The result is mapped into optional<int> so it compares with the expected case whatever
        // integer type the percentage has; the trace prints done/total with 0 for no total.
        EXPECT_EQ(p ? std::optional<int>(*p) : std::nullopt, c.percent) << c.done << "/" << c.total.value_or(0);
    }
}

// One rule per download: it is built with the total (or none) and a start time. first_event is the
// zero-byte event, and after_chunk returns an event only when one is due.
TEST(DownloadEmitRule, EmitsPerPercentChangeOrEvery200Milliseconds) {
    using Clock = DownloadEmitRule::Clock;
    const Clock::time_point t0{};
    auto json = [](const std::optional<DownloadProgress>& p) {
        return p ? serialize_download_progress(*p) : std::string("none");
    };

    // A time point of zero is enough here, because only the differences from t0 matter.
    DownloadEmitRule sized(1000, t0);
    EXPECT_EQ(serialize_download_progress(sized.first_event()), R"({"downloaded_bytes":0,"total_bytes":1000,"percent":0})");
    EXPECT_EQ(json(sized.after_chunk(1, t0)), R"({"downloaded_bytes":1,"total_bytes":1000,"percent":0})")
        << "the first chunk always gives an event";
    // 2/1000 still rounds to 0%, and only 199ms have passed since the event at t0, so nothing is
    // due.
    EXPECT_EQ(json(sized.after_chunk(2, t0 + 199ms)), "none");
    // Nothing changed in the percentage, but 200ms since the last emit is enough on its own.
    EXPECT_EQ(json(sized.after_chunk(3, t0 + 200ms)), R"({"downloaded_bytes":3,"total_bytes":1000,"percent":0})");
    // Only 1ms after the last emit, yet 10/1000 rounds to 1%, a new percentage, so the event goes
    // out.
    EXPECT_EQ(json(sized.after_chunk(10, t0 + 201ms)), R"({"downloaded_bytes":10,"total_bytes":1000,"percent":1})");
    // 11/1000 still rounds to 1%, and 1ms is too short, so nothing is sent.
    EXPECT_EQ(json(sized.after_chunk(11, t0 + 202ms)), "none");

    // Without a total there is no percentage to change, so the timer alone decides: an emit is due
    // at 200ms after the last one.
    DownloadEmitRule unsized(std::nullopt, t0);
    EXPECT_EQ(serialize_download_progress(unsized.first_event()),
              R"({"downloaded_bytes":0,"total_bytes":null,"percent":null})");
    EXPECT_EQ(json(unsized.after_chunk(500, t0 + 199ms)), "none") << "the first event counts as an emit";
    EXPECT_EQ(json(unsized.after_chunk(900, t0 + 200ms)), R"({"downloaded_bytes":900,"total_bytes":null,"percent":null})");
    EXPECT_EQ(json(unsized.after_chunk(950, t0 + 300ms)), "none");

    // A total of 0 behaves like no total for timing: 7 bytes at 1ms is too soon, and 8 bytes at
    // 250ms is past 200ms.
    DownloadEmitRule zero(0, t0);
    EXPECT_EQ(serialize_download_progress(zero.first_event()), R"({"downloaded_bytes":0,"total_bytes":0,"percent":null})");
    EXPECT_EQ(json(zero.after_chunk(7, t0 + 1ms)), "none");
    EXPECT_EQ(json(zero.after_chunk(8, t0 + 250ms)), R"({"downloaded_bytes":8,"total_bytes":0,"percent":null})");
}

// A 1 MiB model (1048576 bytes) is sent in sixteen 64 KiB blocks. A stale partial file from an
// earlier attempt is planted first to show it is overwritten, not appended to.
TEST_F(FetchSummaryModel, WithASizeReportsRisingPercentagesAndEndsWithTheWholeFile) {
    const std::string body = model_bytes(1 << 20);
    test::write_file(part(), "stale bytes of an earlier attempt");
    auto status = fetch(ServedFile(body).in_blocks(64 * 1024));
    ASSERT_TRUE(status.ok()) << debug_form(status.error());
    // Downloaded but runtime_available and server_ready are false, since the fixture's exe folder
    // has no llama-server.
    EXPECT_EQ(*status, (SummaryModelStatus{true, false, false}));
    EXPECT_EQ(test::read_file(model()), body) << "started again from byte 0";
    EXPECT_FALSE(std::filesystem::exists(part()));

    // At least the first event, one in between and the final one are expected; the in-between ones
    // depend on timing, so only their order is checked below.
    ASSERT_GE(events.payloads.size(), 3u);
    EXPECT_EQ(events.payloads.front(), Json::parse(R"({"downloaded_bytes":0,"total_bytes":1048576,"percent":0})"));
    EXPECT_EQ(events.payloads.back(),
              Json::parse(R"({"downloaded_bytes":1048576,"total_bytes":1048576,"percent":100})"));
    for (std::size_t i = 1; i < events.payloads.size(); ++i) {
        EXPECT_GE(events.payloads[i]["percent"], events.payloads[i - 1]["percent"]);
        EXPECT_GE(events.payloads[i]["downloaded_bytes"], events.payloads[i - 1]["downloaded_bytes"]);
        EXPECT_EQ(events.payloads[i]["total_bytes"], 1048576);
    }
}

// Three 100000-byte blocks with no announced size: events before the last carry nulls, and only on
// completion is the count known, reported as the total with 100%.
TEST_F(FetchSummaryModel, WithoutASizeTheLastEventCarriesTheCount) {
    const std::string body = model_bytes(300000);
    auto status = fetch(ServedFile(body).without_size().in_blocks(100000));
    ASSERT_TRUE(status.ok()) << debug_form(status.error());
    EXPECT_EQ(test::read_file(model()), body);
    for (std::size_t i = 0; i + 1 < events.payloads.size(); ++i) {
        EXPECT_TRUE(events.payloads[i]["total_bytes"].is_null());
        EXPECT_TRUE(events.payloads[i]["percent"].is_null());
    }
    EXPECT_EQ(events.payloads.back(), Json::parse(R"({"downloaded_bytes":300000,"total_bytes":300000,"percent":100})"));
}

// An announced size of 0 starts with an event without a percentage; the
// empty body is then no model at all.
TEST_F(FetchSummaryModel, AnAnnouncedSizeOfZeroGivesNoPercentAndNoModel) {
    // ServedFile("") announces a size of 0 and sends nothing; the single event is the first one,
    // and the empty file then fails the GGUF check.
    auto status = fetch(ServedFile(""));
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), make_error(ErrorKind::SummaryModelDownloadFailed, "the downloaded file is not a GGUF model"));
    EXPECT_FALSE(std::filesystem::exists(model()));
    EXPECT_FALSE(std::filesystem::exists(part()));
    // Only the zero-byte first event: an empty body gives no chunk, and a failed check gives no
    // final event.
    EXPECT_EQ(events.payloads,
              std::vector<Json>{Json::parse(R"({"downloaded_bytes":0,"total_bytes":0,"percent":null})")});
}

TEST_F(FetchSummaryModel, FailuresAreDownloadFailuresAndLeaveNoModel) {
    // A 404 fails before any event is sent, which shows the HTTP status is checked before the
    // first event goes out; its text carries the code.
    auto missing = fetch(ServedFile("nope").with_status(404));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind, ErrorKind::SummaryModelDownloadFailed);
    EXPECT_NE(missing.error().text.find("404"), std::string::npos) << missing.error().text;
    EXPECT_FALSE(std::filesystem::exists(part()));
    EXPECT_TRUE(events.payloads.empty());

    // A body that ends before its announced size is a read failure; what
    // arrived is removed with the partial file and no final event is sent.
    const std::string body = model_bytes(200000);
    // The server announces 200000 bytes but closes after 50000; the reads end early, and the final
    // 200000-byte event never appears.
    auto cut = fetch(ServedFile(body).cut_at(50000));
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(cut.error().kind, ErrorKind::SummaryModelDownloadFailed);
    EXPECT_FALSE(std::filesystem::exists(model()));
    EXPECT_FALSE(std::filesystem::exists(part()));
    ASSERT_FALSE(events.payloads.empty());
    EXPECT_NE(events.payloads.back()["downloaded_bytes"], 200000);
}

// Whatever stops a download (a stall, a body cut short, an answer that is no
// GGUF model) leaves neither the partial file nor the model, and the next
// download starts from byte 0; a body that trickles in without a pause as
// long as the stall limit completes however long it takes.
TEST_F(FetchSummaryModel, AStoppedOrRefusedDownloadLeavesNoFileAndTheNextStartsAfresh) {
    // Each case gets its own server and a 500ms stall timeout. On failure it checks the exact
    // error and that nothing was left, then downloads again from the fixture server to show a
    // clean restart.
    const std::string body = model_bytes(100000);
    // The exact text the download reports for a stall at the 500ms timeout the cases use.
    const std::string stalled = "Operation timed out: no data received for 500 milliseconds";
    const std::string not_a_model = "the downloaded file is not a GGUF model";
    const struct {
        const char* name;
        ServedFile file;
        std::string error;  // empty: completes
    } cases[] = {
        {"stalls after the head", ServedFile(body).stall_at(0), stalled},
        {"stalls halfway", ServedFile(body).stall_at(50000), stalled},
        {"stalls halfway, no size", ServedFile(body).without_size().stall_at(50000), stalled},
        {"a web page", ServedFile("<!DOCTYPE html><html><body>Sign in to the network</body></html>"), not_a_model},
        {"shorter than the magic", ServedFile("GGU"), not_a_model},
        // Without a stated size the client cannot tell a cut from the end.
        {"cut without a size", ServedFile(body).until_close().cut_at(60000),
         "the downloaded model is incomplete: the file has 60000 bytes, its tensor data ends at byte 100000"},
        {"cut inside its header, without a size", ServedFile(body).until_close().cut_at(40),
         "the downloaded model is incomplete: the file ends at byte 40, inside its header"},
        {"a header the format forbids", ServedFile(std::string(body).replace(4, 1, "\x09")),
         "the downloaded model is damaged: GGUF version 9 is not supported"},
        {"the model one byte at a time", ServedFile(model_bytes(64)).in_blocks(1, 5ms), ""},
        {"a trickle without a size", ServedFile(model_bytes(64)).without_size().in_blocks(1, 20ms), ""},
        {"whole without a size, ending with the connection", ServedFile(body).until_close().in_blocks(30000), ""},
    };
    // The trickle cases complete because each gap stays under 500ms even when the whole takes
    // longer: 64 bytes at 20ms apart is about 1280ms.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A model left by an earlier successful case would be kept and not fetched again (see the
        // present-model test), so each case starts with none.
        std::filesystem::remove(model());
        DownloadServer stalling;
        stalling.serve(std::string(kBase) + kSummaryModelDownloadPath, c.file);
        auto status = fetch_summary_model(events.handle(), fake.model_dir(), state,
                                          {stalling.base_url() + kBase, fake.exe_dir(), 500ms});
        // An empty expected error marks a case that must complete; its bytes must match what was
        // served exactly.
        if (c.error.empty()) {
            ASSERT_TRUE(status.ok()) << debug_form(status.error());
            EXPECT_EQ(test::read_file(model()), c.file.body);
            continue;
        }
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.error(), make_error(ErrorKind::SummaryModelDownloadFailed, c.error));
        EXPECT_FALSE(std::filesystem::exists(model()));
        EXPECT_FALSE(std::filesystem::exists(part()));

        // Only the retry's events are checked, so the failed case's events are dropped first.
        events.payloads.clear();
        auto again = fetch(ServedFile(body).in_blocks(10000));
        ASSERT_TRUE(again.ok()) << debug_form(again.error());
        EXPECT_EQ(test::read_file(model()), body);
        // The retry's first event must announce the full 100000 bytes from 0, which shows nothing
        // of the failed attempt was resumed.
        EXPECT_EQ(events.payloads.front(), Json::parse(R"({"downloaded_bytes":0,"total_bytes":100000,"percent":0})"));
        EXPECT_EQ(events.payloads.back(),
                  Json::parse(R"({"downloaded_bytes":100000,"total_bytes":100000,"percent":100})"));
    }
}

// A folder at the model's path is not a model, yet it is not removed either; so the download runs
// to its end and only the rename onto the folder fails.
TEST_F(FetchSummaryModel, AFolderOfTheModelsNameFailsAtTheRename) {
    std::filesystem::create_directories(model());
    EXPECT_FALSE(summary_model_present(fake.model_dir()));
    EXPECT_TRUE(std::filesystem::is_directory(model())) << "a folder is not taken for a broken model";
    auto status = fetch(ServedFile(model_bytes(100)));
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().kind, ErrorKind::SummaryModelDownloadFailed);
    EXPECT_FALSE(std::filesystem::exists(part()));
    // The final 100% event is sent before the rename, so it is there although the download fails.
    EXPECT_EQ(events.payloads.back(), Json::parse(R"({"downloaded_bytes":100,"total_bytes":100,"percent":100})"));
}

// A model already present makes the fetch return at once: no request reaches the server, no event
// is sent, and a leftover partial file is not touched.
TEST_F(FetchSummaryModel, APresentModelIsNeitherFetchedNorTouched) {
    const std::string present = model_bytes(5000);
    test::write_file(model(), present);
    test::write_file(part(), "leftover");
    // Linking the fake binary in as llama-server makes runtime_available true in the status below.
    std::filesystem::create_symlink(test::fake_llama_binary(), fake.exe_dir() / "llama-server");
    auto status = fetch(ServedFile(model_bytes(6000)));
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(*status, (SummaryModelStatus{true, true, false}));
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(events.payloads.empty());
    EXPECT_EQ(test::read_file(part()), "leftover");
    EXPECT_EQ(test::read_file(model()), present);
}

// A model left cut short (by an older build, a full disk) or damaged counts
// as not downloaded wherever presence is asked, and is removed there, so the
// next download fetches it again; a link there is removed, not its target.
TEST_F(FetchSummaryModel, APresentModelThatIsNotWholeIsRemovedAndFetchedAgain) {
    const std::string whole = model_bytes(20000);
    const std::string cut = whole.substr(0, 8192);
    const std::filesystem::path elsewhere = fake.model_dir().parent_path() / "kept-elsewhere.gguf";
    const struct {
        const char* name;
        std::function<void()> place;
    } cases[] = {
        {"cut short", [&] { test::write_file(model(), cut); }},
        {"not a model at all", [&] { test::write_file(model(), "GGUF"); }},
        {"a link to a cut model", [&] {
             test::write_file(elsewhere, cut);
             std::filesystem::create_symlink(elsewhere, model());
         }},
    };
    // The fake's server start is among the askers, so each case is placed again before every
    // asker; the previous asker removed it.
    const auto askers = presence_askers();
    for (const auto& c : cases) {
        for (std::size_t asker = 0; asker < askers.size(); ++asker) {
            SCOPED_TRACE(std::string(c.name) + ", asker " + std::to_string(asker));
            c.place();
            EXPECT_FALSE(askers[asker]());
            // symlink_status checks the link itself, so a dangling link left behind would still
            // count as existing here.
            EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(model())));
        }
        // Only the link case creates this file; its contents must be unchanged, since only the
        // link was removed.
        if (std::filesystem::exists(elsewhere)) {
            EXPECT_EQ(test::read_file(elsewhere), cut);
        }
    }

    // With the cut model in place, a fetch must not take it for present: it downloads exactly once
    // and replaces it with the whole model.
    test::write_file(model(), cut);
    auto status = fetch(ServedFile(whole));
    ASSERT_TRUE(status.ok()) << debug_form(status.error());
    EXPECT_TRUE(status->downloaded);
    EXPECT_EQ(test::read_file(model()), whole);
    EXPECT_EQ(server.requests().size(), 1u);
}

// Only a regular file can be the model, and nothing else at its path holds
// an answer up: a pipe without a writer, a folder, a device, a link to
// nowhere or to a pipe all count as not downloaded at once, wherever
// presence is asked, and are left where they are.
TEST_F(FetchSummaryModel, WhatIsNoFileAtTheModelsPathIsNotDownloadedAtOnce) {
    namespace fs = std::filesystem;
    // A FIFO outside the model folder, used as a link target; opening a FIFO for reading blocks
    // until a writer opens it, which is what these cases guard against.
    const fs::path pipe_elsewhere = fake.model_dir().parent_path() / "pipe";
    ASSERT_EQ(mkfifo(pipe_elsewhere.c_str(), 0644), 0);
    const struct {
        const char* name;
        std::function<void()> place;
    } cases[] = {
        {"a pipe", [&] { ASSERT_EQ(mkfifo(model().c_str(), 0644), 0); }},
        {"a folder", [&] { fs::create_directory(model()); }},
        {"a link to a device", [&] { fs::create_symlink("/dev/zero", model()); }},
        {"a link to nowhere", [&] { fs::create_symlink(fake.model_dir() / "missing.gguf", model()); }},
        {"a link to a pipe", [&] { fs::create_symlink(pipe_elsewhere, model()); }},
    };
    // Unlike the cut models, these are left in place, so each case is placed once and every asker
    // sees the same entry.
    const auto askers = presence_askers();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.place();
        // The entry's own type (FIFO, directory, symlink) before asking; every asker must leave it
        // unchanged.
        const auto type = fs::symlink_status(model()).type();
        for (const auto& asks : askers) {
            EXPECT_FALSE(asks());
            EXPECT_EQ(fs::symlink_status(model()).type(), type);
        }
        // Cleared by the test itself, since no asker removes it.
        fs::remove(model());
    }

    // A download puts the model in a pipe's place.
    ASSERT_EQ(mkfifo(model().c_str(), 0644), 0);
    const std::string whole = model_bytes(20000);
    auto status = fetch(ServedFile(whole));
    ASSERT_TRUE(status.ok()) << debug_form(status.error());
    EXPECT_TRUE(status->downloaded);
    EXPECT_EQ(test::read_file(model()), whole);
}

// The partial file is created anew by the download: a pipe or a link that
// takes its name while the request is under way is not written through (a
// pipe would hold the download until a reader came), and the download fails.
TEST_F(FetchSummaryModel, APartialFileTakenOverDuringTheRequestIsNotWrittenThrough) {
    // A regular file a link may point to; it must keep its content if the link is not written
    // through.
    const std::filesystem::path elsewhere = fake.model_dir().parent_path() / "elsewhere";
    test::write_file(elsewhere, "not to be overwritten");
    const struct {
        const char* name;
        std::function<void()> place;
    } cases[] = {
        {"a pipe", [&] { ASSERT_EQ(mkfifo(part().c_str(), 0644), 0); }},
        {"a link", [&] { std::filesystem::create_symlink(elsewhere, part()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // first_calling runs place while the request is in progress, before the partial file is
        // created. The expected error is the file_exists one, so the partial file must be created
        // exclusively, not opened if it already exists.
        auto status = fetch(ServedFile(model_bytes(5000)).first_calling(c.place));
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.error(), download_error_from_io(std::make_error_code(std::errc::file_exists)));
        // The pipe or link placed at the partial file's name is gone afterwards, yet the link's
        // target is untouched, as checked below.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(part())));
        EXPECT_FALSE(std::filesystem::exists(model()));
        EXPECT_EQ(test::read_file(elsewhere), "not to be overwritten");
    }
}

// The path may name a whole model at one moment and a pipe the next: the
// check judges what it opened, so whichever it meets, it answers.
TEST_F(FetchSummaryModel, AModelSwappedWithAPipeNeverHoldsTheCheckUp) {
    // A FIFO beside the model that the swapper thread exchanges with the model name, so the model
    // path keeps alternating between a whole model and a FIFO.
    const std::filesystem::path side = fake.model_dir() / "side";
    test::write_file(model(), model_bytes(5000));
    ASSERT_EQ(mkfifo(side.c_str(), 0644), 0);
    std::atomic<bool> done{false};
    std::atomic<int> swaps{0};
    std::thread swapper([&] {
        while (!done) {
            // RENAME_EXCHANGE swaps the two names atomically, so the model path always names one
            // of the two, never nothing.
            ASSERT_EQ(renameat2(AT_FDCWD, model().c_str(), AT_FDCWD, side.c_str(), RENAME_EXCHANGE), 0);
            ++swaps;
        }
    });
    int present = 0;
    // 3000 presence checks while the names flip; the test passes only if none of them blocks on
    // the FIFO.
    for (int i = 0; i < 3000; ++i) present += summary_model_present(fake.model_dir()) ? 1 : 0;
    done = true;
    swapper.join();
    EXPECT_GT(swaps.load(), 0);
    // Neither is ever removed: a whole model stays, a pipe is not a file to judge.
    EXPECT_EQ(std::filesystem::file_size(std::filesystem::is_regular_file(model()) ? model() : side), 5000u);
    // The number of present answers depends on timing, so it is only recorded, not asserted.
    RecordProperty("present_answers", present);
}

// Two downloads at once: the second, asked while the first is certainly
// running (its body held halfway), starts no transfer of its own, waits for
// the first and answers its outcome, whole model or refusal alike.
TEST_F(FetchSummaryModel, AnOverlappingDownloadWaitsForTheRunningOneAndSharesItsOutcome) {
    // The server pauses at byte 200000 of 400000, so the first download is surely running when the
    // second starts. The cut case closes at 300000 bytes without a size, so both must share the
    // incomplete-model error.
    const std::string body = model_bytes(400000);
    const struct {
        const char* name;
        ServedFile file;
        std::string error;  // empty: the model arrives
    } cases[] = {
        {"whole", ServedFile(body).hold_at(200000), ""},
        {"cut without a size", ServedFile(body).until_close().cut_at(300000).hold_at(200000),
         "the downloaded model is incomplete: the file has 300000 bytes, its tensor data ends at byte 400000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(model());
        DownloadServer held;
        held.serve(std::string(kBase) + kSummaryModelDownloadPath, c.file);
        const SummaryDownloadSettings settings{held.base_url() + kBase, fake.exe_dir()};
        // One slot per thread; each is filled only by its own thread, and they are read after both
        // joins.
        std::optional<Result<SummaryModelStatus>> outcomes[2];
        const auto download = [&](int i) {
            outcomes[i] = fetch_summary_model(events.handle(), fake.model_dir(), state, settings);
        };
        std::thread first(download, 0);
        // Waits up to 60 seconds for the first download to reach the hold before starting the
        // second.
        ASSERT_TRUE(held.wait_for_holds(1, 60s));
        std::thread second(download, 1);
        // Polls the flight's waiting count under its own mutex until the second caller is seen
        // waiting, proving it joined the running download rather than starting its own.
        const bool joined = test::eventually([&] {
            auto flight = state->lock()->download_flight;
            std::lock_guard lock(flight->mutex);
            return flight->waiting == 1;
        });
        // Releasing the hold lets the first transfer finish, which in turn wakes the waiter.
        held.release();
        first.join();
        second.join();
        // Checked only after both threads are joined, so a failing assertion never returns while a
        // thread is still running.
        ASSERT_TRUE(joined);
        // Exactly one GET reached the server, so the second caller started no transfer.
        EXPECT_EQ(held.requests(), std::vector<std::string>{"GET " + std::string(kBase) + kSummaryModelDownloadPath});
        for (const auto& outcome : outcomes) {
            ASSERT_TRUE(outcome.has_value());
            if (c.error.empty()) {
                ASSERT_TRUE(outcome->ok()) << debug_form(outcome->error());
                EXPECT_EQ(**outcome, (SummaryModelStatus{true, false, false}));
            } else {
                ASSERT_FALSE(outcome->ok());
                EXPECT_EQ(outcome->error(), make_error(ErrorKind::SummaryModelDownloadFailed, c.error));
            }
        }
        EXPECT_EQ(std::filesystem::exists(model()), c.error.empty());
        if (c.error.empty()) {
            EXPECT_TRUE(test::read_file(model()) == body);
        }
        EXPECT_FALSE(std::filesystem::exists(part()));
    }
}

// The download server may hand the file out from another address: a 301 or
// 302 to another port is followed, and the answer there is what is kept.
TEST_F(FetchSummaryModel, FollowsARedirectToWhereTheFileIs) {
    // The file itself sits on the fixture's server, on a different port from the redirector.
    const std::string body = model_bytes(50000);
    server.serve("/mirror/model.gguf", ServedFile(body));
    for (int code : {301, 302}) {
        SCOPED_TRACE(code);
        std::filesystem::remove(model());
        DownloadServer redirector;
        // An empty file whose answer is a redirect with the given code to the mirror's URL.
        redirector.serve(std::string(kBase) + kSummaryModelDownloadPath,
                         ServedFile().moved_to(server.base_url() + "/mirror/model.gguf", code));
        events.payloads.clear();
        auto status = fetch_summary_model(events.handle(), fake.model_dir(), state,
                                          {redirector.base_url() + kBase, fake.exe_dir()});
        ASSERT_TRUE(status.ok()) << debug_form(status.error());
        EXPECT_TRUE(test::read_file(model()) == body);
        // The first event's total of 50000 comes from the mirror's answer, not from the
        // redirect's.
        EXPECT_EQ(events.payloads.front(), Json::parse(R"({"downloaded_bytes":0,"total_bytes":50000,"percent":0})"));
    }
}

// A redirect's body is dropped unread, however slowly it comes or however
// long it runs: the download goes on at the new address at once. (The bound
// only shows the trickle was not waited out.)
TEST_F(FetchSummaryModel, ARedirectsBodyIsNeverWaitedFor) {
    // Both redirect bodies would take far longer than the bound: 6000 bytes at 100ms each is 600
    // seconds, and the endless one never ends.
    const std::string body = model_bytes(50000);
    server.serve("/mirror/model.gguf", ServedFile(body));
    const std::string target = server.base_url() + "/mirror/model.gguf";
    const struct {
        const char* name;
        ServedFile redirect;
    } cases[] = {
        {"trickling for ten minutes", ServedFile(std::string(6000, 'x')).moved_to(target, 302).in_blocks(1, 100ms)},
        {"without end", ServedFile("moved ").endless().moved_to(target, 302)},
    };
    // One clock for both cases together; five minutes is well under the trickle's ten.
    const auto started = std::chrono::steady_clock::now();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(model());
        DownloadServer redirector;
        redirector.serve(std::string(kBase) + kSummaryModelDownloadPath, c.redirect);
        auto status = fetch_summary_model(events.handle(), fake.model_dir(), state,
                                          {redirector.base_url() + kBase, fake.exe_dir()});
        ASSERT_TRUE(status.ok()) << debug_form(status.error());
        EXPECT_TRUE(status->downloaded);
        EXPECT_TRUE(test::read_file(model()) == body);
        EXPECT_FALSE(std::filesystem::exists(part()));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5min);
}

// Status is only a reading: it reports the three flags without starting the server, and only
// ensure_summary_server changes server_ready.
TEST(SummaryModelStatus, ReportsTheThreeFlagsWithoutStartingAnything) {
    FakeLlama fake(true, false);
    const SharedSummaryServer server = FakeLlama::new_state();
    const auto status = [&] { return summary_model_status(fake.model_dir(), server, fake.exe_dir()); };
    EXPECT_EQ(serialize_summary_model_status(status()),
              R"({"downloaded":false,"runtime_available":true,"server_ready":false})");

    // Written straight to the model path, a whole model makes downloaded true without any
    // download.
    test::write_file(summary_model_path(fake.model_dir()), test::whole_gguf_model());
    fake.script(Json::object());
    EXPECT_EQ(status(), (SummaryModelStatus{true, true, false}));
    // No server process is recorded after the status queries, which shows they started nothing.
    EXPECT_EQ(FakeLlama::recorded_pid(server), -1);
    // Starting the server is what makes the next status report server_ready true.
    ASSERT_TRUE(ensure_summary_server(fake.model_dir(), server, fake.settings(20s)).ok());
    EXPECT_EQ(serialize_summary_model_status(status()),
              R"({"downloaded":true,"runtime_available":true,"server_ready":true})");
}

}  // namespace
}  // namespace qz
