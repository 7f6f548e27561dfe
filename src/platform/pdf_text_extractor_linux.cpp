#include "platform/pdf_text_extractor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-page.h>

#include "platform/data_folders.h"
#include "platform/poppler_document.h"
#include "platform/process.h"

namespace qz {
namespace {

// Room for the answer's first line and an error text beside the text it carries.
constexpr std::uint64_t kAnswerOverheadBytes = 64 * 1024;

// A host that uses little processor time for long (a file on a network share
// that hardly answers) is ended at this many times its limit of processor
// time, counted on the clock.
constexpr int kClockTimeFactor = 10;

// The processor time the calling thread has used.
std::chrono::nanoseconds thread_processor_time() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

PdfText out_of_time() {
    PdfText text;
    text.over_time = true;
    return text;
}

bool write_all(int fd, const std::string& bytes) {
    for (std::size_t written = 0; written < bytes.size();) {
        const ssize_t got = ::send(fd, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        written += static_cast<std::size_t>(got);
    }
    return true;
}

// The byte a host writes once it is ready for requests.
constexpr char kHostReady = 'R';

// Reads one unsigned number and the blank or line end after it.
bool read_number(std::string_view& bytes, std::uint64_t& value, char end) {
    const auto [rest, failure] = std::from_chars(bytes.data(), bytes.data() + bytes.size(), value);
    if (failure != std::errc() || rest == bytes.data() + bytes.size() || *rest != end) return false;
    bytes.remove_prefix(static_cast<std::size_t>(rest - bytes.data()) + 1);
    return true;
}

}  // namespace

PdfText read_pdf_text(const std::string& file_name, std::uint64_t max_text_bytes,
                      std::chrono::milliseconds max_processor_time) {
    const auto start = thread_processor_time();
    const auto late = [&] { return thread_processor_time() - start >= max_processor_time; };
    PopplerMessageCapture messages;
    std::error_code reopening;
    std::unique_ptr<poppler::document> document = load_pdf_document(file_name, messages, reopening);
    if (late()) return out_of_time();
    if (!document) {
        std::string message = messages.last_message();
        return PdfText{{}, message.empty() ? std::string("the file cannot be read as a PDF document") : message,
                       false, reopening};
    }
    if (document->is_locked()) return PdfText{{}, std::string("the PDF document is protected by a password")};
    std::string text;
    const int pages = document->pages();
    for (int index = 0; index < pages; ++index) {
        if (late()) return out_of_time();
        std::unique_ptr<poppler::page> page(document->create_page(index));
        if (!page) continue;
        const poppler::byte_array utf8 = page->text().to_utf8();
        text.append(utf8.begin(), utf8.end());
        if (index + 1 < pages) text.push_back('\n');
        // Pages may share one content stream, so a small file can hold the
        // same long text on thousands of pages.
        if (text.size() > max_text_bytes) return PdfText{{}, std::nullopt, true};
    }
    return PdfText{std::move(text), std::nullopt};
}

// One line of numbers (over the limit, over time, an error, the error's
// system code, the sizes of the text and of the error text), then the text
// and the error text.
std::string encode_pdf_text(const PdfText& text) {
    const std::string error = text.error.value_or(std::string());
    std::string answer = std::to_string(text.over_limit ? 1 : 0) + ' ' + std::to_string(text.over_time ? 1 : 0) +
                         ' ' + std::to_string(text.error ? 1 : 0) + ' ' +
                         std::to_string(text.reopening ? text.reopening.value() : 0) + ' ' +
                         std::to_string(text.text.size()) + ' ' + std::to_string(error.size()) + '\n';
    answer.reserve(answer.size() + text.text.size() + error.size());
    answer.append(text.text).append(error);
    return answer;
}

std::optional<PdfText> decode_pdf_text(std::string bytes) {
    std::string_view rest = bytes;
    std::uint64_t over_limit = 0, over_time = 0, has_error = 0, code = 0, text_size = 0, error_size = 0;
    if (!read_number(rest, over_limit, ' ') || !read_number(rest, over_time, ' ') ||
        !read_number(rest, has_error, ' ') || !read_number(rest, code, ' ') || !read_number(rest, text_size, ' ') ||
        !read_number(rest, error_size, '\n')) {
        return std::nullopt;
    }
    if (over_limit > 1 || over_time > 1 || has_error > 1 || code > 4095 || text_size > rest.size() ||
        error_size != rest.size() - text_size || (has_error == 0 && (error_size != 0 || code != 0))) {
        return std::nullopt;
    }
    PdfText text;
    if (has_error == 1) text.error = std::string(rest.substr(text_size));
    text.over_limit = over_limit == 1;
    text.over_time = over_time == 1;
    if (code != 0) text.reopening = std::error_code(static_cast<int>(code), std::generic_category());
    // The text stays where it arrived: a text of tens of megabytes is not
    // copied again.
    const std::size_t header = bytes.size() - rest.size();
    bytes.resize(header + static_cast<std::size_t>(text_size));
    bytes.erase(0, header);
    text.text = std::move(bytes);
    return text;
}

std::optional<PdfTextRequest> receive_pdf_text_request(int socket) {
    std::uint64_t numbers[2] = {};
    auto* bytes = reinterpret_cast<char*>(numbers);
    std::size_t got = 0;
    int file = -1;
    while (got < sizeof numbers) {
        iovec part{bytes + got, sizeof numbers - got};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR) continue;
        for (cmsghdr* header = CMSG_FIRSTHDR(&message); n > 0 && header; header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
            const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int received = -1;
                std::memcpy(&received, CMSG_DATA(header) + i * sizeof(int), sizeof received);
                if (file < 0) file = received;
                else ::close(received);
            }
        }
        if (n <= 0 || (message.msg_flags & MSG_CTRUNC)) {
            if (file >= 0) ::close(file);
            return std::nullopt;
        }
        got += static_cast<std::size_t>(n);
    }
    if (file < 0 || numbers[1] > static_cast<std::uint64_t>(std::chrono::milliseconds::max().count())) {
        if (file >= 0) ::close(file);
        return std::nullopt;
    }
    return PdfTextRequest{file, numbers[0], std::chrono::milliseconds(static_cast<std::int64_t>(numbers[1]))};
}

