// The server binary as a user runs it: start-up, configuration, health,
// authentication, the access log and shutdown.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "base/json.hpp"
#include "kit/kit.hpp"

using namespace kit;

namespace {

// Builds the Authorization value of HTTP Basic authentication: base64 over user:pass, three bytes
// in and four characters out per round. For u and p the three bytes u:p become dTpw.
std::string basic(const std::string& user, const std::string& pass) {
    static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string in = user + ":" + pass, out;
    for (size_t i = 0; i < in.size(); i += 3) {
        // The cast keeps a byte above 127 from being sign-extended over the rest of the 24-bit
        // group.
        unsigned v = static_cast<unsigned char>(in[i]) << 16;
        if (i + 1 < in.size())
            v |= static_cast<unsigned char>(in[i + 1]) << 8;
        if (i + 2 < in.size())
            v |= static_cast<unsigned char>(in[i + 2]);
        out += tbl[(v >> 18) & 63];
        out += tbl[(v >> 12) & 63];
        // A short last group is padded: one byte left gives two '=', two bytes give one.
        // admin:s3cret:x has 14 bytes, so its last group holds two and the text ends in a single
        // '='.
        out += i + 1 < in.size() ? tbl[(v >> 6) & 63] : '=';
        out += i + 2 < in.size() ? tbl[v & 63] : '=';
    }
    return "Basic " + out;
}

// A request that fails in transport is recorded as a test failure but does not stop the test: the
// caller gets a default HttpResponse to compare. A poll through this helper therefore puts up with
// an answer that is not ready yet, but not with a failed request.
HttpResponse mustGet(ServerProc& s, const std::string& target,
                     std::vector<std::pair<std::string, std::string>> hdrs = {}) {
    HttpRequest r;
    r.target = target;
    r.headers = std::move(hdrs);
    auto resp = s.request(r);
    EXPECT_TRUE(resp.ok()) << (resp.ok() ? "" : resp.error().text());
    return resp.ok() ? resp.value() : HttpResponse{};
}

}  // namespace

TEST(ServerStart, HealthAndSummaryAnswerAndBecomeReady) {
    ServerProc s;
    ASSERT_TRUE(s.proc().running()) << s.proc().output();
    auto h = mustGet(s, "/healthz");
    EXPECT_EQ(h.status, 200);
    EXPECT_EQ(h.header("content-type"), "application/json; charset=utf-8");
    // The value of ready is left open here, as the server may answer before it is ready; the poll
    // below waits for true.
    EXPECT_TRUE(Like(h.body, "{\"ready\":*,\"status\":\"ok\",\"time\":\"####-##-## ##:##:##\"}\n")) << h.body;
    ASSERT_TRUE(
        Eventually([&] { return mustGet(s, "/healthz").body.find("\"ready\":true") != std::string::npos; }, 10s));
    auto sum = mustGet(s, "/api/v1/summary");
    EXPECT_EQ(sum.status, 200);
    // The text spans two neighbouring fields, so it pins their order in the body as well as the
    // interval of 10 that applies when this test sets none.
    EXPECT_NE(sum.body.find("\"refresh_interval_sec\":10,\"ready\":true"), std::string::npos) << sum.body;
    EXPECT_EQ(sum.body.find("last_error"), std::string::npos);
    EXPECT_EQ(sum.body.back(), '\n');
    EXPECT_TRUE(s.proc().waitForOutput("[INFO] vantoro listening on :" + std::to_string(s.port()), 2s))
        << s.proc().output();
}

// The fraction is dropped, not rounded up: 2.5 is advertised as 2. The comma in the searched text
// keeps 2.5 or 20 from matching.
TEST(ServerStart, RefreshIntervalIsAdvertisedInWholeSeconds) {
    ServerProc s({.env = {{"REFRESH_INTERVAL_SEC", "2.5"}}});
    ASSERT_TRUE(Eventually(
        [&] { return mustGet(s, "/api/v1/summary").body.find("\"ready\":true") != std::string::npos; }, 10s));
    EXPECT_NE(mustGet(s, "/api/v1/summary").body.find("\"refresh_interval_sec\":2,"), std::string::npos);
}

