/*
 * Runs the HTTP client end to end against small servers on this machine, covering plain answers,
 * redirects, time-outs, cancellation, TLS, proxies, Unix sockets and callbacks. A test typically
 * starts a server with a handler, makes a client with the limits under test, sends requests
 * through Do or Start and compares the status, the body or the exact error text. Servers are
 * declared before the clients that use them, so a client is gone before its server shuts down.
 * Handlers and completions run on other threads than the test's, so what they record sits behind a
 * mutex or in an atomic.
 */
#include "base/httpclient.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kit/kit.hpp"
#include "kit/logcapture.hpp"
#include "kit/tls.hpp"

namespace {

using namespace std::chrono_literals;
using base::Clock;
using httpd::Request;
using httpd::ResponseWriter;

// Turns a success into text that no expected error equals, such as "(no error, status 200)". One
// comparison therefore checks both that the call failed and why, and a surprising success shows
// its status in the test's output.
std::string errText(const base::Result<httpc::Response>& r) {
    return r.ok() ? std::string("(no error, status ") + std::to_string(r->status) + ")" : r.error().text();
}

httpc::Request get(const std::string& url) {
    httpc::Request r;
    r.url = url;
    return r;
}

// A request that waits on its context so the fake server can shut down.
void hang(Request& r) {
    // The 30 s is well above the 10 s bound of the timing tests, so an exchange that only ended
    // because the handler gave up would fail them.
    r.ctx->WaitFor(30s);
}

// A tiny HTTP server on a Unix socket: one answer per connection.
class UnixHttp {
public:
    // The socket is bound and listening before the constructor returns, so a client may connect
    // straight away and waits in the backlog until serve accepts it. The thread starts in the body
    // rather than in the initializer list because mu_ and requests_ are declared after thread_ and
    // must exist before serve touches them.
    explicit UnixHttp(std::string path) : path_(std::move(path)) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // At most one byte less than the array is copied; the zeroed struct supplies the
        // terminator.
        std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0)
            throw std::runtime_error("unix listener failed");
        thread_ = std::thread([this] { serve(); });
    }
    ~UnixHttp() {
        // The order matters: raise the flag, wait for the thread, then close. An idle serve sees
        // the flag within one 50 ms poll; closing the descriptor before the join would leave serve
        // polling a number that the process may already have given to something else.
        stop_ = true;
        thread_.join();
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    // Hands out a copy made under the lock, so the test can read it while serve goes on appending.
    std::vector<std::string> requests() {
        std::lock_guard lk(mu_);
        return requests_;
    }

private:
    // Handles one connection at a time on its own thread: read up to the end of the headers,
    // record the raw text, send a fixed JSON answer, close.
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // A time-out (0) and an error (-1) both go back to the loop condition, which is what
            // lets the destructor stop a server that nobody calls.
            if (::poll(&p, 1, 50) <= 0)
                continue;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            std::string req;
            char buf[4096];
            // A request may arrive in several reads, so bytes are gathered until the blank line
            // that ends the headers. A peer that stays silent for 2 s or closes early ends the
            // loop too, and whatever came by then is still recorded and answered. A request body
            // is not waited for.
            while (req.find("\r\n\r\n") == std::string::npos) {
                pollfd q{c, POLLIN, 0};
                if (::poll(&q, 1, 2000) <= 0)
                    break;
                ssize_t n = ::read(c, buf, sizeof buf);
                if (n <= 0)
                    break;
                req.append(buf, static_cast<std::size_t>(n));
            }
            {
                std::lock_guard lk(mu_);
                // Recorded before the answer is written, so a test whose Do has returned is sure
                // to find its request in requests().
                requests_.push_back(req);
            }
            std::string body = "[{\"Id\":\"abc\"}]";
            // Content-Length is computed from the body, 14 bytes here. "Connection: close" tells
            // the client not to keep the connection for reuse, since it is closed right after the
            // write.
            std::string resp =
                "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\nConnection: close\r\n\r\n" + body;
            (void)!::write(c, resp.data(), resp.size());
            ::close(c);
        }
    }

    std::string path_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mu_;
    std::vector<std::string> requests_;
};

