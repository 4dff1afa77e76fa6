// The local speed-test routes of the built server over real HTTP on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "kit/kit.hpp"

using namespace std::chrono_literals;

namespace {

constexpr std::size_t kMiB = 1 << 20;
// 134217728 bytes. A body of exactly this size is accepted, one byte more is refused.
constexpr std::size_t kMaxUpload = 128 * kMiB;

// A plain blocking connection that can stream a body out and count bytes in
// without keeping them.
class Sock {
public:
    // Connects to loopback. The constructor does not report a failure itself; ok() tells whether
    // there is a connection.
    explicit Sock(int port) {
        // Close-on-exec keeps the descriptor out of server processes started later, which would
        // otherwise hold the connection open after this object closed it.
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd_);
            // Marks the object as unconnected, so that the destructor does not close the same
            // number again, which might by then belong to something else.
            fd_ = -1;
        }
    }
    ~Sock() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    // The object owns its descriptor; a copy would close it twice.
    Sock(const Sock&) = delete;
    Sock& operator=(const Sock&) = delete;

    bool ok() const { return fd_ >= 0; }
    // Ends the sending side; the answer can still be read.
    void shutWrite() { ::shutdown(fd_, SHUT_WR); }

    // Loops because send may take only a part of the data. Returns false once the peer no longer
    // accepts bytes.
    bool sendAll(std::string_view data) {
        while (!data.empty()) {
            // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise
            // SIGPIPE and end the whole test program.
            ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            data.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }

    // Fewer bytes than asked for with eof false means that the stream fell silent, not that it
    // ended.
    struct Got {
        std::size_t bytes = 0;
        bool eof = false;
    };
    // Reads and drops up to max bytes; stops early at the end of the stream
    // or when nothing arrives for idle.
    Got drain(std::size_t max, std::chrono::milliseconds idle) {
        Got g;
        std::vector<char> buf(kMiB);
        // With SIZE_MAX as max the loop runs until the stream ends or falls idle.
        while (g.bytes < max) {
            pollfd p{fd_, POLLIN, 0};
            // The idle time starts anew with each read, so it limits the gaps and not the total
            // duration. A slow but steady stream can be drained for as long as it lasts.
            if (::poll(&p, 1, static_cast<int>(idle.count())) <= 0)
                return g;
            // Never takes more than is still wanted, so the remaining bytes stay in the socket for
            // a later drain on the same connection.
            ssize_t n = ::recv(fd_, buf.data(), std::min(buf.size(), max - g.bytes), 0);
            // A reset connection counts as the end of the stream too.
            if (n <= 0) {
                g.eof = true;
                return g;
            }
            g.bytes += static_cast<size_t>(n);
        }
        return g;
    }

    // Everything until the peer closes, or what came within max.
    std::string readAll(std::chrono::milliseconds max) {
        std::string out;
        // A fixed deadline for the whole answer, unlike the idle time in drain, which is renewed.
        auto end = std::chrono::steady_clock::now() + max;
        char buf[65536];
        for (;;) {
            // Recomputed in each round, so that many small reads cannot add up to more than max.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return out;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return out;
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            // The peer closed or the connection failed; what had arrived by then is returned in
            // both cases.
            if (n <= 0)
                return out;
            out.append(buf, static_cast<size_t>(n));
        }
    }

private:
    int fd_ = -1;
};

struct RawResponse {
    // Stays 0 when the answer could not be parsed, which no expected status equals.
    int status = 0;
    std::string head;  // lower-cased
    std::string body;  // de-chunked
};

// Decodes a chunked body; sizes of the chunks seen go to sizes.
std::string decodeChunked(std::string_view in, std::vector<std::size_t>* sizes = nullptr) {
    std::string out;
    // pos stands at the start of a size line. For "5\r\nhello\r\n0\r\n\r\n" the line ends at 1,
    // five bytes are taken from 3, and pos moves to 1 + 2 + 5 + 2 = 10, the start of the closing
    // "0".
    std::size_t pos = 0;
    while (pos < in.size()) {
        auto eol = in.find("\r\n", pos);
        // Input cut off inside a size line ends the decoding with the chunks found so far.
        if (eol == std::string_view::npos)
            break;
        // Chunk sizes are hexadecimal: "100000" is 1 MiB.
        std::size_t n = std::stoul(std::string(in.substr(pos, eol - pos)), nullptr, 16);
        if (n == 0)
            break;
        // Records the announced size. In a stream cut short, the last chunk may add fewer bytes to
        // the output than its entry here says.
        if (sizes)
            sizes->push_back(n);
        out.append(in.substr(eol + 2, n));
        pos = eol + 2 + n + 2;
    }
    return out;
}

