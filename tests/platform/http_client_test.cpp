/*
 * Exercises HttpClient against two loopback servers: the shared DownloadServer for files that can
 * be sized, chunked, cut short, stalled or redirecting, and a local EchoServer on httplib for
 * POST, redirects and a request that is never answered. Each test builds a client through
 * make_client, usually with options from options_with, calls get, head, get_stream or post_json,
 * and checks the status, stated size, body or exact error text. Streaming tests record every call
 * of the start and chunk callbacks to check their order, count and sizes. Redirect tests check
 * that following is opt-in, bounded by kMaxRedirects, limited to HTTP and HTTPS, and yields only
 * the final answer; the last test calls redirect_refusal directly.
 */
#include "platform/http_client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/download_server.h"

namespace qz {
namespace {

using test::DownloadServer;
using test::ServedFile;

// Byte i is (i * 131 + 7) % 251, so content depends on position and a dropped, repeated or
// reordered chunk changes the body: bytes 0, 1 and 2 are 7, 138 and 18 (269 - 251).
std::string pattern_bytes(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + 7) % 251);
    return bytes;
}

// Sets only the three fields the tests vary; an empty optional leaves that limit unset and every
// other field keeps its default.
HttpClientOptions options_with(std::optional<std::chrono::milliseconds> total,
                               std::optional<std::chrono::milliseconds> connect = {}, bool follow = false) {
    HttpClientOptions options;
    options.total_timeout = total;
    options.connect_timeout = connect;
    options.follow_redirects = follow;
    return options;
}

// Creation failure is recorded with EXPECT_TRUE because gtest's ASSERT macros can only be used in
// functions returning void.
HttpClient make_client(HttpClientOptions options = {}) {
    auto client = HttpClient::create(options);
    EXPECT_TRUE(client.ok());
    return std::move(client).value();
}

