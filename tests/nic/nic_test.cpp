// The realtime interface rates as a browser sees them: the route over HTTP,
// a known number of bytes crossing a veth of the server's namespace between
// two calls, and the "nic_realtime" frames of the event stream following the
// sampler's setting.
#include <gtest/gtest.h>

#include <thread>

#include "base/json.hpp"
#include "kit/kit.hpp"

using namespace kit;

namespace {

base::Json decode(const base::Result<HttpResponse>& r) {
    if (!r.ok())
        return nullptr;
    auto j = base::DecodeJSON(r->body);
    return j.ok() ? *j : base::Json(nullptr);
}

std::string encode(const base::Json& j) {
    auto t = base::EncodeJSON(j);
    return t.ok() ? *t : std::string("<unencodable>");
}

// Reads the settings, changes the NIC sampler's two keys and sends them back.
int setSampler(const std::string& hostport, bool on, std::int64_t seconds) {
    auto settings = decode(Get(hostport, "/api/v1/settings"));
    if (!settings.is_object())
        return 0;
    settings["nic_realtime_enabled"] = on;
    settings["nic_realtime_interval_sec"] = seconds;
    HttpRequest put;
    put.method = "PUT";
    put.target = "/api/v1/settings";
    put.body = encode(settings);
    auto r = Http(hostport, put);
    return r.ok() ? r->status : 0;
}

std::size_t countOf(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

}  // namespace

TEST(RealtimeRoute, AnyMethodAnswersAFreshSampleAndIsNotLogged) {
    ServerProc s;
    ASSERT_TRUE(s.proc().running()) << s.proc().output();
    for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
        SCOPED_TRACE(method);
        HttpRequest req;
        req.method = method;
        req.target = "/api/v1/network/realtime";
        req.body = method[0] == 'P' ? "{}" : "";
        auto r = s.request(req);
        ASSERT_TRUE(r.ok()) << r.error().text();
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->header("content-type"), "application/json; charset=utf-8");
        // Only the loopback here: nothing is monitored.
        EXPECT_TRUE(Like(r->body, "{\"timestamp\":\"####-##-## ##:##:##\",\"nics\":null}\n")) << r->body;
    }
    // Answers below 400 on this path leave no access-log line.
    ASSERT_TRUE(s.get("/not-here.png").ok());
    ASSERT_TRUE(s.proc().waitForOutput("GET /not-here.png -> 404", 5s)) << s.proc().output();
    EXPECT_EQ(s.proc().output().find("/api/v1/network/realtime"), std::string::npos) << s.proc().output();
}