RawResponse parseRaw(const std::string& raw) {
    RawResponse r;
    auto end = raw.find("\r\n\r\n");
    // Without a status line or a complete head the result keeps status 0 and empty texts, so the
    // caller's status check fails.
    if (raw.compare(0, 5, "HTTP/") != 0 || end == std::string::npos)
        return r;
    // "HTTP/1.1 " is nine characters long, so the status digits begin at index 9.
    r.status = std::atoi(raw.c_str() + 9);
    r.head = raw.substr(0, end);
    // Header names may come in any case. Lower-casing the whole head lets the tests search with
    // plain find, but it changes the header values as well.
    for (auto& c : r.head)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.body = raw.substr(end + 4);
    // Callers get the payload alone, whichever way the server framed it.
    if (r.head.find("transfer-encoding: chunked") != std::string::npos)
        r.body = decodeChunked(r.body);
    return r;
}

bool allZero(const std::string& s) {
    // An empty string passes too, so callers have to check the size as well.
    return s.find_first_not_of('\0') == std::string::npos;
}

std::string downloadRequest(const std::string& query) {
    // Connection: close makes the server end the connection after the answer, so that a reader can
    // take the end of the stream as the end of the download.
    return "GET /api/v1/speed/local/download" + query + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
}

// POSTs a JSON body to the result route.
kit::HttpResponse postResult(kit::ServerProc& srv, const std::string& body) {
    auto r = srv.request({.method = "POST", .target = "/api/v1/speed/local/result", .body = body});
    EXPECT_TRUE(r.ok()) << body;
    // On a failed request the empty response lets the caller's own checks fail, instead of reading
    // a result that is not there.
    return r.ok() ? *r : kit::HttpResponse{};
}

}  // namespace

TEST(LocalSpeedPing, AnswersTheTimeWhateverTheMethod) {
    kit::ServerProc srv;
    for (std::string m : {"GET", "POST", "PUT", "DELETE"}) {
        auto r = srv.request({.method = m, .target = "/api/v1/speed/local/ping"});
        ASSERT_TRUE(r.ok()) << m;
        EXPECT_EQ(r->status, 200) << m;
        EXPECT_EQ(r->header("content-type"), "application/json; charset=utf-8") << m;
        // The time differs from run to run, so only its shape is compared.
        EXPECT_TRUE(kit::Like(r->body, "{\"time\":\"####-##-## ##:##:##\"}\n")) << m << ": " << r->body;
    }
    // HEAD stands apart because its answer has no body to match against the pattern.
    auto head = srv.request({.method = "HEAD", .target = "/api/v1/speed/local/ping"});
    ASSERT_TRUE(head.ok());
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->header("content-type"), "application/json; charset=utf-8");
}

TEST(LocalSpeedDownload, SizeModeSendsWholeMebibytesOfZeros) {
    kit::ServerProc srv;
    struct Row {
        std::string query;
        std::size_t bytes;
    };
    // A missing value, one below 1, or one that does not parse completely gives the default of 8;
    // this includes 2.5, where ".5" is left over, and a number too large for 64 bits. Above 64 the
    // size is cut to 64. %2B3 decodes to +3 and counts as 3, an empty sec leaves mb in force, and
    // of two mb values the first wins.
    const std::vector<Row> rows = {
        {"", 8 * kMiB},
        {"?mb=", 8 * kMiB},
        {"?mb=0", 8 * kMiB},
        {"?mb=-2", 8 * kMiB},
        {"?mb=abc", 8 * kMiB},
        {"?mb=2.5", 8 * kMiB},
        {"?mb=99999999999999999999", 8 * kMiB},
        {"?mb=1", 1 * kMiB},
        {"?mb=3", 3 * kMiB},
        {"?mb=%2B3", 3 * kMiB},
        {"?mb=64", 64 * kMiB},
        {"?mb=65", 64 * kMiB},
        {"?mb=100", 64 * kMiB},
        {"?sec=&mb=2", 2 * kMiB},
        {"?mb=5&mb=1", 5 * kMiB},
    };
    for (const auto& row : rows) {
        // The largest rows carry 64 MiB, hence the long timeout.
        auto r = srv.request({.target = "/api/v1/speed/local/download" + row.query, .timeout = 60000ms});
        ASSERT_TRUE(r.ok()) << row.query;
        EXPECT_EQ(r->status, 200) << row.query;
        EXPECT_EQ(r->body.size(), row.bytes) << row.query;
        EXPECT_TRUE(allZero(r->body)) << row.query;
    }
}