// A second loopback server for what the file server does not do: POST,
// redirects, and an answer that never comes.
class EchoServer {
public:
    // Handlers are registered before binding; the constructor spins in 1 ms sleeps until the
    // server runs, so a request made right after construction finds it listening.
    EchoServer() {
        // Blocks its handler until the destructor sets stopping_, so a client sees a connection
        // whose answer never arrives during the test.
        server_.Get("/silent", [this](const httplib::Request&, httplib::Response& response) {
            std::unique_lock lock(mutex_);
            stopped_.wait(lock, [this] { return stopping_; });
            response.set_content("too late", "text/plain");
        });
        // Reflects the body and the Content-Type and X-Token headers back with status 201, so a
        // test can see exactly what post_json sent.
        server_.Post("/echo", [](const httplib::Request& request, httplib::Response& response) {
            response.set_header("X-Content-Type-Seen", request.get_header_value("Content-Type"));
            response.set_header("X-Token-Seen", request.get_header_value("X-Token"));
            response.status = 201;
            response.set_content(request.body, "application/json");
        });
        // httplib's set_redirect defaults to status 302, which the redirect tests expect when
        // redirects are not followed.
        server_.Get("/moved", [](const httplib::Request&, httplib::Response& response) {
            response.set_redirect("/target");
        });
        // Also served for POST, so a POST to /moved gets a redirect the client can decline to
        // follow.
        server_.Post("/moved", [](const httplib::Request&, httplib::Response& response) {
            response.set_redirect("/target");
        });
        server_.Get("/target", [](const httplib::Request&, httplib::Response& response) {
            response.set_content("arrived", "text/plain");
        });
        // Any free loopback port is taken; url() builds addresses from it.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // stopping_ is set and waiters woken before stop() and join(), so a /silent handler still
    // waiting returns instead of keeping the server thread busy.
    ~EchoServer() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        stopped_.notify_all();
        server_.stop();
        thread_.join();
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    std::condition_variable stopped_;
    // Guarded by mutex_; read by the /silent handler's wait predicate.
    bool stopping_ = false;
};

// The header lookup is case-insensitive ("content-TYPE" finds Content-Type), and a 404 is an ok
// result carrying the status, not an error; 11 is the length of "hello world".
TEST(HttpClient, GetAnswersBodyStatusAndHeadersAndKeepsErrorStatusesAsAnswers) {
    DownloadServer server;
    server.serve("/file", ServedFile("hello world"));
    HttpClient client = make_client();

    auto ok = client.get(server.base_url() + "/file");
    ASSERT_TRUE(ok.ok()) << ok.error().text;
    EXPECT_EQ(ok->status, 200);
    EXPECT_TRUE(ok->success());
    EXPECT_EQ(ok->body, "hello world");
    EXPECT_EQ(ok->content_length, 11u);
    EXPECT_EQ(ok->header("content-TYPE"), "application/octet-stream");
    EXPECT_EQ(ok->header("X-Absent"), std::nullopt);

    // The same client serves the next request.
    auto missing = client.get(server.base_url() + "/absent");
    ASSERT_TRUE(missing.ok()) << missing.error().text;
    EXPECT_EQ(missing->status, 404);
    EXPECT_FALSE(missing->success());
    EXPECT_EQ(missing->body, "not found");
}

// The exact request list shows each head call makes one HEAD and nothing else, with no GET to find
// the size.
TEST(HttpClient, HeadReportsTheStatedSizeOnlyWhenThereIsOne) {
    DownloadServer server;
    server.serve("/sized", ServedFile(std::string(1000, 'x')));
    server.serve("/chunked", ServedFile(std::string(1000, 'x')).without_size());
    HttpClient client = make_client();

    auto sized = client.head(server.base_url() + "/sized");
    ASSERT_TRUE(sized.ok()) << sized.error().text;
    EXPECT_EQ(sized->status, 200);
    EXPECT_EQ(sized->content_length, 1000u);
    EXPECT_TRUE(sized->body.empty());

    auto chunked = client.head(server.base_url() + "/chunked");
    ASSERT_TRUE(chunked.ok()) << chunked.error().text;
    EXPECT_EQ(chunked->status, 200);
    EXPECT_EQ(chunked->content_length, std::nullopt);

    auto missing = client.head(server.base_url() + "/absent");
    ASSERT_TRUE(missing.ok());
    EXPECT_EQ(missing->status, 404);

    EXPECT_EQ(server.requests(),
              (std::vector<std::string>{"HEAD /sized", "HEAD /chunked", "HEAD /absent"}));
}

// A start callback runs once, before any chunk (received is still empty), and no chunk exceeds
// kStreamBlockBytes, even for a 1,000,000-byte body.
TEST(HttpClient, StreamGivesStartBeforeChunksAndTheWholeBodyInBoundedPieces) {
    const std::string big = pattern_bytes(1'000'000);
    struct Case {
        const char* name;
        ServedFile file;
        std::optional<std::uint64_t> length;
        bool check_length;
    } cases[] = {
        {"sized", ServedFile(big), big.size(), true},
        {"chunked", ServedFile(big).without_size(), std::nullopt, true},
        // The server may or may not state 0 for an empty body.
        {"empty", ServedFile(""), std::nullopt, false},
    };
    DownloadServer server;
    HttpClient client = make_client();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case serves its file at the same path, and the received body is compared with that
        // case's own file.
        server.serve("/f", c.file);
        int starts = 0;
        std::string received;
        std::size_t largest = 0;
        auto answer = client.get_stream(
            server.base_url() + "/f",
            [&](const HttpStreamStart& start) {
                ++starts;
                EXPECT_EQ(start.status, 200);
                if (c.check_length) {
                    EXPECT_EQ(start.content_length, c.length);
                }
                EXPECT_TRUE(received.empty());
                return true;
            },
            [&](std::string_view chunk) {
                received.append(chunk);
                largest = std::max(largest, chunk.size());
                return true;
            });
        ASSERT_TRUE(answer.ok()) << answer.error().text;
        EXPECT_EQ(starts, 1);
        EXPECT_EQ(answer->status, 200);
        // Compared with == so a mismatch does not print a megabyte of bytes, as EXPECT_EQ would.
        EXPECT_TRUE(received == c.file.body);
        EXPECT_LE(largest, HttpClient::kStreamBlockBytes);
    }
}

