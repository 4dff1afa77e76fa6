// The trace routes over real HTTP against the built server, with a fake mtr
// first on its PATH.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>

#include "base/json.hpp"
#include "kit/kit.hpp"

using namespace std::chrono_literals;

namespace {

// Members are destroyed in reverse order, so the server goes before the directory that holds its
// fake mtr; keep srv declared after bin.
struct TraceRoutes : ::testing::Test {
    kit::TempDir bin;
    std::unique_ptr<kit::ServerProc> srv;
    void SetUp() override {
        // Each run overwrites "args" with its arguments, one per line, then prints hop 0 with a
        // time of 4000, pauses half a second and prints hop 1 without any time.
        bin.write("mtr", "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + bin.file("args") +
                             "\necho 'h 0 10.0.0.1'\necho 'p 0 4000'\nsleep 0.5\necho 'h 1 100.64.0.1'\n");
        ::chmod(bin.file("mtr").c_str(), 0755);
        // The old PATH stays behind the fake's directory, so the script still finds sleep while
        // the lookup of mtr meets the fake first.
        const char* path = std::getenv("PATH");
        srv = std::make_unique<kit::ServerProc>(
            kit::ServerProc::Options{.env = {{"PATH", bin.path() + ":" + (path ? path : "/usr/bin:/bin")}}});
    }
    kit::HttpResponse call(const std::string& method, const std::string& target) {
        auto r = srv->request({.method = method, .target = target});
        EXPECT_TRUE(r.ok()) << method << " " << target;
        // A failed request is already recorded as a test failure; the default response lets the
        // caller go on instead of dereferencing an error.
        return r.ok() ? *r : kit::HttpResponse{};
    }
    base::Json json(const std::string& method, const std::string& target) {
        return base::Json::parse(call(method, target).body);
    }
};

}  // namespace

TEST_F(TraceRoutes, QueryRulesMethodsAndTheTraceRecord) {
    auto empty = call("GET", "/api/v1/diagnostics/trace");
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.body, "{\"target\":\"\",\"timestamp\":\"\",\"tool\":\"\",\"hops\":null}\n");
    // A missing host and an empty one get the same answer, and a hop count alone does not help.
    for (std::string t :
         {"/api/v1/diagnostics/trace", "/api/v1/diagnostics/trace?host=", "/api/v1/diagnostics/trace?hops=3"}) {
        auto r = call("POST", t);
        EXPECT_EQ(r.status, 400) << t;
        EXPECT_EQ(r.body, "{\"error\":\"host required\"}\n") << t;
    }
    auto put = call("PUT", "/api/v1/diagnostics/trace");
    EXPECT_EQ(put.status, 405);
    EXPECT_EQ(put.body, "{\"error\":\"method not allowed\"}\n");

    auto started = call("POST", "/api/v1/diagnostics/trace?host=127.0.0.1");
    EXPECT_EQ(started.status, 200);
    // The reply to the POST is the record of a trace still under way: running is set and hops is
    // null, not an empty array.
    auto s = base::Json::parse(started.body);
    EXPECT_EQ(s["target"], "127.0.0.1");
    EXPECT_EQ(s["tool"], "mtr");
    EXPECT_EQ(s["running"], true);
    EXPECT_TRUE(s["hops"].is_null());
    // The task route answers PUT with the record, where the trace route refused it above.
    ASSERT_TRUE(
        kit::Eventually([&] { return json("PUT", "/api/v1/diagnostics/trace/task").contains("finished"); }, 5s));
    // No hops in the query parses to nothing, becomes 0, falls outside 1..30 and so reaches mtr as
    // 20.
    EXPECT_EQ(bin.read("args"), "--raw\n--udp\n--interval\n1\n--no-dns\n--max-ttl\n20\n127.0.0.1\n");
    auto done = json("GET", "/api/v1/diagnostics/trace");
    EXPECT_FALSE(done.contains("running"));
    EXPECT_FALSE(done.contains("error"));
    // Raw hop numbers start at 0 and the record's at 1; 4000 becomes 4 ms, and the hop without a
    // time shows 0.
    EXPECT_EQ(
        done["hops"].dump(),
        R"([{"hop":1,"ip":"10.0.0.1","latency_ms":4,"location":"局域网"},{"hop":2,"ip":"100.64.0.1","latency_ms":0,"location":"运营商级NATIP地址"}])");

    // "abc" and a number too large for 64 bits both count as 0 and end as 20, while 30 is the
    // upper bound itself and is kept.
    for (auto [q, used] : std::vector<std::pair<std::string, std::string>>{
             {"&hops=5", "5"}, {"&hops=abc", "20"}, {"&hops=99999999999999999999", "20"}, {"&hops=30", "30"}}) {
        EXPECT_EQ(call("POST", "/api/v1/diagnostics/trace?host=127.0.0.1" + q).status, 200);
        ASSERT_TRUE(kit::Eventually([&] { return json("GET", "/api/v1/diagnostics/trace").contains("finished"); }, 5s));
        EXPECT_EQ(bin.read("args"), "--raw\n--udp\n--interval\n1\n--no-dns\n--max-ttl\n" + used + "\n127.0.0.1\n") << q;
    }

    // A host that cannot be looked up still gets 200: the failure shows in the finished record,
    // not in the status.
    EXPECT_EQ(call("POST", "/api/v1/diagnostics/trace?host=-x").status, 200);
    ASSERT_TRUE(kit::Eventually([&] { return json("GET", "/api/v1/diagnostics/trace").contains("finished"); }, 5s));
    auto hyphen = json("GET", "/api/v1/diagnostics/trace");
    EXPECT_EQ(hyphen["target"], "-x");
    EXPECT_EQ(hyphen["error"], "dns: lookup -x: no such host");
    EXPECT_TRUE(hyphen["hops"].is_null());
}