TEST(LocalSpeedDownload, HeadersAnnounceAnUnbufferedStreamWithoutLength) {
    kit::ServerProc srv;
    // One size download and one timed download, since both must send the same headers.
    for (std::string q : {"?mb=1", "?sec=0.2"}) {
        for (std::string m : {"GET", "POST"}) {
            auto r = srv.request({.method = m, .target = "/api/v1/speed/local/download" + q, .timeout = 60000ms});
            ASSERT_TRUE(r.ok()) << m << q;
            EXPECT_EQ(r->status, 200) << m << q;
            EXPECT_EQ(r->header("content-type"), "application/octet-stream") << m << q;
            EXPECT_EQ(r->header("cache-control"), "no-store") << m << q;
            EXPECT_EQ(r->header("x-accel-buffering"), "no") << m << q;
            // Without a length the body has to be chunked, which the next check confirms. In timed
            // mode the total is not known when the headers go out.
            EXPECT_EQ(r->header("content-length"), "") << m << q;
            EXPECT_EQ(r->header("transfer-encoding"), "chunked") << m << q;
        }
    }
}

TEST(LocalSpeedDownload, TimedModeStreamsWholeChunksUntilItsTimeIsUp) {
    kit::ServerProc srv;
    // The reader pauses past the end time, so the server waits in a write;
    // what is left after the pause is small and ends in whole 1 MiB chunks.
    Sock s(srv.port());
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(s.sendAll(downloadRequest("?sec=0.5")));
    // One second past the end of the 0.5-second stream. The unread data fills the socket buffers
    // in the meantime and brings the server's writes to a halt.
    std::this_thread::sleep_for(1500ms);
    std::string raw = s.readAll(30000ms);
    auto end = raw.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(parseRaw(raw).status, 200);
    std::vector<std::size_t> sizes;
    // Decoded here rather than through parseRaw, because the sizes of the single chunks are
    // wanted.
    std::string body = decodeChunked(std::string_view(raw).substr(end + 4), &sizes);
    ASSERT_FALSE(sizes.empty());
    // Each HTTP chunk must be one full block of zeros: when the time is up, the stream stops
    // between blocks and not within one.
    for (auto n : sizes)
        EXPECT_EQ(n, kMiB);
    EXPECT_EQ(body.size() % kMiB, 0u);
    EXPECT_TRUE(allZero(body));
    // The stream ended properly, with the last chunk.
    EXPECT_TRUE(raw.size() >= 5 && raw.compare(raw.size() - 5, 5, "0\r\n\r\n") == 0);
}

TEST(LocalSpeedDownload, SecondsWinOverMegabytes) {
    kit::ServerProc srv;
    Sock s(srv.port());
    ASSERT_TRUE(s.sendAll(downloadRequest("?sec=0.5&mb=1")));
    // Reads without a limit. The end of the stream must come from the server when its half second
    // is over, not from the idle timeout.
    auto got = s.drain(SIZE_MAX, 10000ms);
    EXPECT_TRUE(got.eof);
    // Half a second of a stream read without pause is far more than the 1 MiB of size mode.
    EXPECT_GT(got.bytes, 2 * kMiB);
}

TEST(LocalSpeedDownload, TimedModeDurations) {
    kit::ServerProc srv;
    // A reader that pauses holds the server in a write; once it reads again
    // the stream either goes on (its time is not up) or ends after what the
    // socket buffers held (it is).
    struct Row {
        std::string sec;
        bool tenSeconds;  // else at least well past ten seconds
    };
    // 0, -3, abc and nan are no positive numbers and fall back to 10 seconds. 120 is cut to 60, so
    // that stream must still be running at 11 seconds.
    const std::vector<Row> rows = {{"0", true}, {"-3", true}, {"abc", true}, {"nan", true}, {"120", false}};
    struct Probe {
        std::unique_ptr<Sock> sock;
        bool stillGoingAt2s = false;
        Sock::Got at11s;
    };
    // Sized before the threads start: each thread writes only to its own element, and the vector
    // never moves while they run.
    std::vector<Probe> probes(rows.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < rows.size(); ++i) {
        // One thread per row lets the waits of eleven seconds overlap instead of adding up. i is
        // captured by value because the loop goes on changing it.
        threads.emplace_back([&, i] {
            auto& p = probes[i];
            p.sock = std::make_unique<Sock>(srv.port());
            // Leaving early keeps stillGoingAt2s false, so a failed connection shows up in the
            // checks after the join.
            if (!p.sock->ok() || !p.sock->sendAll(downloadRequest("?sec=" + rows[i].sec)))
                return;
            auto t0 = std::chrono::steady_clock::now();
            // Proves that the stream has begun before its duration is judged.
            if (p.sock->drain(kMiB, 10000ms).bytes < kMiB)
                return;
            std::this_thread::sleep_until(t0 + 2s);
            // 128 MiB is meant to be far more than the socket buffers hold, so receiving all of it
            // shows that the server is still producing data.
            auto mid = p.sock->drain(128 * kMiB, 10000ms);
            p.stillGoingAt2s = mid.bytes == 128 * kMiB && !mid.eof;
            std::this_thread::sleep_until(t0 + 11s);
            // A ten-second stream is over by now and is read to its end. The longer one is sampled
            // only, since reading it out would take until its sixtieth second.
            p.at11s = p.sock->drain(rows[i].tenSeconds ? SIZE_MAX : 128 * kMiB, 10000ms);
        });
    }
    for (auto& t : threads)
        t.join();
    for (size_t i = 0; i < rows.size(); ++i) {
        const auto& p = probes[i];
        EXPECT_TRUE(p.stillGoingAt2s) << "sec=" << rows[i].sec;
        if (rows[i].tenSeconds) {
            EXPECT_TRUE(p.at11s.eof) << "sec=" << rows[i].sec;
            // Only what was waiting in the buffers may be left. A stream that was still running
            // would deliver much more.
            EXPECT_LT(p.at11s.bytes, 64 * kMiB) << "sec=" << rows[i].sec;
        } else {
            EXPECT_FALSE(p.at11s.eof) << "sec=" << rows[i].sec;
            EXPECT_EQ(p.at11s.bytes, 128 * kMiB) << "sec=" << rows[i].sec;
        }
    }
}