// The test picks the port itself and polls that address directly, with the fixture's own wait
// turned off. The log line must show the port with a single colon.
TEST(ServerStart, PortWithLeadingColonListens) {
    int port = FreePort();
    ServerProc s({.env = {{"PORT", ":" + std::to_string(port)}}, .waitReady = false});
    ASSERT_TRUE(Eventually([&] { return Get("127.0.0.1:" + std::to_string(port), "/healthz").ok(); }, 10s))
        << s.proc().output();
    EXPECT_TRUE(s.proc().waitForOutput("vantoro listening on :" + std::to_string(port), 2s));
}

// One start that must fail. The name becomes the suffix of the test's name, so it has to be unique
// and made of letters, digits and underscores; line is a piece of the expected output, not the
// whole of it.
struct BadStart {
    const char* name;
    std::map<std::string, std::string> env;
    bool makeWeb;
    const char* line;
};

class ServerRefusesToStart : public ::testing::TestWithParam<BadStart> {};

TEST_P(ServerRefusesToStart, ExitsOneWithItsLine) {
    const auto& c = GetParam();
    // The process is expected to end by itself, so there is no readiness to wait for.
    ServerProc s({.env = c.env, .makeWeb = c.makeWeb, .waitReady = false});
    EXPECT_EQ(s.proc().wait(10s), 1) << s.proc().output();
    EXPECT_NE(s.proc().output().find(c.line), std::string::npos) << s.proc().output();
}

// The port numbers 0 and 65536 lie just outside the range 1 to 65535, while a lone colon and a
// word fail earlier, as no number can be read from them. The blank data directory is set, but only
// to spaces. The last case keeps the environment plain and leaves out the web directory instead.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServerRefusesToStart,
    ::testing::Values(
        BadStart{
            "port_zero", {{"PORT", "0"}}, true, "[ERROR] config validation failed: port must be between 1 and 65535"},
        BadStart{
            "port_too_big", {{"PORT", "65536"}}, true, "config validation failed: port must be between 1 and 65535"},
        BadStart{"lone_colon", {{"PORT", ":"}}, true, "config validation failed: invalid port: "},
        BadStart{"port_word", {{"PORT", "http"}}, true, "config validation failed: invalid port: "},
        BadStart{"blank_data_dir", {{"DATA_DIR", "   "}}, true, "config validation failed: invalid data dir"},
        BadStart{"no_web", {}, false, "[ERROR] web directory not found: "}),
    [](const auto& info) { return std::string(info.param.name); });

// A bad file costs a warning, not the start: each row must still answer /healthz. The port given
// as a JSON number and the text that is not JSON fail while loading; the port given as a string
// loads, and 70000 is then refused when applied.
TEST(ServerStart, BadConfigFileOnlyWarns) {
    struct Row {
        const char* content;
        const char* line;
    } rows[] = {
        {R"({"port": 8081})", "[WARN] failed to load config: "},
        {R"({"port": "70000", "http_timeout_sec": 20})",
         "[WARN] failed to apply config: port must be between 1 and 65535"},
        {"not json", "[WARN] failed to load config: "},
    };
    for (const auto& row : rows) {
        TempDir cfg;
        cfg.write("c.json", row.content);
        ServerProc s({.env = {{"CONFIG", cfg.file("c.json")}}});
        EXPECT_TRUE(s.proc().running()) << row.content << "\n" << s.proc().output();
        EXPECT_EQ(mustGet(s, "/healthz").status, 200) << row.content;
        EXPECT_TRUE(s.proc().waitForOutput(row.line, 2s)) << row.content << "\n" << s.proc().output();
    }
}

