// The background monitor's rules as tables over hand-made summaries and
// samples, and the daily summary with its own clock.
#include "probe/notify/monitor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <limits>

#include "hubrig.hpp"
#include "kit/kit.hpp"
#include "kit/zone.hpp"

using namespace std::chrono_literals;

namespace {

using kit::Zone;

// 2024-05-01 at hh:mm:ss in the zone UTC+8 ("CST-8").
std::time_t at(int hh, int mm, int ss = 0, int day = 0) {
    // 1714492800 is midnight of 2024-05-01 in UTC+8 (16:00 UTC the day before), and day counts
    // whole days after it, so at(9, 0, 10, 1) is 2024-05-02 09:00:10 there.
    return 1714492800 + day * 86400 + hh * 3600 + mm * 60 + ss;
}

// A monitor whose notifications stay in the hub's ring: no channel
// delivers. No interface is up for the traffic rule, the cached summary is
// not ready and no LAN device is known.
struct Monitored {
    // Members go in reverse order: the monitor first, then the hub its callbacks point into, then
    // the directory the hub was given. Reordering them would leave the callbacks with a dead hub.
    kit::TempDir dir;
    std::unique_ptr<hubrig::Wired> hub;
    std::unique_ptr<probe::backgroundMonitor> s;
    // Applies change to the settings before the monitor exists, and hands the same clock to the
    // hub and the monitor, so the time of a check and the stamp of its notice agree. An empty
    // clock leaves the monitor on time(nullptr).
    explicit Monitored(const std::function<void(probe::MutableSettings&)>& change = {},
                       const std::function<std::time_t()>& clock = {}) {
        auto cfg = probe::DefaultConfig();
        cfg.DataDir = dir.path();
        hub = std::make_unique<hubrig::Wired>(cfg, clock);
        auto m = hub->settings.current();
        m.NotificationsEnabled = true;
        m.ClientNotificationEnabled = false;
        m.BarkEnabled = true;  // keeps the client channel off
        // An empty key makes the hub skip the Bark delivery although the channel is switched on.
        m.BarkDeviceKey = "";
        m.NotifyLANDeviceChange = false;
        if (change)
            change(m);
        hub->settings.apply(m);
        probe::backgroundMonitorOptions o;
        // refresh, clearPublicIP, scanLAN and checkAlerts stay empty, and calling an empty
        // std::function throws. The tests therefore call the single rules and
        // checkScheduledSummary, not tick().
        o.lifetime = base::Context::Background();
        // Asks the hub on each call, so settings applied after construction reach the monitor;
        // SwitchedOffRulesStillMoveTheBaseline relies on that.
        o.settings = [h = hub.get()] { return h->settingsCopy(); };
        o.sampleNICs = [] { return probe::RealtimeNetStats{}; };
        o.summary = [] { return probe::Summary{}; };
        o.lanDevices = [] { return probe::LANDeviceSnapshot{}; };
        o.push = [h = hub.get()](const std::string& kind, const std::string& severity, const std::string& title,
                                 const std::string& body) { h->pushNotification(kind, severity, title, body); };
        o.scheduleClock = clock;
        s = std::make_unique<probe::backgroundMonitor>(std::move(o));
    }
    // The tests count on 0 giving the whole ring, oldest first.
    std::vector<probe::NotificationEvent> events() { return hub->GetNotificationEvents(0); }
};

// An address left empty reads as unknown to the egress rule, so a summary with only v4 raises no
// IPv6 notice.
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

// Joins the three fixed parts of a notice so that one comparison covers them and their order;
// bodies carry a time and are matched apart.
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

// Rates are bytes per second: 12'500'000 here is 100 Mbps in the thresholds.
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
    // An interval that is too short gets the 60 s default and is not raised to the 10 s minimum,
    // so 9 waits longer than 10 does.
    EXPECT_EQ(probe::monitorWait(9), 60s);
    EXPECT_EQ(probe::monitorWait(10), 10s);
    EXPECT_EQ(probe::monitorWait(0), 60s);
    // Past the clock's range: the longest wait, not a wrapped one.
    EXPECT_EQ(probe::monitorWait(9'223'372'037), base::Clock::duration::max());
    // Multiplying this value into clock ticks would overflow, so the limit has to be checked
    // before the conversion.
    EXPECT_EQ(probe::monitorWait(std::numeric_limits<std::int64_t>::max()), base::Clock::duration::max());
}

TEST(MonitorRules, EgressChanges) {
    // The ticks are fed in order to one monitor, and want lists every notice expected over the
    // whole run, not per tick.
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
    // A fresh monitor per case, since both the baseline and the ring would carry over. In the
    // failed-lookup case the pairs compared are (.7, empty), (empty, .8) and (.8, .8): none has
    // two different non-empty addresses, so the move from .7 to .8 goes unreported.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Monitored m;
        for (const auto& t : c.ticks)
            m.s->evaluateRules(t);
        EXPECT_EQ(titles(m.events()), c.want);
    }
    // Runs the two-family change again to check the bodies; the IPv4 notice comes before the IPv6
    // one.
    Monitored m;
    m.s->evaluateRules(egress("198.51.100.7", "2001:db8::1"));
    m.s->evaluateRules(egress("198.51.100.8", "2001:db8::2"));
    auto ev = m.events();
    ASSERT_EQ(ev.size(), 2u);
    // The time is matched by shape because this monitor was given no fixed clock.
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
    // The first summary only sets the baseline, so each case judges exactly one transition.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
        Monitored m;
        m.s->evaluateRules(global(c.from));
        m.s->evaluateRules(global(c.to));
        auto ev = m.events();
        // An empty want means silence, which covers equal states and a missing word on either
        // side.
        if (!*c.want) {
            EXPECT_TRUE(ev.empty());
            continue;
        }
        // Stops the test before ev[0] is read from an empty list.
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_EQ(titles(ev)[0], c.want);
        std::string body = std::string(c.lead) + "\n\n状态变化：" + probe::statusText(c.from) + " → " +
                           probe::statusText(c.to) + "\n检测时间：####-##-## ##:##:##";
        EXPECT_TRUE(kit::Like(ev[0].Body, body)) << ev[0].Body;
    }
    // The domestic status has no rule.
    Monitored m;
    // Only the domestic word moves here; the global one stays ok, so any notice would have to come
    // from the domestic change.
    m.s->evaluateRules(global("ok", "ok"));
    m.s->evaluateRules(global("ok", "down"));
    EXPECT_TRUE(m.events().empty());
}