TEST(LocalSpeedUpload, CountsTheBodyUpToItsLimit) {
    kit::ServerProc srv;
    struct Row {
        std::size_t bytes;
        int status;
        std::string pattern;
    };
    // The limit itself is still accepted: 134217728 bytes give 200, one more gives 413. An empty
    // upload is valid and counts 0, and 3 MiB + 7 is 3145735.
    const std::vector<Row> rows = {
        {0, 200, "{\"received_bytes\":0,\"time\":\"####-##-## ##:##:##\"}\n"},
        {5, 200, "{\"received_bytes\":5,\"time\":\"####-##-## ##:##:##\"}\n"},
        {3 * kMiB + 7, 200, "{\"received_bytes\":3145735,\"time\":\"####-##-## ##:##:##\"}\n"},
        {kMaxUpload, 200, "{\"received_bytes\":134217728,\"time\":\"####-##-## ##:##:##\"}\n"},
        {kMaxUpload + 1, 413, "{\"error\":\"payload too large\"}\n"},
    };
    const std::string chunk(kMiB, 'x');
    for (const auto& row : rows) {
        Sock s(srv.port());
        ASSERT_TRUE(s.ok());
        ASSERT_TRUE(
            s.sendAll("POST /api/v1/speed/local/upload HTTP/1.1\r\nHost: t\r\nConnection: close\r\n"
                      "Content-Type: application/octet-stream\r\nContent-Length: " +
                      std::to_string(row.bytes) + "\r\n\r\n"));
        // Streamed a MiB at a time: the test never holds the body whole.
        std::size_t left = row.bytes;
        bool sent = true;
        // Stops at the first failed send, which is then reported below together with the size of
        // the row.
        while (left > 0 && sent) {
            std::size_t n = std::min(left, chunk.size());
            sent = s.sendAll(std::string_view(chunk).substr(0, n));
            left -= n;
        }
        // The server has to take even the oversized body to its last byte; closing earlier could
        // make a send fail and cost the client the answer.
        EXPECT_TRUE(sent) << row.bytes;
        auto r = parseRaw(s.readAll(60000ms));
        EXPECT_EQ(r.status, row.status) << row.bytes;
        EXPECT_TRUE(kit::Like(r.body, row.pattern)) << row.bytes << ": " << r.body;
        EXPECT_NE(r.head.find("content-type: application/json; charset=utf-8"), std::string::npos);
    }
}

// A body that ends before its length while the client still listens: the
// client is told, whatever the size.
TEST(LocalSpeedUpload, ABodyThatEndsEarlyIsAFailedUpload) {
    kit::ServerProc srv;
    struct Case {
        std::size_t declared, sent;
        bool chunked;
    };
    // Two bodies shorter than their declared length, one small and one large, and one chunked body
    // that breaks off. For the chunked one the declared length is not used.
    const Case cases[] = {{100, 10, false}, {10 * kMiB, kMiB, false}, {0, 5000, true}};
    for (const auto& c : cases) {
        std::string label = fmt::format("declared={} sent={} chunked={}", c.declared, c.sent, c.chunked);
        Sock s(srv.port());
        ASSERT_TRUE(s.ok());
        std::string head = "POST /api/v1/speed/local/upload HTTP/1.1\r\nHost: t\r\n";
        // The chunk header announces ten bytes more than are sent: for 5000 bytes it says 1392,
        // which is 5010 in hex. The chunk is thus still open when the sending side closes.
        head += c.chunked ? std::string("Transfer-Encoding: chunked\r\n\r\n") + fmt::format("{:x}\r\n", c.sent + 10)
                          : "Content-Length: " + std::to_string(c.declared) + "\r\n\r\n";
        ASSERT_TRUE(s.sendAll(head + std::string(c.sent, 'u'))) << label;
        // Closes one direction only. The server sees the end of the body, while the client can
        // still receive the 400.
        s.shutWrite();
        auto r = parseRaw(s.readAll(10s));
        EXPECT_EQ(r.status, 400) << label;
        EXPECT_EQ(r.body, "{\"error\":\"upload failed\"}\n") << label;
    }
}