// Both sources set the same key to different values, 7 in the file and 3 in the environment, so
// the advertised number tells which one was used.
TEST(ServerStart, ConfigFileWinsOverEnvironment) {
    TempDir cfg;
    cfg.write("c.json", R"({"refresh_interval_sec": 7})");
    ServerProc s({.env = {{"CONFIG", cfg.file("c.json")}, {"REFRESH_INTERVAL_SEC", "3"}}});
    ASSERT_TRUE(Eventually(
        [&] { return mustGet(s, "/api/v1/summary").body.find("\"ready\":true") != std::string::npos; }, 10s));
    EXPECT_NE(mustGet(s, "/api/v1/summary").body.find("\"refresh_interval_sec\":7,"), std::string::npos);
}

TEST(ServerStart, PortInUseEndsWithServerError) {
    ServerProc first;
    // The first server must stay alive until the second has exited, since it is what holds the
    // port. The port itself is valid, so the failure comes from listening and not from the
    // configuration check.
    ServerProc second({.env = {{"PORT", std::to_string(first.port())}}, .waitReady = false});
    EXPECT_EQ(second.proc().wait(10s), 1);
    EXPECT_NE(second.proc().output().find("[ERROR] server error: "), std::string::npos) << second.proc().output();
}

// Only the user name is set, and requests without credentials still get their 200.
TEST(Auth, OffUnlessBothCredentialsAreSet) {
    ServerProc s({.env = {{"BASIC_AUTH_USER", "admin"}}});
    EXPECT_EQ(mustGet(s, "/healthz").status, 200);
    EXPECT_EQ(mustGet(s, "/").status, 200);
}

// A request without the credentials is refused before its body is read: the
// client need not send it.
TEST(Auth, RefusedBeforeTheBody) {
    ServerProc s({.env = {{"BASIC_AUTH_USER", "admin"}, {"BASIC_AUTH_PASSWORD", "pw"}}});
    for (const char* line :
         {"POST /api/v1/speed/local/upload", "PUT /api/v1/settings", "POST /api/v1/lan/devices/meta"}) {
        RawConn c("127.0.0.1", s.port());
        ASSERT_TRUE(c.connected());
        // The header announces 10000000 bytes but only one is sent. A server that waited for the
        // body would leave the read below without its answer until the ten seconds run out.
        ASSERT_TRUE(c.send(std::string(line) + " HTTP/1.1\r\nHost: t\r\nContent-Length: 10000000\r\n\r\n{"));
        std::string answer = c.readUntil("Unauthorized\n", 10000ms);
        EXPECT_EQ(answer.rfind("HTTP/1.1 401 ", 0), 0u) << line << ": " << answer;
    }
}

TEST(Auth, EveryPathNeedsTheCredentials) {
    ServerProc s({.env = {{"BASIC_AUTH_USER", "admin"}, {"BASIC_AUTH_PASSWORD", "s3cret:x"}}});
    // The password holds a colon, so user and password must be split at the first one only. The
    // rows with s3cret and s3cret:xx are a shorter and a longer near miss, and Admin shows that
    // the user name is compared with its case.
    struct Row {
        const char* target;
        std::string auth;
        int status;
    } rows[] = {
        {"/healthz", "", 401},
        {"/", "", 401},
        {"/api/v1/summary", basic("admin", "wrong"), 401},
        {"/api/v1/summary", basic("admin", "s3cret"), 401},
        {"/api/v1/summary", basic("admin", "s3cret:xx"), 401},
        {"/api/v1/summary", basic("Admin", "s3cret:x"), 401},
        {"/api/v1/summary", "Basic !!!", 401},
        {"/api/v1/summary", "Bearer abc", 401},
        {"/healthz", basic("admin", "s3cret:x"), 200},
        {"/api/v1/summary", basic("admin", "s3cret:x"), 200},
        {"/", basic("admin", "s3cret:x"), 200},
    };
    for (const auto& row : rows) {
        std::vector<std::pair<std::string, std::string>> h;
        // An empty auth means that no Authorization header is sent at all, which differs from
        // sending an empty one.
        if (!row.auth.empty())
            h.push_back({"Authorization", row.auth});
        auto r = mustGet(s, row.target, h);
        EXPECT_EQ(r.status, row.status) << row.target << " " << row.auth;
        if (row.status == 401) {
            EXPECT_EQ(r.header("www-authenticate"), "Basic realm=\"vantoro\"");
            EXPECT_EQ(r.body, "Unauthorized\n");
        }
    }
    // Refused requests are never logged, not even the 401s (an access line
    // reads "GET /path -> 401"; a port number may hold the digits).
    auto out = s.proc().output();
    EXPECT_EQ(out.find("-> 401"), std::string::npos) << out;
}