TEST(RealtimeRoute, KnownBytesAcrossAVethBetweenTwoCalls) {
    // The server's namespace holds eth0 and wlan0, both veths whose other ends
    // sit in a far namespace, and a control link to this test's namespace for
    // HTTP (named veth*, so it is never monitored). eth0 has no address and
    // IPv6 is off on it, so only the test's datagrams cross it and nothing
    // answers them.
    Netns home("nichome");
    Netns far("nicfar");
    Veth("eth0", home.name(), "enp9s0", far.name());
    Veth("wlan0", home.name(), "wlp9s0", far.name());
    Veth("vethctl1", home.name(), "vethctl0", "");
    ASSERT_EQ(home.sh("sysctl -qw net.ipv6.conf.eth0.disable_ipv6=1 && ip link set eth0 address 02:00:00:00:77:01"
                      " && ip link set eth0 up"
                      " && ip addr add 10.78.0.1/24 dev vethctl1 && ip link set vethctl1 up"),
              0);
    ASSERT_EQ(Sh("ip addr add 10.78.0.2/24 dev vethctl0 && ip link set vethctl0 up"), 0);
    ASSERT_EQ(
        far.sh("sysctl -qw net.ipv6.conf.enp9s0.disable_ipv6=1 && ip addr add 10.77.0.2/24 dev enp9s0"
               " && ip link set enp9s0 up && ip neigh add 10.77.0.1 lladdr 02:00:00:00:77:01 dev enp9s0 nud permanent"),
        0);

    ServerProc s({.waitReady = false, .netns = home.name()});
    std::string hp = "10.78.0.1:" + std::to_string(s.port());
    ASSERT_TRUE(Eventually([&] { return Get(hp, "/healthz").ok(); }, 10s)) << s.proc().output();
    // Only the route samples from here on.
    ASSERT_EQ(setSampler(hp, false, 1), 200);

    using Clock = std::chrono::steady_clock;
    auto t1s = Clock::now();
    auto first = decode(Get(hp, "/api/v1/network/realtime"));
    auto t1e = Clock::now();
    std::this_thread::sleep_for(1s);
    const int datagrams = 40, payload = 1200;
    ASSERT_TRUE(SendUDPFrom(far.name(), "10.77.0.1", datagrams, payload));
    auto t2s = Clock::now();
    auto second = decode(Get(hp, "/api/v1/network/realtime"));
    auto t2e = Clock::now();

    ASSERT_EQ(second["nics"].size(), 2u) << second;
    ASSERT_EQ(first["nics"].size(), 2u) << first;
    auto eth = second["nics"][0], wifi = second["nics"][1];
    EXPECT_EQ(eth["name"], "eth0");
    EXPECT_EQ(eth["present"], true);
    EXPECT_EQ(eth["oper_state"], "up");
    EXPECT_EQ(wifi["name"], "wlan0");
    EXPECT_EQ(wifi["present"], true);
    EXPECT_EQ(wifi["oper_state"], "down");
    EXPECT_EQ(wifi["rx_bps"], 0);

    // Each datagram is one frame of Ethernet 14, IPv4 20 and UDP 8 bytes
    // around the payload, all received by eth0; eth0 sends nothing.
    const std::int64_t bytes = datagrams * (14 + 20 + 8 + payload);
    auto rx1 = first["nics"][0]["rx_total"].get<std::int64_t>();
    auto rx2 = eth["rx_total"].get<std::int64_t>();
    EXPECT_EQ(rx2 - rx1, bytes);
    EXPECT_EQ(eth["tx_total"], first["nics"][0]["tx_total"]);
    EXPECT_EQ(eth["tx_bps"], 0);
    // The rate covers the time between the two readings, which lies between
    // the inner and the outer bounds of the two calls.
    auto secs = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
    auto rate = eth["rx_bps"].get<std::int64_t>();
    EXPECT_GE(rate, static_cast<std::int64_t>(bytes / secs(t2e - t1s))) << eth;
    EXPECT_LE(rate, static_cast<std::int64_t>(bytes / secs(t2s - t1e))) << eth;
}

TEST(RealtimeFrames, FollowTheSamplerSetting) {
    ServerProc s;
    ASSERT_TRUE(s.proc().running()) << s.proc().output();
    RawConn stream("127.0.0.1", s.port());
    ASSERT_TRUE(stream.send("GET /api/v1/events HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream\r\n\r\n"));
    ASSERT_NE(stream.readUntil("event: summary\n", 10s).find("event: summary\n"), std::string::npos);

    // On by default, once a second: frames keep coming.
    const std::string frame = "event: nic_realtime\ndata: {\"timestamp\":\"";
    for (int i = 0; i < 2; ++i)
        ASSERT_NE(stream.readUntil(frame, 5s).find(frame), std::string::npos) << "frame " << i;

    // Switched off through the settings: at most what was under way within
    // one interval, then silence.
    ASSERT_EQ(setSampler(s.hostport(), false, 1), 200);
    (void)stream.readUntil("never sent", 1200ms);
    std::string quiet = stream.readUntil("never sent", 3s);
    EXPECT_EQ(countOf(quiet, "event: nic_realtime"), 0u) << quiet;

    // Each call of the route still publishes its sample, once.
    auto r = s.get("/api/v1/network/realtime");
    ASSERT_TRUE(r.ok());
    ASSERT_NE(stream.readUntil(frame, 5s).find(frame), std::string::npos);
    std::string after = stream.readUntil("never sent", 2500ms);
    EXPECT_EQ(countOf(after, "event: nic_realtime"), 0u) << after;

    // Back on at a longer interval, without a restart: a sample at once, and
    // the settings report the new interval.
    ASSERT_EQ(setSampler(s.hostport(), true, 2), 200);
    ASSERT_NE(stream.readUntil(frame, 3s).find(frame), std::string::npos);
    auto settings = decode(s.get("/api/v1/settings"));
    EXPECT_EQ(settings["nic_realtime_enabled"], true);
    EXPECT_EQ(settings["nic_realtime_interval_sec"], 2);
    ASSERT_NE(stream.readUntil(frame, 5s).find(frame), std::string::npos);
}
