#include "embedding/embedding_model.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <optional>
#include <system_error>

#include "core/app_handle.h"
#include "core/download_progress.h"
#include "core/held_data_folder.h"
#include "platform/http_client.h"
#include "platform/mapped_file.h"

namespace qz {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kProgressInterval = std::chrono::milliseconds(200);

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

std::string errno_text(int error) { return runtime_error_from_errno(error).text; }

// D / total in whole percent, halves away from zero, never above 100; none
// without a total above 0.
std::optional<std::uint8_t> percent_of(std::uint64_t downloaded, std::optional<std::uint64_t> total) {
    if (!total || *total == 0) return std::nullopt;
    double share = std::round(static_cast<double>(downloaded) / static_cast<double>(*total) * 100.0);
    share = std::clamp(share, 0.0, 255.0);
    return static_cast<std::uint8_t>(std::min(share, 100.0));
}

// Progress of one preparation's downloads and the rule for when to tell the page.
class ProgressReporter {
public:
    ProgressReporter(const AppHandle* app, std::optional<std::uint64_t> total) : app_(app), total_(total) {}

    void announce() {
        send({0, total_, total_ && *total_ > 0 ? std::optional<std::uint8_t>(0) : std::nullopt});
    }

    void body_started() {
        last_percent_ = percent_of(downloaded_, total_);
        last_time_ = Clock::now();
    }

    void block_written(std::size_t bytes) {
        downloaded_ += bytes;
        if (!app_) return;
        auto percent = percent_of(downloaded_, total_);
        auto now = Clock::now();
        if (percent && percent != last_percent_) {
            send({downloaded_, total_, percent});
            last_percent_ = percent;
            last_time_ = now;
        } else if (now - last_time_ >= kProgressInterval) {
            send({downloaded_, total_, percent});
            last_time_ = now;
        }
    }

    void file_done() { send({downloaded_, total_, percent_of(downloaded_, total_)}); }

    void finish() {
        std::uint64_t total = total_ ? *total_ : downloaded_;
        send({downloaded_, total, percent_of(downloaded_, total)});
    }

private:
    void send(const DownloadProgress& progress) const {
        if (!app_) return;
        // A listener that fails must not break the download.
        try {
            app_->emit_event(kEmbeddingProgressEvent, serialize_download_progress(progress));
        } catch (...) {
        }
    }