bool send_pdf_text_answer(int socket, const PdfText& text) {
    std::string answer = encode_pdf_text(text);
    // In one piece, so that the program wakes once for a short answer.
    answer.insert(0, std::to_string(answer.size()) + '\n');
    return write_all(socket, answer);
}

bool announce_pdf_text_host(int socket) { return write_all(socket, std::string(1, kHostReady)); }

int serve_pdf_text_requests(int socket) {
    try {
        // poppler sets up its global parameters (encodings, name-to-Unicode
        // tables, read from files) with the first live document and drops
        // them with the last one: a document kept for the host's life spares
        // every file that work. The text does not depend on it.
        static constexpr std::string_view kEmptyPdf =
            "%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
            "2 0 obj << /Type /Pages /Kids [] /Count 0 >> endobj\n"
            "trailer << /Size 3 /Root 1 0 R >>\n%%EOF\n";
        const std::unique_ptr<poppler::document> kept = [] {
            PopplerMessageCapture quiet;  // its table of contents is rebuilt, in words
            std::vector<char> bytes(kEmptyPdf.begin(), kEmptyPdf.end());
            return std::unique_ptr<poppler::document>(poppler::document::load_from_data(&bytes));
        }();
        if (!announce_pdf_text_host(socket)) return 1;
        while (const auto request = receive_pdf_text_request(socket)) {
            const std::string name = "/proc/self/fd/" + std::to_string(request->file);
            const PdfText text = read_pdf_text(name, request->max_text_bytes, request->time_limit);
            ::close(request->file);
            if (!send_pdf_text_answer(socket, text)) return 1;
        }
        return 0;
    } catch (const std::exception&) {
        // Out of memory: no answer, which the program takes for a file the
        // host could not read (or, before the host said it was ready, for a
        // host that could not be started).
        return 1;
    }
}

