// The notification routes of the server binary against fake Bark and
// PushPlus servers, and notifications on the event stream.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <mutex>

#include "api/handler.hpp"
#include "base/json.hpp"
#include "kit/kit.hpp"

using namespace kit;

namespace {

const std::string kBarkKey = "BarkKey/Private 7";
const std::string kToken = "PushPlusToken-0xDEAD";

// A push service that answers each request with the status and body it is
// given, or holds it until the client leaves.
struct PushService {
    std::mutex mu;
    int status = 200;
    std::string body;
    std::vector<std::string> paths;
    std::atomic<bool> hold{false};
    std::atomic<int> requests{0};
    FakeHttp http{[this](httpd::Request& r, httpd::ResponseWriter& w) {
        (void)r.ReadBody(1 << 16);
        int st;
        std::string b;
        {
            std::lock_guard lk(mu);
            paths.push_back(r.rawPath);
            st = status;
            b = body;
        }
        requests++;
        if (hold)
            r.ctx->WaitFor(std::chrono::seconds(30));
        w.WriteHeader(st);
        w.Write(b);
    }};
    void answer(int st, std::string b) {
        std::lock_guard lk(mu);
        status = st;
        body = std::move(b);
    }
};

HttpResponse call(ServerProc& srv, const std::string& method, const std::string& target, std::string body = "") {
    HttpRequest r;
    r.method = method;
    r.target = target;
    r.body = std::move(body);
    if (!r.body.empty())
        r.headers = {{"Content-Type", "application/json"}};
    auto res = srv.request(r);
    EXPECT_TRUE(res.ok()) << method << " " << target;
    return res.ok() ? *res : HttpResponse{};
}

// Changes some settings as the web page does: read all, send all back.
void configure(ServerProc& srv, const base::Json& changes) {
    auto current = base::DecodeJSON(call(srv, "GET", "/api/v1/settings").body).value();
    current.update(changes);
    auto res = call(srv, "PUT", "/api/v1/settings", base::EncodeJSON(current).value());
    ASSERT_EQ(res.status, 200) << res.body;
}

void expectNoSecrets(ServerProc& srv, const std::string& when) {
    std::string log = srv.proc().output();
    EXPECT_EQ(log.find(kBarkKey), std::string::npos) << when << "\n" << log;
    EXPECT_EQ(log.find("BarkKey%2FPrivate%207"), std::string::npos) << when << "\n" << log;
    EXPECT_EQ(log.find(kToken), std::string::npos) << when << "\n" << log;
}

}  // namespace