// 200,000 bytes in 10,000-byte blocks 1 ms apart, so many chunks would arrive if a refusal were
// ignored.
TEST(HttpClient, StreamStopsWhenACallbackRefuses) {
    DownloadServer server;
    server.serve("/f", ServedFile(pattern_bytes(200'000)).in_blocks(10'000, std::chrono::milliseconds(1)));
    HttpClient client = make_client();

    // Refused at the start: no chunk arrives.
    int chunks = 0;
    auto refused = client.get_stream(
        server.base_url() + "/f", [](const HttpStreamStart&) { return false; },
        [&](std::string_view) { return ++chunks, true; });
    EXPECT_FALSE(refused.ok());
    EXPECT_EQ(chunks, 0);

    // Refused after the first chunk.
    auto aborted = client.get_stream(
        server.base_url() + "/f", [](const HttpStreamStart&) { return true; },
        [&](std::string_view) { return ++chunks, false; });
    ASSERT_FALSE(aborted.ok());
    EXPECT_EQ(chunks, 1);
    EXPECT_EQ(aborted.error().kind, ErrorKind::Runtime);
}

// The server stops after 20,000 of 50,000 bytes; both the plain and the streamed read must fail
// with a non-empty message, and streaming never hands over more than was sent.
TEST(HttpClient, ABodyCutShortIsAnErrorWithTheLibrarysMessage) {
    DownloadServer server;
    server.serve("/sized", ServedFile(pattern_bytes(50'000)).cut_at(20'000).in_blocks(10'000));
    server.serve("/chunked",
                 ServedFile(pattern_bytes(50'000)).without_size().cut_at(20'000).in_blocks(10'000));
    HttpClient client = make_client();
    for (const char* path : {"/sized", "/chunked"}) {
        SCOPED_TRACE(path);
        auto plain = client.get(server.base_url() + path);
        ASSERT_FALSE(plain.ok());
        EXPECT_FALSE(plain.error().text.empty());

        std::size_t received = 0;
        auto streamed = client.get_stream(
            server.base_url() + path, [](const HttpStreamStart&) { return true; },
            [&](std::string_view chunk) { return received += chunk.size(), true; });
        ASSERT_FALSE(streamed.ok());
        EXPECT_FALSE(streamed.error().text.empty());
        EXPECT_LE(received, 20'000u);
    }
}

// The server's scope ends at once, leaving a port that nothing listens on; the 2000 ms connect
// limit bounds the wait, and "onnect" matches both "Connect" and "connect".
TEST(HttpClient, TransportFailuresAndRefusedAddressesAreErrors) {
    int closed_port = 0;
    {
        DownloadServer gone;
        closed_port = gone.port();
    }
    HttpClient client = make_client(options_with({}, std::chrono::milliseconds(2000)));
    auto refused = client.get("http://127.0.0.1:" + std::to_string(closed_port) + "/x");
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().text.find("onnect"), std::string::npos) << refused.error().text;

    // Only web addresses are fetched.
    auto local_file = client.get("file:///etc/hostname");
    ASSERT_FALSE(local_file.ok());
    EXPECT_FALSE(local_file.error().text.empty());
}

// Ten 10-byte blocks 300 ms apart take about 3 s, far beyond the 400 ms total limit, so the limit
// ends the body partway through.
TEST(HttpClient, TotalTimeLimitEndsASlowBody) {
    DownloadServer server;
    server.serve("/slow", ServedFile(std::string(100, 's')).in_blocks(10, std::chrono::milliseconds(300)));
    HttpClient client = make_client(options_with(std::chrono::milliseconds(400)));
    auto answer = client.get(server.base_url() + "/slow");
    ASSERT_FALSE(answer.ok());
    EXPECT_NE(answer.error().text.find("timed out"), std::string::npos) << answer.error().text;
}

// The stall limit ends a transfer that has gone that long without a byte,
// wherever it stops; one that keeps receiving runs as long as it needs.
TEST(HttpClient, StallLimitEndsOnlyATransferThatReceivesNothing) {
    // With a 500 ms stall limit: /silent sends no head, /after-head stops right after its head,
    // the two halfway files stop after 10,000 bytes, and /trickle runs about 1,000 ms (20 × 50 ms)
    // but never pauses near 500 ms, so only it completes.
    DownloadServer files;
    EchoServer echo;
    const std::string body = pattern_bytes(30'000);
    files.serve("/after-head", ServedFile(body).stall_at(0));
    files.serve("/halfway", ServedFile(body).stall_at(10'000));
    files.serve("/halfway-chunked", ServedFile(body).without_size().stall_at(10'000));
    // 20 bytes, one every 50 ms: twice the limit in all, never a pause near it.
    files.serve("/trickle", ServedFile(std::string(20, 't')).without_size().in_blocks(1, std::chrono::milliseconds(50)));
    const struct {
        std::string url;
        std::size_t received;
        bool completes;
    } cases[] = {
        {echo.url("/silent"), 0, false},
        {files.base_url() + "/after-head", 0, false},
        {files.base_url() + "/halfway", 10'000, false},
        {files.base_url() + "/halfway-chunked", 10'000, false},
        {files.base_url() + "/trickle", 20, true},
    };
    HttpClientOptions options;
    options.stall_timeout = std::chrono::milliseconds(500);
    HttpClient client = make_client(options);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        std::size_t received = 0;
        auto answer = client.get_stream(
            c.url, [](const HttpStreamStart&) { return true; },
            [&](std::string_view chunk) { return received += chunk.size(), true; });
        EXPECT_EQ(received, c.received);
        if (c.completes) {
            EXPECT_TRUE(answer.ok()) << answer.error().text;
        } else {
            ASSERT_FALSE(answer.ok());
            // The error text is exact, including the limit in milliseconds.
            EXPECT_EQ(answer.error(), runtime_error("Operation timed out: no data received for 500 milliseconds"));
        }
    }
}

// The echoed headers show post_json sets Content-Type to application/json and passes the caller's
// own headers unchanged.
TEST(HttpClient, PostSendsJsonWithTheCallersHeaders) {
    EchoServer server;
    HttpClient client = make_client();
    auto answer = client.post_json(server.url("/echo"), R"({"a":[1,2]})", {{"X-Token", "t1"}});
    ASSERT_TRUE(answer.ok()) << answer.error().text;
    EXPECT_EQ(answer->status, 201);
    EXPECT_EQ(answer->body, R"({"a":[1,2]})");
    EXPECT_EQ(answer->header("X-Content-Type-Seen"), "application/json");
    EXPECT_EQ(answer->header("X-Token-Seen"), "t1");

    // A header that would smuggle another line in is refused before sending.
    auto smuggled = client.post_json(server.url("/echo"), "{}", {{"X-Token", "a\r\nX-Other: b"}});
    EXPECT_FALSE(smuggled.ok());
}

// Without follow_redirects the 302 itself is the answer; with it a GET reaches /target, but a POST
// still gets its 302.
TEST(HttpClient, RedirectsAreFollowedOnlyWhenAsked) {
    EchoServer server;
    auto plain = make_client().get(server.url("/moved"));
    ASSERT_TRUE(plain.ok()) << plain.error().text;
    EXPECT_EQ(plain->status, 302);

    auto followed = make_client(options_with({}, {}, true)).get(server.url("/moved"));
    ASSERT_TRUE(followed.ok()) << followed.error().text;
    EXPECT_EQ(followed->status, 200);
    EXPECT_EQ(followed->body, "arrived");

    // A POST never follows.
    auto posted = make_client(options_with({}, {}, true)).post_json(server.url("/moved"), "{}");
    ASSERT_TRUE(posted.ok()) << posted.error().text;
    EXPECT_EQ(posted->status, 302);
}

// Every method follows a redirect to another server the same way, and the
// answer is the last one's: its status, its stated size and its body, with
// the redirect's own answer seen by nobody.
TEST(HttpClient, RedirectsToAnotherPortGiveTheLastAnswer) {
    DownloadServer redirector;
    DownloadServer files;
    const std::string body = pattern_bytes(300'000);
    files.serve("/file", ServedFile(body));
    files.serve("/chunked", ServedFile(body).without_size());
    redirector.serve("/301", ServedFile("moved").moved_to(files.base_url() + "/file", 301));
    redirector.serve("/302", ServedFile("found").moved_to(files.base_url() + "/file", 302));
    redirector.serve("/307-chunked", ServedFile("moved").moved_to(files.base_url() + "/chunked", 307));
    redirector.serve("/relative", ServedFile("moved").moved_to("/here", 308));
    redirector.serve("/here", ServedFile(body));
    redirector.serve("/to-missing", ServedFile("moved").moved_to(files.base_url() + "/absent", 301));
    HttpClient client = make_client(options_with({}, {}, true));
    const struct {
        const char* path;
        long status;
        std::optional<std::uint64_t> length;
    } cases[] = {
        {"/301", 200, body.size()},
        {"/302", 200, body.size()},
        {"/307-chunked", 200, std::nullopt},
        {"/relative", 200, body.size()},
        {"/to-missing", 404, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string url = redirector.base_url() + c.path;
        auto head = client.head(url);
        ASSERT_TRUE(head.ok()) << head.error().text;
        EXPECT_EQ(head->status, c.status);
        if (c.status == 200) {
            EXPECT_EQ(head->content_length, c.length);
        }
        auto got = client.get(url);
        ASSERT_TRUE(got.ok()) << got.error().text;
        EXPECT_EQ(got->status, c.status);
        if (c.status == 200) {
            EXPECT_TRUE(got->body == body);
            EXPECT_EQ(got->content_length, c.length);
            EXPECT_EQ(got->header("Location"), std::nullopt);
        }

        std::vector<long> starts;
        std::string streamed;
        auto stream = client.get_stream(
            url, [&](const HttpStreamStart& start) { return starts.push_back(start.status), true; },
            [&](std::string_view chunk) { return streamed.append(chunk), true; });
        ASSERT_TRUE(stream.ok()) << stream.error().text;
        EXPECT_EQ(starts, std::vector<long>{c.status});
        if (c.status == 200) {
            EXPECT_TRUE(streamed == body);
        }
    }
}

// Nothing of a followed redirect's body is waited for: one that trickles
// for ten minutes or never ends holds a request no longer than its head, by
// every method. (The bound below only shows that the trickle was not waited
// out; the request takes a fraction of a second.)
TEST(HttpClient, ARedirectIsFollowedWithoutWaitingForItsBody) {
    using namespace std::chrono_literals;
    DownloadServer redirector;
    DownloadServer files;
    const std::string body = pattern_bytes(300'000);
    files.serve("/file", ServedFile(body));
    const std::string target = files.base_url() + "/file";
    redirector.serve("/trickle", ServedFile(std::string(6000, 'x')).moved_to(target, 302).in_blocks(1, 100ms));
    redirector.serve("/trickle-chunked",
                     ServedFile(std::string(6000, 'x')).without_size().moved_to(target, 307).in_blocks(1, 100ms));
    redirector.serve("/endless", ServedFile("moved elsewhere ").endless().moved_to(target, 301));
    redirector.serve("/endless-slowly", ServedFile("moved ").endless().in_blocks(1, 1s).moved_to(target, 308));
    redirector.serve("/hop", ServedFile("moved ").endless().moved_to("/trickle", 303));
    HttpClient client = make_client(options_with({}, {}, true));
    const auto started = std::chrono::steady_clock::now();
    for (const char* path : {"/trickle", "/trickle-chunked", "/endless", "/endless-slowly", "/hop"}) {
        SCOPED_TRACE(path);
        const std::string url = redirector.base_url() + path;
        auto got = client.get(url);
        ASSERT_TRUE(got.ok()) << got.error().text;
        EXPECT_EQ(got->status, 200);
        EXPECT_TRUE(got->body == body);

        std::string streamed;
        // Refusing any status but 200 makes the request fail if a redirect's own answer reaches
        // the start callback.
        auto stream = client.get_stream(
            url, [](const HttpStreamStart& start) { return start.status == 200; },
            [&](std::string_view chunk) { return streamed.append(chunk), true; });
        ASSERT_TRUE(stream.ok()) << stream.error().text;
        EXPECT_EQ(stream->content_length, body.size());
        EXPECT_TRUE(streamed == body);

        auto head = client.head(url);
        ASSERT_TRUE(head.ok()) << head.error().text;
        EXPECT_EQ(head->content_length, body.size());
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5min);
}

// At most kMaxRedirects in a row, a loop included; no scheme but HTTP and
// HTTPS, and never from HTTPS down to HTTP.
TEST(HttpClient, RedirectsAreBoundedAndNeverLeaveTheWeb) {
    DownloadServer server;
    server.serve("/file", ServedFile("arrived"));
    // /hop-N redirects to /hop-(N-1), /hop-0 to the file.
    for (int i = 0; i <= kMaxRedirects; ++i)
        server.serve("/hop-" + std::to_string(i),
                     ServedFile().moved_to(i == 0 ? "/file" : "/hop-" + std::to_string(i - 1), 302));
    server.serve("/loop", ServedFile().moved_to("/loop", 301));
    server.serve("/to-file", ServedFile().moved_to("file:///etc/hostname", 302));
    server.serve("/to-ftp", ServedFile().moved_to("ftp://127.0.0.1/file", 301));
    HttpClient client = make_client(options_with({}, {}, true));

    auto longest = client.get(server.base_url() + "/hop-" + std::to_string(kMaxRedirects - 1));
    ASSERT_TRUE(longest.ok()) << longest.error().text;
    EXPECT_EQ(longest->body, "arrived");

    const std::string too_many = "too many redirects: more than " + std::to_string(kMaxRedirects) + " for url (";
    const struct {
        std::string path;
        std::string error;
    } refused[] = {
        {"/hop-" + std::to_string(kMaxRedirects), too_many + server.base_url() + "/hop-10)"},
        {"/loop", too_many + server.base_url() + "/loop)"},
        {"/to-file", "refused a redirect to a non-HTTP address (file:///etc/hostname)"},
        {"/to-ftp", "refused a redirect to a non-HTTP address (ftp://127.0.0.1/file)"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.path);
        auto answer = client.get(server.base_url() + c.path);
        ASSERT_FALSE(answer.ok());
        EXPECT_EQ(answer.error(), runtime_error(c.error));
    }
    const auto asked = server.requests();
    // The first GET plus kMaxRedirects followed ones; the refusal stops before another request is
    // sent.
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "GET /loop"), kMaxRedirects + 1);
}

// The downgrade rule on its own, since no loopback TLS server can be trusted
// by a client that checks certificates against the system's store.
TEST(HttpClient, RedirectRefusalKeepsHttpsAndTheWeb) {
    const struct {
        const char* from;
        const char* to;
        bool refused;
    } cases[] = {
        {"https://a.example/x", "http://a.example/x", true},
        {"HTTPS://a.example/x", "http://b.example/y", true},
        {"https://a.example/x", "HTTP://b.example/y", true},
        {"https://a.example/x", "https://cdn.example/y", false},
        {"https://a.example/x", "HTTPS://cdn.example/y", false},
        {"http://a.example/x", "https://a.example/x", false},
        {"http://a.example/x", "http://127.0.0.1:8080/y", false},
        {"http://a.example/x", "ftp://a.example/x", true},
        {"https://a.example/x", "file:///etc/passwd", true},
        {"http://a.example/x", "no-scheme", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
        EXPECT_EQ(redirect_refusal(c.from, c.to).has_value(), c.refused);
    }
    // The refusal message names the address that was refused.
    EXPECT_EQ(redirect_refusal("https://a.example/x", "http://a.example/x"),
              "refused a redirect from HTTPS to HTTP (http://a.example/x)");
}

}  // namespace
}  // namespace qz
