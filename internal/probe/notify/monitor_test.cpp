// The background monitor's rules as tables over hand-made summaries and
// samples, the daily summary with its own clock, the ticks' probing rhythm
// against fake outside services, and the traffic rule with a real burst
// across a veth.
#include "probe/notify/monitor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <limits>

#include "kit/kit.hpp"
#include "kit/zone.hpp"
#include "probe/core/service.hpp"
#include "probe/net/publicip.hpp"
#include "probe/notify/notify.hpp"

using namespace std::chrono_literals;

namespace {

using kit::Zone;

// 2024-05-01 at hh:mm:ss in the zone UTC+8 ("CST-8").
std::time_t at(int hh, int mm, int ss = 0, int day = 0) {
    return 1714492800 + day * 86400 + hh * 3600 + mm * 60 + ss;
}

// A service whose notifications stay in the ring: no channel delivers.
struct Monitored {
    kit::TempDir dir;
    std::shared_ptr<probe::Service> s;
    explicit Monitored(const std::function<void(probe::MutableSettings&)>& change = {},
                       const std::function<void(probe::Config&)>& config = {}, const probe::ServiceHooks& hooks = {}) {
        auto cfg = probe::DefaultConfig();
        cfg.DataDir = dir.path();
        std::string refused = "http://127.0.0.1:" + std::to_string(kit::FreePort()) + "/";
        cfg.PublicIPv4Endpoint = refused;
        cfg.PublicIPv6Endpoint = refused;
        cfg.DomesticSites = {{"local", refused}};
        cfg.GlobalSites = {{"far", refused}};
        if (config)
            config(cfg);
        s = probe::NewService(cfg, hooks);
        auto m = s->GetMutableSettings();
        m.NotificationsEnabled = true;
        m.ClientNotificationEnabled = false;
        m.BarkEnabled = true;  // keeps the client channel off
        m.BarkDeviceKey = "";
        m.NICRealtimeEnabled = false;  // only the rule samples
        m.NotifyLANDeviceChange = false;
        if (change)
            change(m);
        s->applyMutableSettings(false, m);
    }
    ~Monitored() { s->Close(); }
    std::vector<probe::NotificationEvent> events() { return s->GetNotificationEvents(0); }
};

probe::Summary egress(const std::string& v4, const std::string& v6 = "") {
    probe::Summary s;
    s.NetworkInfo.EgressIPv4 = v4;
    s.NetworkInfo.EgressIPv6 = v6;
    return s;
}

probe::Summary global(const std::string& status, const std::string& domestic = "ok") {
    probe::Summary s;
    s.WebsiteConnectivity.GlobalStatus = status;
    s.WebsiteConnectivity.DomesticStatus = domestic;
    return s;
}

std::vector<std::string> titles(const std::vector<probe::NotificationEvent>& v) {
    std::vector<std::string> out;
    for (const auto& e : v)
        out.push_back(e.Kind + "|" + e.Severity + "|" + e.Title);
    return out;
}

probe::RealtimeNetStats sample(std::vector<probe::NICThroughput> nics) {
    probe::RealtimeNetStats s;
    s.Timestamp = "T";
    s.NICs = std::move(nics);
    return s;
}

probe::NICThroughput nic(const std::string& name, const std::string& state, std::int64_t rx, std::int64_t tx) {
    probe::NICThroughput n;
    n.Name = name;
    n.Present = true;
    n.OperState = state;
    n.RxBps = rx;
    n.TxBps = tx;
    return n;
}

}  // namespace

