// HEAD on every registered route: a route that names its methods refuses it,
// a route that takes any method answers it as GET without a body.
#include <gtest/gtest.h>

#include <string>

#include "kit/kit.hpp"

namespace {

using namespace std::chrono_literals;

TEST(RouteMethods, HeadIsGetOnlyWhereAnyMethodIsTaken) {
    kit::ServerProc srv;
    // Gives "/" and "/index.html" a page with content, so that an empty body comes from HEAD and
    // not from an empty file.
    srv.dir().write("web/index.html", "<p>home</p>\n");
    struct Case {
        const char* path;
        bool anyMethod;
    };
    const Case cases[] = {
        {"/healthz", true},
        {"/api/v1/summary", true},
        {"/api/v1/connectivity/websites", true},
        {"/api/v1/connectivity/websites/run", false},
        {"/api/v1/network", true},
        {"/api/v1/network/nat/run", false},
        {"/api/v1/probe/run", false},
        {"/api/v1/speed/config", true},
        {"/api/v1/speed/local/history", true},
        {"/api/v1/speed/local/result", false},
        {"/api/v1/speed/local/ping", true},
        {"/api/v1/speed/local/download", true},
        {"/api/v1/speed/local/upload", false},
        {"/api/v1/timeseries", true},
        {"/api/v1/settings", false},
        {"/api/v1/events", true},
        {"/api/v1/network/ipv6/renew", false},
        {"/metrics", true},
        {"/", true},
        {"/index.html", true},
    };
    for (const auto& c : cases) {
        // A raw connection shows every byte sent, where an HTTP client would expect no body after
        // HEAD and could hide a stray one. "Connection: close" lets the read end with the answer.
        kit::RawConn conn("127.0.0.1", srv.port());
        ASSERT_TRUE(conn.send(std::string("HEAD ") + c.path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
        std::string answer = conn.readUntilClose(10s);
        auto end = answer.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos) << c.path << ": " << answer;
        // "HTTP/1.1 " is nine characters long, so the number read from there is the status, as in
        // "HTTP/1.1 405".
        int status = std::atoi(answer.c_str() + 9);
        // Only 405 or not is compared; a route that takes any method may still answer with another
        // error status.
        EXPECT_EQ(status == 405, !c.anyMethod) << c.path << ": " << status;
        EXPECT_EQ(answer.substr(end + 4), "") << c.path;  // no body, whatever the status
    }
}

}  // namespace
