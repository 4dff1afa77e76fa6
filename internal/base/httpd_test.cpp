/*
 * Drives the HTTP server through real loopback sockets and checks what a client sees: framing,
 * keep-alive, limits, timeouts, cancellation, shutdown and where handlers run. A test builds a
 * TestServer around a handler or Router, then talks to it through Conn, whose buffer outlives a
 * single response, or through the kit clients. Handlers run on server threads, so tests share
 * state with them through atomics, mutexes and base::Signal, and use signals to hold a handler at
 * a known point. InlineServer adds the router's placement rules, and Feeder supplies answers that
 * go on after their handler has returned.
 */
#include "base/httpd.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/statichandler.hpp"
#include "base/sync.hpp"
#include "kit/kit.hpp"

namespace {

using namespace std::chrono_literals;
using httpd::Request;
using httpd::ResponseWriter;
using Ms = std::chrono::milliseconds;

// One parsed answer. Names are lowered when stored, so header() must be asked in lower case; a
// name that appears twice keeps its last value.
struct Response {
    int status = 0;
    std::map<std::string, std::string> headers;  // lower-cased names
    std::string body;
    std::vector<std::string> chunks;  // as framed, for chunked bodies
    std::string header(const std::string& k) const {
        auto it = headers.find(k);
        return it == headers.end() ? std::string() : it->second;
    }
};

std::string lower(std::string s) {
    // tolower is undefined for negative values other than EOF, which a plain char above 127 can
    // be, hence the step through unsigned char.
    for (auto& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// A client connection that keeps what it read, so one test can read several
// responses, look at bytes as they arrive and see when the server hangs up.
class Conn {
public:
    // A failed connect leaves fd_ at -1, so connected() is false and fill() returns at once
    // instead of polling a dead descriptor.
    explicit Conn(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            close();
    }
    ~Conn() { close(); }
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    bool connected() const { return fd_ >= 0; }
    // Ends the sending side only; the answer can still be read.
    void shutWrite() { ::shutdown(fd_, SHUT_WR); }
    // Closes with a reset instead of an orderly end.
    void reset() {
        // Lingering on with a time of zero makes close() drop unsent data and send a reset.
        linger l{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        close();
    }
    // Setting fd_ to -1 lets close() run again, as it does from the destructor after a test has
    // closed or reset the connection.
    void close() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    // Loops because send may take only part of the data. MSG_NOSIGNAL turns a write to a closed
    // connection into an error instead of a SIGPIPE that would end the test process.
    bool send(std::string_view d) {
        std::size_t off = 0;
        while (off < d.size()) {
            ssize_t n = ::send(fd_, d.data() + off, d.size() - off, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            off += static_cast<std::size_t>(n);
        }
        return true;
    }
    // Waits until text has arrived; what arrived stays for read().
    bool waitFor(const std::string& text, Ms max = 10000ms) {
        auto deadline = std::chrono::steady_clock::now() + max;
        while (buf_.find(text) == std::string::npos)
            if (!fill(deadline))
                return false;
        return true;
    }
    // True when the server closed the connection within max.
    bool closedWithin(Ms max) {
        // Reads to the end of the stream or the deadline and keeps the bytes for received(). The
        // result is eof_ rather than the failed fill(), since a timeout makes fill() fail too.
        auto deadline = std::chrono::steady_clock::now() + max;
        while (fill(deadline)) {
        }
        return eof_;
    }
    const std::string& received() const { return buf_; }

    // One response; a HEAD response (head) has no body.
    std::optional<Response> read(bool head = false, Ms max = 10000ms) {
        // The deadline is shared by headers and body, so data trickling in does not extend it. A
        // timeout or broken framing gives nullopt and leaves what was read in buf_, where
        // received() can still show it.
        auto deadline = std::chrono::steady_clock::now() + max;
        std::size_t end;
        while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
            if (!fill(deadline))
                return std::nullopt;
        Response r;
        // "HTTP/1.1 200" is 12 characters long, so a shorter head cannot hold a status, and the
        // status starts at offset 9, after "HTTP/1.1 ".
        if (buf_.compare(0, 5, "HTTP/") != 0 || end < 12)
            return std::nullopt;
        r.status = std::atoi(buf_.c_str() + 9);
        std::size_t pos = buf_.find("\r\n") + 2;
        while (pos < end) {
            std::size_t le = buf_.find("\r\n", pos);
            std::string line = buf_.substr(pos, le - pos);
            auto colon = line.find(':');
            if (colon != std::string::npos) {
                std::string v = line.substr(colon + 1);
                while (!v.empty() && v.front() == ' ')
                    v.erase(v.begin());
                r.headers[lower(line.substr(0, colon))] = v;
            }
            pos = le + 2;
        }
        pos = end + 4;
        // These answers end with their headers whatever length they declare. Treating 1xx this way
        // also lets read() return a 100 interim answer and leave the final one for the next call.
        bool noBody = head || r.status < 200 || r.status == 204 || r.status == 304;
        if (noBody) {
        } else if (lower(r.header("transfer-encoding")) == "chunked") {
            for (;;) {
                std::size_t le;
                while ((le = buf_.find("\r\n", pos)) == std::string::npos)
                    if (!fill(deadline))
                        return std::nullopt;
                // Chunk sizes are hexadecimal: "c" announces the 12 bytes of "first-chunk\n".
                std::size_t n = std::stoul(buf_.substr(pos, le - pos), nullptr, 16);
                // From the size line's end at le come two bytes of line end, n bytes of data and
                // two more of line end. The zero chunk goes through the same check, so its closing
                // empty line is consumed as well.
                while (buf_.size() < le + 2 + n + 2)
                    if (!fill(deadline))
                        return std::nullopt;
                if (buf_.compare(le + 2 + n, 2, "\r\n") != 0)
                    return std::nullopt;
                pos = le + 2 + n + 2;
                if (n == 0)
                    break;
                r.chunks.push_back(buf_.substr(le + 2, n));
                r.body += r.chunks.back();
            }
        } else if (!r.header("content-length").empty()) {
            std::size_t n = std::stoul(r.header("content-length"));
            while (buf_.size() < pos + n)
                if (!fill(deadline))
                    return std::nullopt;
            r.body = buf_.substr(pos, n);
            pos += n;
        } else {
            // With neither framing header the body runs until the connection closes, so a server
            // that keeps it open makes this wait out the deadline.
            while (fill(deadline)) {
            }
            r.body = buf_.substr(pos);
            pos = buf_.size();
        }
        // Removes just this answer, so that pipelined answers received with it stay for the next
        // read().
        buf_.erase(0, pos);
        return r;
    }

private:
    // Reads what comes next; false on timeout or end of stream.
    bool fill(std::chrono::steady_clock::time_point deadline) {
        if (eof_ || fd_ < 0)
            return false;
        // The cast rounds down, so less than a millisecond left counts as a timeout. The check
        // matters because poll takes a negative time as no limit.
        auto left = std::chrono::duration_cast<Ms>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return false;
        char tmp[65536];
        ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
        // A reset makes recv fail rather than return 0; both mean that the server has ended the
        // connection.
        if (n <= 0) {
            eof_ = true;
            return false;
        }
        buf_.append(tmp, static_cast<std::size_t>(n));
        return true;
    }

    int fd_ = -1;
    std::string buf_;
    bool eof_ = false;
};

std::string get(const std::string& target, const std::string& extra = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: test\r\n" + extra + "\r\n";
}

// A server on loopback run the way the programs run theirs.
class TestServer {
public:
    // Port 0 lets the system choose a free port. Listen runs before the thread starts, so port()
    // is valid and a client can connect as soon as the constructor returns, and a failure to
    // listen is thrown to the test.
    explicit TestServer(httpd::Handler h, httpd::ServerOptions o = {}) {
        o.address = "127.0.0.1";
        o.port = 0;
        if (o.ioThreads == 0)
            o.ioThreads = 2;
        srv_ = std::make_unique<httpd::Server>(o, std::move(h));
        auto st = srv_->Listen();
        if (!st.ok())
            throw std::runtime_error(st.error().text());
        // Serve blocks for the life of the server. The signal after it lets a test check that
        // Serve came back, without joining.
        thread_ = std::thread([this] {
            srv_->Serve();
            served_.Close();
        });
    }
    // Close has to come before join: Serve would otherwise go on and the join would not return.
    ~TestServer() {
        srv_->Close();
        thread_.join();
    }
    httpd::Server& server() { return *srv_; }
    int port() const { return srv_->Port(); }
    std::string hostport() const { return "127.0.0.1:" + std::to_string(srv_->Port()); }
    // Serve has returned.
    bool serveReturned(Ms max) const { return served_.WaitFor(max); }

private:
    std::unique_ptr<httpd::Server> srv_;
    std::thread thread_;
    base::Signal served_;
};

// The peer string includes the client's port, so five requests leaving one entry in the set shows
// that they shared a connection.
TEST(Httpd, KeepAliveServesSeveralRequestsOnOneConnection) {
    std::mutex mu;
    std::set<std::string> peers;
    TestServer s([&](Request& r, ResponseWriter& w) {
        {
            std::lock_guard lk(mu);
            peers.insert(r.remoteAddr);
        }
        w.Write("reply " + r.Query("i") + "\n");
    });
    Conn c(s.port());
    ASSERT_TRUE(c.connected());
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(c.send(get("/n?i=" + std::to_string(i))));
        auto r = c.read();
        ASSERT_TRUE(r) << "request " << i;
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, "reply " + std::to_string(i) + "\n");
        // "reply 0\n" is eight bytes, and the counter stays a single digit, so the length is the
        // same for all five.
        EXPECT_EQ(r->header("content-length"), "8");
        EXPECT_EQ(r->header("content-type"), "text/plain; charset=utf-8");
        EXPECT_FALSE(r->header("date").empty());
        EXPECT_NE(lower(r->header("connection")), "close");
    }
    std::lock_guard lk(mu);
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers.begin()->rfind("127.0.0.1:", 0), 0u);
}

// The first handler is the slow one, so answers sent in order of completion would arrive swapped.
// The POST in the middle checks that its three body bytes are not taken for the start of the
// fourth request.
TEST(Httpd, PipelinedRequestsAnswerInOrder) {
    TestServer s([&](Request& r, ResponseWriter& w) {
        if (r.path == "/first")
            std::this_thread::sleep_for(50ms);
        w.Write("reply " + r.path + "\n");
    });
    Conn c(s.port());
    ASSERT_TRUE(c.send(get("/first") + get("/second") +
                       "POST /third HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc" + get("/fourth")));
    for (const char* p : {"/first", "/second", "/third", "/fourth"}) {
        auto r = c.read();
        ASSERT_TRUE(r) << p;
        EXPECT_EQ(r->body, std::string("reply ") + p + "\n");
    }
}

// More requests arriving while a pipelined one is being handled are not
// mistaken for the client going away.
TEST(Httpd, PipelinedRequestsArrivingDuringASlowHandler) {
    base::Signal entered, release;
    std::atomic<bool> slowCanceled{false};
    TestServer s([&](Request& r, ResponseWriter& w) {
        if (r.path == "/slow") {
            entered.Close();
            release.WaitFor(10s);
            slowCanceled = r.ctx->Done();
        }
        w.Write("reply " + r.path + "\n");
    });
    Conn c(s.port());
    // /a goes out together with /slow and /b is sent while the handler is held, so both the
    // buffered and the newly arriving request are covered.
    ASSERT_TRUE(c.send(get("/slow") + get("/a")));
    ASSERT_TRUE(entered.WaitFor(5s));
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(c.send(get("/b")));
    std::this_thread::sleep_for(200ms);
    release.Close();
    for (const char* p : {"/slow", "/a", "/b"}) {
        auto r = c.read();
        ASSERT_TRUE(r) << p;
        EXPECT_EQ(r->body, std::string("reply ") + p + "\n");
    }
    EXPECT_FALSE(slowCanceled.load());
}

// HEAD runs the normal handler and its method is passed on unchanged; the length is that of the
// body the handler wrote and the server withheld.
TEST(Httpd, HeadAnswersHeadersWithoutBody) {
    httpd::Router router;
    std::vector<std::string> methods;
    std::mutex mu;
    router.Handle("/hello", [&](Request& r, ResponseWriter& w) {
        {
            std::lock_guard lk(mu);
            methods.push_back(r.method);
        }
        w.Header().set(httpd::Field::content_type, "text/plain");
        w.Write("hello world");
    });
    router.Handle("/big", [](Request&, ResponseWriter& w) {
        for (int i = 0; i < 10; ++i)
            w.Write(std::string(20000, 'x'));
    });
    TestServer s(router);
    Conn c(s.port());
    // A body after the HEAD answer would spoil the next response on the connection.
    ASSERT_TRUE(c.send("HEAD /hello HTTP/1.1\r\nHost: t\r\n\r\n" + get("/hello") +
                       "HEAD /big HTTP/1.1\r\nHost: t\r\n\r\n" + get("/hello")));
    auto head = c.read(true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->header("content-length"), "11");
    EXPECT_EQ(head->header("content-type"), "text/plain");
    EXPECT_EQ(head->body, "");
    auto full = c.read();
    ASSERT_TRUE(full);
    EXPECT_EQ(full->body, "hello world");
    auto bigHead = c.read(true);
    ASSERT_TRUE(bigHead);
    // Ten writes of 20000 bytes. That is above the 64 KiB kept for a GET answer, yet the length is
    // exact, as a HEAD answer has no body to stream.
    EXPECT_EQ(bigHead->header("content-length"), "200000");
    auto last = c.read();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->body, "hello world");
    std::lock_guard lk(mu);
    EXPECT_EQ(methods, (std::vector<std::string>{"HEAD", "GET", "GET"}));
}

// The handler stops after its first flush until the client confirms it has the chunk.
// secondWritten being false at that point shows that Flush sent the bytes at once and not when the
// handler ended.
TEST(Httpd, StreamingHandlerDeliversChunkByChunk) {
    base::Signal clientHasFirst;
    std::atomic<bool> secondWritten{false};
    TestServer s([&](Request&, ResponseWriter& w) {
        w.Header().set(httpd::Field::content_type, "text/event-stream");
        w.Write("first-chunk\n");
        EXPECT_TRUE(w.Flush());
        clientHasFirst.WaitFor(10s);
        secondWritten = true;
        w.Write("second-chunk\n");
        w.Flush();
        w.Write("third-chunk\n");
    });
    Conn c(s.port());
    ASSERT_TRUE(c.send(get("/events")));
    ASSERT_TRUE(c.waitFor("first-chunk\n"));
    EXPECT_FALSE(secondWritten.load());
    clientHasFirst.Close();
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(lower(r->header("transfer-encoding")), "chunked");
    EXPECT_EQ(r->header("content-length"), "");
    EXPECT_EQ(r->header("content-type"), "text/event-stream");
    EXPECT_EQ(r->body, "first-chunk\nsecond-chunk\nthird-chunk\n");
    // Only the first chunk's border is fixed; later writes may be joined into one chunk.
    ASSERT_GE(r->chunks.size(), 2u);
    EXPECT_EQ(r->chunks[0], "first-chunk\n");
    // The connection goes on after a chunked answer.
    ASSERT_TRUE(c.send(get("/again")));
    clientHasFirst.Close();
    auto again = c.read();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
}

// A repeatable byte sequence, so the test can compute what the handler sent. Another seed gives
// another sequence, which makes blocks that were swapped or sent twice visible.
std::string pattern(std::size_t n, int seed) {
    std::string s(n, '\0');
    unsigned x = static_cast<unsigned>(seed) * 2654435761u + 1;
    for (auto& ch : s) {
        // The unsigned arithmetic may wrap at 32 bits. The top byte is taken because the low bits
        // of such a generator repeat after short periods.
        x = x * 1103515245u + 12345u;
        ch = static_cast<char>(x >> 24);
    }
    return s;
}

// Sends bodies through the different ways the server frames an answer and compares every byte.
// Then asks for /none, which no branch handles, to get an empty 200 on the same connection.
TEST(Httpd, LargeBodiesArriveIntact) {
    constexpr std::size_t MiB = 1 << 20;
    TestServer s([&](Request& r, ResponseWriter& w) {
        if (r.path == "/chunks") {
            for (int i = 0; i < 6; ++i) {
                if (!w.Write(pattern(MiB, i)))
                    return;
                w.Flush();
            }
        } else if (r.path == "/single") {
            w.Write(pattern(3 * MiB + 17, 9));
        } else if (r.path == "/small-writes") {
            std::string all = pattern(MiB, 4);
            for (std::size_t off = 0; off < all.size(); off += 1000)
                w.Write(std::string_view(all).substr(off, 1000));
        } else if (r.path == "/exact64k" || r.path == "/over64k") {
            // Up to 64 KiB is kept and sent with its length; one byte more streams.
            std::string all = pattern(65536 + (r.path == "/over64k" ? 1 : 0), 6);
            // 65536 bytes take 16 writes of 4096; the 65537th byte goes out as a seventeenth
            // write, which pushes the answer over the limit.
            for (std::size_t off = 0; off < all.size(); off += 4096)
                w.Write(std::string_view(all).substr(off, 4096));
        } else if (r.path == "/declared") {
            std::string all = pattern(2 * MiB, 5);
            // A length set by the handler keeps the answer unchunked although 2 MiB is too much to
            // hold back.
            w.Header().set(httpd::Field::content_length, std::to_string(all.size()));
            for (std::size_t off = 0; off < all.size(); off += 65536)
                w.Write(std::string_view(all).substr(off, 65536));
        }
    });
    std::string chunks;
    for (int i = 0; i < 6; ++i)
        chunks += pattern(MiB, i);
    struct Case {
        const char* target;
        std::string want;
        bool chunked;
    };
    const Case cases[] = {
        {"/chunks", chunks, true},
        {"/single", pattern(3 * MiB + 17, 9), true},
        {"/small-writes", pattern(MiB, 4), true},
        {"/declared", pattern(2 * MiB, 5), false},
        {"/exact64k", pattern(65536, 6), false},
        {"/over64k", pattern(65537, 6), true},
    };
    for (const auto& c : cases) {
        Conn conn(s.port());
        ASSERT_TRUE(conn.send(get(c.target)));
        auto r = conn.read(false, 30000ms);
        ASSERT_TRUE(r) << c.target;
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body.size(), c.want.size()) << c.target;
        // Compared inside EXPECT_TRUE so that a mismatch prints the target, not megabytes of data.
        EXPECT_TRUE(r->body == c.want) << c.target;
        EXPECT_EQ(lower(r->header("transfer-encoding")) == "chunked", c.chunked) << c.target;
        // The stream ended cleanly: the connection serves another request.
        ASSERT_TRUE(conn.send(get("/none")));
        auto next = conn.read();
        ASSERT_TRUE(next) << c.target;
        EXPECT_EQ(next->status, 200);
    }
}