TEST(AccessLog, LevelsFollowPathAndStatus) {
    ServerProc s;
    mustGet(s, "/healthz");
    mustGet(s, "/api/v1/network/realtime/");  // a static 404, logged
    mustGet(s, "/api/v1/summary");
    mustGet(s, "/missing.png");
    HttpRequest post;
    // Despite the variable's name this is a GET, which the route answers with 405.
    post.method = "GET";
    post.target = "/api/v1/probe/run";
    (void)s.request(post);
    // The access log runs after the answer is written; let its lines land.
    ASSERT_TRUE(s.proc().waitForOutput("GET /api/v1/probe/run -> 405", 3s)) << s.proc().output();
    auto out = s.proc().output();
    // Successful answers on these two paths leave no line, so the path must not occur anywhere in
    // the output.
    EXPECT_EQ(out.find("/healthz"), std::string::npos) << out;
    EXPECT_EQ(out.find("/api/v1/summary"), std::string::npos) << out;
    // The wildcards cover the source line number and the time taken, which vary from run to run.
    EXPECT_TRUE(ContainsLike(out, "####/##/## ##:##:## middleware.cpp:*: [WARN] GET /missing.png -> 404 (*)\n")) << out;
    EXPECT_NE(out.find("[WARN] GET /api/v1/network/realtime/ -> 404"), std::string::npos) << out;
    EXPECT_NE(out.find("[WARN] GET /api/v1/probe/run -> 405"), std::string::npos) << out;
}

TEST(AccessLog, QuietPathsLogOnlyFailures) {
    ServerProc s({.env = {{"BASIC_AUTH_USER", "u"}, {"BASIC_AUTH_PASSWORD", "p"}}});
    // With authentication on, a refused /healthz writes nothing.
    mustGet(s, "/healthz");
    auto good = std::vector<std::pair<std::string, std::string>>{{"Authorization", basic("u", "p")}};
    mustGet(s, "/healthz", good);
    mustGet(s, "/api/v1/summary", good);
    mustGet(s, "/nothing-here", good);
    // The last request is one that does get logged. Waiting for its line gives the lines of the
    // earlier requests time to land before their absence is checked.
    ASSERT_TRUE(s.proc().waitForOutput("GET /nothing-here -> 404", 3s)) << s.proc().output();
    auto out = s.proc().output();
    EXPECT_EQ(out.find("/healthz"), std::string::npos) << out;
    EXPECT_EQ(out.find("/api/v1/summary"), std::string::npos) << out;
}

// The path is logged decoded: %5B turns into a bracket and %20 into a space. A decoded CR, LF or
// tab is written as a backslash and a letter, so a request cannot start a log line of its own.
TEST(AccessLog, AnEscapedLineBreakInThePathStaysOnItsLine) {
    ServerProc s;
    RawConn c("127.0.0.1", s.port());
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(
        c.send("GET /x%0d%0a2026/12/17%2000:00:00%20main.cpp:1:%20%5BERROR%5D%20forged%09tab HTTP/1.1\r\n"
               "Host: x\r\nConnection: close\r\n\r\n"));
    EXPECT_NE(c.readUntilClose(5s).find(" 404 "), std::string::npos);
    ASSERT_TRUE(s.proc().waitForOutput(" -> 404 (", 3s)) << s.proc().output();
    auto out = s.proc().output();
    // The doubled backslashes stand for one backslash each, so the match is on the two characters
    // \r and not on a real carriage return.
    EXPECT_TRUE(ContainsLike(out,
                             "####/##/## ##:##:## middleware.cpp:*: [WARN] GET "
                             "/x\\r\\n2026/12/17 00:00:00 main.cpp:1: [ERROR] forged\\ttab -> 404 (*)\n"))
        << out;
    // The same stamp right after a real line feed would mean that the path had broken out of its
    // line.
    EXPECT_EQ(out.find("\n2026/12/17 00:00:00 main.cpp:1:"), std::string::npos) << out;
}

