// Blocking HTTP(S) client used by every network operation of the program:
// model downloads, the chat-completion requests to the local summary server
// and the update manifest.
//
// Contract shared by all requests:
// - A transport failure (no connection, TLS, time limit, a stall, body cut
//   short, an abort asked by a callback) is a Result error of kind Runtime
//   whose text is the HTTP library's own message (a stall's is this client's).
//   Callers that need another kind re-wrap `error().text`.
// - An answer of any HTTP status is a success of the call: the status comes
//   back in the response and the caller decides what it means
//   (`http_status_error_text` gives a uniform text for a refused status).
// - Redirects are followed only when the client's options ask for it, and
//   then by one rule for every request (HttpClientOptions::follow_redirects).
// - Nothing goes through a shell; the address is passed to the library as is.
//
// Threads: one HttpClient performs one request at a time; use one client per
// thread (creating one is cheap). Clients may live on any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace qz {

struct HttpHeader {
    std::string name;
    std::string value;
};

struct HttpClientOptions {
    // Limit for a whole request, connection and body included; none when empty.
    std::optional<std::chrono::milliseconds> total_timeout;
    // Limit for establishing the connection only; the library's default when empty.
    std::optional<std::chrono::milliseconds> connect_timeout;
    // A request fails once it has gone this long without receiving a byte
    // (of the head or the body), however long it has run in all: a link that
    // has stopped ends, a slow one that still delivers does not. It is
    // checked about once a second, so it may end up to a second late. None
    // when empty.
    std::optional<std::chrono::milliseconds> stall_timeout;
    // GET and HEAD requests follow a redirect (status 301, 302, 303, 307 or
    // 308 with a Location) by asking the new address with the same method:
    // at most kMaxRedirects in a row, and never from HTTPS to plain HTTP nor
    // to another scheme (redirect_refusal); such a redirect fails the
    // request. The answer, its status and its stated size are then the last
    // address's, and the time limit covers all of them together. Off: the
    // redirect itself is the answer. A POST never follows.
    bool follow_redirects = false;
};

// How many redirects in a row a request follows before it fails.
inline constexpr int kMaxRedirects = 10;

// Why a redirect from `from_url` to `to_url` must not be followed: it leaves
// HTTPS for HTTP, or leads to an address that is neither. None when it may.
std::optional<std::string> redirect_refusal(std::string_view from_url, std::string_view to_url);

struct HttpResponse {
    long status = 0;
    // Headers of the final answer, in arrival order, names as sent.
    std::vector<HttpHeader> headers;
    // The size the server stated (Content-Length), when it stated one.
    std::optional<std::uint64_t> content_length;
    std::string body;

    bool success() const { return status >= 200 && status < 300; }
    // First header of that name, compared without regard to ASCII case.
    std::optional<std::string> header(std::string_view name) const;
};

// Status and headers of a streamed answer, given before its first byte.
// `body` is left empty.
using HttpStreamStart = HttpResponse;

// Return false to abort the transfer; the request then fails.
using HttpStartHandler = std::function<bool(const HttpStreamStart& start)>;
using HttpChunkHandler = std::function<bool(std::string_view chunk)>;

class HttpClient {
public:
    // Fails only when the HTTP library cannot set up a handle.
    static Result<HttpClient> create(HttpClientOptions options = {});

    HttpClient(HttpClient&&) noexcept;
    HttpClient& operator=(HttpClient&&) noexcept;
    ~HttpClient();

    Result<HttpResponse> get(const std::string& url, const std::vector<HttpHeader>& headers = {});
    // Status, headers and stated size of an answer, without its body.
    Result<HttpResponse> head(const std::string& url, const std::vector<HttpHeader>& headers = {});
    // Sends `json_body` with "Content-Type: application/json" plus `headers`.
    Result<HttpResponse> post_json(const std::string& url, std::string_view json_body,
                                   const std::vector<HttpHeader>& headers = {});

    // GET that streams the body: `on_start` receives the status and headers
    // once before the first chunk (also for an empty body and for non-success
    // statuses), then `on_chunk` receives the body in pieces of at most
    // `kStreamBlockBytes`. Answers the same start record when the transfer
    // completed. A redirect that is followed reaches neither handler: they
    // see only the last answer.
    Result<HttpStreamStart> get_stream(const std::string& url, const HttpStartHandler& on_start,
                                       const HttpChunkHandler& on_chunk,
                                       const std::vector<HttpHeader>& headers = {});

    static constexpr std::size_t kStreamBlockBytes = 128 * 1024;

private:
    struct Impl;
    explicit HttpClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The stall limit of the model downloads: a download that receives nothing
// for this long has stopped, while one that keeps receiving, however slowly,
// may take as long as it needs.
inline constexpr std::chrono::milliseconds kDownloadStallTimeout = std::chrono::seconds(60);

// Sets up the HTTP library and the TLS library under it for the whole process.
// Their global set-up is not safe beside other threads (nor beside the
// teardown at exit), so programs call this on the main thread before any
// other thread starts; HttpClient::create otherwise does it on first use.
void initialize_http_library();

// "HTTP status 404 (Not Found) for url (http://...)": the text callers give
// when they refuse an answer's status.
std::string http_status_error_text(long status, const std::string& url);

}  // namespace qz