// Echoes what ReadBody gave for ?limit=N.
void bodyHandler(Request& r, ResponseWriter& w) {
    bool more = true;
    auto body = r.ReadBody(std::stoul(r.Query("limit")), &more);
    if (!body.ok()) {
        httpd::WriteText(w, 400, body.error().text());
        return;
    }
    // The first line carries the figures and the rest is the body as read. ContentLength is -1 for
    // a chunked request, as the expected strings in the tests show.
    w.Write("len=" + std::to_string(body->size()) + " more=" + (more ? "1" : "0") +
            " cl=" + std::to_string(r.ContentLength()) + "\n" + *body);
}

// Splits body into chunks of step bytes, the last one possibly shorter: 5000 bytes by 1777 become
// chunks of 1777, 1777 and 1446, with sizes written as 6f1, 6f1 and 5a6. An empty body yields the
// closing zero chunk alone. step must not be 0, or the loop would not advance.
std::string chunkedBody(const std::string& body, std::size_t step) {
    std::string out;
    for (std::size_t off = 0; off < body.size(); off += step) {
        auto part = body.substr(off, step);
        out += fmt::format("{:x}\r\n", part.size()) + part + "\r\n";
    }
    return out + "0\r\n\r\n";
}

// The limit is inclusive: 10 bytes with a limit of 10 arrive whole with more=0, while 11 give 10
// bytes and more=1. The follow-up request checks that the rest was drained; it is left out for the
// case with 300000 bytes and a limit of 5, where 299995 unread bytes exceed 256 KiB, or 262144.
TEST(Httpd, ReadBodyHonoursTheLimit) {
    TestServer s(bodyHandler);
    struct Case {
        std::size_t size, limit;
        bool chunked;
        std::size_t wantLen;
        bool wantMore;
    };
    const Case cases[] = {
        {0, 10, false, 0, false},
        {10, 10, false, 10, false},
        {11, 10, false, 10, true},
        {10, 0, false, 0, true},
        {100000, 100000, false, 100000, false},
        {100001, 100000, false, 100000, true},
        {300000, 5, false, 5, true},
        {5000, 5000, true, 5000, false},
        {5000, 4999, true, 4999, true},
        {0, 10, true, 0, false},
        {200000, 200000, true, 200000, false},
        {200000, 150000, true, 150000, true},
    };
    for (const auto& c : cases) {
        std::string body = pattern(c.size, static_cast<int>(c.size));
        for (auto& ch : body)
            ch = static_cast<char>('a' + static_cast<unsigned char>(ch) % 26);
        std::string label = fmt::format("size={} limit={} chunked={}", c.size, c.limit, c.chunked);
        Conn conn(s.port());
        std::string req = "POST /body?limit=" + std::to_string(c.limit) + " HTTP/1.1\r\nHost: t\r\n";
        if (c.chunked)
            req += "Transfer-Encoding: chunked\r\n\r\n" + chunkedBody(body, 1777);
        else
            req += "Content-Length: " + std::to_string(c.size) + "\r\n\r\n" + body;
        ASSERT_TRUE(conn.send(req)) << label;
        auto r = conn.read(false, 20000ms);
        ASSERT_TRUE(r) << label;
        std::string want = fmt::format("len={} more={} cl={}\n", c.wantLen, c.wantMore ? 1 : 0,
                                       c.chunked ? -1 : static_cast<long>(c.size));
        EXPECT_EQ(r->body.substr(0, r->body.find('\n') + 1), want) << label;
        EXPECT_TRUE(r->body.substr(r->body.find('\n') + 1) == body.substr(0, c.wantLen)) << label;
        // What the handler left unread does not spoil the next request; past
        // the drain limit the server may hang up instead.
        if (c.size - c.wantLen > 256 * 1024)
            continue;
        // Only a connection left at a request boundary answers this correctly; leftover body bytes
        // would be parsed as the request line.
        ASSERT_TRUE(conn.send("POST /body?limit=100 HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n\r\nnext"));
        auto next = conn.read(false, 20000ms);
        ASSERT_TRUE(next) << label;
        EXPECT_EQ(next->body, "len=4 more=0 cl=4\nnext") << label;
    }
}

