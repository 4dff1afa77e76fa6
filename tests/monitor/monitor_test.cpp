// The background monitor and the webhook alerts as the owner meets them: the
// monitor switched on and off through the settings route, its ticks as
// summary frames on the event stream and as status-history points, and the
// egress changes of a refresh and of a tick posted to a webhook whose
// address carries a token that the server's log never shows.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "base/json.hpp"
#include "kit/kit.hpp"

using namespace kit;
using namespace std::chrono_literals;

namespace {

constexpr const char* kToken = "hook-t0ken-4411";

base::Json decode(const base::Result<HttpResponse>& r) {
    if (!r.ok())
        return nullptr;
    auto j = base::DecodeJSON(r->body);
    return j.ok() ? *j : base::Json(nullptr);
}

int putSettings(ServerProc& s, const std::function<void(base::Json&)>& change) {
    auto settings = decode(s.get("/api/v1/settings"));
    if (!settings.is_object())
        return 0;
    change(settings);
    HttpRequest put;
    put.method = "PUT";
    put.target = "/api/v1/settings";
    put.body = base::EncodeJSON(settings).value();
    auto r = s.request(put);
    return r.ok() ? r->status : 0;
}

std::size_t points(ServerProc& s) {
    auto j = decode(s.get("/api/v1/timeseries?limit=2000"));
    return j.is_array() ? j.size() : 0;
}

std::size_t countOf(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

// The outside world of the server: its public-address echo, one web site
// and the webhook receiver.
class Outside {
public:
    Outside()
        : http_([this](httpd::Request& r, httpd::ResponseWriter& w) {
              if (r.rawPath == "/ip4") {
                  std::lock_guard lk(mu_);
                  w.Write(address_);
                  return;
              }
              if (r.rawPath.rfind("/hook/", 0) == 0) {
                  std::string body = r.ReadBody(1 << 16).value_or("");
                  {
                      std::lock_guard lk(mu_);
                      posted_.push_back(body);
                  }
                  cv_.notify_all();
                  w.WriteHeader(204);
                  return;
              }
              w.Write("ok");
          }) {}
    void setAddress(std::string a) {
        std::lock_guard lk(mu_);
        address_ = std::move(a);
    }
    bool waitPosted(std::size_t n, std::chrono::milliseconds max = 10s) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, max, [&] { return posted_.size() >= n; });
    }
    std::vector<std::string> posted() {
        std::lock_guard lk(mu_);
        return posted_;
    }
    std::string url(const std::string& path) const { return http_.url(path); }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::string address_ = "198.51.100.7";
    std::vector<std::string> posted_;
    FakeHttp http_;
};

std::map<std::string, std::string> serverEnv(Outside& o) {
    std::string dead = "http://127.0.0.1:" + std::to_string(FreePort());
    return {
        {"PUBLIC_IPV4_ENDPOINT", o.url("/ip4")},
        {"PUBLIC_IPV6_ENDPOINT", dead + "/ip6"},
        {"DOMESTIC_SITES", "local|" + o.url("/site")},
        {"GLOBAL_SITES", "far|" + o.url("/site")},
        {"GEO_IPINFO_URL", dead},
        {"GEO_IPWHOIS_URL", dead},
        {"GEO_IPSB_URL", dead},
        {"EGRESS_IFCONFIG_URL", dead},
        {"EGRESS_ICANHAZIP_URL", dead},
        {"LOCATION_PCONLINE_URL", dead},
        {"LOCATION_IPAPI_URL", dead},
        {"ALERT_WEBHOOK_URL", o.url(std::string("/hook/") + kToken + "?token=" + kToken)},
        {"http_proxy", ""},
        {"https_proxy", ""},
        {"all_proxy", ""},
    };
}

}  // namespace