    const AppHandle* app_;
    std::optional<std::uint64_t> total_;
    std::uint64_t downloaded_ = 0;
    std::optional<std::uint8_t> last_percent_;
    Clock::time_point last_time_ = Clock::now();
};

// The sum of the sizes the server states for `files`, or none as soon as one
// probe fails, answers another status or states no size.
std::optional<std::uint64_t> probe_total(HttpClient& client, std::string_view download_base,
                                         const std::vector<std::string_view>& files) {
    std::uint64_t total = 0;
    for (std::string_view name : files) {
        auto answer = client.head(embedding_model_file_url(download_base, name));
        if (!answer || !answer->success() || !answer->content_length) return std::nullopt;
        total += *answer->content_length;
    }
    return total;
}

// The body of `url` into `part_path`, written whole and closed.
Status fetch_to_part(HttpClient& client, const std::string& url, const std::filesystem::path& part_path,
                     ProgressReporter& progress) {
    FilePtr file;
    std::optional<AppError> failure;
    auto on_start = [&](const HttpStreamStart& start) {
        if (!start.success()) {
            failure = embedding_unavailable(http_status_error_text(start.status, url));
            return false;
        }
        file.reset(std::fopen(part_path.c_str(), "wb"));
        if (!file) {
            failure = embedding_unavailable(errno_text(errno));
            return false;
        }
        progress.body_started();
        return true;
    };
    auto on_chunk = [&](std::string_view block) {
        if (std::fwrite(block.data(), 1, block.size(), file.get()) != block.size()) {
            failure = embedding_unavailable(errno_text(errno));
            return false;
        }
        progress.block_written(block.size());
        return true;
    };
    auto answer = client.get_stream(url, on_start, on_chunk);
    if (failure) return *std::move(failure);
    if (!answer) return embedding_unavailable(answer.error().text);

    // fclose flushes: a full disk may only show here.
    std::FILE* raw = file.release();
    if (std::fclose(raw) != 0) return embedding_unavailable(errno_text(errno));
    return ok_status();
}

Status download_file(HttpClient& client, const std::string& url, const std::filesystem::path& final_path,
                     ProgressReporter& progress) {
    std::filesystem::path part_path = final_path;
    part_path += ".part";
    std::error_code ignored;
    std::filesystem::remove(part_path, ignored);
    std::filesystem::remove(final_path, ignored);

    Status fetched = fetch_to_part(client, url, part_path, progress);
    if (fetched) {
        std::error_code ec;
        std::filesystem::rename(part_path, final_path, ec);
        if (ec) fetched = embedding_unavailable(runtime_error_from_io(ec).text);
    }
    if (!fetched) {
        // The next attempt starts from byte 0 anyway; what arrived would only
        // hold disk space, perhaps the last of it.
        std::filesystem::remove(part_path, ignored);
        return fetched;
    }
    progress.file_done();
    return ok_status();
}

// Steps after the lock: folder, downloads, runner.
Result<std::shared_ptr<EmbeddingRunner>> prepare_model(const EmbeddingModelSource& source, const AppHandle* app) {
    // Downloads, renames, removals and reads below all go through this name.
    auto reached = reach_data_folder_file(embedding_model_dir(source.models_dir));
    if (!reached) return std::move(reached).error();
    const std::filesystem::path dir = *reached;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return embedding_unavailable(runtime_error_from_io(ec).text);

    HttpClientOptions options;
    options.stall_timeout = source.stall_timeout;
    // The download server may hand its files out from elsewhere (a content
    // network, a new path), for the size probes as for the files.
    options.follow_redirects = true;
    auto client = HttpClient::create(options);
    if (!client) return embedding_unavailable(client.error().text);

    std::vector<std::string_view> missing;
    for (std::string_view name : kEmbeddingModelFiles)
        if (model_file_missing(dir, name)) missing.push_back(name);

    std::optional<std::uint64_t> total;
    if (app) total = probe_total(*client, source.download_base, missing);
    ProgressReporter progress(app, total);
    progress.announce();

    for (std::string_view name : missing) {
        auto status = download_file(*client, embedding_model_file_url(source.download_base, name), dir / name, progress);
        if (!status) return std::move(status).error();
    }
    progress.finish();

    EmbeddingModelFiles files;
    const std::pair<std::string_view, std::string*> reads[] = {
        {"tokenizer.json", &files.tokenizer_json},
        {"config.json", &files.config_json},
        {"special_tokens_map.json", &files.special_tokens_map_json},
        {"tokenizer_config.json", &files.tokenizer_config_json},
    };
    for (const auto& [name, target] : reads) {
        auto bytes = read_model_file(dir, name);
        if (!bytes) return std::move(bytes).error();
        *target = std::move(*bytes);
    }
    // The model is mapped rather than read: its pages come straight from the
    // file cache, with no second copy of it and no fresh memory to fill.
    auto model = MappedFile::open(dir / "model_optimized.onnx");
    if (!model) return embedding_unavailable(model.error().text);
    EmbeddingFileFaults faults;
    auto runner = EmbeddingRunner::create(files.tokenizer_json, std::move(*model), source.runtime_dirs, &faults);
    if (!runner) {
        // Bytes that cannot be loaded now never will be, and a file that is
        // present is never fetched again: only without it does the next
        // preparation get a fresh copy. That holds for a file this call did
        // not download too (a web page kept as the model by an earlier one).
        if (faults.tokenizer_json) std::filesystem::remove(dir / "tokenizer.json", ec);
        if (faults.model_onnx) std::filesystem::remove(dir / "model_optimized.onnx", ec);
    }
    return runner;
}

}  // namespace

Result<EmbeddingSlotGuard> ensure_embedding_model(PoisonMutex<EmbeddingModelSlot>& slot,
                                                  const EmbeddingModelSource& source, const AppHandle* app) {
    EmbeddingSlotGuard guard = slot.lock();
    if (guard.poisoned()) return embedding_unavailable("model_lock_failed");
    if (guard->runner) return guard;
    // Still under the lock: a second caller waits for this preparation rather
    // than downloading the same files beside it.
    auto runner = prepare_model(source, app);
    if (!runner) return std::move(runner).error();
    guard->runner = std::move(*runner);
    return guard;
}

Result<EmbeddingSlotGuard> ensure_embedding_model(const SharedEmbeddingModel& model, const AppHandle* app) {
    if (!model.slot) return model_not_initialized_error();
    return ensure_embedding_model(*model.slot, model.source, app);
}