// A body the connection reads before the handler runs still counts in the
// request's logged time.
TEST(AccessLog, TheTimeOfABodyReadAheadIsLogged) {
    ServerProc s;
    RawConn c("127.0.0.1", s.port());
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(
        c.send("POST /api/v1/speed/local/upload HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n"
               "Connection: close\r\n\r\n12345"));
    // Five of the ten announced bytes are out, and the rest follows after 1.2 seconds. A clock
    // started only when the handler runs would miss this pause and log a much shorter time.
    std::this_thread::sleep_for(1200ms);
    ASSERT_TRUE(c.send("67890"));
    EXPECT_NE(c.readUntilClose(5s).find(" 200 "), std::string::npos);
    ASSERT_TRUE(s.proc().waitForOutput("upload -> 200 (", 3s)) << s.proc().output();
    auto out = s.proc().output();
    // Cuts out the text between the brackets: at stands just behind the opening one, so "upload ->
    // 200 (1.2s)" gives 1.2s.
    auto at = out.find("upload -> 200 (") + std::string_view("upload -> 200 (").size();
    auto took = out.substr(at, out.find(')', at) - at);
    // Past a second the time is written in seconds ("1.2s").
    ASSERT_TRUE(took.size() > 1 && took.back() == 's' && took.find('m') == std::string::npos) << took;
    // std::stod stops at the unit, so 1.2s reads as 1.2. The check above has ruled out an m,
    // without which 900ms would read as 900 and pass.
    EXPECT_GE(std::stod(took), 1.0) << took;
}

TEST(Timeouts, HalfAHeaderIsCutAfterAboutFiveSeconds) {
    ServerProc s;
    RawConn c("127.0.0.1", s.port());
    ASSERT_TRUE(c.connected());
    // The blank line that ends a header is never sent.
    ASSERT_TRUE(c.send("GET /healthz HTTP/1.1\r\nHost: x\r\n"));
    // The two waits follow each other, so the cut has to fall between 3.5 and about 7.5 seconds
    // after the send.
    EXPECT_FALSE(c.closedWithin(3500ms)) << "cut too early";
    EXPECT_TRUE(c.closedWithin(4000ms)) << "not cut after the header time-out";
}

TEST(Timeouts, KeepAliveConnectionServesManyRequests) {
    ServerProc s;
    RawConn c("127.0.0.1", s.port());
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(c.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
        // The health body ends with these two characters, so each answer is read to its end before
        // the next request goes out on the same connection.
        auto got = c.readUntil("}\n", 5s);
        EXPECT_NE(got.find("HTTP/1.1 200 OK"), std::string::npos) << got;
    }
}

TEST(Shutdown, SigtermExitsZeroWithoutWaitingForOpenTransfers) {
    ServerProc s;
    // A large file that the client never reads keeps its response open.
    s.dir().write("web/big.bin", std::string(64 << 20, 'x'));
    RawConn c("127.0.0.1", s.port());
    ASSERT_TRUE(c.send("GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n"));
    // The signal is sent only after the response header has arrived, so the transfer is sure to
    // have begun.
    auto head = c.readUntil("\r\n\r\n", 5s);
    ASSERT_NE(head.find("200 OK"), std::string::npos) << head;
    auto t0 = std::chrono::steady_clock::now();
    s.proc().signal(SIGTERM);
    // Exit status 0 shows that the signal was handled; its default action would have killed the
    // process.
    EXPECT_EQ(s.proc().wait(5s), 0) << s.proc().output();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
}