// ReadSome returns 0 at the end of the body. A buffer of 1000 bytes needs at least 500 calls for
// 500000 bytes, so more than 10 calls shows that the body came in pieces.
TEST(Httpd, ReadSomeStreamsTheBody) {
    TestServer s([](Request& r, ResponseWriter& w) {
        std::size_t total = 0, calls = 0;
        char buf[1000];
        for (;;) {
            auto n = r.ReadSome(buf, sizeof buf);
            if (!n.ok() || *n == 0)
                break;
            total += *n;
            ++calls;
        }
        w.Write(fmt::format("total={} manyCalls={}", total, calls > 10));
    });
    kit::HttpRequest req;
    req.method = "POST";
    req.target = "/";
    req.body = std::string(500000, 'z');
    auto r = kit::Http(s.hostport(), req);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->body, "total=500000 manyCalls=true");
}

// Covers a client that holds its body back until told to go on. The interim answer belongs to
// reading the body: bodyHandler triggers it, and a handler that does not read gets none.
TEST(Httpd, ExpectContinue) {
    TestServer s([](Request& r, ResponseWriter& w) {
        if (r.path == "/ignore") {
            w.Write("ignored\n");
            return;
        }
        bodyHandler(r, w);
    });
    // A small body: the interim answer comes before the body is sent.
    {
        Conn c(s.port());
        ASSERT_TRUE(
            c.send("POST /body?limit=100 HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
        auto cont = c.read();
        ASSERT_TRUE(cont);
        EXPECT_EQ(cont->status, 100);
        ASSERT_TRUE(c.send("hello"));
        auto r = c.read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, "len=5 more=0 cl=5\nhello");
    }
    // A chunked body, read by the handler as it comes.
    {
        Conn c(s.port());
        ASSERT_TRUE(
            c.send("POST /body?limit=100000 HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nExpect: "
                   "100-continue\r\n\r\n"));
        auto cont = c.read();
        ASSERT_TRUE(cont);
        EXPECT_EQ(cont->status, 100);
        ASSERT_TRUE(c.send(chunkedBody(std::string(3000, 'q'), 1000)));
        auto r = c.read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, "len=3000 more=0 cl=-1\n" + std::string(3000, 'q'));
    }
    // A large body the handler never reads: no interim answer, the final one,
    // and the connection is not left waiting for a body nobody asked for.
    {
        Conn c(s.port());
        ASSERT_TRUE(
            c.send("POST /ignore HTTP/1.1\r\nHost: t\r\nContent-Length: 1000000\r\nExpect: 100-continue\r\n\r\n"));
        auto r = c.read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, "ignored\n");
        // The million declared bytes were never sent, so the connection cannot be reused and has
        // to close.
        EXPECT_TRUE(c.closedWithin(5000ms));
    }
}

// The default header limit has to fall between the two waits: still open after 3 seconds, closed
// within the next 5. Nothing is sent back before the close.
TEST(Httpd, HalfAHeaderIsCutAfterTheReadHeaderTimeout) {
    TestServer s([](Request&, ResponseWriter& w) { w.Write("ok"); });
    Conn c(s.port());
    ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: t\r\n"));
    EXPECT_FALSE(c.closedWithin(3000ms));
    EXPECT_TRUE(c.closedWithin(5000ms));
    EXPECT_EQ(c.received(), "");
}

// The wait of 1500 ms is three times the header limit of 500 ms, so a limit that also ran between
// requests would close the connection. The second server turns it round, with a short idle limit
// that must take effect.
TEST(Httpd, IdleConnectionsWaitForTheIdleTimeoutOnly) {
    httpd::ServerOptions o;
    o.readHeaderTimeout = 500ms;
    o.idleTimeout = 60s;
    TestServer s([](Request&, ResponseWriter& w) { w.Write("ok"); }, o);
    Conn c(s.port());
    ASSERT_TRUE(c.send(get("/")));
    ASSERT_TRUE(c.read());
    // Idle between requests: the header limit does not apply.
    EXPECT_FALSE(c.closedWithin(1500ms));
    ASSERT_TRUE(c.send(get("/")));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "ok");

    httpd::ServerOptions shortIdle;
    shortIdle.idleTimeout = 300ms;
    TestServer s2([](Request&, ResponseWriter& w) { w.Write("ok"); }, shortIdle);
    Conn c2(s2.port());
    ASSERT_TRUE(c2.send(get("/")));
    ASSERT_TRUE(c2.read());
    EXPECT_TRUE(c2.closedWithin(5000ms));
}

// Keeps 40 handlers waiting at once, then asks for /fast. finished still being 0 shows that the
// answer did not have to wait for one of them to end.
TEST(Httpd, SlowHandlersDoNotHoldUpOthers) {
    base::Signal release;
    std::atomic<int> blocked{0}, finished{0};
    TestServer s([&](Request& r, ResponseWriter& w) {
        if (r.path == "/block") {
            ++blocked;
            release.WaitFor(30s);
            ++finished;
        }
        w.Write("done " + r.path);
    });
    constexpr int kSlow = 40;  // more than the pool runs from its queue
    std::vector<std::thread> clients;
    std::atomic<int> slowOk{0};
    for (int i = 0; i < kSlow; ++i)
        clients.emplace_back([&] {
            kit::HttpRequest req;
            req.target = "/block";
            req.timeout = 40000ms;
            auto r = kit::Http(s.hostport(), req);
            if (r.ok() && r->body == "done /block")
                ++slowOk;
        });
    // Reaching 40 needs a thread for each blocked handler, as none returns before release.
    ASSERT_TRUE(kit::Eventually([&] { return blocked.load() == kSlow; }, 10000ms));
    auto fast = kit::Get(s.hostport(), "/fast");
    ASSERT_TRUE(fast.ok()) << fast.error().text();
    EXPECT_EQ(fast->body, "done /fast");
    EXPECT_EQ(finished.load(), 0);
    release.Close();
    for (auto& t : clients)
        t.join();
    EXPECT_EQ(slowOk.load(), kSlow);
}

