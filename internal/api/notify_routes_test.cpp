// The notification routes of the server binary against fake Bark and
// PushPlus servers, and the events route over a ring that holds events.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cctype>
#include <functional>
#include <mutex>

#include "api/handler.hpp"
#include "base/json.hpp"
#include "kit/kit.hpp"
#include "probe/notify/notify.hpp"

using namespace kit;

namespace {

// The slash and the blank must be percent-encoded in a URL path, so this key has two spellings,
// raw and encoded, and the tests look for both.
const std::string kBarkKey = "BarkKey/Private 7";
const std::string kToken = "PushPlusToken-0xDEAD";

// A push service that answers each request with the status and body it is
// given, or holds it until the client leaves.
struct PushService {
    // Guards the answer and the list of paths, which a request handler uses while the test changes
    // or reads them.
    std::mutex mu;
    int status = 200;
    std::string body;
    // Paths as they came over the wire, before percent-decoding, so that a test can see how the
    // key was encoded.
    std::vector<std::string> paths;
    // When set, the answer's body is made from the request and its body.
    std::function<std::string(const httpd::Request&, const std::string&)> echo;
    // Atomic because it is read outside the lock, as is the counter below.
    std::atomic<bool> hold{false};
    std::atomic<int> requests{0};
    // Declared last on purpose: members are destroyed in reverse order, so the server goes before
    // the lock, the strings and the counters its handler uses.
    FakeHttp http{[this](httpd::Request& r, httpd::ResponseWriter& w) {
        // At most 64 KiB are read, and a body that cannot be read counts as empty.
        std::string got = r.ReadBody(1 << 16).value_or("");
        int st;
        std::string b;
        {
            // The lock covers only the copying of the answer. Waiting or writing under it would
            // block answer() and other requests for as long as a stalled one lasts.
            std::lock_guard lk(mu);
            paths.push_back(r.rawPath);
            st = status;
            // A set echo wins over the fixed body, while the status still comes from the field.
            b = echo ? echo(r, got) : body;
        }
        // Counted before the wait below, so a test can tell that a request has arrived although it
        // is not answered yet.
        requests++;
        // The wait ends early when the request's context does, that is, when the client leaves;
        // otherwise the answer follows after 30 seconds.
        if (hold)
            r.ctx->WaitFor(std::chrono::seconds(30));
        w.WriteHeader(st);
        w.Write(b);
    }};
    // Sets status and body under one lock, so no request gets the new status with the old body.
    void answer(int st, std::string b) {
        std::lock_guard lk(mu);
        status = st;
        body = std::move(b);
    }
};

// A request that gets no response is recorded as a test failure and yields an empty response with
// which the caller can go on.
HttpResponse call(ServerProc& srv, const std::string& method, const std::string& target, std::string body = "") {
    HttpRequest r;
    r.method = method;
    r.target = target;
    r.body = std::move(body);
    // Only a request with a body carries a content type.
    if (!r.body.empty())
        r.headers = {{"Content-Type", "application/json"}};
    auto res = srv.request(r);
    EXPECT_TRUE(res.ok()) << method << " " << target;
    return res.ok() ? *res : HttpResponse{};
}

// Changes some settings as the web page does: read all, send all back.
void configure(ServerProc& srv, const base::Json& changes) {
    auto current = base::DecodeJSON(call(srv, "GET", "/api/v1/settings").body).value();
    // Overwrites just the keys named in changes; the others go back with the values that were
    // read.
    current.update(changes);
    auto res = call(srv, "PUT", "/api/v1/settings", base::EncodeJSON(current).value());
    // A failed ASSERT leaves this helper only, not the test that called it.
    ASSERT_EQ(res.status, 200) << res.body;
}

void expectNoSecrets(ServerProc& srv, const std::string& when) {
    // Searches the output collected so far for the key, its percent-encoded form and the token, so
    // the check can be repeated after each step.
    std::string log = srv.proc().output();
    EXPECT_EQ(log.find(kBarkKey), std::string::npos) << when << "\n" << log;
    EXPECT_EQ(log.find("BarkKey%2FPrivate%207"), std::string::npos) << when << "\n" << log;
    EXPECT_EQ(log.find(kToken), std::string::npos) << when << "\n" << log;
}

}  // namespace