// The baseline must follow every summary even while the rules are off. Otherwise switching a rule
// on would report a change that happened long before.
TEST(MonitorRules, SwitchedOffRulesStillMoveTheBaseline) {
    Monitored m([](probe::MutableSettings& s) {
        s.NotifyEgressChange = false;
        s.NotifyConnectivityChange = false;
        s.NotifyAbnormalTraffic = false;
    });
    // a and b differ in both the address and the global status, so a baseline stuck at a would
    // raise two notices at the last step.
    probe::Summary a = egress("198.51.100.7");
    a.WebsiteConnectivity.GlobalStatus = "ok";
    probe::Summary b = egress("198.51.100.8");
    b.WebsiteConnectivity.GlobalStatus = "down";
    m.s->evaluateRules(a);
    m.s->evaluateRules(b);
    EXPECT_TRUE(m.events().empty());
    auto on = m.hub->settings.current();
    on.NotifyEgressChange = true;
    on.NotifyConnectivityChange = true;
    m.hub->settings.apply(on);
    // Compares b with b. The notices are switched on by now, so silence can only come from the
    // baseline having moved.
    m.s->evaluateRules(b);
    EXPECT_TRUE(m.events().empty()) << "compared with the previous tick, not the last notified one";
}

TEST(MonitorRules, TrafficThresholdAndRearm) {
    Monitored m;
    // The steps share one monitor, and the outcome of each depends on the high flag left by the
    // one before. 12'000'000 + 499'999 is one byte short of the 12'500'000 limit; one byte more
    // reaches it and fires, so the limit itself counts as high. The empty sample re-arms the rule
    // for the last step, where both interfaces total 125'000, exactly 1 Mbps.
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
    // The running total is compared after each step, which catches a repeated notice as well as a
    // missing one.
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        m.s->applyTrafficSample(steps[i].threshold, steps[i].s);
        fired += steps[i].fires;
        EXPECT_EQ(m.events().size(), fired) << "step " << i;
    }
    auto ev = m.events();
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(titles(ev)[0], "abnormal_traffic|warn|检测到异常流量");
    // 12'500'000 bytes per second times 8 is 100.00 Mbps, split into 96.00 down and 4.00 up.
    EXPECT_TRUE(kit::Like(ev[0].Body,
                          "网卡「eth0」流量超过设定阈值，可能存在大文件传输、备份或异常占用。\n\n当前速率：100.00 Mbps"
                          "（↓ 96.00 / ↑ 4.00）\n告警阈值：100 Mbps\n检测时间：####-##-## ##:##:##"))
        << ev[0].Body;
    EXPECT_NE(ev[2].Body.find("网卡「eth0」"), std::string::npos) << "on a tie the earlier interface wins";
    EXPECT_NE(ev[2].Body.find("告警阈值：1 Mbps"), std::string::npos);
    EXPECT_EQ(probe::trafficLimitBps(100), 12'500'000);
    EXPECT_EQ(probe::trafficLimitBps(-5), 12'500'000);
    // The conversion to bytes would overflow here; a wrapped, negative limit would make all
    // traffic look abnormal.
    EXPECT_EQ(probe::trafficLimitBps(std::numeric_limits<std::int64_t>::max()),
              std::numeric_limits<std::int64_t>::max());
}