TEST(MonitorRoute, SwitchedOnTicksAtOnceSwitchedOffStaysQuietAndChangesArePosted) {
    Outside outside;
    ServerProc s({.env = serverEnv(outside)});
    ASSERT_TRUE(s.proc().running()) << s.proc().output();
    ASSERT_TRUE(Eventually([&] { return decode(s.get("/api/v1/summary"))["ready"] == true; }, 10s));
    auto sum = decode(s.get("/api/v1/summary"));
    ASSERT_EQ(sum["network_info"]["egress_ipv4"], "198.51.100.7") << sum;
    EXPECT_TRUE(outside.posted().empty()) << "the first address seen is only remembered";

    // A full refresh that finds another address posts the change.
    outside.setAddress("198.51.100.8");
    HttpRequest run;
    run.method = "POST";
    run.target = "/api/v1/probe/run";
    ASSERT_EQ(s.request(run)->status, 200);
    ASSERT_TRUE(outside.waitPosted(1)) << s.proc().output();
    EXPECT_TRUE(Like(outside.posted()[0], R"({"from":"198.51.100.7","kind":"egress_ipv4_changed",)"
                                          R"("timestamp":"####-##-## ##:##:##","to":"198.51.100.8"})"))
        << outside.posted()[0];

    RawConn stream("127.0.0.1", s.port());
    ASSERT_TRUE(stream.send("GET /api/v1/events HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream\r\n\r\n"));
    ASSERT_NE(stream.readUntil("event: summary\n", 5s).find("event: summary\n"), std::string::npos);
    (void)stream.readUntil("never sent", 300ms);
    std::size_t before = points(s);

    // Switched on: the first tick probes anew (the egress rule empties the
    // address cache first), so the next address is seen and posted.
    outside.setAddress("198.51.100.9");
    ASSERT_EQ(putSettings(s,
                          [](base::Json& j) {
                              j["background_monitor_enabled"] = true;
                              j["background_monitor_interval_sec"] = 10;
                              j["notifications_enabled"] = true;
                          }),
              200);
    // At once, not after the first 10 s wait: a busy machine may take seconds for the probes.
    std::string frames = stream.readUntil("event: summary\n", 7s);
    ASSERT_NE(frames.find("event: summary\n"), std::string::npos) << "no tick before the first interval";
    ASSERT_TRUE(outside.waitPosted(2)) << s.proc().output();
    EXPECT_TRUE(
        Like(outside.posted()[1], R"({"from":"198.51.100.8","kind":"egress_ipv4_changed",*"to":"198.51.100.9"})"))
        << outside.posted()[1];
    EXPECT_TRUE(Eventually([&] { return points(s) == before + 1; }, 3s)) << points(s) << " after " << before;
    auto ticked = decode(s.get("/api/v1/summary"));
    EXPECT_EQ(ticked["network_info"]["egress_ipv4"], "198.51.100.9");
    EXPECT_EQ(ticked["ready"], true);
    EXPECT_EQ(ticked["refresh_interval_sec"], 10);

    // Switched off: the current wait runs out and no tick follows.
    ASSERT_EQ(putSettings(s, [](base::Json& j) { j["background_monitor_enabled"] = false; }), 200);
    std::string quiet = stream.readUntil("never sent", 11500ms);
    EXPECT_EQ(countOf(quiet, "event: summary\n"), 0u) << quiet;
    EXPECT_EQ(points(s), before + 1);
    EXPECT_EQ(outside.posted().size(), 2u);

    // The first tick after start only recorded the rules' baseline.
    auto events = decode(s.get("/api/v1/notifications/events"));
    EXPECT_EQ(base::EncodeJSON(events).value().find("egress_ipv4_changed"), std::string::npos) << events;

    s.proc().signal(SIGTERM);
    EXPECT_EQ(s.proc().wait(10s), 0);
    EXPECT_EQ(s.proc().output().find(kToken), std::string::npos) << s.proc().output();
}

TEST(MonitorRoute, AFailingWebhookLogsWithoutItsToken) {
    Outside outside;
    auto env = serverEnv(outside);
    env["ALERT_WEBHOOK_URL"] = "http://127.0.0.1:" + std::to_string(FreePort()) + "/hook/" + kToken;
    ServerProc s({.env = env});
    ASSERT_TRUE(Eventually([&] { return decode(s.get("/api/v1/summary"))["ready"] == true; }, 10s));
    outside.setAddress("198.51.100.8");
    HttpRequest run;
    run.method = "POST";
    run.target = "/api/v1/probe/run";
    ASSERT_EQ(s.request(run)->status, 200);
    EXPECT_TRUE(s.proc().waitForOutput("[WARN] alert webhook failed: connection refused", 5s)) << s.proc().output();
    auto stored = decode(s.get("/api/v1/settings"));
    EXPECT_EQ(stored["alert_webhook_url"], env["ALERT_WEBHOOK_URL"]) << "stored as given";
    s.proc().signal(SIGTERM);
    EXPECT_EQ(s.proc().wait(10s), 0);
    EXPECT_EQ(s.proc().output().find(kToken), std::string::npos) << s.proc().output();
}