TEST(NotificationRoutes, PushTestsAnswerAsTheChannelDid) {
    PushService bark, pushplus;
    // The PushPlus address is given through the environment at start, whereas the Bark address is
    // a setting and follows later through configure().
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
        // The JSON answers end in a newline, which the table leaves out.
        EXPECT_EQ(res.body, std::string(c.body) + "\n") << c.method << " " << c.path;
        EXPECT_EQ(res.header("content-type"), "application/json; charset=utf-8");
    }
    // None of the refused calls may have reached a push service.
    EXPECT_EQ(bark.requests.load() + pushplus.requests.load(), 0);

    configure(srv,
              {{"bark_server_url", bark.http.url("/push")}, {"bark_device_key", kBarkKey}, {"pushplus_token", kToken}});
    // Whatever the service's own status, a failed push is answered with 400. Bark fails by HTTP
    // status, with the body trimmed and added if there is one. PushPlus can fail with HTTP 200,
    // since the code in its JSON counts: 903 with an empty msg falls back to "HTTP 200" as the
    // text. A secret repeated by the service comes back as ***.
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
        // Names the row in each failure message, as many rows share one path.
        SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.status) + " " + c.body);
        c.fake->answer(c.status, c.body);
        auto res = call(srv, "POST", c.path);
        EXPECT_EQ(res.status, c.wantStatus);
        EXPECT_EQ(res.body, c.want + "\n");
        // Checked after each row, so a leak is reported with the path that caused it.
        expectNoSecrets(srv, c.path);
    }
    {
        std::lock_guard lk(bark.mu);
        ASSERT_FALSE(bark.paths.empty());
        // The encoded slash keeps the key a single path segment. The /push of the configured URL
        // does not appear in the path that is requested.
        EXPECT_EQ(bark.paths.back(), "/BarkKey%2FPrivate%207");
    }

    // A server that is gone answers with the client's error, without the key.
    configure(srv, {{"bark_server_url", "http://127.0.0.1:" + std::to_string(FreePort())}});
    auto gone = call(srv, "POST", "/api/v1/notifications/bark/test");
    EXPECT_EQ(gone.status, 400);
    // The wording of a connection error is not fixed, so only the absence of the key is checked.
    // "BarkKey" is the part that the raw and the encoded spelling share.
    EXPECT_EQ(gone.body.find("BarkKey"), std::string::npos) << gone.body;
    // Nothing is kept by a test message.
    EXPECT_EQ(call(srv, "GET", "/api/v1/notifications/events").body, "{\"events\":[]}\n");
    expectNoSecrets(srv, "end");
}

TEST(NotificationRoutes, EventsRouteListsNothingOnAFreshServer) {
    ServerProc srv;
    // With no events, a missing, valid, unreadable or negative since gives the same empty array.
    // The route checks no method, so POST answers as GET does.
    for (const char* q : {"", "?since=0", "?since=abc", "?since=-1"}) {
        for (const char* method : {"GET", "POST"}) {
            auto res = call(srv, method, std::string("/api/v1/notifications/events") + q);
            EXPECT_EQ(res.status, 200) << q;
            EXPECT_EQ(res.body, "{\"events\":[]}\n") << q;
        }
    }
}

TEST(NotificationRoutes, EventsRouteSinceSelectsFromTheKeptEvents) {
    // The routes of this process, so that the ring holds events first.
    TempDir dir;
    auto cfg = probe::DefaultConfig();
    cfg.DataDir = dir.path();
    auto service = probe::NewService(cfg);
    auto on = service->GetMutableSettings();
    on.NotificationsEnabled = true;
    // Notifications are on while neither channel can deliver, so the events listed below are kept
    // without any delivery.
    on.ClientNotificationEnabled = false;
    on.BarkEnabled = true;  // without a key: no channel delivers
    EXPECT_TRUE(service->applyMutableSettings(false, on).ok());
    // The three events get the ids 1, 2 and 3, on which the table below relies.
    for (const char* title : {"一", "二", "三"})
        service->components().notify.push("lan_interface_up", "info", title, "eth0");
    auto handler = api::NewHandler(service);
    httpd::Router router;
    handler->Register(router);
    // Held by pointer so that it can be stopped before the service is closed.
    auto http = std::make_unique<FakeHttp>(router);
    const std::string hp = "127.0.0.1:" + std::to_string(http->port());

    const std::vector<std::int64_t> all = {1, 2, 3};
    // since is exclusive: since=1 gives 2 and 3. Text that does not parse selects everything, as
    // does a negative number. A number too large for 64 bits keeps its direction: the huge
    // positive one selects nothing, the huge negative one everything. %2B2 decodes to +2 and
    // leaves 3, and of two since values the first counts.
    struct Case {
        const char* query;
        std::vector<std::int64_t> ids;
    } cases[] = {
        {"", all},
        {"?since=0", all},
        {"?since=abc", all},
        {"?since=", all},
        {"?since=+1", all},  // "+" in a query is a blank, which does not parse
        {"?since=-1", all},
        {"?since=-99999999999999999999", all},
        {"?since=1", {2, 3}},
        {"?since=%2B2", {3}},
        {"?since=2&since=0", {3}},
        {"?since=3", {}},
        {"?since=7", {}},
        {"?since=99999999999999999999", {}},
    };
    for (const auto& c : cases) {
        for (const char* method : {"GET", "POST"}) {
            SCOPED_TRACE(std::string(method) + " " + c.query);
            HttpRequest r;
            r.method = method;
            r.target = std::string("/api/v1/notifications/events") + c.query;
            auto res = Http(hp, r);
            ASSERT_TRUE(res.ok());
            EXPECT_EQ(res->status, 200);
            auto j = base::DecodeJSON(res->body).value();
            ASSERT_TRUE(j["events"].is_array()) << res->body;
            // Comparing the ids in order checks the selection and the oldest-first order together.
            std::vector<std::int64_t> ids;
            for (const auto& e : j["events"])
                ids.push_back(e["id"].get<std::int64_t>());
            EXPECT_EQ(ids, c.ids);
            if (c.ids.empty()) {
                // An empty selection must be [] in the raw text too, the same as on a fresh
                // server.
                EXPECT_EQ(res->body, "{\"events\":[]}\n");
            }
        }
    }
    // The HTTP server goes first, so that no route can run on a service that is already closed.
    http.reset();
    service->Close();
}