TEST(LocalSpeedUpload, ReadsAChunkedBody) {
    kit::ServerProc srv;
    Sock s(srv.port());
    std::string msg =
        "POST /api/v1/speed/local/upload HTTP/1.1\r\nHost: t\r\nConnection: close\r\n"
        "Transfer-Encoding: chunked\r\n\r\n";
    // Sizes from a single byte to 2 MiB, so chunks smaller and larger than one read of the server
    // occur. Together they make 1 + 70000 + 2097152 + 10 = 2167163 bytes, the count expected
    // below.
    for (std::size_t n : {std::size_t{1}, std::size_t{70000}, 2 * kMiB, std::size_t{10}})
        msg += fmt::format("{:x}\r\n", n) + std::string(n, 'z') + "\r\n";
    msg += "0\r\n\r\n";
    ASSERT_TRUE(s.sendAll(msg));
    auto r = parseRaw(s.readAll(30000ms));
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(kit::Like(r.body, "{\"received_bytes\":2167163,\"time\":\"####-##-## ##:##:##\"}\n")) << r.body;
}

TEST(LocalSpeedUpload, ChunkedBodyPastTheLimitIsRefused) {
    kit::ServerProc srv;
    Sock s(srv.port());
    ASSERT_TRUE(
        s.sendAll("POST /api/v1/speed/local/upload HTTP/1.1\r\nHost: t\r\nConnection: close\r\n"
                  "Transfer-Encoding: chunked\r\n\r\n"));
    // One complete 1 MiB chunk with its size line and closing line break, built once and sent
    // again and again.
    const std::string chunk = fmt::format("{:x}\r\n", kMiB) + std::string(kMiB, 'z') + "\r\n";
    // 128 chunks fill the limit exactly. A chunked request announces no total, so the server can
    // find the excess only by counting.
    for (int i = 0; i < 128; ++i)
        ASSERT_TRUE(s.sendAll(chunk));
    // The single byte that crosses the limit, followed by the closing chunk, so the request is
    // well formed and only its size is wrong.
    ASSERT_TRUE(s.sendAll("1\r\nz\r\n0\r\n\r\n"));
    auto r = parseRaw(s.readAll(30000ms));
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.body, "{\"error\":\"payload too large\"}\n");
}

TEST(LocalSpeedRoutes, MethodChecks) {
    kit::ServerProc srv;
    struct Row {
        std::string method, path;
        int status;
    };
    // Upload and result take POST alone, and the comparison is case-sensitive, so "post" is
    // refused. The ping, history and config routes do not look at the method.
    const std::vector<Row> rows = {
        {"GET", "/api/v1/speed/local/upload", 405},     {"PUT", "/api/v1/speed/local/upload", 405},
        {"HEAD", "/api/v1/speed/local/upload", 405},    {"post", "/api/v1/speed/local/upload", 405},
        {"GET", "/api/v1/speed/local/result", 405},     {"PUT", "/api/v1/speed/local/result", 405},
        {"DELETE", "/api/v1/speed/local/result", 405},  {"PATCH", "/api/v1/speed/local/ping", 200},
        {"DELETE", "/api/v1/speed/local/history", 200}, {"POST", "/api/v1/speed/local/history", 200},
        {"POST", "/api/v1/speed/config", 200},          {"PUT", "/api/v1/speed/config", 200},
    };
    for (const auto& row : rows) {
        auto r = srv.request({.method = row.method, .target = row.path, .body = ""});
        ASSERT_TRUE(r.ok()) << row.method << " " << row.path;
        EXPECT_EQ(r->status, row.status) << row.method << " " << row.path;
        // An answer to HEAD carries no body, so there only the status can be compared.
        if (row.status == 405 && row.method != "HEAD") {
            EXPECT_EQ(r->body, "{\"error\":\"method not allowed\"}\n") << row.method << " " << row.path;
        }
        // The 405 answers name no permitted methods, and this pins that down.
        EXPECT_EQ(r->header("allow"), "") << row.method << " " << row.path;
    }
}