namespace {

// A host is ended after this many files (poppler's caches and the heap's
// scraps grow with the files read).
constexpr int kFilesPerHost = 500;

// A host that could not be started is not tried again for this long.
constexpr auto kStartRetryDelay = std::chrono::minutes(1);

// A host has this long to say it is ready.
constexpr auto kHostStartTime = std::chrono::seconds(30);

// How often a reading host's processor time is looked at.
constexpr auto kProcessorTimeCheck = std::chrono::milliseconds(250);

// The answer's size line is a decimal number of at most 20 digits.
constexpr std::size_t kMaxSizeLineBytes = 21;

// How a host ended that gave no whole answer.
enum class HostEnd { Interrupted, Failed };

HostEnd host_end(int status) {
    if (status == -1 || !WIFSIGNALED(status)) return HostEnd::Failed;
    switch (WTERMSIG(status)) {
        // What poppler does to a process it cannot go on in.
        case SIGSEGV:
        case SIGBUS:
        case SIGABRT:
        case SIGILL:
        case SIGFPE:
        case SIGSYS:
        case SIGTRAP:
        case SIGXCPU:
        case SIGXFSZ:
            return HostEnd::Failed;
        default:
            return HostEnd::Interrupted;  // sent from outside: nothing of the file's doing
    }
}

PdfText ended(HostEnd end) {
    PdfText text;
    (end == HostEnd::Interrupted ? text.interrupted : text.reader_failed) = true;
    return text;
}

class Host {
public:
    Host(ChildProcess child, int socket) : child_(std::move(child)), socket_(socket) {}
    Host(Host&& other) noexcept
        : child_(std::move(other.child_)), socket_(std::exchange(other.socket_, -1)), files_(other.files_) {}
    Host& operator=(Host&& other) noexcept {
        if (this != &other) {
            end();
            child_ = std::move(other.child_);
            socket_ = std::exchange(other.socket_, -1);
            files_ = other.files_;
        }
        return *this;
    }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;
    ~Host() { end(); }

    static std::optional<Host> start(const std::filesystem::path& program) {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return std::nullopt;
        std::error_code error;
        ChildProcess child = ChildProcess::spawn_lean(program, {}, ends[1], error);
        ::close(ends[1]);
        if (error) {
            ::close(ends[0]);
            return std::nullopt;
        }
        Host host(std::move(child), ends[0]);
        // A host that cannot run (a library missing, a program of another
        // machine) ends before it says it is ready; it is one that could not
        // be started, not a reading that failed.
        const auto deadline = std::chrono::steady_clock::now() + kHostStartTime;
        char ready = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            if (!wait_readable(host.socket_, deadline)) continue;
            const ssize_t got = ::read(host.socket_, &ready, 1);
            if (got >= 0 || errno != EINTR) break;
        }
        if (ready != kHostReady) return std::nullopt;
        return host;
    }

    // Kills the host and reaps it; nothing of it is left.
    void end() {
        child_.kill_and_wait();
        if (socket_ >= 0) ::close(socket_);
        socket_ = -1;
    }

    // Whether an idle host can take a request: it has not ended, nor written
    // anything since its last answer.
    bool ready() const {
        pollfd waiting{socket_, POLLIN, 0};
        return ::poll(&waiting, 1, 0) == 0;
    }

    bool worn() const { return files_ >= kFilesPerHost; }

