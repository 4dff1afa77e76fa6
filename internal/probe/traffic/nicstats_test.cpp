// The NIC-rate tracker: the counter table, the rate arithmetic against a clock
// the test moves, the sampler task's switch and interval, and a real run in
// which a known number of bytes crosses a veth.
#include "probe/traffic/nicstats.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "kit/kit.hpp"
#include "probe/net/netinfo.hpp"

using namespace kit;
using namespace std::chrono_literals;

namespace {

const char* kHeader =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier "
    "compressed\n";

// One table line: name, received and sent bytes, the other counters 0.
std::string devLine(const std::string& name, std::int64_t rx, std::int64_t tx) {
    return "  " + name + ": " + std::to_string(rx) + " 10 0 0 0 0 0 0 " + std::to_string(tx) + " 20 0 0 0 0 0 0\n";
}

// A tracker over a counter file and a clock that the test writes and moves.
struct Fixture {
    TempDir dir;
    std::mutex mu;
    base::Clock::time_point now = base::Clock::time_point() + 1000h;
    std::vector<std::string> names{"eth0"};
    std::vector<probe::RealtimeNetStats> published;
    std::unique_ptr<probe::nicStatsTracker> tracker;

    Fixture() {
        probe::nicSources src;
        src.procNetDev = dir.file("dev");
        src.now = [this] {
            std::lock_guard lk(mu);
            return now;
        };
        src.monitoredNames = [this] {
            std::lock_guard lk(mu);
            return names;
        };
        src.operState = [](const std::string& n) { return n == "eth0" ? std::string("up") : std::string("down"); };
        tracker = std::make_unique<probe::nicStatsTracker>(src, [this](const probe::RealtimeNetStats& s) {
            std::lock_guard lk(mu);
            published.push_back(s);
        });
    }
    void table(const std::string& lines) { dir.write("dev", kHeader + lines); }
    void advance(base::Clock::duration d) {
        std::lock_guard lk(mu);
        now += d;
    }
    void monitor(std::vector<std::string> n) {
        std::lock_guard lk(mu);
        names = std::move(n);
    }
    std::size_t count() {
        std::lock_guard lk(mu);
        return published.size();
    }
    // The one interface of the last published sample with the given name.
    probe::NICThroughput last(const std::string& name) {
        std::lock_guard lk(mu);
        for (const auto& n : published.back().NICs)
            if (n.Name == name)
                return n;
        ADD_FAILURE() << name << " not in the last sample";
        return {};
    }
};

}  // namespace

TEST(NICTable, ReadsReceivedAndSentBytes) {
    TempDir dir;
    dir.write("dev", std::string(kHeader) + devLine("lo", 500, 500) + devLine("eth0", 1234567890123, 42) +
                         "wlan0:7 1 0 0 0 0 0 0 8 2 0 0 0 0 0 0\n"                       // no blank after the colon
                         "  en p: 1 1 0 0 0 0 0 0 2 2 0 0 0 0 0 0\n"                     // a name with a blank in it
                         "  plus0: +5 1 0 0 0 0 0 0 -6 2 0 0 0 0 0 0\n"                  // signs are read
                         "no colon here 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n"        // skipped
                         ":0 1 0 0 0 0 0 0 2 2 0 0 0 0 0 0\n"                            // colon first: skipped
                         "  short0: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15\n"               // 15 fields: skipped
                         "  bad0: x 1 0 0 0 0 0 0 2 2 0 0 0 0 0 0\n"                     // rx not a number
                         "  bad1: 1 1 0 0 0 0 0 0 99999999999999999999 2 0 0 0 0 0 0\n"  // tx out of range
                         "  more0: 1 1 0 0 0 0 0 0 2 2 0 0 0 0 0 0 17 18\n");            // extra fields are fine
    auto at = base::Clock::time_point() + 5s;
    auto t = probe::readProcNetDev(dir.file("dev"), at);
    ASSERT_TRUE(t.ok()) << t.error().text();
    std::map<std::string, std::pair<std::int64_t, std::int64_t>> got;
    for (const auto& [name, c] : *t) {
        got[name] = {c.rx, c.tx};
        EXPECT_EQ(c.at, at);
    }
    std::map<std::string, std::pair<std::int64_t, std::int64_t>> want{
        {"lo", {500, 500}}, {"eth0", {1234567890123, 42}}, {"wlan0", {7, 8}}, {"en p", {1, 2}}, {"plus0", {5, -6}},
        {"more0", {1, 2}},
    };
    EXPECT_EQ(got, want);

    // Only two header lines are skipped, whatever they hold.
    dir.write("dev2", devLine("eth9", 1, 1) + devLine("eth8", 1, 1) + devLine("eth0", 3, 4));
    auto t2 = probe::readProcNetDev(dir.file("dev2"));
    ASSERT_TRUE(t2.ok());
    EXPECT_EQ(t2->size(), 1u);
    EXPECT_EQ(t2->count("eth0"), 1u);

    auto missing = probe::readProcNetDev(dir.file("none"));
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(ContainsLike(missing.error().text(), "open */none: *")) << missing.error().text();

    // A line beyond 64 KiB makes the whole read fail.
    dir.write("long", std::string(kHeader) + devLine("eth0", 1, 1) + "  x: " + std::string(70000, '1') + "\n");
    auto tooLong = probe::readProcNetDev(dir.file("long"));
    ASSERT_FALSE(tooLong.ok());
    EXPECT_TRUE(ContainsLike(tooLong.error().text(), "*line too long*")) << tooLong.error().text();

    // The live table of this namespace lists at least the loopback.
    auto live = probe::readProcNetDev();
    ASSERT_TRUE(live.ok()) << live.error().text();
    EXPECT_EQ(live->count("lo"), 1u);
}