// Requests that all wait on one lock, each held a moment, are served by the
// pool's few threads from its queue rather than by one thread each.
TEST(Httpd, ABurstOnOneLockQueuesForAFewThreads) {
    // The lock lets one handler through at a time, each for about 1 ms. Jobs are thus taken from
    // the queue all along, and the pool sees progress and does not grow as it would for handlers
    // that stand still.
    std::mutex one;
    std::atomic<int> served{0};
    httpd::ServerOptions o;
    o.workers = 8;
    TestServer s(
        [&](Request&, ResponseWriter& w) {
            {
                std::lock_guard lk(one);
                std::this_thread::sleep_for(1ms);
            }
            ++served;
            w.Write("ok");
        },
        o);
    const long before = kit::ProcStatus(::getpid(), "Threads");
    constexpr int kClients = 300;
    // Opens the connections first and then sends, so the 300 requests arrive close together
    // instead of being spaced by connecting.
    std::vector<std::unique_ptr<kit::RawConn>> conns;
    for (int i = 0; i < kClients; ++i)
        conns.push_back(std::make_unique<kit::RawConn>("127.0.0.1", s.port()));
    for (auto& c : conns)
        ASSERT_TRUE(c->send(get("/x", "Connection: close\r\n")));
    long peak = kit::ProcStatus(::getpid(), "Threads");
    for (auto& c : conns) {
        auto answer = c->readUntilClose(30s);
        ASSERT_NE(answer.find("\r\n\r\nok"), std::string::npos) << answer;
        peak = std::max(peak, kit::ProcStatus(::getpid(), "Threads"));
    }
    EXPECT_EQ(served.load(), kClients);
    // Allows at most 11 more threads: the eight workers, the pool's watcher and a small margin.
    // One thread per request would give about 300.
    EXPECT_LT(peak - before, 8 + 4) << "threads before: " << before << ", at most: " << peak;
}

// For a client that goes away in different ways, the waiting handler's context must end with
// "context canceled". Bytes sent before leaving matter because unread input lies in front of the
// end of the stream, and a check that stops at the first pending byte would miss it.
TEST(Httpd, ClientLeavingCancelsTheRequestContext) {
    struct Case {
        const char* name;
        std::string request;
        std::string later;  // sent while the handler runs, before the client leaves
        bool reset = false;
    };
    const Case cases[] = {
        {"get", get("/wait"), ""},
        {"small body", "POST /wait HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n\r\nabcd", ""},
        {"body read in full",
         "POST /wait?read=1 HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\n" + std::string(100000, 'b'), ""},
        {"one more byte, then close", get("/wait"), "x"},
        {"the next request, then close", get("/wait"), get("/next")},
        {"reset", get("/wait"), "", true},
        {"one more byte, then reset", get("/wait"), "x", true},
    };
    for (const auto& c : cases) {
        base::Signal entered, done;
        std::atomic<bool> ended{false};
        std::string err;
        TestServer s([&](Request& r, ResponseWriter& w) {
            // With ?read=1 the large body is taken in full first, so no unread body stands between
            // the server and the client's close.
            if (r.HasQuery("read"))
                (void)r.ReadBody(1 << 20);
            entered.Close();
            // ended and err are written before done is closed, and the test reads them only after
            // waiting for it.
            ended = r.ctx->WaitFor(20s);
            if (auto e = r.ctx->Err())
                err = e->text();
            w.Write("late");
            done.Close();
        });
        Conn conn(s.port());
        ASSERT_TRUE(conn.send(c.request)) << c.name;
        ASSERT_TRUE(entered.WaitFor(10s)) << c.name;
        if (!c.later.empty()) {
            ASSERT_TRUE(conn.send(c.later)) << c.name;
            std::this_thread::sleep_for(100ms);
        }
        if (c.reset)
            conn.reset();
        else
            conn.close();
        ASSERT_TRUE(done.WaitFor(10s)) << c.name;
        EXPECT_TRUE(ended.load()) << c.name;
        EXPECT_EQ(err, "context canceled") << c.name;
    }
}

// The context is kept beyond the request. The client stays connected, so its end can come only
// from the handler having returned.
TEST(Httpd, RequestContextEndsWhenTheHandlerReturns) {
    std::mutex mu;
    base::ContextPtr seen;
    TestServer s([&](Request& r, ResponseWriter& w) {
        {
            std::lock_guard lk(mu);
            seen = r.ctx;
        }
        EXPECT_FALSE(r.ctx->Done());
        w.Write("ok");
    });
    Conn c(s.port());
    ASSERT_TRUE(c.send(get("/")));
    ASSERT_TRUE(c.read());
    std::lock_guard lk(mu);
    ASSERT_TRUE(seen);
    EXPECT_TRUE(seen->WaitFor(5s));
}

// Two kinds of idle connection must go: one that has served a request and one that never sent any.
// With nothing in flight Shutdown returns true.
TEST(Httpd, ShutdownClosesIdleConnectionsAndStopsAccepting) {
    TestServer s([](Request&, ResponseWriter& w) { w.Write("ok"); });
    Conn idle(s.port());
    ASSERT_TRUE(idle.send(get("/")));
    ASSERT_TRUE(idle.read());
    Conn fresh(s.port());  // connected, never sent a request
    ASSERT_TRUE(fresh.connected());
    EXPECT_TRUE(s.server().Shutdown(std::chrono::steady_clock::now() + 20s));
    EXPECT_TRUE(s.serveReturned(5s));
    EXPECT_TRUE(idle.closedWithin(5000ms));
    EXPECT_TRUE(fresh.closedWithin(5000ms));
    Conn late(s.port());
    // The listening socket may be gone, which refuses the connection, or the system may still
    // accept it; then it must be closed soon after.
    EXPECT_TRUE(!late.connected() || late.closedWithin(5000ms));
}

// Shutdown runs on its own thread because it blocks until the held request is done. The request
// asked for keep-alive by default, yet its answer says close, which tells the client not to send
// another.
TEST(Httpd, ShutdownWaitsForActiveRequests) {
    base::Signal entered, release;
    TestServer s([&](Request&, ResponseWriter& w) {
        entered.Close();
        release.WaitFor(20s);
        w.Write("finished");
    });
    Conn c(s.port());
    ASSERT_TRUE(c.send(get("/")));
    ASSERT_TRUE(entered.WaitFor(5s));
    std::atomic<bool> returned{false}, result{false};
    std::thread shut([&] {
        result = s.server().Shutdown(std::chrono::steady_clock::now() + 30s);
        returned = true;
    });
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(returned.load());
    release.Close();
    shut.join();
    EXPECT_TRUE(result.load());
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "finished");
    EXPECT_EQ(lower(r->header("connection")), "close");
}

// The handler waits up to 20 s, far beyond the 200 ms allowed, so Shutdown has to report false.
TEST(Httpd, ShutdownGivesUpAtItsDeadline) {
    base::Signal entered, release;
    TestServer s([&](Request&, ResponseWriter& w) {
        entered.Close();
        release.WaitFor(20s);
        w.Write("finished");
    });
    Conn c(s.port());
    ASSERT_TRUE(c.send(get("/")));
    ASSERT_TRUE(entered.WaitFor(5s));
    EXPECT_FALSE(s.server().Shutdown(std::chrono::steady_clock::now() + 200ms));
    // Frees the handler, as the server's destructor could otherwise have to sit out its 20 s wait.
    release.Close();
}

// The stream would go on without end, so only Close can stop it. The client must see a cut and not
// a proper final chunk, which would pass the partial answer off as complete.
TEST(Httpd, CloseCutsAnOpenStream) {
    base::Signal handlerEnded;
    std::atomic<bool> ctxEnded{false};
    TestServer s([&](Request& r, ResponseWriter& w) {
        w.Write("start\n");
        w.Flush();
        while (!r.ctx->Done()) {
            if (!w.Write("tick\n") || !w.Flush())
                break;
            std::this_thread::sleep_for(10ms);
        }
        // A failed write can end the loop before the context is done, so the context is waited for
        // here and not just read.
        ctxEnded = r.ctx->WaitFor(10s);
        handlerEnded.Close();
    });
    Conn c(s.port());
    ASSERT_TRUE(c.send(get("/stream")));
    ASSERT_TRUE(c.waitFor("start\n"));
    s.server().Close();
    EXPECT_TRUE(c.closedWithin(5000ms));
    EXPECT_TRUE(handlerEnded.WaitFor(10s));
    EXPECT_TRUE(ctxEnded.load());
    EXPECT_EQ(c.received().find("0\r\n\r\n"), std::string::npos);  // cut, not ended
    EXPECT_TRUE(s.serveReturned(5s));
}

// A worker waiting for its write to a client that reads nothing is woken when
// the server goes, and its write fails.
TEST(Httpd, CloseWakesAWorkerStuckInAWrite) {
    // writing is closed at the start of the second round, when the first block has been accepted.
    // 1024 blocks of 64 KiB make 64 MiB, far more than the socket buffers take for a client that
    // reads nothing.
    base::Signal writing, handlerEnded;
    std::atomic<bool> failed{false};
    TestServer s([&](Request&, ResponseWriter& w) {
        const std::string block(64 * 1024, 'x');
        for (int i = 0; i < 1024; ++i) {
            if (i == 1)
                writing.Close();
            if (!w.Write(block)) {
                failed = true;
                break;
            }
        }
        handlerEnded.Close();
    });
    Conn c(s.port());
    ASSERT_TRUE(c.send(get("/big")));
    ASSERT_TRUE(writing.WaitFor(5s));
    std::this_thread::sleep_for(100ms);  // the socket's buffers fill up
    EXPECT_FALSE(handlerEnded.WaitFor(0ms)) << "the client reads nothing: the handler must be waiting";
    s.server().Close();
    EXPECT_TRUE(handlerEnded.WaitFor(10s));
    EXPECT_TRUE(failed.load());
}

