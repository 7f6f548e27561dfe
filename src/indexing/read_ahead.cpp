#include "indexing/read_ahead.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "core/database.h"
#include "embedding/onnx_runtime.h"
#include "platform/processors.h"

namespace qz {

namespace fs = std::filesystem;

namespace {

// Bytes of text the read-ahead may hold at once, waiting for the job (a PDF
// being read is not held: poppler reads the open file as it needs it). The
// file the job needs next is read whatever is held.
constexpr std::uint64_t kHeldBytesLimit = 256ull << 20;

// What was read for one file, and how far it got.
struct Slot {
    enum class Stage {
        waiting,  // no thread has looked at it yet
        reading,  // a reader is at it
        read,     // its text waits for the job
        passed,   // taken, passed by the job, or in need of no reading
    };
    Stage stage = Stage::waiting;
    std::optional<DocumentRead> text;
    FileFacts facts;             // as the reader found them
    fs::file_time_type written;  // last-write time to the clock's resolution, before the facts
    std::uint64_t held = 0;      // bytes counted against the limit
};

std::uint64_t text_bytes(const DocumentRead& read) {
    return read.result.ok() ? read.result->text.size() : read.result.error().size();
}

}  // namespace

// Shared by the job thread and the readers; one mutex guards all of it.
struct ReadAhead::State {
    fs::path db_path;
    fs::path folder;
    std::vector<fs::path> files;
    std::vector<std::size_t> pdfs;  // positions of the PDF files in `files`, the only ones read ahead
    OcrWorkers* workers = nullptr;
    std::size_t window = 0;         // files read or waiting at once, at most

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Slot> slots;
    std::size_t reached = 0;        // the job's position
    std::size_t next_pdf = 0;       // the next of `pdfs` a reader takes up
    std::size_t unconsumed = 0;     // slots reading, or read and not yet taken or dropped
    std::uint64_t held_bytes = 0;
    bool stopping = false;

    // Whether a reader may take up the next PDF now (or must look at it to
    // end or to skip it).
    bool may_start() const {
        if (stopping || next_pdf >= pdfs.size() || pdfs[next_pdf] < reached) return true;
        // With nothing under way this is the file the job needs first.
        if (unconsumed == 0) return true;
        return unconsumed < window && held_bytes < kHeldBytesLimit;
    }