TEST(MonitorDailySummary, AtItsTimeOncePerDaySkippedInQuietHours) {
    // The configured time and the sent date are both local, so the zone has to be fixed before the
    // first check.
    Zone z("CST-8");
    // Declared ahead of the monitor because the clock callback holds a reference to it.
    std::atomic<std::time_t> now{at(8, 59, 40)};
    Monitored m(
        [](probe::MutableSettings& s) {
            s.ScheduledNotifyEnabled = true;
            s.ScheduledNotifyTime = "09:00";
        },
        [&] { return now.load(); });
    // 09:00:40 still lies in the minute 09:00 but the day is already recorded as sent; the next
    // day at the same time sends again.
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
        // The clock moves before the check, which reads it through the callback.
        now = st.t;
        EXPECT_EQ(m.s->checkScheduledSummary(), st.sends) << probe::localTimestampAt(st.t);
    }
    auto ev = m.events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(titles(ev)[0], "scheduled_summary|info|Vantoro 每日网络摘要");
    // Not ready yet: no connectivity line; no egress lines; the device line always.
    EXPECT_EQ(ev[0].Body, "📅 2024-05-01 09:00:10\n\n\n📱 局域网设备：0 在线 / 0 离线");
    // The stamp comes from the injected clock, not from the real time.
    EXPECT_EQ(ev[1].CreatedAt, "2024-05-02 09:00:10");

    // Quiet hours over 09:00: that day passes without a summary.
    auto q = m.hub->settings.current();
    // The first two looks fall in the minute 09:00 but inside quiet hours; the third is after them
    // but past that minute, so nothing is caught up later. Only the number of events is checked,
    // not what the check returns.
    q.DNDEnabled = true;
    q.DNDStart = "08:30";
    q.DNDEnd = "09:30";
    m.hub->settings.apply(q);
    for (std::time_t t : {at(9, 0, 5, 2), at(9, 0, 35, 2), at(9, 45, 0, 2)}) {
        now = t;
        m.s->checkScheduledSummary();
    }
    EXPECT_EQ(m.events().size(), 2u);

    // Off, or notifications off: nothing.
    auto off = m.hub->settings.current();
    // Quiet hours go off as well, so the notification switch alone holds back a summary that is
    // due on a day without one.
    off.DNDEnabled = false;
    off.NotificationsEnabled = false;
    m.hub->settings.apply(off);
    now = at(9, 0, 5, 3);
    EXPECT_FALSE(m.s->checkScheduledSummary());
}

TEST(MonitorDailySummary, BodyLines) {
    probe::LANDeviceSnapshot lan;
    lan.Online = 3;
    lan.Offline = 1;
    // Ready is what lets the connectivity line in; the first body of the test above lacks it.
    probe::Summary s;
    s.Ready = true;
    s.WebsiteConnectivity.GlobalStatus = "down";
    s.NetworkInfo.EgressIPv4 = "198.51.100.7";
    s.NetworkInfo.EgressIPv6 = "2001:db8::1";
    EXPECT_EQ(probe::scheduledSummaryBody(s, lan, "T"),
              "📅 T\n\n🌐 全球互联：故障\n🔗 出口 IPv4：198.51.100.7\n🔗 出口 IPv6：2001:db8::1\n\n"
              "📱 局域网设备：3 在线 / 1 离线");
    // A missing address drops its whole line and leaves no gap, while the other one stays.
    s.NetworkInfo.EgressIPv4.clear();
    EXPECT_EQ(probe::scheduledSummaryBody(s, lan, "T"),
              "📅 T\n\n🌐 全球互联：故障\n🔗 出口 IPv6：2001:db8::1\n\n📱 局域网设备：3 在线 / 1 离线");
}
