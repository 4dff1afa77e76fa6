// The background monitor through the service: the traffic rule sampling
// the NIC tracker during a real burst across a veth, and the ticks' probing
// rhythm against fake outside services reaching the summary, its feed and
// the status history.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "kit/kit.hpp"
#include "probe/core/service.hpp"
#include "probe/core/settings_fakes.hpp"
#include "probe/notify/notify.hpp"

using namespace std::chrono_literals;

namespace {

// A service whose notifications stay in the ring: no channel delivers.
struct Monitored {
    kit::TempDir dir;
    std::shared_ptr<probe::Service> s;
    explicit Monitored(const std::function<void(probe::MutableSettings&)>& change = {},
                       const std::function<void(probe::Config&)>& config = {}, const probe::ServiceHooks& hooks = {}) {
        auto cfg = settingsfakes::refusingConfig(dir.path());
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
        EXPECT_TRUE(s->applyMutableSettings(false, m).ok());
    }
    ~Monitored() { s->Close(); }
    std::vector<probe::NotificationEvent> events() { return s->components().notify.since(0); }
};

}  // namespace

TEST(MonitorRules, TrafficBurstAcrossAVeth) {
    // This test's namespace plays the server with eth0; the far end sends.
    kit::Netns far("burstfar");
    ASSERT_TRUE(kit::SilentEth0(far, "10.79.0", "02:00:00:00:79:01"));
    ASSERT_TRUE(kit::Eventually([] { return kit::ShOut("cat /sys/class/net/eth0/operstate").find("up") == 0; }, 5s));
    {
        Monitored m([](probe::MutableSettings& s) { s.AbnormalTrafficThresholdMbps = 1; });
        // The sampler's start-up sample moves the baseline too; on a busy
        // machine it may come late, after the burst. Once it is in, only
        // the rule samples.
        ASSERT_TRUE(kit::Eventually([&] { return !m.s->components().nicStats.snapshot().NICs.empty(); }, 10s));
        auto feed = m.s->components().feeds.nic.Subscribe();
        m.s->components().monitor.evaluateTraffic(1);  // the first reading has no rate
        EXPECT_TRUE(m.events().empty());
        EXPECT_TRUE(feed.queue->Pop(base::Context::Background(), 2s).has_value()) << "the rule's sample is published";
        // 2.5 MB in a moment: far above 1 Mbps (125,000 bytes/s).
        ASSERT_TRUE(kit::SendUDPFrom(far.name(), "10.79.0.1", 2000, 1200));
        m.s->components().monitor.evaluateTraffic(1);
        auto ev = m.events();
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_EQ(ev[0].Kind, "abnormal_traffic");
        EXPECT_TRUE(kit::Like(ev[0].Body, "网卡「eth0」流量超过设定阈值*当前速率：*告警阈值：1 Mbps*")) << ev[0].Body;
        m.s->components().monitor.evaluateTraffic(1);
        EXPECT_EQ(m.events().size(), 1u);
    }
    kit::Sh("ip link del eth0 2>/dev/null");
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
    auto feed = m.s->components().feeds.summary.Subscribe();
    std::vector<bool> probed;
    std::string lastGenerated;
    for (int tick = 0; tick < 11; ++tick) {
        offset = tick * 60;
        int before = siteHits.load();
        m.s->components().monitor.tick();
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
    EXPECT_EQ(m.s->components().timeseries.snapshot(0).size(), 11u);
}

// A stream that subscribes while a tick runs its rules and its LAN scan gets
// the tick's summary once, as its first frame and not again from its queue;
// the next tick's summary still reaches it.
TEST(MonitorTick, StreamSubscribingDuringTheScanGetsTheSummaryOnce) {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::thread::id> held;  // the tick thread, held at its scan's first clock read
    bool inScan = false, release = false;
    probe::ServiceHooks hooks;
    hooks.lanClock = [&] {
        std::unique_lock lk(mu);
        if (held == std::this_thread::get_id()) {
            inScan = true;
            cv.notify_all();
            cv.wait(lk, [&] { return release; });
            held.reset();
        }
        return std::chrono::system_clock::now();
    };
    Monitored m([](probe::MutableSettings& s) { s.NotifyLANDeviceChange = true; }, {}, hooks);
    std::thread tick([&] {
        {
            std::lock_guard lk(mu);
            held = std::this_thread::get_id();
        }
        m.s->components().monitor.tick();
    });
    {
        std::unique_lock lk(mu);
        ASSERT_TRUE(cv.wait_for(lk, 30s, [&] { return inScan; }));
    }
    auto [sub, first] = m.s->SubscribeWithSummary();
    EXPECT_TRUE(first.Ready);
    {
        std::lock_guard lk(mu);
        release = true;
    }
    cv.notify_all();
    tick.join();
    auto again = sub.queue->TryPop();
    EXPECT_FALSE(again.has_value()) << "the tick's summary came twice: " << again->GeneratedAt;

    // Stamped at least a second later, so the two summaries differ.
    std::this_thread::sleep_for(1100ms);
    m.s->components().monitor.tick();
    auto next = sub.queue->Pop(base::Context::Background(), 5s);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->GeneratedAt, m.s->GetSummary().GeneratedAt);
    EXPECT_NE(next->GeneratedAt, first.GeneratedAt);
    EXPECT_FALSE(sub.queue->TryPop().has_value());
}