    void release(Slot& slot) {
        held_bytes -= slot.held;
        slot.held = 0;
        slot.text.reset();
    }
};

namespace {

struct ReadText {
    FileFacts facts;
    fs::file_time_type written;
    DocumentRead text;
};

// Reads one PDF as the job would, unless the job would not read it: its
// metadata cannot be read, or the extraction cache holds its text (asked the
// way the job asks). `db` is the reader's own connection, opened on first use.
std::optional<ReadText> read_file(ReadAhead::State& state, std::size_t position, std::optional<DbConnection>& db) {
    const fs::path& file = state.files[position];
    // Taken first, so that any later change of the file shows in it.
    std::error_code error;
    const fs::file_time_type written = fs::last_write_time(file, error);
    if (error) return std::nullopt;
    auto facts = read_file_facts(state.folder, file);
    if (!facts.ok()) return std::nullopt;
    if (!db) {
        auto opened = open_database(state.db_path);
        if (!opened.ok()) return std::nullopt;
        db.emplace(std::move(opened).value());
    }
    auto cached = cached_extraction(*db, *facts);
    if (!cached.ok() || *cached) return std::nullopt;
    DocumentRead text = read_document(file, facts->extension, {}, OcrPlacement{state.workers, position});
    return ReadText{std::move(*facts), written, std::move(text)};
}

void read_files(const std::shared_ptr<ReadAhead::State>& shared) {
    ReadAhead::State& state = *shared;
    std::optional<DbConnection> db;
    std::unique_lock lock(state.mutex);
    for (;;) {
        state.changed.wait(lock, [&] { return state.may_start(); });
        if (state.stopping || state.next_pdf >= state.pdfs.size()) return;
        const std::size_t position = state.pdfs[state.next_pdf++];
        Slot& slot = state.slots[position];
        if (slot.stage != Slot::Stage::waiting) continue;  // the job took it up itself
        if (position < state.reached) {
            slot.stage = Slot::Stage::passed;
            continue;
        }
        slot.stage = Slot::Stage::reading;
        ++state.unconsumed;
        lock.unlock();

        std::optional<ReadText> read;
        try {
            read = read_file(state, position, db);
        } catch (const std::exception&) {
            // Out of memory here is no failure of the job: it reads the file itself.
        }

        lock.lock();
        if (!read || position < state.reached || state.stopping) {
            // Nothing for the job: it reads such a file itself, if it needs it at all.
            slot.stage = Slot::Stage::passed;
            --state.unconsumed;
        } else {
            slot.stage = Slot::Stage::read;
            slot.held = text_bytes(read->text);
            state.held_bytes += slot.held;
            slot.facts = std::move(read->facts);
            slot.written = read->written;
            slot.text.emplace(std::move(read->text));
        }
        state.changed.notify_all();
    }
}

}  // namespace

std::size_t read_ahead_workers() {
    const std::size_t processors = usable_processor_count();
    const auto embedding = static_cast<std::size_t>(std::max(OnnxSessionOptions().intra_op_threads, 0));
    return processors > embedding ? processors - embedding : 1;
}

ReadAhead::ReadAhead(const fs::path& db_path, const fs::path& folder, std::vector<fs::path> files,
                     std::size_t workers)
    : state_(std::make_shared<State>()) {
    State& state = *state_;
    state.db_path = db_path;
    state.folder = folder;
    state.files = std::move(files);
    state.slots.resize(state.files.size());
    if (workers == 0) return;
    for (std::size_t i = 0; i < state.files.size(); ++i) {
        if (supported_extension(state.files[i]) == "pdf") state.pdfs.push_back(i);
    }
    if (state.pdfs.empty()) return;
    workers_ = std::make_unique<OcrWorkers>(workers);
    state.workers = workers_.get();
    // One file more than there are workers keeps every worker busy while the
    // job waits for the file it needs, even when each file is one page.
    state.window = workers + 1;
    const std::size_t readers = std::min(state.window, state.pdfs.size());
    try {
        for (std::size_t i = 0; i < readers; ++i) readers_.emplace_back(read_files, state_);
    } catch (...) {
        shut_down();
        throw;
    }
}

ReadAhead::~ReadAhead() { shut_down(); }

void ReadAhead::shut_down() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        state_->changed.notify_all();
    }
    // Readers waiting for pages are answered at once.
    if (workers_) workers_->stop();
    for (std::thread& reader : readers_) {
        if (reader.joinable()) reader.join();
    }
    readers_.clear();
    workers_.reset();
}

void ReadAhead::reach(std::size_t index) {
    State& state = *state_;
    {
        std::lock_guard lock(state.mutex);
        for (; state.reached < index; ++state.reached) {
            Slot& slot = state.slots[state.reached];
            if (slot.stage == Slot::Stage::read) {
                state.release(slot);
                --state.unconsumed;
            }
            // A slot still being read is dropped by its reader.
            if (slot.stage != Slot::Stage::reading) slot.stage = Slot::Stage::passed;
        }
        state.changed.notify_all();
    }
    // The pages of a file the job has passed (removed meanwhile, say) would
    // go to the workers before those of every file after it: they are
    // dropped, and the reader of such a file answered at once.
    if (workers_) workers_->pass(index);
}

std::uint64_t ReadAhead::ocr_pages_begun() const { return workers_ ? workers_->pages_begun() : 0; }

DocumentRead ReadAhead::extract(std::size_t index, const FileFacts& facts) {
    State& state = *state_;
    const fs::path& file = state.files[index];
    reach(index);
    std::optional<ReadText> ahead;
    {
        std::unique_lock lock(state.mutex);
        Slot& slot = state.slots[index];
        // A file under way is the first the workers take up now; one not
        // yet begun is the job's own from here on.
        state.changed.wait(lock, [&] { return slot.stage != Slot::Stage::reading; });
        if (slot.stage == Slot::Stage::read) {
            ahead = ReadText{slot.facts, slot.written, std::move(*slot.text)};
            state.release(slot);
            --state.unconsumed;
        }
        slot.stage = Slot::Stage::passed;
        state.changed.notify_all();
    }
    if (ahead && ahead->facts == facts) {
        std::error_code error;
        if (fs::last_write_time(file, error) == ahead->written && !error) return std::move(ahead->text);
    }
    return read_document(file, facts.extension, {}, OcrPlacement{state.workers, index});
}

}  // namespace qz