// Sets or clears environment variables and puts them back afterwards.
class EnvGuard {
public:
    // A null value removes the variable. The old value has to be saved first, because the change
    // below overwrites it for the whole process.
    void set(const char* name, const char* value) {
        remember(name);
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    // An empty optional means the variable did not exist, so it is removed again instead of being
    // left behind as an empty string.
    ~EnvGuard() {
        for (auto& [name, old] : saved_) {
            if (old)
                ::setenv(name.c_str(), old->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

private:
    // Only the first call for a name saves anything. A second set of the same name would otherwise
    // store the test's own value as the one to restore.
    void remember(const char* name) {
        for (auto& s : saved_)
            if (s.first == name)
                return;
        // The text is copied at once, since the pointer from getenv may become invalid with the
        // next setenv.
        const char* v = std::getenv(name);
        saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(HttpClient, AnyStatusIsAnAnswer) {
    kit::FakeHttp srv([](Request& r, ResponseWriter& w) {
        int code = std::atoi(r.Query("code").c_str());
        w.Header().set("X-Probe", "yes");
        w.WriteHeader(code);
        w.Write("code " + r.Query("code"));
    });
    httpc::Client c;
    // A code added here must allow a body and must not be a redirect: the loop expects "code N"
    // back, which a 204 or a 304 could not carry.
    for (int code : {200, 201, 404, 405, 500, 503}) {
        auto r = c.Do(base::Context::Background(), get(srv.url("/s?code=" + std::to_string(code))));
        // ASSERT rather than EXPECT, because the checks below read through r and need it to hold a
        // response.
        ASSERT_TRUE(r.ok()) << code << ": " << errText(r);
        EXPECT_EQ(r->status, code);
        EXPECT_EQ(r->body, "code " + std::to_string(code));
        EXPECT_EQ(r->headers.Get("x-probe"), "yes");
        EXPECT_EQ(r->headers.Get("X-PROBE"), "yes");
        EXPECT_FALSE(r->truncated);
        EXPECT_EQ(r->redirects, 0);
        EXPECT_GT(r->headerTime.count(), 0);
    }
}

TEST(HttpClient, SendsMethodHeadersBodyAndAgent) {
    std::mutex mu;
    std::vector<std::string> seen;
    kit::FakeHttp srv([&](Request& r, ResponseWriter& w) {
        auto body = r.ReadBody(1 << 20);
        std::lock_guard lk(mu);
        // Flattens a request into one line, so that a single comparison covers method, target,
        // agent, token and body. A body that could not be read shows as "?", which keeps it apart
        // from the empty bodies expected for GET, HEAD and PUT.
        seen.push_back(r.method + " " + r.target + " ua=" + std::string(r.Header("User-Agent")) +
                       " x=" + std::string(r.Header("X-Token")) + " body=" + body.value_or("?"));
        w.WriteHeader(200);
    });
    httpc::ClientOptions o;
    o.userAgent = "client-default/1";
    httpc::Client c(o);
    auto ctx = base::Context::Background();

    ASSERT_TRUE(c.Do(ctx, get(srv.url("/plain"))).ok());
    httpc::Request post;
    post.method = "POST";
    post.url = srv.url("/post?a=1");
    post.body = "{\"k\":1}";
    post.userAgent = "vantoro/0.5";
    post.headers.Add("X-Token", "t1");
    post.headers.Add("Content-Type", "application/json");
    ASSERT_TRUE(c.Do(ctx, post).ok());
    httpc::Request head = get(srv.url("/head"));
    head.method = "HEAD";
    // An answer to HEAD has no body even when its headers announce one, so the exchange has to end
    // with the headers instead of waiting for more.
    auto hr = c.Do(ctx, head);
    ASSERT_TRUE(hr.ok()) << errText(hr);
    EXPECT_EQ(hr->status, 200);
    httpc::Request put = get(srv.url("/put"));
    put.method = "PUT";
    ASSERT_TRUE(c.Do(ctx, put).ok());

    std::lock_guard lk(mu);
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0], "GET /plain ua=client-default/1 x= body=");
    EXPECT_EQ(seen[1], "POST /post?a=1 ua=vantoro/0.5 x=t1 body={\"k\":1}");
    EXPECT_EQ(seen[2], "HEAD /head ua=client-default/1 x= body=");
    EXPECT_EQ(seen[3], "PUT /put ua=client-default/1 x= body=");
}

TEST(HttpClient, RefusesBadRequestsBeforeSending) {
    httpc::Client c;
    struct Case {
        std::string url;
        std::string want;
    } cases[] = {
        {"", "invalid url"},
        {"not a url", "invalid url"},
        {"//host/path", "invalid url"},
        {"http://", "invalid url"},
        {"http://exa mple.com/", "invalid url"},
        {"http://127.0.0.1:99999/", "invalid url"},
        {"http://host/\r\nX-Evil: 1", "invalid url: control character in url"},
        {"ftp://127.0.0.1/file", "unsupported protocol scheme \"ftp\""},
        {"file:///etc/passwd", "unsupported protocol scheme \"file\""},
    };
    for (auto& tc : cases) {
        auto st = httpc::CheckURL(tc.url);
        ASSERT_FALSE(st.ok()) << tc.url;
        // rfind with position 0 is a prefix test: the text must begin with the wanted words, and
        // details may follow them. Do is then held to exactly the text that CheckURL gave, so the
        // two cannot drift apart.
        EXPECT_EQ(st.error().text().rfind(tc.want, 0), 0u) << tc.url << " -> " << st.error().text();
        auto r = c.Do(base::Context::Background(), get(tc.url));
        ASSERT_FALSE(r.ok()) << tc.url;
        EXPECT_EQ(r.error().text(), st.error().text());
    }
    EXPECT_TRUE(httpc::CheckURL("https://example.com/a?b=c").ok());
    // The brackets keep the colons of an IPv6 address apart from the one before the port.
    EXPECT_TRUE(httpc::CheckURL("http://[::1]:8080/").ok());

    httpc::Request bad = get("http://127.0.0.1:1/");
    // Sent as it stands, the line break would end this header and begin a second one. The expected
    // text also shows that the check comes before the dial, since an attempt to connect would end
    // with a different result.
    bad.headers.Add("X-Evil", "a\r\nInjected: 1");
    EXPECT_EQ(errText(c.Do(base::Context::Background(), bad)), "invalid header field");
    bad = get("http://127.0.0.1:1/");
    // The space would split the request line in the wrong place, turning "/x" into the target.
    bad.method = "GET /x";
    EXPECT_EQ(errText(c.Do(base::Context::Background(), bad)), "invalid method");
}

TEST(HttpClient, FollowsRedirectsWithinTheLimit) {
    kit::FakeHttp srv([](Request& r, ResponseWriter& w) {
        if (r.path == "/end") {
            w.WriteHeader(200);
            w.Write("arrived");
            return;
        }
        int n = std::atoi(r.path.substr(1).c_str());  // "/3" redirects three more times
        // For "/3" the chain is /3 (302), /2 (301), /1 (302), /end (200): three redirects with
        // both status codes in use.
        w.Header().set("Location", n > 1 ? "/" + std::to_string(n - 1) : "/end");
        w.WriteHeader(n % 2 ? 302 : 301);
        w.Write("moved");
    });
    auto ctx = base::Context::Background();
    {
        httpc::Client c;
        // The Location values carry no query, so "?secret=k" is gone from finalURL after the first
        // hop. The "moved" bodies on the way must not show up in the final body either.
        auto r = c.Do(ctx, get(srv.url("/3?secret=k")));
        ASSERT_TRUE(r.ok()) << errText(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, "arrived");
        EXPECT_EQ(r->redirects, 3);
        EXPECT_EQ(r->finalURL, srv.url("/end"));
    }
    {
        httpc::ClientOptions o;
        o.maxRedirects = 2;
        httpc::Client c(o);
        // With a limit of 2, "/1" needs one redirect and passes, while "/3" needs three and fails
        // on the third.
        EXPECT_TRUE(c.Do(ctx, get(srv.url("/1"))).ok());
        auto r = c.Do(ctx, get(srv.url("/3")));
        EXPECT_EQ(errText(r), "stopped after 2 redirects");
    }
    {
        httpc::ClientOptions o;
        o.maxRedirects = 0;
        httpc::Client c(o);
        auto r = c.Do(ctx, get(srv.url("/1")));
        ASSERT_TRUE(r.ok()) << errText(r);
        EXPECT_EQ(r->status, 302);
        EXPECT_EQ(r->headers.Get("location"), "/end");
    }
}

TEST(HttpClient, RefusesRedirectsToOtherSchemes) {
    kit::FakeHttp srv([](Request& r, ResponseWriter& w) {
        w.Header().set("Location", r.Query("to"));
        w.WriteHeader(302);
    });
    httpc::Client c;
    for (auto [to, want] : {std::pair{"ftp://127.0.0.1/x", "redirect to unsupported protocol scheme \"ftp\""},
                            std::pair{"file:///etc/passwd", "redirect to unsupported protocol scheme \"file\""},
                            std::pair{"gopher://127.0.0.1/", "redirect to unsupported protocol scheme \"gopher\""}}) {
        // The target goes into the query unescaped, which works because none of these contains "&"
        // or "#"; a new case with either would reach the handler cut short.
        auto r = c.Do(base::Context::Background(), get(srv.url("/r?to=") + to));
        EXPECT_EQ(errText(r), want) << to;
    }
}

TEST(HttpClient, ResponseHeaderWait) {
    kit::FakeHttp srv([](Request& r, ResponseWriter& w) {
        if (r.path == "/slow")
            hang(r);
        w.WriteHeader(200);
    });
    httpc::ClientOptions o;
    o.responseHeaderTimeout = 300ms;
    httpc::Client c(o);
    auto start = Clock::now();
    auto r = c.Do(base::Context::Background(), get(srv.url("/slow")));
    EXPECT_EQ(errText(r), "timeout awaiting response headers");
    EXPECT_LT(Clock::now() - start, 10s);  // the server would have held it for 30 s
    // The same client still answers, so the time-out ended one exchange and not the client.
    EXPECT_TRUE(c.Do(base::Context::Background(), get(srv.url("/fast"))).ok());
}

TEST(HttpClient, WholeExchangeLimit) {
    kit::FakeHttp srv([](Request& r, ResponseWriter& w) {
        w.WriteHeader(200);
        w.Write("start");
        // The flush sends the headers and the first piece, so the client is already reading the
        // body when the limit strikes. As statusDecides is not set, the 200 already received does
        // not save the exchange.
        w.Flush();
        hang(r);
    });
    httpc::ClientOptions o;
    o.timeout = 300ms;
    httpc::Client c(o);
    auto start = Clock::now();
    EXPECT_EQ(errText(c.Do(base::Context::Background(), get(srv.url("/stream")))), "client timeout exceeded");
    EXPECT_LT(Clock::now() - start, 10s);
}

TEST(HttpClient, CancelEndsTheExchangeAtOnce) {
    kit::FakeHttp srv([](Request& r, ResponseWriter& w) {
        // "/body" gets its headers and a first piece before the handler waits, while "/headers"
        // gets nothing. The cancel is thus tried both while waiting for headers and in the middle
        // of a body.
        if (r.path == "/body") {
            w.WriteHeader(200);
            w.Write("partial");
            w.Flush();
        }
        hang(r);
    });
    httpc::ClientOptions o;
    // Both limits lie far beyond the 200 ms of the cancel, so neither can be what ends the
    // exchange.
    o.timeout = 30s;
    o.responseHeaderTimeout = 30s;
    httpc::Client c(o);
    for (std::string path : {"/headers", "/body"}) {
        auto [ctx, cancel] = base::WithCancel(base::Context::Background());
        // cancel comes from a structured binding, which a lambda cannot capture by plain name
        // before C++20; the init-capture makes a copy instead. The 200 ms give the request time to
        // reach the handler.
        std::thread canceller([cancel = cancel] {
            std::this_thread::sleep_for(200ms);
            cancel();
        });
        auto start = Clock::now();
        auto r = c.Do(ctx, get(srv.url(path)));
        auto took = Clock::now() - start;
        // Joined before any check, and after the time was taken, so waiting for the thread does
        // not count towards took.
        canceller.join();
        EXPECT_EQ(errText(r), "context canceled") << path;
        EXPECT_TRUE(!r.ok() && r.error().is(base::Canceled()));
        EXPECT_LT(took, 10s) << path;
    }
    // A context that already ended sends nothing.
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel();
    EXPECT_EQ(errText(c.Do(ctx, get(srv.url("/headers")))), "context canceled");
}

TEST(HttpClient, ContextDeadlineBoundsTheExchange) {
    kit::FakeHttp srv([](Request& r, ResponseWriter&) { hang(r); });
    httpc::Client c;
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 300ms);
    base::CancelGuard release(cancel);
    auto start = Clock::now();
    auto r = c.Do(ctx, get(srv.url("/")));
    EXPECT_EQ(errText(r), "context deadline exceeded");
    EXPECT_TRUE(!r.ok() && r.error().is(base::DeadlineExceeded()));
    EXPECT_LT(Clock::now() - start, 10s);

    // When the caller's deadline and the client's own limit fall together,
    // the caller's is reported whichever of the two wakes first.
    httpc::ClientOptions o;
    o.timeout = 300ms;
    httpc::Client bounded(o);
    struct Case {
        std::chrono::milliseconds deadline;
        const char* want;
    };
    // The client's own limit is 300 ms. A deadline of 300 ms ties with it and one of 250 ms comes
    // first, so both report the context; with 5000 ms the client's limit is reached first and is
    // named instead.
    for (auto [deadline, want] : {Case{300ms, "context deadline exceeded"}, Case{250ms, "context deadline exceeded"},
                                  Case{5000ms, "client timeout exceeded"}}) {
        auto [dctx, dcancel] = base::WithTimeout(base::Context::Background(), deadline);
        base::CancelGuard done(dcancel);
        EXPECT_EQ(errText(bounded.Do(dctx, get(srv.url("/")))), want) << deadline.count();
    }
}

TEST(HttpClient, ConnectFailuresKeepTheURLOut) {
    httpc::Client c;
    // Nothing is expected to listen on this port, so the connect is refused at once rather than
    // timing out. The query holds a marker that must not turn up in the error.
    int port = kit::FreePort();
    auto r =
        c.Do(base::Context::Background(), get("http://127.0.0.1:" + std::to_string(port) + "/x?key=secret-key-123"));
    EXPECT_EQ(errText(r), "connection refused");
    EXPECT_EQ(errText(r).find("secret"), std::string::npos);
}

TEST(HttpClient, BodyCapAndSkippedBodies) {
    std::string big(10000, 'x');
    kit::FakeHttp srv([&](Request& r, ResponseWriter& w) {
        w.WriteHeader(200);
        if (r.path == "/stream") {
            w.Write("first");
            w.Flush();
            hang(r);
            return;
        }
        w.Write(big);
    });
    httpc::Client c;
    auto ctx = base::Context::Background();
    struct Case {
        std::size_t cap;
        std::size_t want;
        bool truncated;
    } cases[] = {{100, 100, true}, {9999, 9999, true}, {10000, 10000, false}, {20000, 10000, false}, {0, 10000, false}};
    // The answer has 10000 bytes. A cap of 9999 leaves one byte over and sets truncated; a cap of
    // exactly 10000 does not, because nothing followed; 0 means no cap.
    for (auto tc : cases) {
        auto req = get(srv.url("/big"));
        req.maxBodyBytes = tc.cap;
        auto r = c.Do(ctx, req);
        ASSERT_TRUE(r.ok()) << tc.cap << ": " << errText(r);
        EXPECT_EQ(r->body.size(), tc.want) << tc.cap;
        EXPECT_EQ(r->truncated, tc.truncated) << tc.cap;
    }
    auto discard = get(srv.url("/big"));
    discard.discardBody = true;
    auto d = c.Do(ctx, discard);
    ASSERT_TRUE(d.ok()) << errText(d);
    EXPECT_EQ(d->status, 200);
    EXPECT_TRUE(d->body.empty());

    // Headers only: the exchange ends although the body never does.
    auto headersOnly = get(srv.url("/stream"));
    headersOnly.noBody = true;
    auto start = Clock::now();
    auto h = c.Do(ctx, headersOnly);
    ASSERT_TRUE(h.ok()) << errText(h);
    EXPECT_EQ(h->status, 200);
    EXPECT_LT(Clock::now() - start, 10s);
}

TEST(HttpClient, AddressFamilyDecidesTheDial) {
    kit::FakeHttp v6([](Request&, ResponseWriter& w) { w.WriteHeader(204); }, "::1");
    std::string url = "http://localhost:" + std::to_string(v6.port()) + "/";
    struct Case {
        httpc::Family family;
        bool ok;
    } cases[] = {{httpc::Family::IPv6, true}, {httpc::Family::IPv4, false}, {httpc::Family::Any, true}};
    for (auto tc : cases) {
        httpc::ClientOptions o;
        o.family = tc.family;
        httpc::Client c(o);
        auto r = c.Do(base::Context::Background(), get(url));
        EXPECT_EQ(r.ok(), tc.ok) << static_cast<int>(tc.family) << ": " << errText(r);
        if (tc.ok && r.ok()) {
            EXPECT_EQ(r->status, 204);
        }
        // A refusal, not a lookup error, shows that the name did resolve to an IPv4 address and
        // that this address was dialled.
        if (!tc.ok) {
            EXPECT_EQ(errText(r), "connection refused");
        }
    }
    httpc::ClientOptions o;
    o.family = httpc::Family::IPv4;
    httpc::Client c(o);
    EXPECT_FALSE(c.Do(base::Context::Background(), get(v6.url("/"))).ok());
}

TEST(HttpClient, UnixSocketTarget) {
    kit::TempDir dir;
    // dir is declared first so that it outlives srv, whose destructor still unlinks the socket
    // inside it.
    UnixHttp srv(dir.file("engine.sock"));
    httpc::ClientOptions o;
    o.unixSocket = dir.file("engine.sock");
    httpc::Client c(o);
    auto r = c.Do(base::Context::Background(), get("http://docker/containers/json?all=1"));
    ASSERT_TRUE(r.ok()) << errText(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "[{\"Id\":\"abc\"}]");
    EXPECT_EQ(r->headers.Get("content-type"), "application/json");
    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 1u);
    // The request line holds only path and query. The host "docker" is never looked up and appears
    // solely in the Host header.
    EXPECT_EQ(reqs[0].rfind("GET /containers/json?all=1 HTTP/1.1\r\n", 0), 0u) << reqs[0];
    EXPECT_NE(reqs[0].find("\r\nHost: docker\r\n"), std::string::npos) << reqs[0];

    httpc::ClientOptions missing;
    missing.unixSocket = dir.file("absent.sock");
    httpc::Client m(missing);
    // This is the system's text for a missing path; it tells an absent socket from one that exists
    // but has no listener, which would be refused.
    EXPECT_EQ(errText(m.Do(base::Context::Background(), get("http://docker/_ping"))), "no such file or directory");
}

TEST(HttpClient, TlsVerification) {
    kit::TlsServer tls;
    std::string byIP = "https://127.0.0.1:" + std::to_string(tls.port()) + "/";
    std::string byName = "https://localhost:" + std::to_string(tls.port()) + "/";
    {
        httpc::Client c;  // the system's roots do not know the test certificate
        EXPECT_EQ(errText(c.Do(base::Context::Background(), get(byIP))), "tls: certificate verify failed");
    }
    {
        httpc::ClientOptions o;
        o.caFile = tls.caFile();
        // localhost may also resolve to ::1; keeping to IPv4 sends byName to the same loopback
        // family as byIP.
        o.family = httpc::Family::IPv4;
        httpc::Client c(o);
        for (auto& url : {byIP, byName}) {
            auto r = c.Do(base::Context::Background(), get(url));
            ASSERT_TRUE(r.ok()) << url << ": " << errText(r);
            EXPECT_EQ(r->status, 200);
        }
        // Trusted, but the certificate does not name this address.
        auto other = "https://127.0.0.2:" + std::to_string(tls.port()) + "/";
        // The text differs from the one for an unknown root above, so a caller can tell a
        // certificate it does not trust from one issued for another host.
        EXPECT_EQ(errText(c.Do(base::Context::Background(), get(other))),
                  "tls: certificate is not valid for this host");
    }
    {
        httpc::ClientOptions o;
        o.caFile = "/nonexistent/ca.pem";
        // Making the client succeeds even with a CA file that does not exist; the failure comes
        // out in the result of the exchange.
        httpc::Client c(o);
        EXPECT_FALSE(c.Do(base::Context::Background(), get(byIP)).ok());
    }
}

TEST(HttpClient, TlsHandshakeLimit) {
    kit::SilentListener silent;
    httpc::ClientOptions o;
    // The TCP connect succeeds, as the system completes it for a listening socket, but no TLS
    // reply follows. Only this limit is short; connectTimeout stays at its default of 30 s.
    o.tlsHandshakeTimeout = 300ms;
    httpc::Client c(o);
    auto start = Clock::now();
    auto r = c.Do(base::Context::Background(), get("https://127.0.0.1:" + std::to_string(silent.port()) + "/"));
    EXPECT_EQ(errText(r), "tls handshake timeout");
    EXPECT_LT(Clock::now() - start, 10s);
}

TEST(HttpClient, ConnectLimit) {
    // A listener whose accept queue is full drops further connection attempts.
    kit::SilentListener full(0);
    // On Linux a queue of length 0 still takes one connection, and filler occupies it. It must
    // stay open until the exchange is over, or the client's attempt might get through.
    kit::RawConn filler("127.0.0.1", full.port());
    ASSERT_TRUE(filler.connected());
    httpc::ClientOptions o;
    o.connectTimeout = 300ms;
    httpc::Client c(o);
    auto start = Clock::now();
    auto r = c.Do(base::Context::Background(), get("http://127.0.0.1:" + std::to_string(full.port()) + "/"));
    // The attempts are dropped, not refused, so the client hears nothing back and only its own
    // limit can end the wait.
    EXPECT_EQ(errText(r), "connect timeout");
    EXPECT_LT(Clock::now() - start, 10s);
}

TEST(HttpClient, ProxyFromEnvironment) {
    std::mutex mu;
    std::vector<std::string> targets;
    kit::FakeHttp proxy([&](Request& r, ResponseWriter& w) {
        std::lock_guard lk(mu);
        targets.push_back(r.target + " host=" + std::string(r.Header("Host")));
        w.WriteHeader(200);
        w.Write("via proxy");
    });
    kit::FakeHttp direct([](Request&, ResponseWriter& w) {
        w.WriteHeader(200);
        w.Write("direct");
    });
    EnvGuard env;
    env.set("http_proxy", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str());
    // Both spellings are cleared, so that an exclusion list in the environment of whoever runs the
    // tests cannot steer the request past the proxy.
    env.set("no_proxy", nullptr);
    env.set("NO_PROXY", nullptr);
    {
        httpc::Client c;
        // Names under ".example" are reserved and lead to no real host, so a 200 can only come if
        // the client leaves the lookup to the proxy.
        auto r = c.Do(base::Context::Background(), get("http://origin.example/path?q=1"));
        ASSERT_TRUE(r.ok()) << errText(r);
        EXPECT_EQ(r->body, "via proxy");
    }
    {
        httpc::ClientOptions o;
        // http_proxy is still set at this point, so a "direct" answer shows that the option makes
        // the client ignore it.
        o.proxyFromEnvironment = false;
        httpc::Client c(o);
        auto r = c.Do(base::Context::Background(), get(direct.url("/d")));
        ASSERT_TRUE(r.ok()) << errText(r);
        EXPECT_EQ(r->body, "direct");
    }
    std::lock_guard lk(mu);
    ASSERT_EQ(targets.size(), 1u);
    // A plain http request to a proxy carries the whole URL as its target, not just the path. That
    // targets has one entry also shows that the direct request went around the proxy.
    EXPECT_EQ(targets[0], "http://origin.example/path?q=1 host=origin.example");
}

// Collects the outcome of a Start for the test thread.
struct Outcome {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> texts;
    void add(std::string t) {
        std::lock_guard lk(mu);
        texts.push_back(std::move(t));
        cv.notify_all();
    }
    std::vector<std::string> waitFor(std::size_t n) {
        std::unique_lock lk(mu);
        // The predicate is checked before the first wait, so outcomes that arrived earlier are not
        // missed. After 20 s the call returns with fewer than n entries, so callers must check the
        // size before they index.
        cv.wait_for(lk, 20s, [&] { return texts.size() >= n; });
        return texts;
    }
};

TEST(HttpClient, StartCompletesWithoutAWaitingThread) {
    kit::FakeHttp srv([](Request& r, ResponseWriter& w) {
        if (r.path == "/hang")
            hang(r);
        w.WriteHeader(r.path == "/first" ? 405 : 200);
        w.Write(r.path);
    });
    auto ctx = base::Context::Background();
    // Declared outside the block below so that it outlives the client, whose destructor still
    // delivers a last outcome into it.
    Outcome out;
    {
        httpc::Client c;
        // A completion may start the next exchange, but must not wait on one.
        c.Start(ctx, get(srv.url("/first")), [&](base::Result<httpc::Response> r) {
            out.add(std::to_string(r.ok() ? r->status : -1));
            // Do would wait here for the very thread that has to drive its transfer. It must
            // return an error at once, and the Start after it shows that the client still works.
            out.add(errText(c.Do(ctx, get(srv.url("/never")))));
            c.Start(ctx, get(srv.url("/second")),
                    [&](base::Result<httpc::Response> r2) { out.add(r2.ok() ? r2->body : errText(r2)); });
        });
        // The order is fixed: the status is added first, then Do's error, and "/second" can only
        // finish after this completion has started it.
        auto texts = out.waitFor(3);
        EXPECT_EQ(texts,
                  (std::vector<std::string>{"405", "http client: Do called from a completion callback", "/second"}));

        // Bad requests and ended contexts are answered through the callback too.
        c.Start(ctx, get("ftp://127.0.0.1/"), [&](base::Result<httpc::Response> r) { out.add(errText(r)); });
        auto [ended, cancel] = base::WithCancel(ctx);
        cancel();
        c.Start(ended, get(srv.url("/x")), [&](base::Result<httpc::Response> r) { out.add(errText(r)); });
        texts = out.waitFor(5);
        ASSERT_EQ(texts.size(), 5u);
        // The first three entries were checked above. The last two are compared as a set, because
        // the two calls are independent and either may be answered first.
        EXPECT_EQ(std::set<std::string>(texts.begin() + 3, texts.end()),
                  (std::set<std::string>{"unsupported protocol scheme \"ftp\"", "context canceled"}));

        // An exchange still open when the client goes is ended, not leaked.
        c.Start(ctx, get(srv.url("/hang")), [&](base::Result<httpc::Response> r) { out.add(errText(r)); });
        // Gives the exchange time to get under way, so that the client's destructor at the end of
        // the block finds it open.
        std::this_thread::sleep_for(100ms);
    }
    auto texts = out.waitFor(6);
    ASSERT_EQ(texts.size(), 6u);
    EXPECT_EQ(texts[5], "http client closed");
}

TEST(HttpClient, BodySinkTakesTheBodyAsItArrives) {
    // The numbers 0 to 19999, one to a line, make 108890 bytes: too many to arrive in one piece,
    // and with no two lines alike, so a lost, repeated or misplaced piece would show in the
    // comparison.
    std::string big;
    for (int i = 0; i < 20000; ++i)
        big += std::to_string(i) + "\n";
    kit::FakeHttp srv([&](Request& r, ResponseWriter& w) {
        if (r.path == "/moved") {
            w.Header().set("Location", "/big");
            w.WriteHeader(302);
            w.Write("moved");
            return;
        }
        // An error status is still a final answer, so its body goes to the sink like that of a
        // 200.
        if (r.path == "/gone")
            return httpd::WriteText(w, 404, "not here\n");
        w.WriteHeader(200);
        w.Write(big);
    });
    httpc::Client c;
    auto ctx = base::Context::Background();
    struct Case {
        const char* path;
        std::size_t cap;
        std::size_t stopAfter;  // the sink says no more once it holds this much
        int status;
        std::string want;
        bool truncated;
    };
    const std::vector<Case> cases = {
        {"/big", 0, 0, 200, big, false},
        {"/moved", 0, 0, 200, big, false},  // only the final answer's body
        {"/big", 1000, 0, 200, big.substr(0, 1000), true},
        {"/big", big.size(), 0, 200, big, false},
        {"/gone", 0, 0, 404, "not here\n", false},
        {"/big", 0, 1, 200, "", false},  // stopped at the first piece
    };
    for (const auto& tc : cases) {
        std::string got;
        int pieces = 0;
        auto req = get(srv.url(tc.path));
        req.maxBodyBytes = tc.cap;
        req.onBody = [&](std::string_view piece) {
            ++pieces;
            got.append(piece);
            // With stopAfter 0 the sink takes everything. With 1 it returns false as soon as it
            // holds a byte, which is after the first piece.
            return tc.stopAfter == 0 || got.size() < tc.stopAfter;
        };
        auto r = c.Do(ctx, req);
        ASSERT_TRUE(r.ok()) << tc.path << ": " << errText(r);
        EXPECT_EQ(r->status, tc.status) << tc.path;
        EXPECT_TRUE(r->body.empty()) << tc.path;
        EXPECT_EQ(r->truncated, tc.truncated) << tc.path << " cap " << tc.cap;
        // How much the first piece holds depends on how the data arrives, so only its bounds are
        // checked and want is not used. Note that truncated stays false for a read the sink ended
        // itself; it is set by the cap.
        if (tc.stopAfter) {
            EXPECT_EQ(pieces, 1);
            EXPECT_LT(got.size(), big.size());
        } else {
            EXPECT_EQ(got, tc.want) << tc.path << " cap " << tc.cap;
        }
    }
}

TEST(HttpClient, ThrowingCallbacksFailOnlyTheirExchange) {
    kit::FakeHttp srv([](Request& r, ResponseWriter& w) { httpd::WriteText(w, 200, "body of " + r.path); });
    httpc::Client c;
    auto ctx = base::Context::Background();
    kit::LogCapture log;

    // A body handler that throws fails that exchange with a plain error.
    struct Case {
        std::function<void()> raise;
        std::string err, logged;
    };
    // bad_alloc has an error text of its own, while other exceptions share a general one and their
    // details go only to the log. The thrown int covers a value that is not a std::exception and
    // so has no message.
    const std::vector<Case> cases = {
        {[] { throw std::bad_alloc(); }, "out of memory",
         "[WARN] http client: request failed in a callback: std::bad_alloc"},
        {[] { throw std::runtime_error("list handler broke"); }, "http client: callback failed",
         "[WARN] http client: request failed in a callback: list handler broke"},
        {[] { throw 7; }, "http client: callback failed",
         "[WARN] http client: request failed in a callback: unknown exception"},
    };
    for (const auto& tc : cases) {
        auto req = get(srv.url("/sink"));
        req.onBody = [&](std::string_view) -> bool {
            tc.raise();
            return true;
        };
        auto r = c.Do(ctx, req);
        ASSERT_FALSE(r.ok()) << tc.err;
        EXPECT_EQ(r.error().text(), tc.err);
        EXPECT_TRUE(kit::ContainsLike(log.text(), "*" + tc.logged + "*")) << log.text();
    }

    // A completion that throws is logged and the client goes on.
    Outcome out;
    c.Start(ctx, get(srv.url("/first")), [&](base::Result<httpc::Response> r) {
        out.add(r.ok() ? r->body : errText(r));
        // The outcome is added before the throw, so the test still receives it.
        throw std::runtime_error("caller's completion broke");
    });
    // This completion records nothing, which is why the wait below is for two outcomes out of
    // three exchanges.
    c.Start(ctx, get(srv.url("/second")), [&](base::Result<httpc::Response>) { throw std::bad_alloc(); });
    c.Start(ctx, get(srv.url("/third")),
            [&](base::Result<httpc::Response> r) { out.add(r.ok() ? r->body : errText(r)); });
    auto texts = out.waitFor(2);
    EXPECT_EQ(std::set<std::string>(texts.begin(), texts.end()),
              (std::set<std::string>{"body of /first", "body of /third"}));
    // An exception that left the worker thread would end the process, so another good answer shows
    // that the thread caught both and goes on serving.
    auto after = c.Do(ctx, get(srv.url("/after")));
    ASSERT_TRUE(after.ok()) << errText(after);
    EXPECT_EQ(after->body, "body of /after");
    // The log lines are written after the completions have thrown, so they may not be there yet
    // when waitFor returns; the check is repeated for up to 5 s.
    EXPECT_TRUE(kit::Eventually(
        [&] {
            auto t = log.text();
            return kit::ContainsLike(t,
                                     "*[WARN] http client: completion callback failed: caller's completion broke*") &&
                   kit::ContainsLike(t, "*[WARN] http client: completion callback failed: std::bad_alloc*");
        },
        5000ms))
        << log.text();
}

TEST(HttpClient, SharedAcrossThreadsAndReusesConnections) {
    std::mutex mu;
    std::set<std::string> peers;
    std::atomic<int> count{0};
    kit::FakeHttp srv([&](Request& r, ResponseWriter& w) {
        {
            std::lock_guard lk(mu);
            // The peer address stands for the connection: five requests that leave one entry came
            // over the same one. This is checked before the threads start, since parallel
            // exchanges may open more connections.
            peers.insert(r.remoteAddr);
        }
        ++count;
        w.WriteHeader(200);
        w.Write(r.Query("n"));
    });
    httpc::Client c;
    auto ctx = base::Context::Background();
    for (int i = 0; i < 5; ++i) {
        auto r = c.Do(ctx, get(srv.url("/seq?n=" + std::to_string(i))));
        ASSERT_TRUE(r.ok()) << errText(r);
        EXPECT_EQ(r->body, std::to_string(i));
    }
    {
        std::lock_guard lk(mu);
        EXPECT_EQ(peers.size(), 1u) << "sequential requests should share one keep-alive connection";
    }

    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int i = 0; i < 16; ++i) {
        threads.emplace_back([&, i] {
            for (int k = 0; k < 5; ++k) {
                // Gives each request its own number, such as 304 for thread 3 in round 4, since k
                // stays below 100. Getting that number back shows that no answer went to the wrong
                // caller.
                std::string n = std::to_string(i * 100 + k);
                auto r = c.Do(ctx, get(srv.url("/par?n=" + n)));
                if (r.ok() && r->status == 200 && r->body == n)
                    ++good;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    // 16 threads with 5 requests each make 80 good answers; with the 5 sequential ones the server
    // must have counted 85, so none was lost or sent twice.
    EXPECT_EQ(good.load(), 80);
    EXPECT_EQ(count.load(), 85);
}

}  // namespace