TEST(NotificationRoutes, PushTestsAnswerAsTheChannelDid) {
    PushService bark, pushplus;
    ServerProc srv({.env = {{"PUSHPLUS_SEND_URL", pushplus.http.url("/send")}}});
    ASSERT_TRUE(srv.proc().running()) << srv.proc().output();

    // Not configured yet.
    struct Refusal {
        const char* method;
        const char* path;
        int status;
        const char* body;
    } refusals[] = {
        {"GET", "/api/v1/notifications/bark/test", 405, R"({"error":"method not allowed"})"},
        {"PUT", "/api/v1/notifications/pushplus/test", 405, R"({"error":"method not allowed"})"},
        {"POST", "/api/v1/notifications/bark/test", 400, R"({"error":"bark device key is empty"})"},
        {"POST", "/api/v1/notifications/pushplus/test", 400, R"({"error":"pushplus token is empty"})"},
    };
    for (const auto& c : refusals) {
        auto res = call(srv, c.method, c.path);
        EXPECT_EQ(res.status, c.status) << c.method << " " << c.path;
        EXPECT_EQ(res.body, std::string(c.body) + "\n") << c.method << " " << c.path;
        EXPECT_EQ(res.header("content-type"), "application/json; charset=utf-8");
    }
    EXPECT_EQ(bark.requests.load() + pushplus.requests.load(), 0);

    configure(srv,
              {{"bark_server_url", bark.http.url("/push")}, {"bark_device_key", kBarkKey}, {"pushplus_token", kToken}});
    struct Case {
        const char* path;
        PushService* fake;
        int status;
        std::string body;
        int wantStatus;
        std::string want;
    } cases[] = {
        {"/api/v1/notifications/bark/test", &bark, 200, "{}", 200, R"({"status":"sent"})"},
        {"/api/v1/notifications/bark/test", &bark, 400, " bad request ", 400, R"({"error":"HTTP 400: bad request"})"},
        {"/api/v1/notifications/bark/test", &bark, 403, "", 400, R"({"error":"HTTP 403"})"},
        {"/api/v1/notifications/bark/test", &bark, 404, "unknown " + kBarkKey, 400,
         R"({"error":"HTTP 404: unknown ***"})"},
        {"/api/v1/notifications/pushplus/test", &pushplus, 200, R"({"code":200,"msg":"ok"})", 200,
         R"({"status":"sent"})"},
        {"/api/v1/notifications/pushplus/test", &pushplus, 200, R"({"code":903,"msg":""})", 400,
         R"({"error":"pushplus: HTTP 200"})"},
        {"/api/v1/notifications/pushplus/test", &pushplus, 200, R"({"code":900,"msg":"bad )" + kToken + "\"}", 400,
         R"({"error":"pushplus: bad ***"})"},
        {"/api/v1/notifications/pushplus/test", &pushplus, 500, "not json", 400, R"({"error":"pushplus: HTTP 500"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.status) + " " + c.body);
        c.fake->answer(c.status, c.body);
        auto res = call(srv, "POST", c.path);
        EXPECT_EQ(res.status, c.wantStatus);
        EXPECT_EQ(res.body, c.want + "\n");
        expectNoSecrets(srv, c.path);
    }
    {
        std::lock_guard lk(bark.mu);
        ASSERT_FALSE(bark.paths.empty());
        EXPECT_EQ(bark.paths.back(), "/BarkKey%2FPrivate%207");
    }

    // A server that is gone answers with the client's error, without the key.
    configure(srv, {{"bark_server_url", "http://127.0.0.1:" + std::to_string(FreePort())}});
    auto gone = call(srv, "POST", "/api/v1/notifications/bark/test");
    EXPECT_EQ(gone.status, 400);
    EXPECT_EQ(gone.body.find("BarkKey"), std::string::npos) << gone.body;
    // Nothing is kept by a test message.
    EXPECT_EQ(call(srv, "GET", "/api/v1/notifications/events").body, "{\"events\":[]}\n");
    expectNoSecrets(srv, "end");
}

TEST(NotificationRoutes, EventsRouteListsNothingOnAFreshServer) {
    ServerProc srv;
    for (const char* q : {"", "?since=0", "?since=abc", "?since=-1"}) {
        for (const char* method : {"GET", "POST"}) {
            auto res = call(srv, method, std::string("/api/v1/notifications/events") + q);
            EXPECT_EQ(res.status, 200) << q;
            EXPECT_EQ(res.body, "{\"events\":[]}\n") << q;
        }
    }
}

TEST(NotificationRoutes, SigtermWhileAPushTestStallsExitsAtOnce) {
    PushService bark;
    bark.hold = true;
    ServerProc srv;
    configure(srv, {{"bark_server_url", bark.http.url()}, {"bark_device_key", kBarkKey}});
    std::thread client([&] {
        HttpRequest r;
        r.method = "POST";
        r.target = "/api/v1/notifications/bark/test";
        (void)srv.request(r);
    });
    ASSERT_TRUE(Eventually([&] { return bark.requests.load() == 1; }, 5s));
    auto t0 = std::chrono::steady_clock::now();
    srv.proc().signal(SIGTERM);
    EXPECT_EQ(srv.proc().wait(5s), 0) << srv.proc().output();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    client.join();
    expectNoSecrets(srv, "after SIGTERM");
}