    // Hands the host `input` to read. Nothing when the request could not be
    // sent (the host had ended): it has not seen the file. Otherwise the
    // answer, or what the host's end tells; a host that is not asked again
    // (out of time, ended, a wrong answer) has been ended and reaped.
    std::optional<PdfText> read(int input, std::uint64_t max_text_bytes, std::chrono::milliseconds time_limit) {
        ++files_;
        if (!send_request(input, max_text_bytes, time_limit)) {
            end();
            return std::nullopt;
        }
        const auto sent = std::chrono::steady_clock::now();
        const auto deadline = sent + kClockTimeFactor * time_limit;
        auto next_look = sent + kProcessorTimeCheck;
        // Most files are read before the first look, and never cost one. The
        // host's processor time at the first look, less the time on the clock
        // since the request (which one thread cannot outrun), stands for its
        // time at the request: the limit may come a little early, never late.
        std::optional<std::chrono::nanoseconds> start_time;
        const auto over_time = [&] {
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) return true;
            if (now < next_look) return false;
            next_look = now + kProcessorTimeCheck;
            const auto used = processor_time();
            if (!start_time) start_time = used - std::chrono::duration_cast<std::chrono::nanoseconds>(now - sent);
            return used - *start_time > time_limit;
        };
        const std::uint64_t max_answer = max_text_bytes + kAnswerOverheadBytes;
        std::string bytes;
        std::optional<std::uint64_t> size;
        std::size_t size_line = 0;
        char buffer[64 * 1024];
        for (;;) {
            if (over_time()) {
                end();
                return out_of_time();
            }
            if (!wait_readable(socket_, deadline)) continue;
            const ssize_t got = ::read(socket_, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return wait_for_end(deadline, over_time);
            bytes.append(buffer, static_cast<std::size_t>(got));
            if (!size) {
                const std::size_t line_end = bytes.find('\n');
                if (line_end == std::string::npos) {
                    if (bytes.size() > kMaxSizeLineBytes) return wrong_answer();
                    continue;
                }
                std::uint64_t value = 0;
                const auto [rest, failure] = std::from_chars(bytes.data(), bytes.data() + line_end, value);
                if (failure != std::errc() || rest != bytes.data() + line_end || line_end == 0 || value > max_answer)
                    return wrong_answer();
                size = value;
                size_line = line_end + 1;
            }
            // More than the answer it announced: the host says what it was
            // not asked, and cannot be asked again.
            if (bytes.size() > size_line + *size) return wrong_answer();
            if (bytes.size() == size_line + *size) break;
        }
        bytes.erase(0, size_line);
        auto answer = decode_pdf_text(std::move(bytes));
        if (!answer) return wrong_answer();
        return std::move(*answer);
    }

private:
    // The processor time the host has used so far (user and system).
    std::chrono::nanoseconds processor_time() const {
        clockid_t clock{};
        timespec used{};
        if (::clock_getcpuclockid(child_.pid(), &clock) == 0 && ::clock_gettime(clock, &used) == 0)
            return std::chrono::seconds(used.tv_sec) + std::chrono::nanoseconds(used.tv_nsec);
        return child_processor_time(child_.pid()).value_or(std::chrono::milliseconds(0));
    }

    bool send_request(int input, std::uint64_t max_text_bytes, std::chrono::milliseconds time_limit) {
        const std::uint64_t numbers[2] = {max_text_bytes, static_cast<std::uint64_t>(time_limit.count())};
        iovec part{const_cast<std::uint64_t*>(numbers), sizeof numbers};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &input, sizeof input);
        for (;;) {
            // The request is far smaller than the socket's buffer: it goes
            // whole or not at all.
            const ssize_t sent = ::sendmsg(socket_, &message, MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR) continue;
            return sent == static_cast<ssize_t>(sizeof numbers);
        }
    }

    // Waits until `fd` can be read, at most until the next look at the
    // processor time.
    static bool wait_readable(int fd, std::chrono::steady_clock::time_point deadline) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const auto wait = std::clamp<std::int64_t>(left.count(), 0, kProcessorTimeCheck.count());
        pollfd ready{fd, POLLIN, 0};
        return ::poll(&ready, 1, static_cast<int>(wait)) > 0;
    }

    PdfText wrong_answer() {
        end();
        return ended(HostEnd::Failed);
    }

    // The host closed its side before a whole answer: it is ending (or, a
    // host gone wrong, went on without it). How it ends tells what to make
    // of the file.
    template <class OverTime>
    PdfText wait_for_end(std::chrono::steady_clock::time_point deadline, const OverTime& over_time) {
        if (socket_ >= 0) ::close(socket_);
        socket_ = -1;
        const int process = static_cast<int>(::syscall(SYS_pidfd_open, child_.pid(), 0));
        if (process >= 0) {
            while (!wait_readable(process, deadline)) {
                if (over_time()) {
                    ::close(process);
                    end();
                    return out_of_time();
                }
            }
            ::close(process);
        }
        return ended(host_end(child_.wait_for_end()));
    }

    ChildProcess child_;
    int socket_ = -1;
    int files_ = 0;
};

// The hosts of one program, kept between files. Never destroyed: a reading
// thread may use it while the process ends.
class HostPool {
public:
    explicit HostPool(std::filesystem::path program) : program_(std::move(program)) {}