namespace {

// Every spelling in which a service may repeat a secret it was sent.
std::vector<std::string> formsOf(const std::string& secret) {
    // Drops the quotes around an encoded JSON string, leaving only its escaped content, which can
    // then be found inside a longer string.
    auto quoted = [](std::string s) { return s.substr(1, s.size() - 2); };
    std::string pct;
    // Unsigned, because isalnum is undefined for negative values and a byte above 127 must format
    // as two hex digits. Letters, digits and - . _ ~ stay as they are; the rest is encoded, so
    // "x/y z" becomes "x%2Fy%20z".
    for (unsigned char c : secret) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
            pct.push_back(static_cast<char>(c));
        else
            pct += fmt::format("%{:02X}", c);
    }
    return {secret, quoted(base::EncodeJSON(base::Json(secret)).value()), quoted(nlohmann::json(secret).dump()), pct};
}

}  // namespace

TEST(NotificationRoutes, PushTestAnswersNeverCarryAnEchoedSecret) {
    // Angle brackets, ampersand, quote, slash and blank make the raw, JSON and percent-encoded
    // spellings of the key differ from one another.
    const std::string key = "Key<1>&\"x/y z";
    const std::string token = "Tok<en>&\"99";
    PushService bark, pushplus;
    // Each echoes what it was sent, as an error answer may.
    bark.status = 400;
    // Repeats the key twice, decoded from path and still encoded from rawPath; substr(1) drops the
    // leading slash. It is set before the server starts, so no request can run meanwhile.
    bark.echo = [](const httpd::Request& r, const std::string&) {
        return base::EncodeJSON(
                   base::Json{{"code", 400}, {"message", "no device " + r.path.substr(1) + " at " + r.rawPath}})
            .value();
    };
    // Puts the whole request body into msg, so text that was already escaped in that body is
    // escaped a second time. The HTTP status stays 200, and code 903 makes it a failure.
    pushplus.echo = [](const httpd::Request&, const std::string& body) {
        return base::EncodeJSON(base::Json{{"code", 903}, {"msg", "invalid request: " + body}}).value();
    };
    ServerProc srv({.env = {{"PUSHPLUS_SEND_URL", pushplus.http.url("/send")}}});
    configure(srv, {{"bark_server_url", bark.http.url()}, {"bark_device_key", key}, {"pushplus_token", token}});
    struct Case {
        const char* path;
        std::string secret;
        // The start of the error text, which shows that the service's message was passed on and
        // not replaced by a general one.
        const char* lead;
    } cases[] = {
        {"/api/v1/notifications/bark/test", key, "HTTP 400: "},
        {"/api/v1/notifications/pushplus/test", token, "pushplus: invalid request: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto res = call(srv, "POST", c.path);
        EXPECT_EQ(res.status, 400);
        auto error = base::DecodeJSON(res.body).value()["error"].get<std::string>();
        EXPECT_TRUE(error.starts_with(c.lead)) << error;
        // Without this check, an answer that simply dropped the echoed text would pass the
        // searches below.
        EXPECT_NE(error.find("***"), std::string::npos) << error;
        // Searches the decoded error, the raw answer and the server's output, since an escaped
        // spelling may show in one and not in another.
        for (const auto& form : formsOf(c.secret)) {
            EXPECT_EQ(error.find(form), std::string::npos) << form << " in " << error;
            EXPECT_EQ(res.body.find(form), std::string::npos) << form << " in " << res.body;
            EXPECT_EQ(srv.proc().output().find(form), std::string::npos) << form;
        }
    }
}

TEST(NotificationRoutes, SigtermWhileAPushTestStallsExitsAtOnce) {
    PushService bark;
    // Set before the server can send anything, so the first push is sure to stall.
    bark.hold = true;
    ServerProc srv;
    configure(srv, {{"bark_server_url", bark.http.url()}, {"bark_device_key", kBarkKey}});
    // The call blocks until the server answers or goes away, so it needs its own thread. Its
    // result does not matter, as the server is stopped under it.
    std::thread client([&] {
        HttpRequest r;
        r.method = "POST";
        r.target = "/api/v1/notifications/bark/test";
        (void)srv.request(r);
    });
    // The signal must come while the push is in flight; sent earlier, it would only test an idle
    // server.
    ASSERT_TRUE(Eventually([&] { return bark.requests.load() == 1; }, 5s));
    auto t0 = std::chrono::steady_clock::now();
    srv.proc().signal(SIGTERM);
    EXPECT_EQ(srv.proc().wait(5s), 0) << srv.proc().output();
    // Far below the 30 seconds for which the fake holds its answer, so a server that waited for
    // the push would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    // The thread uses srv by reference and must end before srv is destroyed.
    client.join();
    expectNoSecrets(srv, "after SIGTERM");
}