// Input the server refuses itself, so the handler count stays 0. After a refusal the connection
// ends, because the start of the next request can no longer be found reliably.
TEST(Httpd, BadRequestsAnswer400) {
    httpd::ServerOptions o;
    o.maxHeaderBytes = 2048;
    std::atomic<int> handled{0};
    TestServer s(
        [&](Request&, ResponseWriter& w) {
            ++handled;
            w.Write("ok");
        },
        o);
    struct Case {
        std::string request;
        int status;
    };
    // HTTP/1.1 needs exactly one Host header; HTTP/1.0 may leave it out, but two are refused there
    // as well, even with equal values. Two different Content-Length values are refused. The
    // 4000-byte value exceeds the 2048-byte header limit set above and gets 431 instead of 400.
    const Case cases[] = {
        {"NONSENSE\r\n\r\n", 400},
        {"GET\r\n\r\n", 400},
        {"GET / HTTP/9\r\n\r\n", 400},
        {"GET abc HTTP/1.1\r\nHost: t\r\n\r\n", 400},
        {"GET /a%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nBad Header\r\n\r\n", 400},
        {"POST / HTTP/1.1\r\nHost: t\r\nContent-Length: x\r\n\r\n", 400},
        {"POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400},
        {"GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(4000, 'a') + "\r\n\r\n", 431},
        {"GET / HTTP/1.1\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", 400},
        {"GET / HTTP/1.0\r\nHost: a\r\nHost: a\r\n\r\n", 400},
    };
    for (const auto& c : cases) {
        Conn conn(s.port());
        ASSERT_TRUE(conn.send(c.request));
        auto r = conn.read();
        ASSERT_TRUE(r) << c.request.substr(0, 40);
        EXPECT_EQ(r->status, c.status) << c.request.substr(0, 40);
        EXPECT_EQ(lower(r->header("connection")), "close");
        EXPECT_TRUE(conn.closedWithin(5000ms));
    }
    EXPECT_EQ(handled.load(), 0);
}

TEST(Httpd, QueryAndPathDecoding) {
    TestServer s([](Request& r, ResponseWriter& w) {
        w.Write(fmt::format("path={}|raw={}|query={}|k={}|has={}", r.path, r.rawPath, r.rawQuery, r.Query("k"),
                            r.HasQuery("k")));
    });
    struct Case {
        const char* target;
        const char* want;
    };
    // The first usable k counts: in k=%zz&k=ok the broken pair is skipped and "ok" is found. A
    // plus is a space in the query but stays a plus in the path. A key without '=' exists with an
    // empty value, so has is true and k empty. An absolute target loses its scheme and host.
    const Case cases[] = {
        {"/plain", "path=/plain|raw=/plain|query=|k=|has=false"},
        {"/q?k=v", "path=/q|raw=/q|query=k=v|k=v|has=true"},
        {"/q?k=a+b%20c", "path=/q|raw=/q|query=k=a+b%20c|k=a b c|has=true"},
        {"/q?k=%41%42&k=second", "path=/q|raw=/q|query=k=%41%42&k=second|k=AB|has=true"},
        {"/q?other=1&k", "path=/q|raw=/q|query=other=1&k|k=|has=true"},
        {"/q?k=%zz&k=ok", "path=/q|raw=/q|query=k=%zz&k=ok|k=ok|has=true"},
        {"/q?%6B=enc", "path=/q|raw=/q|query=%6B=enc|k=enc|has=true"},
        {"/q?kk=1&=2&&k=%26%3D", "path=/q|raw=/q|query=kk=1&=2&&k=%26%3D|k=&=|has=true"},
        {"/a%20b/c+d", "path=/a b/c+d|raw=/a%20b/c+d|query=|k=|has=false"},
        {"/%E4%B8%AD", "path=/中|raw=/%E4%B8%AD|query=|k=|has=false"},
        {"http://example.test/abs?k=1", "path=/abs|raw=/abs|query=k=1|k=1|has=true"},
    };
    for (const auto& c : cases) {
        Conn conn(s.port());
        ASSERT_TRUE(conn.send(get(c.target)));
        auto r = conn.read();
        ASSERT_TRUE(r) << c.target;
        EXPECT_EQ(r->body, c.want) << c.target;
    }
}

// Paths match whole: /a/ is not /a and falls to the catch-all. The query is not part of the match,
// so /a?x=1 still finds /a. The second router has no "/" route and answers 404 for what it does
// not know, "/" included.
TEST(Httpd, RouterMatchesExactPathsWithACatchAll) {
    httpd::Router withFallback;
    withFallback.Handle("/a", [](Request&, ResponseWriter& w) { w.Write("A"); });
    withFallback.Handle("/a/b", [](Request&, ResponseWriter& w) { w.Write("AB"); });
    withFallback.Handle("/", [](Request& r, ResponseWriter& w) { w.Write("fallback " + r.path); });
    EXPECT_TRUE(withFallback.Has("/a"));
    EXPECT_FALSE(withFallback.Has("/c"));
    httpd::Router bare;
    bare.Handle("/only", [](Request&, ResponseWriter& w) { w.Write("only"); });
    TestServer s1(withFallback), s2(bare);
    struct Case {
        TestServer* srv;
        const char* target;
        int status;
        const char* body;
    };
    const Case cases[] = {
        {&s1, "/a", 200, "A"},
        {&s1, "/a/b", 200, "AB"},
        {&s1, "/a/", 200, "fallback /a/"},
        {&s1, "/", 200, "fallback /"},
        {&s1, "/a?x=1", 200, "A"},
        {&s1, "/zzz", 200, "fallback /zzz"},
        {&s2, "/only", 200, "only"},
        {&s2, "/", 404, "404 page not found\n"},
        {&s2, "/other", 404, "404 page not found\n"},
    };
    for (const auto& c : cases) {
        auto r = kit::Get(c.srv->hostport(), c.target);
        ASSERT_TRUE(r.ok()) << c.target;
        EXPECT_EQ(r->status, c.status) << c.target;
        EXPECT_EQ(r->body, c.body) << c.target;
    }
}

// HTTP/1.0 has no chunked coding. An answer flushed before its length is known can only end with
// the close; one that is complete when the handler returns gets its length and may keep the
// connection.
TEST(Httpd, Http10ClientsGetTheBodyUntilClose) {
    TestServer s([](Request& r, ResponseWriter& w) {
        w.Write("part1 ");
        if (r.path == "/stream")
            w.Flush();
        w.Write("part2");
    });
    {
        Conn c(s.port());
        ASSERT_TRUE(c.send("GET /stream HTTP/1.0\r\n\r\n"));
        EXPECT_TRUE(c.closedWithin(5000ms));
        const auto& all = c.received();
        EXPECT_EQ(all.find("chunked"), std::string::npos);
        EXPECT_NE(all.find("\r\n\r\npart1 part2"), std::string::npos) << all;
    }
    {
        Conn c(s.port());
        ASSERT_TRUE(c.send("GET /whole HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
        auto r = c.read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, "part1 part2");
        EXPECT_EQ(lower(r->header("connection")), "keep-alive");
        ASSERT_TRUE(c.send("GET /whole HTTP/1.0\r\n\r\n"));
        auto second = c.read();
        ASSERT_TRUE(second);
        EXPECT_TRUE(c.closedWithin(5000ms));
    }
}

// Three requests are pipelined, so if "dropped" were sent after the 204, it would stand where the
// headers of the /empty answer are expected. The 204 has no Content-Length, while an empty 200
// states 0.
TEST(Httpd, HandlerStatusAndHeaders) {
    TestServer s([](Request& r, ResponseWriter& w) {
        if (r.path == "/created") {
            w.Header().set("X-Thing", "1");
            w.WriteHeader(201);
            w.WriteHeader(500);  // the first status wins
            w.Write("made");
        } else if (r.path == "/nocontent") {
            w.WriteHeader(204);
            w.Write("dropped");
        } else if (r.path == "/throws") {
            throw std::runtime_error("boom");
        } else if (r.path == "/throws-odd") {
            // Not derived from std::exception, so a server that catches only that type would let
            // it through.
            throw 42;
        } else if (r.path == "/empty") {
        }
    });
    Conn c(s.port());
    ASSERT_TRUE(c.send(get("/created") + get("/nocontent") + get("/empty")));
    auto created = c.read();
    ASSERT_TRUE(created);
    EXPECT_EQ(created->status, 201);
    EXPECT_EQ(created->header("x-thing"), "1");
    EXPECT_EQ(created->body, "made");
    auto none = c.read();
    ASSERT_TRUE(none);
    EXPECT_EQ(none->status, 204);
    EXPECT_EQ(none->header("content-length"), "");
    auto empty = c.read();
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->status, 200);
    EXPECT_EQ(empty->header("content-length"), "0");
    for (const char* t : {"/throws", "/throws-odd"}) {
        auto r = kit::Get(s.hostport(), t);
        ASSERT_TRUE(r.ok()) << t;
        EXPECT_EQ(r->status, 500) << t;
    }
}

// The query decodes to a value with line breaks, a header line and a blank line in it. Written out
// as it is, that would start a new header and end the header block early; the answer must show
// neither.
TEST(Httpd, HeaderValuesCannotSplitTheResponse) {
    TestServer s([](Request& r, ResponseWriter& w) {
        w.Header().set("X-Echo", r.Query("v"));
        w.Write("ok");
    });
    auto r = kit::Get(s.hostport(), "/?v=a%0d%0aX-Injected:%20yes%0d%0a%0d%0abody");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("x-injected"), "");
    EXPECT_EQ(r->body, "ok");
}

// The handler declares 10 bytes. /long writes 15 and the client gets the first 10; /short writes
// 3, and closing the connection is the one way left to tell the client that the body is over.
TEST(Httpd, DeclaredContentLengthIsKept) {
    TestServer s([](Request& r, ResponseWriter& w) {
        w.Header().set(httpd::Field::content_length, "10");
        if (r.path == "/short")
            w.Write("abc");
        if (r.path == "/long")
            w.Write("0123456789EXTRA");
        if (r.path == "/short-stream") {
            w.Write("abc");
            w.Flush();
        }
    });
    // Too much: cut to the declared length, and the connection stays usable.
    {
        Conn c(s.port());
        // Two equal requests, since the five surplus bytes, if sent, would break the second
        // answer.
        ASSERT_TRUE(c.send(get("/long") + get("/long")));
        for (int i = 0; i < 2; ++i) {
            auto r = c.read();
            ASSERT_TRUE(r);
            EXPECT_EQ(r->body, "0123456789");
        }
    }
    // Too little: the client must not wait for bytes that never come.
    for (const char* t : {"/short", "/short-stream"}) {
        Conn c(s.port());
        ASSERT_TRUE(c.send(get(t)));
        // closedWithin is used in place of read(), which would return nothing for a body shorter
        // than its Content-Length.
        EXPECT_TRUE(c.closedWithin(5000ms)) << t;
        EXPECT_NE(c.received().find("\r\n\r\nabc"), std::string::npos) << t;
    }
}

// The first server holds the port, so binding it again must fail with an error that names the
// address and the system's reason. The third server shows that Listen also reports an address it
// cannot parse.
TEST(Httpd, ListenReportsABusyPort) {
    TestServer s([](Request&, ResponseWriter& w) { w.Write("ok"); });
    httpd::ServerOptions o;
    o.address = "127.0.0.1";
    o.port = static_cast<std::uint16_t>(s.port());
    httpd::Server second(o, [](Request&, ResponseWriter&) {});
    auto st = second.Listen();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), fmt::format("listen tcp 127.0.0.1:{}: bind: Address already in use", s.port()));
    httpd::ServerOptions bad;
    bad.address = "not-an-address";
    httpd::Server third(bad, [](Request&, ResponseWriter&) {});
    EXPECT_FALSE(third.Listen().ok());
}