TEST(NICTable, DisplayOrder) {
    struct Case {
        std::vector<std::string> in, want;
    } cases[] = {
        {{"wlan0", "eth0"}, {"eth0", "wlan0"}},
        {{"eth1", "enp3s0"}, {"enp3s0", "eth1"}},
        {{"wlp4s0", "wlan0", "eth0", "enp2s0"}, {"enp2s0", "eth0", "wlan0", "wlp4s0"}},
        {{}, {}},
    };
    for (auto& c : cases) {
        std::map<std::string, int> m;
        for (const auto& n : c.in)
            m[n] = 0;
        EXPECT_EQ(probe::sortedNICNames(m), c.want);
    }
}

TEST(NICRates, ArithmeticAgainstTheClock) {
    Fixture f;
    f.monitor({"wlan0", "eth0"});
    f.table(devLine("eth0", 1'000'000, 5'000) + devLine("wlan0", 10, 20));
    f.tracker->sample();
    ASSERT_EQ(f.count(), 1u);
    {
        // First sample: totals, no rates, wired first.
        auto s = f.published.back();
        ASSERT_EQ(s.NICs.size(), 2u);
        EXPECT_EQ(s.NICs[0].Name, "eth0");
        EXPECT_EQ(s.NICs[1].Name, "wlan0");
        EXPECT_TRUE(Like(s.Timestamp, "####-##-## ##:##:##")) << s.Timestamp;
        auto e = s.NICs[0];
        EXPECT_TRUE(e.Present);
        EXPECT_EQ(e.OperState, "up");
        EXPECT_EQ(e.RxTotal, 1'000'000);
        EXPECT_EQ(e.TxTotal, 5'000);
        EXPECT_EQ(e.RxBps, 0);
        EXPECT_EQ(e.TxBps, 0);
        EXPECT_TRUE(Like(e.Timestamp, "####-##-## ##:##:##"));
        EXPECT_EQ(s.NICs[1].OperState, "down");
    }

    // Each step moves the clock, writes the table, samples and checks eth0.
    struct Step {
        const char* what;
        base::Clock::duration after;
        std::int64_t rx, tx;
        std::int64_t rxBps, txBps;
    } steps[] = {
        {"2.5 s later", 2500ms, 3'500'000, 6'000, 1'000'000, 400},
        {"a counter that went back", 1s, 3'600'000, 1'000, 100'000, 0},
        {"measured from the value that went back", 1s, 3'600'000, 1'999, 0, 999},
        {"fractions cut off", 3s, 3'600'001, 2'000, 0, 0},
        {"a longer wait", 10s, 3'600'001 + 12'345'678, 2'000 + 7, 1'234'567, 0},
        {"no time passed: no rate", 0s, 9'000'000, 9'000, 0, 0},
        {"after that, from the reading with no time", 500ms, 9'000'500, 9'000, 1000, 0},
        {"a reset to zero", 1s, 0, 0, 0, 0},
        {"near the top of the range", 1s, INT64_MAX, INT64_MAX - 1, INT64_MAX, INT64_MAX},
    };
    for (const auto& st : steps) {
        SCOPED_TRACE(st.what);
        f.advance(st.after);
        f.table(devLine("eth0", st.rx, st.tx) + devLine("wlan0", 10, 20));
        f.tracker->sample();
        auto e = f.last("eth0");
        EXPECT_EQ(e.RxTotal, st.rx);
        EXPECT_EQ(e.TxTotal, st.tx);
        EXPECT_EQ(e.RxBps, st.rxBps);
        EXPECT_EQ(e.TxBps, st.txBps);
        // wlan0 did not move.
        EXPECT_EQ(f.last("wlan0").RxBps, 0);
    }
}

TEST(NICRates, EveryOriginMovesTheBaseline) {
    Fixture f;
    f.table(devLine("eth0", 0, 0));
    f.tracker->sample();
    f.advance(1s);
    f.table(devLine("eth0", 1000, 0));
    // The route's sample answers the rate and publishes it.
    auto snap = f.tracker->sampleAndSnapshot();
    ASSERT_EQ(snap.NICs.size(), 1u);
    EXPECT_EQ(snap.NICs[0].RxBps, 1000);
    EXPECT_EQ(f.count(), 2u);
    // The next sample measures from the route's reading, not the first one.
    f.advance(2s);
    f.table(devLine("eth0", 3000, 0));
    f.tracker->sample();
    EXPECT_EQ(f.last("eth0").RxBps, 1000);

    // A snapshot alone reads nothing and publishes nothing.
    f.advance(1s);
    f.table(devLine("eth0", 999'999, 0));
    auto view = f.tracker->snapshot();
    EXPECT_EQ(view.NICs[0].RxTotal, 3000);
    EXPECT_EQ(f.count(), 3u);
}

TEST(NICRates, AnInterfaceThatDisappears) {
    Fixture f;
    f.monitor({"eth0", "wlan0"});
    f.table(devLine("eth0", 100, 100) + devLine("wlan0", 1000, 2000));
    f.tracker->sample();

    // wlan0 leaves the table but stays monitored: not present, all zero.
    f.advance(1s);
    f.table(devLine("eth0", 200, 100));
    f.tracker->sample();
    auto w = f.last("wlan0");
    EXPECT_FALSE(w.Present);
    EXPECT_EQ(w.OperState, "down");
    EXPECT_EQ(w.RxTotal, 0);
    EXPECT_EQ(w.TxTotal, 0);
    EXPECT_EQ(w.RxBps, 0);
    EXPECT_EQ(f.last("eth0").RxBps, 100);

    // Back again: measured from its last reading, 3 s ago.
    f.advance(2s);
    f.table(devLine("eth0", 300, 100) + devLine("wlan0", 4000, 2300));
    f.tracker->sample();
    w = f.last("wlan0");
    EXPECT_TRUE(w.Present);
    EXPECT_EQ(w.RxBps, 1000);
    EXPECT_EQ(w.TxBps, 100);

    // No longer monitored: gone from the sample; its reading is kept.
    f.monitor({"eth0"});
    f.advance(1s);
    f.tracker->sample();
    EXPECT_EQ(f.tracker->snapshot().NICs.size(), 1u);
    f.monitor({"eth0", "wlan0"});
    f.advance(1s);
    f.table(devLine("eth0", 300, 100) + devLine("wlan0", 6000, 2300));
    f.tracker->sample();
    EXPECT_EQ(f.last("wlan0").RxBps, 1000);

    // Nothing monitored: "nics" is null.
    f.monitor({});
    f.tracker->sample();
    auto j = base::EncodeJSON(probe::ToJSON(f.tracker->snapshot()));
    ASSERT_TRUE(j.ok());
    EXPECT_TRUE(Like(*j, R"({"timestamp":"####-##-## ##:##:##","nics":null})")) << *j;
}

TEST(NICRates, AnUnreadableTableChangesNothing) {
    Fixture f;
    f.table(devLine("eth0", 100, 100));
    f.tracker->sample();
    f.advance(1s);
    f.table(devLine("eth0", 200, 300));
    f.tracker->sample();
    ASSERT_EQ(f.count(), 2u);

    ::unlink(f.dir.file("dev").c_str());
    f.advance(1s);
    auto snap = f.tracker->sampleAndSnapshot();
    EXPECT_EQ(f.count(), 2u) << "an abandoned sample publishes nothing";
    ASSERT_EQ(snap.NICs.size(), 1u);
    EXPECT_EQ(snap.NICs[0].RxBps, 100);
    EXPECT_EQ(snap.NICs[0].TxBps, 200);
    EXPECT_EQ(snap.NICs[0].RxTotal, 200);

    // The baseline stayed where the last good sample put it.
    f.advance(1s);
    f.table(devLine("eth0", 500, 300));
    f.tracker->sample();
    EXPECT_EQ(f.last("eth0").RxBps, 150);
}

TEST(NICRates, SwitchAndInterval) {
    Fixture f;
    EXPECT_TRUE(f.tracker->enabled());
    EXPECT_EQ(f.tracker->intervalSeconds(), 1);
    struct Case {
        bool active;
        std::int64_t seconds;
        bool wantActive;
        std::int64_t wantSeconds;
    } cases[] = {
        {false, 5, false, 5}, {true, 0, true, 5}, {true, -3, true, 5},
        {false, 0, false, 5}, {true, 1, true, 1}, {true, INT64_MAX, true, INT64_MAX},
    };
    for (const auto& c : cases) {
        f.tracker->configure(c.active, c.seconds);
        EXPECT_EQ(f.tracker->enabled(), c.wantActive) << c.seconds;
        EXPECT_EQ(f.tracker->intervalSeconds(), c.wantSeconds) << c.seconds;
    }
}

// The sampler task on its own thread, with real time.
struct Sampler {
    Fixture& f;
    explicit Sampler(Fixture& fx) : f(fx) { f.tracker->start(); }
    ~Sampler() { f.tracker->stop(); }
};

TEST(NICSampler, FollowsItsSwitchAndInterval) {
    Fixture f;
    f.table(devLine("eth0", 1, 1));
    f.tracker->configure(true, 3600);
    Sampler s(f);
    // One sample at once, then nothing for an hour.
    ASSERT_TRUE(Eventually([&] { return f.count() == 1; }, 5s));
    // A shorter interval applies without waiting out the hour.
    f.tracker->configure(true, 1);
    ASSERT_TRUE(Eventually([&] { return f.count() >= 3; }, 10s));

    // Switched off: no periodic sample any more. One already under way may
    // still land; a sampler left running would add three in this time.
    f.tracker->configure(false, 0);
    auto n = f.count();
    std::this_thread::sleep_for(3500ms);
    EXPECT_LE(f.count(), n + 1);
    n = f.count();
    // The route's samples still publish.
    f.tracker->sampleAndSnapshot();
    EXPECT_EQ(f.count(), n + 1);

    // Switched back on: a sample at once, whatever the interval.
    f.tracker->configure(true, 3600);
    EXPECT_TRUE(Eventually([&] { return f.count() == n + 2; }, 5s));
}

TEST(NICSampler, StopEndsItWhereverItWaits) {
    for (bool active : {true, false}) {
        SCOPED_TRACE(active ? "waiting out an hour" : "switched off");
        Fixture f;
        f.table(devLine("eth0", 1, 1));
        f.tracker->configure(active, 3600);
        f.tracker->start();
        ASSERT_TRUE(Eventually([&] { return f.count() == 1; }, 5s));
        auto stopped = std::async(std::launch::async, [&] { f.tracker->stop(); });
        EXPECT_EQ(stopped.wait_for(5s), std::future_status::ready);
        stopped.wait();
        EXPECT_EQ(f.count(), 1u);
    }
    // A stop that came first leaves nothing to start.
    Fixture f;
    f.table(devLine("eth0", 1, 1));
    f.tracker->stop();
    f.tracker->start();
    f.tracker->stop();
    EXPECT_EQ(f.count(), 0u);
}

TEST(NICRates, KnownBytesAcrossAVeth) {
    // eth0 in this test's namespace, its peer in another one. IPv6 off and a
    // fixed neighbour entry keep the link silent but for the test's datagrams,
    // and eth0 has no address, so nothing answers them.
    kit::Netns far("nicfar");
    ASSERT_TRUE(kit::SilentEth0(far, "10.77.0", "02:00:00:00:77:01"));
    EXPECT_EQ(probe::autoMonitoredNICNames(), std::vector<std::string>{"eth0"});

    // Real counters, real interface list, a clock the test moves.
    base::Clock::time_point now = base::Clock::now();
    probe::nicSources src;
    src.now = [&] { return now; };
    probe::nicStatsTracker tracker(src);
    auto first = tracker.sampleAndSnapshot();
    ASSERT_EQ(first.NICs.size(), 1u);
    EXPECT_EQ(first.NICs[0].Name, "eth0");
    EXPECT_TRUE(first.NICs[0].Present);

    // 25 datagrams of 1000 bytes: each a 1042-byte frame (Ethernet 14, IPv4
    // 20, UDP 8) received by eth0.
    ASSERT_TRUE(kit::SendUDPFrom(far.name(), "10.77.0.1", 25, 1000));
    now += 2s;
    auto second = tracker.sampleAndSnapshot();
    ASSERT_EQ(second.NICs.size(), 1u);
    const auto& a = first.NICs[0];
    const auto& b = second.NICs[0];
    EXPECT_EQ(b.RxTotal - a.RxTotal, 25 * 1042);
    EXPECT_EQ(b.RxBps, 25 * 1042 / 2);
    EXPECT_EQ(b.TxTotal, a.TxTotal);
    EXPECT_EQ(b.TxBps, 0);
    kit::Sh("ip link del eth0");
}
