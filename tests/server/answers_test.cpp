// The server binary's answer heads as a client reads them off the socket:
// one Connection header that tells what the connection will do, and no
// interim answer a request did not ask for.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "base/strings.hpp"
#include "kit/kit.hpp"

using namespace kit;
using namespace std::chrono_literals;

namespace {

// The values of every header line called name in an answer's head.
std::vector<std::string> headerValues(const std::string& head, const std::string& name) {
    std::vector<std::string> out;
    // The search starts at the CRLF that ends the status line, so the status line itself is not
    // taken for a header.
    std::size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos + 2 < head.size()) {
        std::size_t end = head.find("\r\n", pos + 2);
        // The last line may lack its CRLF: it is then read to the end of head, and the npos in end
        // stops the loop.
        std::string line = head.substr(pos + 2, end == std::string::npos ? std::string::npos : end - pos - 2);
        auto colon = line.find(':');
        if (colon != std::string::npos && base::ToLowerASCII(line.substr(0, colon)) == base::ToLowerASCII(name)) {
            std::string v = line.substr(colon + 1);
            v.erase(0, v.find_first_not_of(' '));
            // Values are lower-cased like the names, so "Keep-Alive" and "keep-alive" compare
            // equal; callers must expect lower case.
            out.push_back(base::ToLowerASCII(v));
        }
        pos = end;
    }
    return out;
}

// A client that sends its whole request, may end its sending side, and
// reads what comes back until the server closes or max passes.
std::string exchange(int port, const std::string& request, bool halfClose, std::chrono::milliseconds max) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string got;
    // MSG_NOSIGNAL turns a send to a closed peer into an error instead of a SIGPIPE that would end
    // the test process. A failed connect or a short send returns an empty string.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        // Only the sending side ends: the server reads end of stream while its answer can still
        // come back.
        if (halfClose)
            ::shutdown(fd, SHUT_WR);
        auto deadline = std::chrono::steady_clock::now() + max;
        char buf[65536];
        for (;;) {
            // The time left is worked out anew each round, so max bounds the whole exchange and
            // not each read.
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{fd, POLLIN, 0};
            // Testing left first also keeps a negative timeout from poll, which would wait without
            // limit.
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                break;
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            // A close by the server and a read error both end here, and a timeout above; the
            // caller gets the bytes so far without learning which it was.
            if (n <= 0)
                break;
            got.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return got;
}

TEST(AnswerHeads, AnEventStreamCarriesOneConnectionHeader) {
    ServerProc s;
    struct Case {
        const char* name;
        std::string request;
        const char* connection;
    };
    // Under HTTP/1.0 the expected value is close even when the client asks to keep the connection.
    const Case cases[] = {
        {"http/1.1", "GET /api/v1/events HTTP/1.1\r\nHost: t\r\n\r\n", "keep-alive"},
        {"http/1.1 asking to close", "GET /api/v1/events HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", "close"},
        {"http/1.0", "GET /api/v1/events HTTP/1.0\r\n\r\n", "close"},
        {"http/1.0 asking to keep", "GET /api/v1/events HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "close"},
    };
    for (const auto& c : cases) {
        RawConn conn("127.0.0.1", s.port());
        ASSERT_TRUE(conn.send(c.request)) << c.name;
        std::string got = conn.readUntil("event: summary", 10s);
        auto end = got.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos) << c.name << ": " << got;
        // The cut at end + 2 keeps the CRLF of the last header line and drops the blank line and
        // the events after it.
        std::string head = got.substr(0, end + 2);
        EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << c.name << ": " << head;
        // Comparing the whole list fails on a missing header and on a second one, not just on a
        // wrong value.
        EXPECT_EQ(headerValues(head, "Connection"), std::vector<std::string>{c.connection}) << c.name << ": " << head;
        EXPECT_EQ(headerValues(head, "Content-Type"), std::vector<std::string>{"text/event-stream"}) << c.name;
    }
}

TEST(AnswerHeads, OnlyARequestThatAsksGetsOneHundredContinue) {
    ServerProc s;
    struct Case {
        const char* name;
        std::string request;
        bool halfClose;
    };
    // The one case that does not half-close asks for Connection: close, so exchange can end at the
    // server's close and need not wait out its 20 seconds.
    const Case cases[] = {
        {"download, half-closed", "GET /api/v1/speed/local/download?mb=1 HTTP/1.1\r\nHost: t\r\n\r\n", true},
        {"download, then close",
         "GET /api/v1/speed/local/download?mb=1 HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", true},
        {"timed download, half-closed", "GET /api/v1/speed/local/download?sec=0.5 HTTP/1.1\r\nHost: t\r\n\r\n", true},
        {"ping, half-closed", "GET /api/v1/speed/local/ping HTTP/1.1\r\nHost: t\r\n\r\n", true},
        {"download", "GET /api/v1/speed/local/download?mb=1 HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", false},
    };
    for (const auto& c : cases) {
        std::string got = exchange(s.port(), c.request, c.halfClose, 20s);
        // The final status has to be the very first bytes, so an interim answer ahead of it fails
        // here; the next check looks through the rest.
        EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << c.name << ": " << got.substr(0, 200);
        EXPECT_EQ(got.find("100 Continue"), std::string::npos) << c.name;
    }
    // The download's whole body still arrives for the half-closed client.
    std::string got = exchange(s.port(), cases[0].request, true, 20s);
    // mb=1 is 1048576 body bytes; the head and the chunk framing come on top, hence strictly more.
    EXPECT_GT(got.size(), 1048576u);
    // The zero-length chunk ends a chunked body, so its presence shows that the answer was
    // finished and not cut off.
    EXPECT_TRUE(got.ends_with("\r\n0\r\n\r\n")) << got.size();

    // A client that asks still gets its interim answer before it sends.
    RawConn up("127.0.0.1", s.port());
    // Only the head goes out here; the five body bytes wait until the interim answer has been
    // read.
    ASSERT_TRUE(
        up.send("POST /api/v1/speed/local/upload HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: "
                "100-continue\r\n\r\n"));
    EXPECT_NE(up.readUntil("\r\n\r\n", 10s).find("HTTP/1.1 100 Continue\r\n"), std::string::npos);
    ASSERT_TRUE(up.send("hello"));
    EXPECT_NE(up.readUntil("\"received_bytes\":5", 10s).find("HTTP/1.1 200 OK"), std::string::npos);
}

}  // namespace