// An mtr that closes its output and lives on: the trace still ends at its
// bound, and a trace cut by shutdown does not hold the server's exit.
TEST(TraceRoutesQuietChild, TraceEndsAtItsBoundAndShutdownIsNotHeld) {
    kit::TempDir bin;
    // The first exec closes the script's stdout and stderr, the second turns the shell itself into
    // sleep, so the output ends while the process lives on for 60 seconds.
    bin.write("mtr", "#!/bin/sh\necho 'h 0 10.0.0.1'\necho 'p 0 2000'\nexec >&- 2>&-\nexec sleep 60\n");
    ::chmod(bin.file("mtr").c_str(), 0755);
    const char* path = std::getenv("PATH");
    kit::ServerProc srv(
        kit::ServerProc::Options{.env = {{"PATH", bin.path() + ":" + (path ? path : "/usr/bin:/bin")}}});
    auto state = [&] {
        auto r = srv.get("/api/v1/diagnostics/trace");
        return r.ok() ? base::Json::parse(r->body) : base::Json::object();
    };
    auto post = srv.request({.method = "POST", .target = "/api/v1/diagnostics/trace?host=127.0.0.1"});
    ASSERT_TRUE(post.ok());
    ASSERT_EQ(post->status, 200);
    // The wait is far shorter than the child's 60 seconds, so the finish cannot come from the
    // child exiting by itself.
    ASSERT_TRUE(kit::Eventually([&] { return state().contains("finished"); }, 15s));
    auto done = state();
    EXPECT_FALSE(done.contains("running"));
    EXPECT_FALSE(done.contains("error"));
    EXPECT_EQ(done["hops"].dump(), R"([{"hop":1,"ip":"10.0.0.1","latency_ms":2,"location":"局域网"}])");

    post = srv.request({.method = "POST", .target = "/api/v1/diagnostics/trace?host=127.0.0.1"});
    ASSERT_TRUE(post.ok());
    // A hop in the record proves that the new child has started and been read before the signal is
    // sent.
    ASSERT_TRUE(kit::Eventually([&] { return state()["hops"].is_array(); }, 5s));
    srv.proc().signal(SIGTERM);
    // Eight seconds is again less than the child's sleep: an exit that waited for it to run out
    // would fail here.
    EXPECT_EQ(srv.proc().wait(8s), 0);
}