TEST(LocalSpeedResult, RefusesWhatDoesNotDecodeOrCheck) {
    kit::ServerProc srv;
    struct Row {
        std::string body;
        std::string error;
    };
    // Two stages, two messages: what cannot be read as a record is an invalid payload, and a
    // record that reads well but holds a negative value is an invalid result.
    const std::string payload = "{\"error\":\"invalid payload\"}\n";
    const std::string invalid = "{\"error\":\"invalid speed result\"}\n";
    // Some rows sit on an edge. 1e400 is too large for a double, 9223372036854775808 is one above
    // the largest 64-bit integer, and 1e3 is whole but not written as an integer. The 16400
    // letters push the body over its limit. Download_Mbps reaches the range check because keys
    // match in any case.
    const std::vector<Row> rows = {
        {"", payload},
        {"   ", payload},
        {"not json", payload},
        {"{\"download_mbps\":", payload},
        {"[1,2]", payload},
        {"\"text\"", payload},
        {"42", payload},
        {"{\"download_mbps\":\"fast\"}", payload},
        {"{\"upload_mbps\":true}", payload},
        {"{\"payload_mb\":[1]}", payload},
        {"{\"download_mbps\":1e400}", payload},
        {"{\"duration_ms\":1.5}", payload},
        {"{\"jitter_ms\":1e3}", payload},
        {"{\"rtt_avg_ms\":9223372036854775808}", payload},
        {"{\"round_trip_latency_ms\":\"12\"}", payload},
        {"{\"timestamp\":5}", payload},
        {"{\"error\":{}}", payload},
        {"{\"error\":\"" + std::string(16400, 'a') + "\"}", payload},
        {"{\"download_mbps\":-1}", invalid},
        {"{\"upload_mbps\":-0.5}", invalid},
        {"{\"payload_mb\":-1}", invalid},
        {"{\"download_mb\":-1}", invalid},
        {"{\"upload_mb\":-1e-9}", invalid},
        {"{\"duration_ms\":-1}", invalid},
        {"{\"round_trip_latency_ms\":-1}", invalid},
        {"{\"rtt_min_ms\":-1}", invalid},
        {"{\"rtt_avg_ms\":-1}", invalid},
        {"{\"rtt_max_ms\":-1}", invalid},
        {"{\"jitter_ms\":-1}", invalid},
        {"{\"Download_Mbps\":-3}", invalid},
    };
    for (const auto& row : rows) {
        auto r = postResult(srv, row.body);
        // The message shows only the first 80 characters, as one row is over 16000 long.
        EXPECT_EQ(r.status, 400) << row.body.substr(0, 80);
        EXPECT_EQ(r.body, row.error) << row.body.substr(0, 80);
    }
    // Nothing refused was stored.
    auto h = srv.get("/api/v1/speed/local/history");
    ASSERT_TRUE(h.ok());
    // An empty history is sent as null, not as [].
    EXPECT_EQ(h->body, "null\n");
}