// The number t * 1000 + i is unique, since i stays below 50: client 3 sends 3007 as its eighth
// request. An answer that reached the wrong connection would therefore not match. 8 clients with
// 50 requests give 400.
TEST(Httpd, ManyConcurrentClients) {
    std::atomic<int> served{0};
    TestServer s([&](Request& r, ResponseWriter& w) {
        ++served;
        w.Write("hi " + r.Query("n"));
    });
    std::vector<std::thread> ts;
    std::atomic<int> ok{0};
    for (int t = 0; t < 8; ++t)
        ts.emplace_back([&, t] {
            Conn c(s.port());
            for (int i = 0; i < 50; ++i) {
                std::string n = std::to_string(t * 1000 + i);
                if (!c.send(get("/?n=" + n)))
                    return;
                auto r = c.read();
                if (r && r->body == "hi " + n)
                    ++ok;
            }
        });
    for (auto& t : ts)
        t.join();
    EXPECT_EQ(ok.load(), 400);
    EXPECT_EQ(served.load(), 400);
}

}  // namespace

namespace {

// Requests that once ended the process: oversized fields, a trailer no header
// container holds, a redirect to a Location as long. Each is answered, the
// connection ends and the server goes on serving.
std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

TEST(Httpd, OversizedFieldsAreAnsweredAndTheServerLives) {
    kit::TempDir web;
    web.write("index.html", "<p>home</p>\n");
    httpd::Router router;
    router.Handle("/healthz", [](Request&, ResponseWriter& w) { w.Write("ok"); });
    router.Handle("/body", bodyHandler);
    router.Handle("/ignore", [](Request&, ResponseWriter& w) { w.Write("ignored"); });
    router.Handle("/", httpd::FileServer(web.path()));
    TestServer s(router);
    // 65534 is one byte above the largest value accepted here, as the case with 65533 bytes shows.
    std::string big(65534, 'v');
    // Ends right after the zero chunk's size line, so that a case can add trailer fields and the
    // closing blank line.
    std::string chunked =
        "POST /body?limit=100 HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n";
    struct Case {
        const char* name;
        std::string request;
        int status;
    };
    // The Host line counts as a field: 256 extra ones make 257 and are refused, while 254 with
    // Connection and Host make 256 and pass. An oversized trailer gives 400 when the handler reads
    // the body, but 200 when it does not, as the answer no longer depends on it. The redirects
    // fail with 500 because the Location would carry the 70000 bytes.
    const Case cases[] = {
        {"value of 65534 bytes", get("/healthz", "X: " + big + "\r\n"), 431},
        {"value of 100000 bytes", get("/healthz", "X: " + std::string(100000, 'v') + "\r\n"), 431},
        {"name of 65534 bytes", get("/healthz", std::string(65534, 'N') + ": v\r\n"), 431},
        {"value just small enough", get("/healthz", "X: " + std::string(65533, 'v') + "\r\nConnection: close\r\n"),
         200},
        {"trailer value of 65534 bytes", chunked + "X: " + big + "\r\n\r\n", 400},
        {"trailer name of 65534 bytes", chunked + std::string(65534, 'N') + ": v\r\n\r\n", 400},
        {"trailer on an unread body",
         "POST /ignore HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX: " + big + "\r\n\r\n", 200},
        {"140000 small fields", get("/healthz", repeat("X: v\r\n", 140000)), 431},
        {"257 fields", get("/healthz", repeat("X: v\r\n", 256)), 431},
        {"256 fields", get("/healthz", repeat("X: v\r\n", 254) + "Connection: close\r\n"), 200},
        {"redirect with a long query", get("/index.html?q=" + std::string(70000, 'q')), 500},
        {"redirect of a long unclean path", get("//" + std::string(70000, 'p')), 500},
    };
    for (const auto& c : cases) {
        kit::RawConn conn("127.0.0.1", s.port());
        ASSERT_TRUE(conn.send(c.request)) << c.name;
        // Reads to the end of the connection, so accepted requests must lead to a close too; two
        // of the three answered with 200 ask for it with Connection: close.
        std::string answer = conn.readUntilClose(10s);
        EXPECT_EQ(answer.rfind(fmt::format("HTTP/1.1 {} ", c.status), 0), 0u) << c.name << ": " << answer.substr(0, 80);
        if (c.status != 200) {
            EXPECT_NE(lower(answer).find("connection: close"), std::string::npos) << c.name;
        }
        auto health = kit::Get(s.hostport(), "/healthz");
        ASSERT_TRUE(health.ok()) << c.name;
        EXPECT_EQ(health->status, 200) << c.name;
    }
}

// A client that ends its sending side after a whole request still reads the
// answer. Only one that asked for "100 Continue" may be sent one to ask
// whether it is still there, and keeps its request; for any other that end
// counts as leaving, as for HTTP/1.0, and its answer still goes out.
TEST(Httpd, HalfClosedClientsGetTheirAnswer) {
    // cancelled counts only requests with an Expect header, since for the others the context may
    // end when the client stops sending.
    std::atomic<int> cancelled{0};
    TestServer s([&](Request& r, ResponseWriter& w) {
        if (r.path == "/slow")
            std::this_thread::sleep_for(300ms);
        if (r.ctx->Done() && !r.Header(httpd::Field::expect).empty())
            ++cancelled;
        if (r.path == "/body") {
            bodyHandler(r, w);
            return;
        }
        w.Write("answer " + r.path);
    });
    struct Case {
        const char* name;
        std::string request;
        int status;
        std::string body;
    };
    // The cut bodies promise more than they hold, such as a chunk of 3 bytes with 2 sent, and must
    // give 400 instead of a short body. Their expected body is empty, which here means it is not
    // compared.
    const Case cases[] = {
        {"get", get("/healthz"), 200, "answer /healthz"},
        {"slow handler", get("/slow"), 200, "answer /slow"},
        {"two requests", get("/a") + get("/slow"), 200, "answer /slow"},
        {"http/1.0", "GET /old HTTP/1.0\r\n\r\n", 200, "answer /old"},
        {"whole body", "POST /body?limit=10 HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc", 200,
         "len=3 more=0 cl=3\nabc"},
        {"body cut short", "POST /body?limit=10 HTTP/1.1\r\nHost: t\r\nContent-Length: 8\r\n\r\nabc", 400, ""},
        {"large body cut short",
         "POST /body?limit=200000 HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\n" + std::string(70000, 'b'), 400,
         ""},
        {"chunked body cut short",
         "POST /body?limit=10 HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nab", 400, ""},
        {"slow handler, asked for 100-continue", "GET /slow HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\n\r\n", 200,
         "answer /slow"},
        {"whole body, asked for 100-continue",
         "POST /body?limit=10 HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\nabc", 200,
         "len=3 more=0 cl=3\nabc"},
    };
    for (const auto& c : cases) {
        Conn conn(s.port());
        ASSERT_TRUE(conn.send(c.request)) << c.name;
        conn.shutWrite();
        // Skips interim answers and the answer to /a, so that r is the last one the case asks
        // about.
        std::optional<Response> r;
        do
            r = conn.read();
        while (r && (r->status == 100 || r->body == "answer /a"));
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->status, c.status) << c.name;
        if (!c.body.empty()) {
            EXPECT_EQ(r->body, c.body) << c.name;
        }
        EXPECT_TRUE(conn.closedWithin(5000ms)) << c.name;
    }
    EXPECT_EQ(cancelled.load(), 0);
}

}  // namespace

// ---------------------------------------------------------------------------
// Handlers run on the connection's thread, and answers that go on after
// their handler without a thread.

// A server whose router marks some routes inline, as the server program does.
struct InlineServer {
    // Declared before server and so destroyed after it, because the handler and the placement
    // callback use it through this. Routes have to be added before start(), as server threads read
    // the router without a lock.
    httpd::Router router;
    std::unique_ptr<TestServer> server;
    void start(unsigned ioThreads = 1, httpd::ServerOptions o = {}) {
        // One I/O thread by default, which makes the I/O thread a single thread id and lets one
        // blocked inline handler hold up all connections.
        o.ioThreads = ioThreads;
        o.place = [this](const Request& r) { return router.Place(r); };
        server = std::make_unique<TestServer>([this](Request& r, ResponseWriter& w) { router(r, w); }, o);
    }
    int port() const { return server->port(); }
};