TEST(MonitorTexts, StatusWordsInChinese) {
    std::pair<const char*, const char*> cases[] = {
        {"ok", "正常"}, {"down", "故障"}, {"unknown", "未知"}, {"degraded", "降级"}, {"", ""}, {"odd", "odd"},
    };
    for (auto [in, out] : cases)
        EXPECT_EQ(probe::statusText(in), out) << in;
    EXPECT_EQ(probe::monitorWait(9), 60s);
    EXPECT_EQ(probe::monitorWait(10), 10s);
    EXPECT_EQ(probe::monitorWait(0), 60s);
    // Past the clock's range: the longest wait, not a wrapped one.
    EXPECT_EQ(probe::monitorWait(9'223'372'037), base::Clock::duration::max());
    EXPECT_EQ(probe::monitorWait(std::numeric_limits<std::int64_t>::max()), base::Clock::duration::max());
}

TEST(MonitorRules, EgressChanges) {
    struct Case {
        const char* name;
        std::vector<probe::Summary> ticks;
        std::vector<std::string> want;
    } cases[] = {
        {"first tick only records", {egress("198.51.100.7")}, {}},
        {"ipv4 change",
         {egress("198.51.100.7"), egress("198.51.100.8")},
         {"egress_ipv4_changed|warn|出口 IPv4 发生变化"}},
        {"through a failed lookup and back",
         {egress("198.51.100.7"), egress(""), egress("198.51.100.8"), egress("198.51.100.8")},
         {}},
        {"both families",
         {egress("198.51.100.7", "2001:db8::1"), egress("198.51.100.8", "2001:db8::2")},
         {"egress_ipv4_changed|warn|出口 IPv4 发生变化", "egress_ipv6_changed|warn|出口 IPv6 发生变化"}},
        {"an address that turns up is no change", {egress("", ""), egress("198.51.100.7", "2001:db8::1")}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Monitored m;
        for (const auto& t : c.ticks)
            m.s->evaluateNotificationRules(t);
        EXPECT_EQ(titles(m.events()), c.want);
    }
    Monitored m;
    m.s->evaluateNotificationRules(egress("198.51.100.7", "2001:db8::1"));
    m.s->evaluateNotificationRules(egress("198.51.100.8", "2001:db8::2"));
    auto ev = m.events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_TRUE(kit::Like(ev[0].Body,
                          "公网出口 IPv4 地址已变更，可能存在网络切换或运营商分配变化。\n\n原地址：198.51.100.7\n"
                          "新地址：198.51.100.8\n检测时间：####-##-## ##:##:##"))
        << ev[0].Body;
    EXPECT_TRUE(kit::Like(ev[1].Body,
                          "公网出口 IPv6 地址已变更。\n\n原地址：2001:db8::1\n新地址：2001:db8::2\n"
                          "检测时间：####-##-## ##:##:##"))
        << ev[1].Body;
}

TEST(MonitorRules, GlobalConnectivityTransitions) {
    struct Case {
        const char* from;
        const char* to;
        const char* want;  // kind|severity|title, or "" for none
        const char* lead;
    } cases[] = {
        {"ok", "down", "global_connectivity_changed|warn|全球互联已断开",
         "国际互联连通性检测失败，可能存在网络故障或 DNS 问题。"},
        {"down", "ok", "global_connectivity_changed|info|全球互联已恢复", "国际互联连通性已恢复正常。"},
        {"ok", "unknown", "global_connectivity_changed|info|全球互联状态更新", "互联状态从「正常」变为「未知」。"},
        {"unknown", "down", "global_connectivity_changed|warn|全球互联已断开",
         "国际互联连通性检测失败，可能存在网络故障或 DNS 问题。"},
        {"down", "unknown", "global_connectivity_changed|info|全球互联状态更新", "互联状态从「故障」变为「未知」。"},
        {"ok", "ok", "", ""},
        {"", "down", "", ""},
        {"down", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
        Monitored m;
        m.s->evaluateNotificationRules(global(c.from));
        m.s->evaluateNotificationRules(global(c.to));
        auto ev = m.events();
        if (!*c.want) {
            EXPECT_TRUE(ev.empty());
            continue;
        }
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_EQ(titles(ev)[0], c.want);
        std::string body = std::string(c.lead) + "\n\n状态变化：" + probe::statusText(c.from) + " → " +
                           probe::statusText(c.to) + "\n检测时间：####-##-## ##:##:##";
        EXPECT_TRUE(kit::Like(ev[0].Body, body)) << ev[0].Body;
    }
    // The domestic status has no rule.
    Monitored m;
    m.s->evaluateNotificationRules(global("ok", "ok"));
    m.s->evaluateNotificationRules(global("ok", "down"));
    EXPECT_TRUE(m.events().empty());
}

TEST(MonitorRules, SwitchedOffRulesStillMoveTheBaseline) {
    Monitored m([](probe::MutableSettings& s) {
        s.NotifyEgressChange = false;
        s.NotifyConnectivityChange = false;
        s.NotifyAbnormalTraffic = false;
    });
    probe::Summary a = egress("198.51.100.7");
    a.WebsiteConnectivity.GlobalStatus = "ok";
    probe::Summary b = egress("198.51.100.8");
    b.WebsiteConnectivity.GlobalStatus = "down";
    m.s->evaluateNotificationRules(a);
    m.s->evaluateNotificationRules(b);
    EXPECT_TRUE(m.events().empty());
    auto on = m.s->GetMutableSettings();
    on.NotifyEgressChange = true;
    on.NotifyConnectivityChange = true;
    m.s->applyMutableSettings(false, on);
    m.s->evaluateNotificationRules(b);
    EXPECT_TRUE(m.events().empty()) << "compared with the previous tick, not the last notified one";
}

TEST(MonitorRules, TrafficThresholdAndRearm) {
    Monitored m;
    struct Step {
        std::int64_t threshold;
        probe::RealtimeNetStats s;
        bool fires;
    } steps[] = {
        {100, sample({nic("eth0", "up", 12'000'000, 499'999)}), false},
        {100, sample({nic("eth0", "up", 12'000'000, 500'000)}), true},
        {100, sample({nic("eth0", "up", 20'000'000, 0)}), false},  // still high: no repeat
        {100, sample({nic("eth0", "up", 1, 0)}), false},           // below: re-armed
        {100, sample({nic("eth0", "unknown", 50'000'000, 0), nic("wlan0", "down", 50'000'000, 0)}), false},
        {0, sample({nic("eth0", "up", 12'500'000, 0)}), true},  // 0 counts as 100
        {100, sample({}), false},
        {1, sample({nic("eth0", "up", 62'500, 62'500), nic("wlan0", "up", 125'000, 0)}), true},
    };
    std::size_t fired = 0;
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        m.s->applyTrafficSample(steps[i].threshold, steps[i].s);
        fired += steps[i].fires;
        EXPECT_EQ(m.events().size(), fired) << "step " << i;
    }
    auto ev = m.events();
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(titles(ev)[0], "abnormal_traffic|warn|检测到异常流量");
    EXPECT_TRUE(kit::Like(ev[0].Body,
                          "网卡「eth0」流量超过设定阈值，可能存在大文件传输、备份或异常占用。\n\n当前速率：100.00 Mbps"
                          "（↓ 96.00 / ↑ 4.00）\n告警阈值：100 Mbps\n检测时间：####-##-## ##:##:##"))
        << ev[0].Body;
    EXPECT_NE(ev[2].Body.find("网卡「eth0」"), std::string::npos) << "on a tie the earlier interface wins";
    EXPECT_NE(ev[2].Body.find("告警阈值：1 Mbps"), std::string::npos);
    EXPECT_EQ(probe::trafficLimitBps(100), 12'500'000);
    EXPECT_EQ(probe::trafficLimitBps(-5), 12'500'000);
    EXPECT_EQ(probe::trafficLimitBps(std::numeric_limits<std::int64_t>::max()),
              std::numeric_limits<std::int64_t>::max());
}

TEST(MonitorRules, TrafficBurstAcrossAVeth) {
    // This test's namespace plays the server with eth0; the far end sends.
    kit::Netns far("burstfar");
    kit::Veth("eth0", "", "enp9s0", far.name());
    ASSERT_EQ(kit::Sh("sysctl -qw net.ipv6.conf.eth0.disable_ipv6=1 && ip link set eth0 address 02:00:00:00:79:01"
                      " && ip link set eth0 up"),
              0);
    ASSERT_EQ(far.sh("sysctl -qw net.ipv6.conf.enp9s0.disable_ipv6=1 && ip addr add 10.79.0.2/24 dev enp9s0"
                     " && ip link set enp9s0 up && ip neigh add 10.79.0.1 lladdr 02:00:00:00:79:01 dev enp9s0"
                     " nud permanent"),
              0);
    ASSERT_TRUE(kit::Eventually([] { return kit::ShOut("cat /sys/class/net/eth0/operstate").find("up") == 0; }, 5s));
    {
        Monitored m([](probe::MutableSettings& s) { s.AbnormalTrafficThresholdMbps = 1; });
        // The sampler's start-up sample moves the baseline too; on a busy
        // machine it may come late, after the burst. Once it is in, only
        // the rule samples.
        ASSERT_TRUE(kit::Eventually([&] { return !m.s->nicStats().snapshot().NICs.empty(); }, 10s));
        auto feed = m.s->SubscribeNICRealtime();
        m.s->evaluateTrafficNotification(1);  // the first reading has no rate
        EXPECT_TRUE(m.events().empty());
        EXPECT_TRUE(feed.queue->Pop(base::Context::Background(), 2s).has_value()) << "the rule's sample is published";
        // 2.5 MB in a moment: far above 1 Mbps (125,000 bytes/s).
        ASSERT_TRUE(kit::SendUDPFrom(far.name(), "10.79.0.1", 2000, 1200));
        m.s->evaluateTrafficNotification(1);
        auto ev = m.events();
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_EQ(ev[0].Kind, "abnormal_traffic");
        EXPECT_TRUE(kit::Like(ev[0].Body, "网卡「eth0」流量超过设定阈值*当前速率：*告警阈值：1 Mbps*")) << ev[0].Body;
        m.s->evaluateTrafficNotification(1);
        EXPECT_EQ(m.events().size(), 1u);
    }
    kit::Sh("ip link del eth0 2>/dev/null");
}

TEST(MonitorDailySummary, AtItsTimeOncePerDaySkippedInQuietHours) {
    Zone z("CST-8");
    std::atomic<std::time_t> now{at(8, 59, 40)};
    probe::ServiceHooks hooks;
    hooks.scheduleClock = [&] { return now.load(); };
    hooks.notifyClock = [&] { return now.load(); };
    Monitored m(
        [](probe::MutableSettings& s) {
            s.ScheduledNotifyEnabled = true;
            s.ScheduledNotifyTime = "09:00";
        },
        {}, hooks);
    struct Step {
        std::time_t t;
        bool sends;
    } steps[] = {
        {at(8, 59, 40), false},
        {at(9, 0, 10), true},
        {at(9, 0, 40), false},
        {at(9, 1, 10), false},
        {at(9, 0, 10, 1), true} /* next day */,
    };
    for (const auto& st : steps) {
        now = st.t;
        EXPECT_EQ(m.s->checkScheduledSummary(), st.sends) << probe::localTimestampAt(st.t);
    }
    auto ev = m.events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(titles(ev)[0], "scheduled_summary|info|Vantoro 每日网络摘要");
    // Not ready yet: no connectivity line; no egress lines; the device line always.
    EXPECT_EQ(ev[0].Body, "📅 2024-05-01 09:00:10\n\n\n📱 局域网设备：0 在线 / 0 离线");
    EXPECT_EQ(ev[1].CreatedAt, "2024-05-02 09:00:10");

    // Quiet hours over 09:00: that day passes without a summary.
    auto q = m.s->GetMutableSettings();
    q.DNDEnabled = true;
    q.DNDStart = "08:30";
    q.DNDEnd = "09:30";
    m.s->applyMutableSettings(false, q);
    for (std::time_t t : {at(9, 0, 5, 2), at(9, 0, 35, 2), at(9, 45, 0, 2)}) {
        now = t;
        m.s->checkScheduledSummary();
    }
    EXPECT_EQ(m.events().size(), 2u);

    // Off, or notifications off: nothing.
    auto off = m.s->GetMutableSettings();
    off.DNDEnabled = false;
    off.NotificationsEnabled = false;
    m.s->applyMutableSettings(false, off);
    now = at(9, 0, 5, 3);
    EXPECT_FALSE(m.s->checkScheduledSummary());
}

TEST(MonitorDailySummary, BodyLines) {
    probe::LANDeviceSnapshot lan;
    lan.Online = 3;
    lan.Offline = 1;
    probe::Summary s;
    s.Ready = true;
    s.WebsiteConnectivity.GlobalStatus = "down";
    s.NetworkInfo.EgressIPv4 = "198.51.100.7";
    s.NetworkInfo.EgressIPv6 = "2001:db8::1";
    EXPECT_EQ(probe::scheduledSummaryBody(s, lan, "T"),
              "📅 T\n\n🌐 全球互联：故障\n🔗 出口 IPv4：198.51.100.7\n🔗 出口 IPv6：2001:db8::1\n\n"
              "📱 局域网设备：3 在线 / 1 离线");
    s.NetworkInfo.EgressIPv4.clear();
    EXPECT_EQ(probe::scheduledSummaryBody(s, lan, "T"),
              "📅 T\n\n🌐 全球互联：故障\n🔗 出口 IPv6：2001:db8::1\n\n📱 局域网设备：3 在线 / 1 离线");
}

TEST(MonitorTick, ProbesEveryFifthTickAtSixtySeconds) {
    std::atomic<int> siteHits{0}, echoHits{0};
    kit::FakeHttp fake([&](httpd::Request& r, httpd::ResponseWriter& w) {
        if (r.target == "/ip4") {
            ++echoHits;
            w.Write("198.51.100.7");
            return;
        }
        ++siteHits;
        w.Write("ok");
    });
    std::atomic<int> offset{0};
    auto base = std::chrono::steady_clock::now();
    probe::ServiceHooks hooks;
    hooks.monitorClock = [&] { return base + std::chrono::seconds(offset.load()); };
    Monitored m(
        {},
        [&](probe::Config& c) {
            c.DomesticSites = {{"local", fake.url("/site")}};
            c.GlobalSites = {{"far", fake.url("/site")}};
            c.PublicIPv4Endpoint = fake.url("/ip4");
        },
        hooks);
    auto feed = m.s->Subscribe();
    std::vector<bool> probed;
    std::string lastGenerated;
    for (int tick = 0; tick < 11; ++tick) {
        offset = tick * 60;
        int before = siteHits.load();
        m.s->runBackgroundMonitorTick();
        probed.push_back(siteHits.load() > before);
        auto sum = m.s->GetSummary();
        EXPECT_TRUE(sum.Ready);
        EXPECT_EQ(sum.WebsiteConnectivity.GlobalStatus, "ok") << tick;
        EXPECT_EQ(sum.NetworkInfo.EgressIPv4, "198.51.100.7") << tick;
        auto sent = feed.queue->Pop(base::Context::Background(), 1s);
        ASSERT_TRUE(sent.has_value()) << tick;
        EXPECT_EQ(sent->GeneratedAt, sum.GeneratedAt);
        lastGenerated = sum.GeneratedAt;
    }
    std::vector<bool> want = {true, false, false, false, false, true, false, false, false, false, true};
    EXPECT_EQ(probed, want);
    EXPECT_EQ(echoHits.load(), 3) << "the cache is emptied before each probing tick";
    EXPECT_EQ(m.s->GetTimeseries(0).size(), 11u);
}