TEST(LocalSpeedResult, StoresTheCleanedRecord) {
    kit::ServerProc srv;
    struct Row {
        std::string body;
        std::string want;  // kit::Like pattern of the answer
    };
    // A pattern for times that the server fills in itself when the record has no timestamp.
    const std::string now = "####-##-## ##:##:##";
    // The record is adjusted before it is stored. A payload of 0 becomes the sum of both
    // directions, 5 + 3 = 8. Rates are cut to 100000 and a given payload to 1024. Times above
    // 600000 ms turn into 0, while 600000 stays. An average of 0 takes the round trip, 12. Each
    // direction is cut to 1048576 before adding, so the sum can reach 2097152, beyond the limit
    // for a given payload.
    const std::vector<Row> rows = {
        {"{\"timestamp\":\"t1\",\"payload_mb\":0,\"download_mb\":5,\"upload_mb\":3}",
         "{\"timestamp\":\"t1\",\"download_mbps\":0,\"upload_mbps\":0,\"payload_mb\":8,\"download_mb\":5,\"upload_mb\":"
         "3,"
         "\"round_trip_latency_ms\":0,\"jitter_ms\":0}\n"},
        {"{\"timestamp\":\"t2\",\"download_mbps\":100000.5,\"upload_mbps\":2e9,\"payload_mb\":4096}",
         "{\"timestamp\":\"t2\",\"download_mbps\":100000,\"upload_mbps\":100000,\"payload_mb\":1024,"
         "\"round_trip_latency_ms\":0,\"jitter_ms\":0}\n"},
        {"{\"timestamp\":\"t3\",\"payload_mb\":1,\"duration_ms\":600001,\"jitter_ms\":600001}",
         "{\"timestamp\":\"t3\",\"download_mbps\":0,\"upload_mbps\":0,\"payload_mb\":1,\"round_trip_latency_ms\":0,"
         "\"jitter_ms\":0}\n"},
        {"{\"timestamp\":\"t4\",\"payload_mb\":1,\"duration_ms\":600000,\"round_trip_latency_ms\":12,\"rtt_avg_ms\":0}",
         "{\"timestamp\":\"t4\",\"download_mbps\":0,\"upload_mbps\":0,\"payload_mb\":1,\"duration_ms\":600000,"
         "\"round_trip_latency_ms\":12,\"rtt_avg_ms\":12,\"jitter_ms\":0}\n"},
        {"{\"timestamp\":\"t5\",\"payload_mb\":0,\"download_mb\":1048576,\"upload_mb\":2000000}",
         "{\"timestamp\":\"t5\",\"download_mbps\":0,\"upload_mbps\":0,\"payload_mb\":2097152,\"download_mb\":1048576,"
         "\"upload_mb\":1048576,\"round_trip_latency_ms\":0,\"jitter_ms\":0}\n"},
        {"{\"download_mbps\":941.25,\"upload_mbps\":812.5,\"payload_mb\":32,\"duration_ms\":5400,"
         "\"round_trip_latency_ms\":3,\"rtt_min_ms\":1,\"rtt_avg_ms\":2,\"rtt_max_ms\":9,\"jitter_ms\":1,"
         "\"error\":\"a<b\"}",
         "{\"timestamp\":\"" + now +
             "\",\"download_mbps\":941.25,\"upload_mbps\":812.5,\"payload_mb\":32,\"duration_ms\":5400,"
             "\"round_trip_latency_ms\":3,\"rtt_min_ms\":1,\"rtt_avg_ms\":2,\"rtt_max_ms\":9,\"jitter_ms\":1,"
             "\"error\":\"a\\u003cb\"}\n"},
        // Keys in any case, unknown keys and nulls.
        {"{\"TIMESTAMP\":\"t7\",\"Download_MBPS\":12.5,\"payload_MB\":2,\"extra\":[1,{}],\"jitter_ms\":null}",
         "{\"timestamp\":\"t7\",\"download_mbps\":12.5,\"upload_mbps\":0,\"payload_mb\":2,\"round_trip_latency_ms\":0,"
         "\"jitter_ms\":0}\n"},
        // Only the first value counts.
        {"{\"timestamp\":\"t8\",\"payload_mb\":3} {\"payload_mb\":-1} trailing",
         "{\"timestamp\":\"t8\",\"download_mbps\":0,\"upload_mbps\":0,\"payload_mb\":3,\"round_trip_latency_ms\":0,"
         "\"jitter_ms\":0}\n"},
        {"{}", "{\"timestamp\":\"" + now +
                   "\",\"download_mbps\":0,\"upload_mbps\":0,\"payload_mb\":0,\"round_trip_latency_ms\":0,"
                   "\"jitter_ms\":0}\n"},
    };
    for (const auto& row : rows) {
        auto r = postResult(srv, row.body);
        EXPECT_EQ(r.status, 200) << row.body;
        EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
        EXPECT_TRUE(kit::Like(r.body, row.want)) << row.body << "\n got " << r.body;
    }
}

TEST(LocalSpeedResult, BodyLimitIsOnTheFirstValue) {
    kit::ServerProc srv;
    const std::size_t limit = 16384;
    // The fixed parts take 25 + 2 = 27 bytes, so a total of 16384 leaves 16357 letters.
    auto withError = [](std::size_t total) {
        // {"error":"aaa…"} of exactly total bytes.
        const std::string head = "{\"payload_mb\":1,\"error\":\"", tail = "\"}";
        return head + std::string(total - head.size() - tail.size(), 'a') + tail;
    };
    // A value that ends exactly at the limit is still read whole.
    auto exact = postResult(srv, withError(limit));
    EXPECT_EQ(exact.status, 200);
    // One byte more puts the closing brace beyond the limit, so the value is incomplete and is
    // refused as unreadable.
    auto over = postResult(srv, withError(limit + 1));
    EXPECT_EQ(over.status, 400);
    EXPECT_EQ(over.body, "{\"error\":\"invalid payload\"}\n");
    // A complete first value followed by more than the limit of anything.
    auto tail = postResult(srv, "{\"payload_mb\":2}" + std::string(3 * limit, 'x'));
    // The value is complete long before the limit, so the 49152 bytes behind it do not matter.
    EXPECT_EQ(tail.status, 200);
    EXPECT_TRUE(kit::Like(tail.body, "*\"payload_mb\":2,*")) << tail.body;
}