    // The host's reading of `input`, or nothing when no host could be started.
    std::optional<PdfText> read(int input, std::uint64_t max_text_bytes, std::chrono::milliseconds time_limit) {
        // A host found ended before it saw the request is replaced once; the
        // file never reached it.
        for (int attempt = 0; attempt < 2; ++attempt) {
            std::optional<Host> host = take();
            if (!host) return std::nullopt;
            auto text = host->read(input, max_text_bytes, time_limit);
            if (!text) continue;
            if (!text->interrupted && !text->reader_failed && !text->over_time) give_back(std::move(*host));
            return text;
        }
        return std::nullopt;
    }

private:
    std::optional<Host> take() {
        {
            std::lock_guard lock(mutex_);
            while (!idle_.empty()) {
                Host host = std::move(idle_.back());
                idle_.pop_back();
                if (host.ready()) return host;
            }
            if (failed_at_ && std::chrono::steady_clock::now() - *failed_at_ < kStartRetryDelay) return std::nullopt;
        }
        std::optional<Host> started = Host::start(program_);
        std::lock_guard lock(mutex_);
        if (!started) failed_at_ = std::chrono::steady_clock::now();
        else failed_at_.reset();
        return started;
    }

    void give_back(Host host) {
        if (host.worn()) return;
        std::lock_guard lock(mutex_);
        if (idle_.size() >= max_idle()) return;
        idle_.push_back(std::move(host));
    }

    static std::size_t max_idle() {
        static const std::size_t count = std::max(2u, std::thread::hardware_concurrency());
        return count;
    }

public:
    void end_idle() {
        std::vector<Host> ending;
        {
            std::lock_guard lock(mutex_);
            ending.swap(idle_);
        }
    }

private:
    const std::filesystem::path program_;
    std::mutex mutex_;
    std::vector<Host> idle_;
    std::optional<std::chrono::steady_clock::time_point> failed_at_;
};

std::mutex pools_mutex;
// Never destroyed, nor their hosts: see HostPool.
auto* const pools = new std::map<std::filesystem::path, std::unique_ptr<HostPool>>();

// The reading left to the calling thread, where other threads of the program
// may be reading or drawing pages of other files at the same time.
PdfText read_pdf_text_here(const std::string& file_name, std::uint64_t max_text_bytes,
                           std::chrono::milliseconds time_limit) {
    prepare_page_states();
    return read_pdf_text(file_name, max_text_bytes, time_limit);
}

HostPool& host_pool(const std::filesystem::path& program) {
    std::lock_guard lock(pools_mutex);
    auto& pool = (*pools)[program];
    if (!pool) pool = std::make_unique<HostPool>(program);
    return *pool;
}

}  // namespace

PdfText extract_pdf_text(const std::filesystem::path& host, const OpenedFile& file, std::uint64_t max_text_bytes,
                         std::chrono::milliseconds time_limit) {
    const std::string name = file.descriptor_path();
    // Opened again, as poppler opens it, for the host: a failure here (the
    // permissions changed since, no descriptor left) passes, and is reported
    // in the system's words as poppler's loading would.
    const int input = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (input < 0) {
        const std::error_code reopening(errno, std::generic_category());
        return PdfText{{}, reopening.message(), false, reopening};
    }
    std::optional<PdfText> hosted = host_pool(host).read(input, max_text_bytes, time_limit);
    ::close(input);
    if (hosted) return std::move(*hosted);
    return read_pdf_text_here(name, max_text_bytes, time_limit);
}

void end_idle_pdf_text_hosts() {
    std::vector<HostPool*> every;
    {
        std::lock_guard lock(pools_mutex);
        for (auto& [program, pool] : *pools) every.push_back(pool.get());
    }
    for (HostPool* pool : every) pool->end_idle();
}

bool end_with_the_program(int socket) {
    try {
        std::thread([socket] {
            // Only the end of the other side: requests are the main thread's.
            pollfd other_side{socket, POLLRDHUP, 0};
            for (;;) {
                const int polled = ::poll(&other_side, 1, -1);
                if (polled > 0) _exit(0);
                if (polled < 0 && errno != EINTR) _exit(1);
            }
        }).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

PdfText extract_pdf_text(const OpenedFile& file, std::uint64_t max_text_bytes, std::chrono::milliseconds time_limit) {
    static const std::optional<std::filesystem::path> host = []() -> std::optional<std::filesystem::path> {
        auto folder = executable_dir();
        if (!folder.ok()) return std::nullopt;
        return *folder / kPdfTextHostName;
    }();
    if (!host) return read_pdf_text_here(file.descriptor_path(), max_text_bytes, time_limit);
    return extract_pdf_text(*host, file, max_text_bytes, time_limit);
}

}  // namespace qz