// Sends a GET on c and expects body as its answer.
void expectAnswer(Conn& c, const std::string& target, const std::string& body) {
    // ASSERT leaves this helper only; the calling test goes on after a failure.
    ASSERT_TRUE(c.send(get(target)));
    auto r = c.read();
    ASSERT_TRUE(r) << target;
    EXPECT_EQ(r->body, body) << target;
}

// Linux lists each thread of the process as a directory there, so this counts the test's own
// threads along with the server's.
int threadCount() {
    int n = 0;
    for (auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)e;
        ++n;
    }
    return n;
}

// With a single I/O thread, the id noted for GET /inline is that thread's, and the other routes
// are compared with it. The long and the plain pool are not told apart, only that neither is the
// I/O thread.
TEST(HttpdInline, RoutesRunWhereTheyAreMarked) {
    InlineServer s;
    std::mutex mu;
    std::map<std::string, std::thread::id> ran;
    auto record = [&](Request& r, ResponseWriter& w) {
        {
            std::lock_guard lk(mu);
            ran[r.method + " " + r.path] = std::this_thread::get_id();
        }
        w.Write("ok");
    };
    s.router.Handle("/inline", record, httpd::Runs::Inline);
    s.router.Handle("/reads", record, httpd::Runs::InlineReads);
    s.router.Handle("/worker", record);
    s.router.Handle("/long", record, httpd::Runs::Long);
    s.router.Handle("/writes", record, httpd::Runs::LongWrites);
    s.router.Handle("/", record);
    s.start();
    Conn c(s.port());
    const char* requests[] = {"GET /inline", "POST /inline", "GET /reads", "HEAD /reads", "POST /reads",
                              "GET /worker", "GET /other",   "GET /long",  "GET /writes", "POST /writes"};
    for (const char* rq : requests) {
        ASSERT_TRUE(c.send(std::string(rq) + " HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n"));
        auto r = c.read(std::string_view(rq).substr(0, 4) == "HEAD");
        ASSERT_TRUE(r) << rq;
        EXPECT_EQ(r->status, 200) << rq;
    }
    std::lock_guard lk(mu);
    auto io = ran["GET /inline"];
    EXPECT_EQ(ran["POST /inline"], io);
    EXPECT_EQ(ran["GET /reads"], io);
    EXPECT_EQ(ran["HEAD /reads"], io);
    EXPECT_NE(ran["POST /reads"], io);
    EXPECT_NE(ran["GET /worker"], io);
    EXPECT_NE(ran["GET /other"], io);
    EXPECT_NE(ran["GET /long"], io);
    EXPECT_NE(ran["GET /writes"], io);
    EXPECT_NE(ran["POST /writes"], io);
}

TEST(HttpdInline, AnInlineHandlerSeesItsClientLeave) {
    // One I/O thread, held by an inline handler while the second client sends
    // its request and resets: once released, the thread finds that request
    // from a client already gone.
    InlineServer s;
    base::Signal holding, release, ran;
    std::atomic<bool> sawDone{false}, readOk{true};
    s.router.Handle(
        "/hold",
        [&](Request&, ResponseWriter& w) {
            holding.Close();
            release.WaitFor(20s);
            w.Write("held");
        },
        httpd::Runs::Inline);
    s.router.Handle(
        "/inline",
        [&](Request& r, ResponseWriter& w) {
            sawDone = r.ctx->Done();
            readOk = r.ReadBody(16).ok();
            w.Write("late");
            ran.Close();
        },
        httpd::Runs::Inline);
    s.start(1);
    Conn gone(s.port());
    ASSERT_TRUE(gone.connected());
    Conn holder(s.port());
    ASSERT_TRUE(holder.send(get("/hold")));
    ASSERT_TRUE(holding.WaitFor(10s));
    ASSERT_TRUE(gone.send("POST /inline HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\nab"));
    gone.reset();
    release.Close();
    auto r = holder.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "held");
    ASSERT_TRUE(ran.WaitFor(10s));
    EXPECT_TRUE(sawDone.load());
    EXPECT_TRUE(readOk.load());  // the body read ahead is there all the same
    // The thread serves on.
    Conn next(s.port());
    expectAnswer(next, "/hold", "held");
}

// An inline handler shares its only thread with the connection's reading and writing, so 20 quick
// answers in a row show that none of the eight blocked handlers sits on it.
TEST(HttpdInline, ABlockingHandlerNeverDelaysAnInlineOne) {
    InlineServer s;
    base::Signal release;
    std::atomic<int> blocked{0};
    s.router.Handle("/block", [&](Request&, ResponseWriter& w) {
        ++blocked;
        release.WaitFor(30s);
        w.Write("slow");
    });
    s.router.Handle(
        "/fast", [&](Request& r, ResponseWriter& w) { w.Write("fast " + r.Query("i")); }, httpd::Runs::Inline);
    s.start(1);
    constexpr int kSlow = 8;
    std::vector<std::unique_ptr<Conn>> slow;
    for (int i = 0; i < kSlow; ++i) {
        slow.push_back(std::make_unique<Conn>(s.port()));
        ASSERT_TRUE(slow.back()->send(get("/block")));
    }
    ASSERT_TRUE(kit::Eventually([&] { return blocked.load() == kSlow; }, 10000ms));
    // Answered on the same I/O thread while every blocking handler waits.
    Conn c(s.port());
    for (int i = 0; i < 20; ++i)
        expectAnswer(c, "/fast?i=" + std::to_string(i), "fast " + std::to_string(i));
    EXPECT_EQ(blocked.load(), kSlow);
    release.Close();
    for (auto& sc : slow) {
        auto r = sc->read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, "slow");
    }
}

// Long handlers on a pool of their own: however many hold it, and however
// many more wait for it, the quick routes, the files and the inline routes
// still find a thread, and what waited runs once the long ones end.
TEST(HttpdLong, LongHandlersNeverKeepQuickOnesWaiting) {
    InlineServer s;
    base::Signal release;
    std::atomic<int> running{0}, most{0};
    auto hold = [&](Request&, ResponseWriter& w) {
        int now = ++running;
        // Records the highest number running at once. When the exchange fails, it reloads seen, so
        // the loop ends as soon as most is at least now, even if another thread raised it.
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        release.WaitFor(60s);
        --running;
        w.Write("long");
    };
    s.router.Handle("/probe", hold, httpd::Runs::Long);
    s.router.Handle(
        "/devices",
        [&](Request& r, ResponseWriter& w) {
            if (r.method == "POST")
                hold(r, w);
            else
                w.Write("devices");
        },
        httpd::Runs::LongWrites);
    s.router.Handle("/settings", [](Request&, ResponseWriter& w) { w.Write("settings"); });
    s.router.Handle(
        "/healthz", [](Request&, ResponseWriter& w) { w.Write("ok"); }, httpd::Runs::Inline);
    s.router.Handle("/", [](Request& r, ResponseWriter& w) { w.Write("file " + r.path); });
    httpd::ServerOptions o;
    // The ordinary pool is fixed at two threads and the long one may grow from one to three. The
    // short stall time lets it reach three quickly.
    o.workers = o.maxWorkers = 2;
    o.longWorkers = 1;
    o.maxLongWorkers = 3;
    o.workerStall = 20ms;
    s.start(1, o);

    // Twice as many long requests as the long pool runs, on both long routes.
    constexpr int kLong = 6;
    // Three of the six run and three wait. An odd i sends POST /devices and an even one GET
    // /probe, so both long routes take part.
    std::vector<std::unique_ptr<Conn>> longs;
    for (int i = 0; i < kLong; ++i) {
        longs.push_back(std::make_unique<Conn>(s.port()));
        std::string rq = i % 2 ? "POST /devices" : "GET /probe";
        ASSERT_TRUE(longs.back()->send(rq + " HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n"));
    }
    ASSERT_TRUE(kit::Eventually([&] { return running.load() == 3; }, 10000ms));

    struct Quick {
        const char* name;
        std::string request, body;
    };
    const std::vector<Quick> quick = {
        {"quick route", "PUT /settings", "settings"},
        {"read of a long route", "GET /devices", "devices"},
        {"file", "GET /index.html", "file /index.html"},
        {"inline route", "GET /healthz", "ok"},
    };
    // Two long handlers on the ordinary pool would fill both its threads and leave these requests
    // unanswered; repeating them rules out a lucky free thread.
    for (int round = 0; round < 3; ++round) {
        for (const auto& q : quick) {
            Conn c(s.port());
            ASSERT_TRUE(c.send(q.request + " HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n"));
            auto r = c.read();
            ASSERT_TRUE(r) << q.name;
            EXPECT_EQ(r->body, q.body) << q.name;
        }
    }
    // The long pool kept to its bound: the rest still wait for it.
    EXPECT_EQ(most.load(), 3);
    EXPECT_EQ(running.load(), 3);

    release.Close();
    for (auto& c : longs) {
        auto r = c->read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, "long");
    }
    EXPECT_EQ(most.load(), 3);
}

// A continued answer fed from a queue the test fills from its own thread.
struct Feeder {
    std::mutex mu;
    std::deque<std::string> items;
    bool ended = false;
    std::vector<std::function<void()>> wakes;
    std::atomic<int> pumps{0};