TEST(LocalSpeedHistory, KeepsTheNewestThreeAcrossARestart) {
    kit::TempDir data;
    kit::ServerProc::Options o;
    // Both servers get the same directory, which is what carries the history over the restart.
    o.env["DATA_DIR"] = data.path();
    std::string before;
    {
        kit::ServerProc srv(o);
        auto empty = srv.get("/api/v1/speed/local/history");
        ASSERT_TRUE(empty.ok());
        EXPECT_EQ(empty->status, 200);
        EXPECT_EQ(empty->body, "null\n");
        // One result more than are kept, so r1 must already be gone when the list is read.
        for (int i = 1; i <= 4; ++i)
            EXPECT_EQ(postResult(srv, fmt::format("{{\"timestamp\":\"r{}\",\"payload_mb\":{}}}", i, i)).status, 200);
        auto h = srv.get("/api/v1/speed/local/history");
        ASSERT_TRUE(h.ok());
        auto list = base::DecodeJSON(h->body);
        ASSERT_TRUE(list.ok()) << h->body;
        ASSERT_EQ(list->size(), 3u) << h->body;
        // Newest first: r4, r3, r2.
        EXPECT_EQ((*list)[0]["timestamp"], "r4");
        EXPECT_EQ((*list)[1]["timestamp"], "r3");
        EXPECT_EQ((*list)[2]["timestamp"], "r2");
        before = h->body;
        // The file holds the same list, newest first.
        auto file = base::DecodeJSON(data.read("local_transfer_history.json"));
        ASSERT_TRUE(file.ok());
        // Decoding and encoding again removes differences in layout, so the file is compared by
        // content and order. The newline belongs to the HTTP answer.
        EXPECT_EQ(base::EncodeJSON(*file).value() + "\n", before);
        srv.proc().signal(SIGTERM);
        // Waits for a clean exit, so that the second server does not start while the first still
        // uses the directory.
        EXPECT_EQ(srv.proc().wait(15000ms), 0);
    }
    kit::ServerProc again(o);
    auto h = again.get("/api/v1/speed/local/history");
    ASSERT_TRUE(h.ok());
    // Compared as text: the restart may change neither the values nor their order or form.
    EXPECT_EQ(h->body, before);
    // The next result pushes the oldest out.
    EXPECT_EQ(postResult(again, "{\"timestamp\":\"r5\"}").status, 200);
    auto next = again.get("/api/v1/speed/local/history");
    ASSERT_TRUE(next.ok());
    auto list = base::DecodeJSON(next->body);
    ASSERT_TRUE(list.ok());
    ASSERT_EQ(list->size(), 3u);
    // r2, the oldest of the three loaded from the file, has made way for r5.
    EXPECT_EQ((*list)[0]["timestamp"], "r5");
    EXPECT_EQ((*list)[1]["timestamp"], "r4");
    EXPECT_EQ((*list)[2]["timestamp"], "r3");
}

TEST(LocalSpeedConfig, ShowsTheConfiguredValues) {
    struct Row {
        std::map<std::string, std::string> env;
        std::string want;
    };
    // Durations are shown in whole seconds with the fraction cut off, not rounded: 0.5 becomes 0,
    // 1.5 becomes 1 and 2.9 becomes 2. A variable that is not set shows its default, as the
    // payload of 32 does in the last row.
    const std::vector<Row> rows = {
        {{}, "{\"broadband_duration_sec\":15,\"local_transfer_duration_sec\":10,\"local_transfer_payload_mb\":32}\n"},
        {{{"LOCAL_TRANSFER_TEST_SEC", "0.5"}, {"BROADBAND_TEST_SEC", "30"}, {"LOCAL_TRANSFER_PAYLOAD_MB", "100"}},
         "{\"broadband_duration_sec\":30,\"local_transfer_duration_sec\":0,\"local_transfer_payload_mb\":100}\n"},
        {{{"LOCAL_TRANSFER_TEST_SEC", "2.9"}, {"BROADBAND_TEST_SEC", "1.5"}},
         "{\"broadband_duration_sec\":1,\"local_transfer_duration_sec\":2,\"local_transfer_payload_mb\":32}\n"},
    };
    for (const auto& row : rows) {
        kit::ServerProc::Options o;
        // The values come from the environment of the process, so each row needs a server of its
        // own.
        o.env = row.env;
        kit::ServerProc srv(o);
        auto r = srv.get("/api/v1/speed/config");
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->header("content-type"), "application/json; charset=utf-8");
        EXPECT_EQ(r->body, row.want);
    }
}