// The same clean exit is asked of an interrupt, here with no client connected.
TEST(Shutdown, SigintExitsZero) {
    ServerProc s;
    s.proc().signal(SIGINT);
    EXPECT_EQ(s.proc().wait(5s), 0) << s.proc().output();
}

// The carrier lists of a domestic test are fetched by a process-wide client;
// a shutdown while they arrive must stop it before the process's statics go
// (under the sanitizers a late completion read a destroyed error constant).
TEST(Shutdown, WhileADomesticTestFetchesItsLists) {
    // Counts the lists whose answer has begun. It is atomic because the handlers run beside the
    // test's own thread, and it is declared before the mirror so that it outlives them.
    std::atomic<int> sending{0};
    kit::FakeHttp mirror([&](httpd::Request& r, httpd::ResponseWriter& w) {
        if (!r.path.ends_with(".csv"))
            return httpd::WriteText(w, 404, "404: Not Found");
        w.WriteHeader(200);
        ++sending;
        // Rows trickle in until the client goes away.
        for (int i = 0; i < 3000 && !r.ctx->Done(); ++i) {
            // Flushing sends each row out by itself, so a list is still arriving when the signal
            // comes. A failed write or flush means the client has gone and ends the loop.
            if (!w.Write(std::to_string(1000 + i) + ",x,China,City,x,127.0.0.9,1,Sponsor\n") || !w.Flush())
                break;
            // With 3000 rows at 10 ms each, a list takes at least 30 seconds, longer than the 20
            // seconds allowed for the lists to begin, so it cannot end by itself before the
            // signal.
            std::this_thread::sleep_for(10ms);
        }
    });
    // One mirror refuses at once, so an error that is no cancel is looked at first.
    std::string mirrors = "http://127.0.0.1:" + std::to_string(FreePort());
    // The five mirrors are one server under the paths /m0 to /m4.
    for (int i = 0; i < 5; ++i)
        mirrors += "," + mirror.url("/m" + std::to_string(i));
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // Reset before the new server starts, or the count of the round before would satisfy the
        // wait below at once.
        sending = 0;
        ServerProc s(
            ServerProc::Options{.env = {{"BROADBAND_CSV_MIRRORS", mirrors},
                                        {"SPEEDTEST_API_URL", "http://127.0.0.1:" + std::to_string(FreePort())},
                                        {"BROADBAND_DOMESTIC_ONLY", "true"},
                                        {"BROADBAND_TEST_SEC", "1"}}});
        auto start = s.request({.method = "POST", .target = "/api/v1/speed/broadband/start"});
        ASSERT_TRUE(start.ok());
        ASSERT_EQ(start->status, 200) << start->body;
        // Three lists must be on their way before the signal, so that the shutdown really meets
        // open fetches.
        ASSERT_TRUE(Eventually([&] { return sending.load() >= 3; }, 20s)) << s.proc().output();
        s.proc().signal(SIGTERM);
        EXPECT_EQ(s.proc().wait(20s), 0) << s.proc().output();
        // A sanitizer's report names itself in the output, so this also catches one that leaves
        // the exit status at 0.
        EXPECT_EQ(s.proc().output().find("Sanitizer"), std::string::npos) << s.proc().output();
    }
}

