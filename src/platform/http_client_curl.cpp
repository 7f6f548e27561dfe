#include "platform/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>

namespace qz {

namespace {

// curl_global_init is not thread-safe in every libcurl build, and must run
// before the first easy handle; once per process is enough.
CURLcode global_init() {
    static std::once_flag once;
    static CURLcode result = CURLE_OK;
    std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    return result;
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

std::string_view reason_phrase(long status) {
    switch (status) {
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 410: return "Gone";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return {};
    }
}

struct SList {
    curl_slist* list = nullptr;
    ~SList() { curl_slist_free_all(list); }
    bool append(const std::string& line) {
        curl_slist* next = curl_slist_append(list, line.c_str());
        if (!next) return false;
        list = next;
        return true;
    }
};

// Where a redirect from `url` with `location` leads: a relative Location
// resolved against the address asked, as the library does for a redirect it
// does not follow itself (a Location it cannot parse is passed on as it is,
// for the scheme check to judge). None for an empty Location, which leads
// nowhere, and when `url` itself cannot be parsed.
std::optional<std::string> redirect_target(const std::string& url, const std::string& location) {
    if (location.empty()) return std::nullopt;
    const std::unique_ptr<CURLU, void (*)(CURLU*)> address(curl_url(), curl_url_cleanup);
    if (!address || curl_url_set(address.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    if (curl_url_set(address.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return location;
    char* resolved = nullptr;
    if (curl_url_get(address.get(), CURLUPART_URL, &resolved, 0) != CURLUE_OK || !resolved) return std::nullopt;
    std::string target(resolved);
    curl_free(resolved);
    return target;
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const HttpHeader& h : headers)
        if (iequals(h.name, name)) return h.value;
    return std::nullopt;
}

std::optional<std::string> redirect_refusal(std::string_view from_url, std::string_view to_url) {
    const auto scheme = [](std::string_view url) {
        const auto colon = url.find(':');
        return colon == std::string_view::npos ? std::string_view() : url.substr(0, colon);
    };
    const bool from_https = iequals(scheme(from_url), "https");
    const bool to_https = iequals(scheme(to_url), "https");
    if (!to_https && !iequals(scheme(to_url), "http"))
        return "refused a redirect to a non-HTTP address (" + std::string(to_url) + ")";
    if (from_https && !to_https)
        return "refused a redirect from HTTPS to HTTP (" + std::string(to_url) + ")";
    return std::nullopt;
}

std::string http_status_error_text(long status, const std::string& url) {
    std::string text = "HTTP status " + std::to_string(status);
    std::string_view reason = reason_phrase(status);
    if (!reason.empty()) text += " (" + std::string(reason) + ")";
    return text + " for url (" + url + ")";
}

struct HttpClient::Impl {
    using Clock = std::chrono::steady_clock;

    CURL* curl = nullptr;
    HttpClientOptions options;
    char error_buffer[CURL_ERROR_SIZE] = {};

    // State of the request in flight.
    HttpResponse response;
    bool collect_body = true;
    // Whether this request follows redirects, and whether the answer being
    // received is one that it follows (its body is then dropped).
    bool may_follow = false;
    bool redirecting = false;
    // Set when the transfer was ended at the end of a followed redirect's
    // head, before its body.
    bool left_redirect = false;
    bool started = false;
    bool aborted = false;
    bool stalled = false;
    Clock::time_point last_received;
    const HttpStartHandler* on_start = nullptr;
    const HttpChunkHandler* on_chunk = nullptr;

    ~Impl() { curl_easy_cleanup(curl); }

    static size_t on_header(char* data, size_t size, size_t count, void* user) {
        auto* self = static_cast<Impl*>(user);
        self->last_received = Clock::now();
        std::string_view line(data, size * count);
        // A status line opens a new answer (after a redirect or a 100 Continue):
        // only the headers of the last one are kept.
        if (line.rfind("HTTP/", 0) == 0) {
            self->response.headers.clear();
        } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
            self->response.headers.push_back(
                {std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
        } else if (trim(line).empty() && self->ends_at_head()) {
            // Nothing of a redirect's body is wanted, and a server may send
            // one slowly or without end: the connection is dropped here,
            // which the library reports as a failed header write.
            self->left_redirect = true;
            return 0;
        }
        return size * count;
    }

    // Whether the head just received is that of a redirect this request
    // follows. Interim answers (100 Continue) end their heads too.
    bool ends_at_head() {
        if (!may_follow) return false;
        long status = 0;
        if (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) return false;
        return is_redirect(status) && response.header("Location");
    }

    void fill_status() {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
        curl_off_t length = -1;
        if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
            response.content_length = static_cast<std::uint64_t>(length);
        else
            response.content_length.reset();
    }

    static bool is_redirect(long status) {
        return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    }

    bool start() {
        if (started) return true;
        started = true;
        fill_status();
        if (may_follow && is_redirect(response.status) && response.header("Location")) {
            redirecting = true;
            return true;
        }
        if (on_start && !(*on_start)(response)) {
            aborted = true;
            return false;
        }
        return true;
    }

    static size_t on_body(char* data, size_t size, size_t count, void* user) {
        auto* self = static_cast<Impl*>(user);
        self->last_received = Clock::now();
        size_t bytes = size * count;
        if (!self->start()) return CURL_WRITEFUNC_ERROR;
        if (self->redirecting) return bytes;
        if (self->on_chunk) {
            if (!(*self->on_chunk)(std::string_view(data, bytes))) {
                self->aborted = true;
                return CURL_WRITEFUNC_ERROR;
            }
        } else if (self->collect_body) {
            self->response.body.append(data, bytes);
        }
        return bytes;
    }

    // The library calls this about once a second while nothing arrives, and
    // more often while data flows. Its own low-speed limit is another rule:
    // it ends a transfer whose average speed stays below so many whole bytes
    // per second for so many whole seconds, so a limit of 1 would end a link
    // that still delivers a byte every other second, and one that delivers a
    // byte a second would live or die by the rounding of its average.
    static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        auto* self = static_cast<Impl*>(user);
        if (Clock::now() - self->last_received < *self->options.stall_timeout) return 0;
        self->stalled = true;
        return 1;
    }

    AppError failure(CURLcode code) const {
        if (stalled)
            return runtime_error("Operation timed out: no data received for " +
                                 std::to_string(options.stall_timeout->count()) + " milliseconds");
        if (aborted) return runtime_error("transfer aborted by the receiver");
        std::string text = error_buffer[0] ? std::string(error_buffer) : std::string(curl_easy_strerror(code));
        return runtime_error(std::move(text));
    }

    // Runs the request, and the requests of the redirects it follows.
    Result<HttpResponse> perform(const std::string& url, const std::vector<HttpHeader>& headers,
                                 const std::function<CURLcode()>& set_method, bool follow) {
        std::optional<Clock::time_point> deadline;
        if (options.total_timeout) deadline = Clock::now() + *options.total_timeout;
        may_follow = follow;
        std::string address = url;
        for (int followed = 0;; ++followed) {
            std::optional<std::string> next;
            auto answer = perform_once(address, headers, set_method, deadline, next);
            if (!answer || !next) return answer;
            if (followed == kMaxRedirects)
                return runtime_error("too many redirects: more than " + std::to_string(kMaxRedirects) +
                                     " for url (" + url + ")");
            if (auto refusal = redirect_refusal(address, *next)) return runtime_error(std::move(*refusal));
            address = std::move(*next);
        }
    }

    // Sets everything that does not depend on the method, then runs it once.
    // `redirect` receives the address of a redirect to follow.
    Result<HttpResponse> perform_once(const std::string& url, const std::vector<HttpHeader>& headers,
                                      const std::function<CURLcode()>& set_method,
                                      const std::optional<Clock::time_point>& deadline,
                                      std::optional<std::string>& redirect) {
        curl_easy_reset(curl);
        response = HttpResponse{};
        redirecting = false;
        left_redirect = false;
        started = false;
        aborted = false;
        stalled = false;
        last_received = Clock::now();
        error_buffer[0] = '\0';

        SList header_list;
        for (const HttpHeader& h : headers) {
            // A line break would let a value smuggle another header in.
            if (h.name.find_first_of("\r\n:") != std::string::npos || h.value.find_first_of("\r\n") != std::string::npos)
                return runtime_error("invalid HTTP header " + h.name);
            if (!header_list.append(h.name + ": " + h.value)) return runtime_error("out of memory");
        }

        CURLcode code = CURLE_OK;
        auto set = [&](auto option, auto value) {
            if (code == CURLE_OK) code = curl_easy_setopt(curl, option, value);
        };
        set(CURLOPT_URL, url.c_str());
        set(CURLOPT_ERRORBUFFER, error_buffer);
        set(CURLOPT_NOSIGNAL, 1L);
        set(CURLOPT_HEADERFUNCTION, &Impl::on_header);
        set(CURLOPT_HEADERDATA, this);
        set(CURLOPT_WRITEFUNCTION, &Impl::on_body);
        set(CURLOPT_WRITEDATA, this);
        // Redirects are followed here, hop by hop, so that each one passes
        // the same checks before anything is sent to its address.
        set(CURLOPT_FOLLOWLOCATION, 0L);
        // Only web protocols: an address from a server must not reach
        // file:// or other handlers.
        set(CURLOPT_PROTOCOLS_STR, "http,https");
        set(CURLOPT_BUFFERSIZE, static_cast<long>(kStreamBlockBytes));
        if (deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
            if (left.count() <= 0)
                return runtime_error("Operation timed out after " + std::to_string(options.total_timeout->count()) +
                                     " milliseconds");
            set(CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
        }
        if (options.connect_timeout) set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout->count()));
        if (options.stall_timeout) {
            set(CURLOPT_XFERINFOFUNCTION, &Impl::on_progress);
            set(CURLOPT_XFERINFODATA, this);
            set(CURLOPT_NOPROGRESS, 0L);
        }
        if (header_list.list) set(CURLOPT_HTTPHEADER, header_list.list);
        if (code == CURLE_OK) code = set_method();
        if (code != CURLE_OK) return runtime_error(curl_easy_strerror(code));

        code = curl_easy_perform(curl);
        if (code != CURLE_OK && !left_redirect) return failure(code);
        if (!start()) return failure(CURLE_WRITE_ERROR);
        fill_status();
        if (redirecting) {
            // The transfer ended before the library worked out where the
            // redirect leads, so it is resolved here by the library's rule.
            redirect = redirect_target(url, *response.header("Location"));
            if (!redirect) return runtime_error("unusable redirect Location for url (" + url + ")");
        }
        return std::move(response);
    }
};

void initialize_http_library() {
    // A failure is kept and reported by every HttpClient::create.
    (void)global_init();
}

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

Result<HttpClient> HttpClient::create(HttpClientOptions options) {
    if (CURLcode code = global_init(); code != CURLE_OK) return runtime_error(curl_easy_strerror(code));
    auto impl = std::make_unique<Impl>();
    impl->curl = curl_easy_init();
    if (!impl->curl) return runtime_error("cannot set up the HTTP client");
    impl->options = options;
    return HttpClient(std::move(impl));
}

Result<HttpResponse> HttpClient::get(const std::string& url, const std::vector<HttpHeader>& headers) {
    impl_->on_start = nullptr;
    impl_->on_chunk = nullptr;
    impl_->collect_body = true;
    return impl_->perform(url, headers, [&] { return curl_easy_setopt(impl_->curl, CURLOPT_HTTPGET, 1L); },
                          impl_->options.follow_redirects);
}

Result<HttpResponse> HttpClient::head(const std::string& url, const std::vector<HttpHeader>& headers) {
    impl_->on_start = nullptr;
    impl_->on_chunk = nullptr;
    impl_->collect_body = false;
    return impl_->perform(url, headers, [&] { return curl_easy_setopt(impl_->curl, CURLOPT_NOBODY, 1L); },
                          impl_->options.follow_redirects);
}

Result<HttpResponse> HttpClient::post_json(const std::string& url, std::string_view json_body,
                                           const std::vector<HttpHeader>& headers) {
    impl_->on_start = nullptr;
    impl_->on_chunk = nullptr;
    impl_->collect_body = true;
    std::vector<HttpHeader> all = headers;
    all.push_back({"Content-Type", "application/json"});
    return impl_->perform(url, all, [&] {
        CURLcode code = curl_easy_setopt(impl_->curl, CURLOPT_POST, 1L);
        if (code == CURLE_OK)
            code = curl_easy_setopt(impl_->curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json_body.size()));
        // The library does not copy the body: `json_body` outlives the request.
        if (code == CURLE_OK) code = curl_easy_setopt(impl_->curl, CURLOPT_POSTFIELDS, json_body.data());
        return code;
    }, false);
}

Result<HttpStreamStart> HttpClient::get_stream(const std::string& url, const HttpStartHandler& on_start,
                                               const HttpChunkHandler& on_chunk,
                                               const std::vector<HttpHeader>& headers) {
    impl_->on_start = &on_start;
    impl_->on_chunk = &on_chunk;
    impl_->collect_body = false;
    auto result = impl_->perform(url, headers, [&] { return curl_easy_setopt(impl_->curl, CURLOPT_HTTPGET, 1L); },
                                 impl_->options.follow_redirects);
    impl_->on_start = nullptr;
    impl_->on_chunk = nullptr;
    return result;
}

}  // namespace qz