Result<std::vector<std::vector<float>>> embed_texts(EmbeddingSlotGuard& slot, const std::vector<std::string>& texts,
                                                    std::size_t batch_size) {
    if (!slot->runner) return model_not_initialized_error();
    return slot->runner->embed(texts, batch_size);
}

namespace {

// The slot locked for one turn: the first prepares the model and takes note
// of it in `runner`; the later ones only lock.
Result<EmbeddingSlotGuard> take_turn(PoisonMutex<EmbeddingModelSlot>& slot, const EmbeddingModelSource& source,
                                     std::shared_ptr<EmbeddingRunner>& runner) {
    if (!runner) {
        auto prepared = ensure_embedding_model(slot, source, nullptr);
        if (!prepared) return prepared;
        if (!(*prepared)->runner) return model_not_initialized_error();
        runner = (*prepared)->runner;
        return prepared;
    }
    EmbeddingSlotGuard guard = slot.lock();
    if (guard.poisoned()) return embedding_unavailable("model_lock_failed");
    return guard;
}

}  // namespace

Result<std::vector<std::vector<float>>> embed_texts_in_turns(PoisonMutex<EmbeddingModelSlot>& slot,
                                                             const EmbeddingModelSource& source,
                                                             std::vector<std::string> texts, std::size_t batch_size) {
    batch_size = std::max<std::size_t>(batch_size, 1);
    std::vector<std::vector<float>> vectors;
    vectors.reserve(texts.size());
    std::shared_ptr<EmbeddingRunner> runner;
    std::size_t first = 0;
    do {
        // A turn's texts go to the runner as one call of the whole list would
        // group them, so every vector is the one that call would give.
        const std::size_t end = std::min(first + batch_size, texts.size());
        std::vector<std::string> turn(std::make_move_iterator(texts.begin() + static_cast<std::ptrdiff_t>(first)),
                                      std::make_move_iterator(texts.begin() + static_cast<std::ptrdiff_t>(end)));
        auto guard = take_turn(slot, source, runner);
        if (!guard) return std::move(guard).error();
        if (turn.empty()) break;
        auto embedded = runner->embed(turn, batch_size);
        if (!embedded) return std::move(embedded).error();
        for (auto& vector : *embedded) vectors.push_back(std::move(vector));
        first = end;
    } while (first < texts.size());
    return vectors;
}

std::filesystem::path embedding_model_dir(const std::filesystem::path& models_dir) {
    return models_dir / "orvandale" / std::string(kEmbeddingModelFolder);
}

std::string embedding_model_file_url(std::string_view download_base, std::string_view file_name) {
    std::string url(download_base);
    url += '/';
    url += kEmbeddingModelFolder;
    url += '/';
    url += file_name;
    return url;
}

bool model_file_missing(const std::filesystem::path& model_dir, std::string_view file_name) {
    std::error_code ec;
    const std::filesystem::path path = model_dir / file_name;
    if (!std::filesystem::is_regular_file(path, ec) || ec) return true;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    return ec || size == 0;
}

Result<std::string> read_model_file(const std::filesystem::path& model_dir, std::string_view file_name) {
    const std::filesystem::path path = model_dir / file_name;
    FilePtr file(std::fopen(path.c_str(), "rb"));
    if (!file) return embedding_unavailable(errno_text(errno));
    std::string bytes;
    // One read into a buffer of the file's size: a string grown block by
    // block copies the bytes over and over, and at each growth holds them
    // twice.
    std::error_code ec;
    if (const std::uintmax_t size = std::filesystem::file_size(path, ec); !ec && size > 0) {
        bytes.resize(size);
        const std::size_t got = std::fread(bytes.data(), 1, bytes.size(), file.get());
        bytes.resize(got);
        if (got < size) {
            if (std::ferror(file.get())) return embedding_unavailable(errno_text(errno));
            return bytes;  // it shrank since its size was read
        }
    }
    // What is left when the file grew meanwhile, or all of a file whose size
    // cannot be known beforehand.
    char buffer[64 * 1024];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, file.get())) bytes.append(buffer, n);
    if (std::ferror(file.get())) return embedding_unavailable(errno_text(errno));
    return bytes;
}

AppError model_not_initialized_error() { return embedding_unavailable("model_not_initialized"); }

}  // namespace qz