TEST(Shutdown, SoonAfterACollectionWhoseLocationLookupsStall) {
    // One location service answers in full, so the collection ends; the two
    // others hold their answers until the server gives up on them.
    auto hold = [](httpd::Request& r, httpd::ResponseWriter& w) {
        // The hold is longer than the 10 seconds allowed for becoming ready and the 3 for shutting
        // down together, so these answers cannot arrive in time to help the shutdown.
        r.ctx->WaitFor(20s);
        w.Write("{}");
    };
    FakeHttp echo([](httpd::Request&, httpd::ResponseWriter& w) { w.Write("203.0.113.7\n"); });
    FakeHttp geoD([](httpd::Request&, httpd::ResponseWriter& w) {
        w.Write(R"({"country":"CN","region":"Zhejiang","city":"Hangzhou","org":"AS1 Net"})");
    });
    FakeHttp geoC(hold), geoB(hold);
    auto base = [](const FakeHttp& f) { return "http://127.0.0.1:" + std::to_string(f.port()); };
    // A free port with no listener refuses the connection at once, so the checks pointed at it
    // fail quickly instead of stalling too.
    std::string nowhere = "http://127.0.0.1:" + std::to_string(FreePort()) + "/";
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // The 30 second time-out keeps the server from dropping the stalled lookups by itself
        // before the signal, and the 60 second interval keeps a second collection from starting
        // within the round.
        ServerProc s({.env = {{"PUBLIC_IPV4_ENDPOINT", echo.url()},
                              {"PUBLIC_IPV6_ENDPOINT", nowhere},
                              {"GEO_IPINFO_URL", base(geoD)},
                              {"GEO_IPWHOIS_URL", base(geoC)},
                              {"GEO_IPSB_URL", base(geoB)},
                              {"DOMESTIC_SITES", "local|" + nowhere},
                              {"GLOBAL_SITES", "local|" + nowhere},
                              {"STUN_SERVERS", "127.0.0.1:9"},
                              {"HTTP_TIMEOUT_SEC", "30"},
                              {"REFRESH_INTERVAL_SEC", "60"}}});
        ASSERT_TRUE(Eventually(
            [&] {
                // Uses get instead of mustGet, so a request that fails while polling is tried
                // again and does not fail the test.
                auto r = s.get("/api/v1/summary");
                return r.ok() && r->body.find("\"ready\":true") != std::string::npos;
            },
            10s))
            << s.proc().output();
        auto t0 = std::chrono::steady_clock::now();
        s.proc().signal(SIGTERM);
        EXPECT_EQ(s.proc().wait(5s), 0) << s.proc().output();
        // Far below both the 20 second hold and the 30 second time-out, so a shutdown that waited
        // for either would fail here.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
        EXPECT_EQ(s.proc().output().find("Sanitizer"), std::string::npos) << s.proc().output();
        // The undefined behaviour sanitizer writes this phrase in its reports, which need not
        // contain the word searched for above.
        EXPECT_EQ(s.proc().output().find("runtime error"), std::string::npos) << s.proc().output();
    }
}

TEST(ServerStart, AlertWebhookVariableIsStoredWithTheOtherSettingsKept) {
    // The directory belongs to the test and not to a server, so the settings file is still there
    // after each server is gone.
    TempDir data;
    data.write("settings.json", R"({"refresh_interval_sec": 30, "bark_group": "Home", "lan_flapping_threshold": 7})");
    std::map<std::string, std::string> env = {{"DATA_DIR", data.path()},
                                              {"ALERT_WEBHOOK_URL", "http://127.0.0.1:9/hook "}};
    {
        // The inner block ends the server before the file is read.
        ServerProc s({.env = env});
        ASSERT_TRUE(s.proc().running()) << s.proc().output();
    }
    auto stored = base::DecodeJSON(data.read("settings.json"));
    ASSERT_TRUE(stored.ok()) << data.read("settings.json");
    // The trailing space of the variable is kept: the value is stored as given, not trimmed.
    EXPECT_EQ((*stored)["alert_webhook_url"], "http://127.0.0.1:9/hook ");
    EXPECT_EQ((*stored)["refresh_interval_sec"], 30);
    EXPECT_EQ((*stored)["bark_group"], "Home");
    EXPECT_EQ((*stored)["lan_flapping_threshold"], 7);
    // A second start over the stored file changes nothing else.
    std::string before = data.read("settings.json");
    {
        ServerProc s({.env = env});
        ASSERT_TRUE(s.proc().running()) << s.proc().output();
    }
    // The whole text is compared, so a rewrite that only changed the order of keys or the spacing
    // would fail too.
    EXPECT_EQ(data.read("settings.json"), before);
}