    void push(std::string s) {
        std::vector<std::function<void()>> ws;
        {
            std::lock_guard lk(mu);
            items.push_back(std::move(s));
            // The wakes are copied and called after the lock is released, because a pump takes mu
            // itself.
            ws = wakes;
        }
        for (auto& w : ws)
            w();
    }
    void end() {
        std::vector<std::function<void()>> ws;
        {
            std::lock_guard lk(mu);
            ended = true;
            ws = wakes;
        }
        for (auto& w : ws)
            w();
    }
    // A route that streams every item to every client from now on.
    httpd::Handler route() {
        return [this](Request&, ResponseWriter& w) {
            w.Header().set(httpd::Field::content_type, "text/event-stream");
            w.Write("open\n");
            w.Flush();
            // The client's position in items, starting at the current end so that it gets only
            // later items. It is shared because the pump outlives this call.
            auto next = std::make_shared<std::size_t>(0);
            {
                std::lock_guard lk(mu);
                *next = items.size();
            }
            // The pump returns true to be kept for more and false to end the answer. It copies
            // what is due under mu and writes after unlocking, so a write cannot keep push()
            // waiting.
            auto wake = w.Continue([this, next](ResponseWriter& out) {
                ++pumps;
                std::vector<std::string> todo;
                bool end;
                {
                    std::lock_guard lk(mu);
                    for (; *next < items.size(); ++*next)
                        todo.push_back(items[*next]);
                    // Read in the same locked step as the items: what was pushed before end() is
                    // then written before the pump returns false.
                    end = ended;
                }
                for (auto& t : todo)
                    if (!out.Write(t) || !out.Flush())
                        return false;
                return !end;
            });
            // Continue gives an empty wake where the answer cannot go on without its thread, and
            // the handler then finishes it the ordinary way.
            if (!wake) {
                w.Write("no continue\n");
                return;
            }
            std::lock_guard lk(mu);
            wakes.push_back(wake);
        };
    }
};

// The pushes come from a thread the server does not know. Several wakes may end in one pump call,
// so the test checks the content and order of the items, not the number of calls.
TEST(HttpdInline, AContinuedAnswerIsWokenFromAnyThread) {
    InlineServer s;
    Feeder feed;
    s.router.Handle("/stream", feed.route(), httpd::Runs::Inline);
    s.router.Handle("/worker", feed.route());
    s.start(1);
    // On a worker no answer can go on without its thread.
    {
        Conn c(s.port());
        expectAnswer(c, "/worker", "open\nno continue\n");
    }
    // Counted after the /worker request, so the worker thread it started is included and is not
    // taken for one that holds the stream.
    int before = threadCount();
    Conn c(s.port());
    ASSERT_TRUE(c.send(get("/stream")));
    ASSERT_TRUE(c.waitFor("open\n"));
    ASSERT_TRUE(kit::Eventually([&] { return feed.pumps.load() >= 1; }, 5000ms));
    std::thread producer([&] {
        for (int i = 0; i < 200; ++i)
            feed.push("item " + std::to_string(i) + "\n");
    });
    producer.join();
    ASSERT_TRUE(c.waitFor("item 199\n"));
    EXPECT_EQ(threadCount(), before);  // no thread holds the stream
    feed.end();
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(lower(r->header("transfer-encoding")), "chunked");
    std::string want = "open\n";
    for (int i = 0; i < 200; ++i)
        want += "item " + std::to_string(i) + "\n";
    EXPECT_EQ(r->body, want);
    // The connection carries the next request.
    expectAnswer(c, "/worker", "open\nno continue\n");
}

// 200 blocks of 64 KiB come to 12.5 MiB for the reader that stopped, while four others must still
// get each block before the next one is pushed.
TEST(HttpdInline, AStalledStreamReaderHoldsNoThreadAndDelaysNoOtherStream) {
    InlineServer s;
    Feeder feed;
    s.router.Handle("/stream", feed.route(), httpd::Runs::Inline);
    s.start(1);
    Conn stalled(s.port());
    ASSERT_TRUE(stalled.send(get("/stream")));
    ASSERT_TRUE(stalled.waitFor("open\n"));
    int before = threadCount();  // the I/O thread runs now
    constexpr int kOthers = 4;
    std::vector<std::unique_ptr<Conn>> others;
    for (int i = 0; i < kOthers; ++i) {
        others.push_back(std::make_unique<Conn>(s.port()));
        ASSERT_TRUE(others.back()->send(get("/stream")));
        ASSERT_TRUE(others.back()->waitFor("open\n"));
    }
    // Far more than the stalled reader's socket buffers take; the others read
    // all of it on the same I/O thread.
    const std::string block(64 * 1024, 'x');
    constexpr int kItems = 200;
    for (int i = 0; i < kItems; ++i) {
        feed.push(block + std::to_string(i) + "\n");
        for (auto& o : others)
            ASSERT_TRUE(o->waitFor(std::to_string(i) + "\n")) << i;
    }
    EXPECT_EQ(threadCount(), before);
    // Close cuts the stream of the stalled reader as well.
    s.server->server().Close();
    EXPECT_TRUE(stalled.closedWithin(5000ms));
}

// A client that stops reading: a write that makes no progress for the stall
// limit ends its connection, so neither a worker writing nor a continued
// answer holds it for good; a static buffer goes out uncopied either way.
TEST(HttpdInline, AStalledWriteEndsTheConnection) {
    // Static storage keeps the bytes alive after the handler has returned, which matters as they
    // are not copied.
    static const std::string chunk(1 << 20, 'z');
    // Declared before the server, which may drop the pump as it goes.
    std::atomic<bool> workerFailed{false};
    base::Signal workerDone, pumpDropped;
    InlineServer s;
    s.router.Handle("/worker", [&](Request&, ResponseWriter& w) {
        // Up to 256 MiB in all, so the writes must stall long before the loop ends by itself.
        for (int i = 0; i < 256 && !workerFailed; ++i)
            if (!w.WriteStatic(chunk))
                workerFailed = true;
        workerDone.Close();
    });
    // Tells when the pump holding it is dropped.
    struct Dropped {
        // The pump holds this through a shared_ptr, so the signal is closed when the last copy of
        // the pump goes.
        base::Signal& s;
        ~Dropped() { s.Close(); }
    };
    s.router.Handle(
        "/continued",
        [&](Request&, ResponseWriter& w) {
            // An empty holder is captured first and filled below, because the wake exists only
            // once Continue has returned. Through it the pump wakes itself and keeps writing.
            auto again = std::make_shared<std::function<void()>>();
            auto dropped = std::make_shared<Dropped>(pumpDropped);
            auto wake = w.Continue([again, dropped](ResponseWriter& out) {
                out.WriteStatic(chunk);
                (*again)();
                return true;  // never done by itself
            });
            ASSERT_TRUE(wake);
            *again = wake;
        },
        httpd::Runs::Inline);
    httpd::ServerOptions o;
    o.writeStall = 300ms;
    s.start(1, o);
    for (const char* target : {"/worker", "/continued"}) {
        SCOPED_TRACE(target);
        // A plain socket instead of Conn, because the receive buffer has to be made small before
        // connecting to limit what the client's side takes in. Nothing is read until the server
        // has given up.
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int small = 4096;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(s.port()));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        std::string req = get(target);
        ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
        if (std::string(target) == "/worker") {
            EXPECT_TRUE(workerDone.WaitFor(30s));
            EXPECT_TRUE(workerFailed.load());
        } else {
            EXPECT_TRUE(pumpDropped.WaitFor(30s));
        }
        // Read only now: what was sent, then the end of the connection.
        std::string got;
        char buf[65536];
        auto deadline = std::chrono::steady_clock::now() + 30s;
        bool ended = false;
        while (!ended && std::chrono::steady_clock::now() < deadline) {
            // Polls in steps of at most a second, so that the deadline is checked even when
            // nothing arrives.
            pollfd pf{fd, POLLIN, 0};
            if (::poll(&pf, 1, 1000) <= 0)
                continue;
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                ended = true;
            else
                got.append(buf, static_cast<std::size_t>(n));
        }
        ::close(fd);
        EXPECT_TRUE(ended);
        EXPECT_EQ(got.rfind("HTTP/1.1 200 ", 0), 0u);
        // 64 MiB is a quarter of what /worker would write in full; the continued answer has no end
        // of its own.
        EXPECT_LT(got.size(), 64u << 20);  // cut long before the whole answer
    }
}

// Three connections meet Shutdown in different states: a handler blocking a worker, a continued
// answer without a thread, and an idle keep-alive one. Only the idle one may be closed at once;
// Shutdown waits for the other two.
TEST(HttpdInline, ShutdownWithBothKindsInFlight) {
    InlineServer s;
    Feeder feed;
    base::Signal entered, release;
    s.router.Handle("/block", [&](Request&, ResponseWriter& w) {
        entered.Close();
        release.WaitFor(30s);
        w.Write("slow");
    });
    s.router.Handle(
        "/fast", [&](Request&, ResponseWriter& w) { w.Write("fast"); }, httpd::Runs::Inline);
    s.router.Handle("/stream", feed.route(), httpd::Runs::Inline);
    s.start(2);
    Conn slow(s.port());
    ASSERT_TRUE(slow.send(get("/block")));
    ASSERT_TRUE(entered.WaitFor(10s));
    Conn stream(s.port());
    ASSERT_TRUE(stream.send(get("/stream")));
    ASSERT_TRUE(stream.waitFor("open\n"));
    Conn fast(s.port());
    ASSERT_TRUE(fast.send(get("/fast")));
    ASSERT_TRUE(fast.read());

    std::atomic<bool> returned{false}, result{false};
    std::thread shut([&] {
        result = s.server->server().Shutdown(std::chrono::steady_clock::now() + 30s);
        returned = true;
    });
    // The keep-alive connection is idle and closed; a request on the way gets
    // its answer with the close.
    EXPECT_TRUE(fast.closedWithin(5000ms));
    feed.push("last\n");
    ASSERT_TRUE(stream.waitFor("last\n"));
    EXPECT_FALSE(returned.load());
    release.Close();
    auto r = slow.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "slow");
    EXPECT_EQ(lower(r->header("connection")), "close");
    // The stream is the last thing Shutdown waits for, so it is ended before the join.
    feed.end();
    auto sr = stream.read();
    ASSERT_TRUE(sr);
    EXPECT_EQ(sr->body, "open\nlast\n");
    shut.join();
    EXPECT_TRUE(result.load());
    EXPECT_TRUE(stream.closedWithin(5000ms));
}
