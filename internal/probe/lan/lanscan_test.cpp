// The LAN scan's state machine as tables over (stored map, sightings, clock)
// -> (statuses, misses, notifications), and the interface monitor's pieces.
#include "probe/lan/lanscan.hpp"

#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/json.hpp"
#include "kit/kit.hpp"
#include "probe/core/settings_fakes.hpp"
#include "probe/lan/lan_fakes.hpp"
#include "probe/lan/lansources.hpp"

using namespace std::chrono_literals;
using probe::LANClock;
using probe::LANDevice;

namespace {

const char* kMAC = "00:11:22:33:44:55";
// Long enough for the interface monitor to start one tick.
constexpr auto kLANTickAndAHalf = probe::kLANInterfaceTick + probe::kLANInterfaceTick / 2;

// Whether the interface monitor's thread sleeps on mu: its tick has read the
// links and waits for the store. A sleep of one tick and a half tells the same
// only on an idle machine. A waiter's futex is the mutex itself.
bool monitorWaitsFor(std::mutex& mu) {
    char want[40];
    std::snprintf(want, sizeof want, "%d %#lx ", SYS_futex, reinterpret_cast<unsigned long>(&mu));
    for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(t.path() / "comm");
        std::string name, call;
        if (!std::getline(comm, name) || name != "lan-monitor")
            continue;
        std::ifstream sys(t.path() / "syscall");
        return std::getline(sys, call) && call.rfind(want, 0) == 0;
    }
    return false;
}

struct UTC {
    UTC() {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
};
// Before main: set once a service runs, the zone would change under its
// threads' clocks.
const UTC utc;

LANClock::time_point at(int sec) {
    // 2024-05-01 08:00:00 UTC
    return LANClock::from_time_t(1714550400) + std::chrono::seconds(sec);
}

std::string text(int sec) {
    return probe::lanTimeText(at(sec));
}

// A known device (it has a note) on eth0, online and last seen at 0.
LANDevice stored(const std::string& status = "online", int lastSeen = 0, int lastChanged = 0) {
    LANDevice d;
    d.IP = "192.168.77.11";
    d.MAC = kMAC;
    d.Note = "nas";
    d.Interface = "eth0";
    d.VendorHint = "Cimsys Inc";
    d.Status = status;
    d.FirstSeen = text(0);
    d.LastSeen = text(lastSeen);
    d.LastChanged = text(lastChanged);
    d.SeenCount = 1;
    return d;
}

LANDevice entry(const std::string& state, const std::string& mac = kMAC) {
    LANDevice e;
    e.IP = "192.168.77.11";
    e.MAC = mac;
    e.Interface = "eth0";
    e.Reachability = state;
    return e;
}

// The shortest settings: one miss after 10 s is offline, told at once.
probe::LANScanSettings shortest() {
    probe::LANScanSettings s = probe::lanScanSettingsFrom(probe::freshSettings());
    s.offlineAfter = 10s;
    s.maxCheckAttempts = 1;
    s.offlineNotifyDelay = 0s;
    s.onlineNotifyDelay = 0s;
    return s;
}

// One scanner with its notification memories, driven scan by scan.
struct Scanner {
    probe::LANDeviceMap m;
    probe::LANScanSettings s = probe::lanScanSettingsFrom(probe::freshSettings());
    probe::lanNotifyMemory mem;
    probe::LANLinkMap links{{"eth0", true}};
    std::set<std::string> answered;  // the addresses that answer each scan's echo
    std::vector<probe::Notice> scan(int sec, std::vector<LANDevice> entries = {}) {
        probe::LANSightings in;
        in.entries = std::move(entries);
        in.answered = answered;
        auto now = at(sec);
        return probe::runLANScanPasses(m, in, links, s, now, [&](const std::string& mac) {
            if (mem.isFlapping(mac, now, s.flappingThreshold, s.flappingWindow))
                return false;
            return mem.canNotify(mac, now, s.cooldown);
        });
    }
    const LANDevice& dev() { return m.at(kMAC); }
};

std::vector<std::string> kinds(const std::vector<probe::Notice>& list) {
    std::vector<std::string> out;
    for (const auto& n : list)
        out.push_back(n.Kind);
    return out;
}

}  // namespace

TEST(LANScanStates, SettingsSubstitutions) {
    auto in = probe::freshSettings();
    in.LANDeviceOfflineAfterSec = 5;
    in.LANMaxCheckAttempts = 0;
    in.LANNotifyCooldownSec = 59;
    in.LANFlappingThreshold = 2;
    in.LANFlappingWindowSec = 30;
    auto s = probe::lanScanSettingsFrom(in);
    EXPECT_EQ(s.offlineAfter, 180s);
    EXPECT_EQ(s.maxCheckAttempts, 3);
    EXPECT_EQ(s.cooldown, 600s);
    EXPECT_EQ(s.flappingThreshold, 5);
    EXPECT_EQ(s.flappingWindow, 600s);
    in.LANDeviceOfflineAfterSec = 10;
    in.LANMaxCheckAttempts = 1;
    in.LANNotifyCooldownSec = 60;
    in.LANFlappingThreshold = 3;
    in.LANFlappingWindowSec = 60;
    s = probe::lanScanSettingsFrom(in);
    EXPECT_EQ(s.offlineAfter, 10s);
    EXPECT_EQ(s.maxCheckAttempts, 1);
    EXPECT_EQ(s.cooldown, 60s);
    EXPECT_EQ(s.flappingThreshold, 3);
    EXPECT_EQ(s.flappingWindow, 60s);
}

// Counts of seconds past what the clock's unit holds mean a very long time,
// never a wrapped, short or negative one.
TEST(LANScanStates, SecondCountsPastTheClockMeanNever) {
    for (std::int64_t huge : {std::int64_t{9'223'372'037}, std::numeric_limits<std::int64_t>::max()}) {
        struct Row {
            const char* what;
            std::function<void(probe::MutableSettings&)> set;
            std::function<void(Scanner&)> check;
        };
        const std::vector<Row> rows = {
            {"offline after: never missed", [&](auto& in) { in.LANDeviceOfflineAfterSec = huge; },
             [](Scanner& sc) {
                 sc.m[kMAC] = stored();
                 for (int sec = 60; sec <= 3600; sec += 60)
                     sc.scan(sec);
                 EXPECT_EQ(sc.dev().Status, "online");
                 EXPECT_EQ(sc.dev().MissCount, 0);
             }},
            {"online after: a return stays pending", [&](auto& in) { in.LANDeviceOnlineAfterSec = huge; },
             [](Scanner& sc) {
                 sc.m[kMAC] = stored("offline", 0, 0);
                 EXPECT_TRUE(sc.scan(3600, {entry("reachable")}).empty());
                 EXPECT_EQ(sc.dev().Status, "online_pending");
             }},
            {"offline notify delay: never told", [&](auto& in) { in.LANDeviceOfflineNotifyDelaySec = huge; },
             [](Scanner& sc) {
                 sc.m[kMAC] = stored("offline", 0, 0);
                 EXPECT_TRUE(sc.scan(3600).empty());
                 EXPECT_EQ(sc.dev().NotifyState, "");
             }},
            {"online notify delay: never told", [&](auto& in) { in.LANDeviceOnlineNotifyDelaySec = huge; },
             [](Scanner& sc) {
                 sc.m[kMAC] = stored("offline", 0, 0);
                 EXPECT_TRUE(sc.scan(3600, {entry("reachable")}).empty());
                 EXPECT_EQ(sc.dev().Status, "online");
             }},
            {"cooldown: one notice, then held back", [&](auto& in) { in.LANNotifyCooldownSec = huge; },
             [](Scanner& sc) {
                 EXPECT_TRUE(sc.mem.canNotify(kMAC, at(0), sc.s.cooldown));
                 EXPECT_FALSE(sc.mem.canNotify(kMAC, at(3600), sc.s.cooldown));
                 EXPECT_FALSE(sc.mem.canNotify(kMAC, at(86400 * 365), sc.s.cooldown));
             }},
        };
        for (const auto& r : rows) {
            SCOPED_TRACE(std::string(r.what) + " at " + std::to_string(huge));
            auto in = probe::freshSettings();
            r.set(in);
            Scanner sc;
            sc.s = probe::lanScanSettingsFrom(in);
            r.check(sc);
        }
    }
}

TEST(LANScanStates, VanishedDeviceGoesOfflineThenNotifiedAfterTheDelay) {
    Scanner sc;
    sc.m[kMAC] = stored();
    struct Step {
        int sec;
        const char* status;
        int misses;
        bool notified;
    };
    const Step steps[] = {
        {60, "online", 0, false},   {120, "online", 0, false},  {180, "online", 1, false}, {240, "online", 2, false},
        {300, "offline", 3, false}, {360, "offline", 3, false}, {420, "offline", 3, true}, {480, "offline", 3, false},
    };
    for (const auto& st : steps) {
        auto n = sc.scan(st.sec);
        EXPECT_EQ(sc.dev().Status, st.status) << st.sec;
        EXPECT_EQ(sc.dev().MissCount, st.misses) << st.sec;
        EXPECT_EQ(n.size(), st.notified ? 1u : 0u) << st.sec;
    }
    EXPECT_EQ(sc.dev().LastChanged, text(300));
    EXPECT_EQ(sc.dev().NotifyState, "offline");
    EXPECT_EQ(sc.dev().LastNotified, text(420));
}

TEST(LANScanStates, StaleEntryMissesInBothPasses) {
    Scanner sc;
    sc.m[kMAC] = stored();
    sc.scan(60, {entry("STALE")});
    EXPECT_EQ(sc.dev().MissCount, 1);
    EXPECT_EQ(sc.dev().Reachability, "STALE");
    sc.scan(200, {entry("stale")});
    EXPECT_EQ(sc.dev().MissCount, 3);
    EXPECT_EQ(sc.dev().Status, "offline");
    // Neither group: no miss, no confirmation.
    Scanner other;
    other.m[kMAC] = stored();
    other.scan(60, {entry("permanent")});
    other.scan(61, {entry("noarp")});
    EXPECT_EQ(other.dev().MissCount, 0);
    // A reachable entry clears the misses; a device is created only by a confirming entry.
    sc.m[kMAC].Status = "online";
    sc.scan(210, {entry("reachable")});
    EXPECT_EQ(sc.dev().MissCount, 0);
    Scanner fresh;
    fresh.scan(0, {entry("stale"), entry("failed", "00:11:22:33:44:66"), entry("reachable", "00:00:00:00:00:00")});
    EXPECT_TRUE(fresh.m.empty());
    auto n = fresh.scan(0, {entry("delay")});
    EXPECT_TRUE(n.empty());
    EXPECT_TRUE(fresh.dev().NewDevice);
    EXPECT_EQ(fresh.dev().SeenCount, 1);
    EXPECT_EQ(fresh.dev().FirstSeen, text(0));
    EXPECT_EQ(fresh.dev().DetectionMethods, std::vector<std::string>{"arp_neighbor"});
}

// At the shortest settings: an entry that reads "stale" although its address
// answered this scan's echo is a confirmation; without the answer it is the
// miss it always was.
TEST(LANScanStates, AnEchoAnswerConfirmsWhateverTheEntryReads) {
    struct Case {
        const char* state;  // nullptr: no entry
        bool answered;
        const char* status;
        int lastSeen;
        std::size_t notices;
    };
    const Case cases[] = {
        {"stale", true, "online", 10, 0},  {"STALE", true, "online", 10, 0},      {"permanent", true, "online", 10, 0},
        {"stale", false, "offline", 0, 1}, {"permanent", false, "offline", 0, 1}, {nullptr, true, "offline", 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.state ? c.state : "no entry") + (c.answered ? ", answered" : ", silent"));
        Scanner sc;
        sc.s = shortest();
        sc.m[kMAC] = stored();
        if (c.answered)
            sc.answered = {"192.168.77.11"};
        auto n = sc.scan(10, c.state ? std::vector<LANDevice>{entry(c.state)} : std::vector<LANDevice>{});
        EXPECT_EQ(sc.dev().Status, c.status);
        EXPECT_EQ(sc.dev().LastSeen, text(c.lastSeen));
        EXPECT_EQ(n.size(), c.notices);
    }
    // An answering stranger's stale entry creates its record as any confirmation does.
    Scanner fresh;
    fresh.answered = {"192.168.77.11"};
    fresh.scan(0, {entry("stale")});
    ASSERT_EQ(fresh.m.count(kMAC), 1u);
    EXPECT_TRUE(fresh.dev().NewDevice);
}

// Stored stamps as the scan reads them: one in the future (a clock set back,
// a copied file) counts as now, one it cannot read as never seen.
TEST(LANScanStates, StampsAheadCountAsNowUnreadableAsNeverSeen) {
    // Last seen three hours ahead: online now, and it ages from this scan on.
    Scanner back;
    back.m[kMAC] = stored("online", 3 * 3600, 0);
    EXPECT_TRUE(back.scan(60).empty());
    EXPECT_EQ(back.dev().Status, "online") << "a clock set back changes no status by itself";
    EXPECT_EQ(back.dev().MissCount, 0);
    EXPECT_EQ(back.dev().LastSeen, text(60));
    for (int sec = 120; sec <= 600; sec += 60)
        back.scan(sec);
    EXPECT_EQ(back.dev().Status, "offline");
    EXPECT_EQ(back.dev().LastChanged, text(360)) << "misses at 240, 300 and 360";

    // Offline since a time ahead: the spell starts now and is told after the delay.
    Scanner spell;
    spell.m[kMAC] = stored("offline", 0, 7200);
    EXPECT_TRUE(spell.scan(60).empty());
    EXPECT_EQ(spell.dev().LastChanged, text(60));
    auto n = spell.scan(180);
    ASSERT_EQ(n.size(), 1u);
    EXPECT_NE(n[0].Body.find("\n离线时长：2m0s"), std::string::npos) << n[0].Body;

    // A return within the online time of a change ahead ends its hold in time.
    Scanner pending;
    pending.s.onlineAfter = 300s;
    pending.m[kMAC] = stored("offline", 0, 7200);
    pending.scan(60, {entry("reachable")});
    EXPECT_EQ(pending.dev().Status, "online_pending");
    pending.scan(360, {entry("reachable")});
    EXPECT_EQ(pending.dev().Status, "online");

    // Unreadable, or past the clock's end: never seen, so it collects misses.
    for (const char* seen : {"soon", "9999-12-31 23:59:59", "1600-01-01 00:00:00"}) {
        Scanner sc;
        sc.m[kMAC] = stored();
        sc.m[kMAC].LastSeen = seen;
        for (int sec : {60, 120, 180})
            sc.scan(sec);
        EXPECT_EQ(sc.dev().Status, "offline") << seen;
        EXPECT_EQ(sc.dev().LastChanged, text(180)) << seen;
        EXPECT_EQ(sc.dev().Note, "nas") << seen;
    }

    // Readable but further back than the clock can subtract: a long spell.
    Scanner old;
    old.m[kMAC] = stored("offline", 0, 0);
    old.m[kMAC].LastChanged = "1700-01-01 00:00:00";
    n = old.scan(60);
    ASSERT_EQ(n.size(), 1u);
    EXPECT_NE(n[0].Body.find("\n离线时长："), std::string::npos) << n[0].Body;
    EXPECT_EQ(n[0].Body.find("离线时长：-"), std::string::npos) << n[0].Body;
}

TEST(LANScanStates, PendingReturnThenOnline) {
    Scanner sc;
    sc.s.onlineAfter = 300s;
    sc.m[kMAC] = stored("offline", 0, 0);
    sc.m[kMAC].NotifyState = "offline";
    struct Step {
        int sec;
        const char* state;  // nullptr: no entry
        const char* status;
        int lastChanged;
        const char* notice;
    };
    const Step steps[] = {
        {60, "reachable", "online_pending", 60, nullptr},   // offline 60 s ago: pending from now
        {200, "reachable", "online_pending", 60, nullptr},  // still within the online time
        {360, "reachable", "online", 360, "lan_device_online"},
    };
    for (const auto& st : steps) {
        auto n = sc.scan(st.sec, st.state ? std::vector<LANDevice>{entry(st.state)} : std::vector<LANDevice>{});
        EXPECT_EQ(sc.dev().Status, st.status) << st.sec;
        EXPECT_EQ(sc.dev().LastChanged, text(st.lastChanged)) << st.sec;
        EXPECT_EQ(kinds(n), st.notice ? std::vector<std::string>{st.notice} : std::vector<std::string>{}) << st.sec;
    }
    EXPECT_EQ(sc.dev().NotifyState, "online");

    // Missed three times while pending: offline again, and no second offline notice.
    Scanner again;
    again.s.onlineAfter = 300s;
    again.s.offlineNotifyDelay = 0s;
    again.m[kMAC] = stored("offline", 0, 0);
    again.m[kMAC].NotifyState = "offline";
    again.scan(60, {entry("reachable")});
    EXPECT_EQ(again.dev().Status, "online_pending");
    for (int sec : {70, 80, 90, 100, 1000})
        EXPECT_TRUE(again.scan(sec).empty()) << sec;
    EXPECT_EQ(again.dev().Status, "offline");
    EXPECT_EQ(again.dev().LastChanged, text(90));
}

TEST(LANScanStates, InterfaceOutageAndReturnWithoutNotice) {
    Scanner sc;
    sc.s.offlineNotifyDelay = 0s;
    sc.s.onlineNotifyDelay = 0s;
    sc.m[kMAC] = stored();
    sc.links["eth0"] = false;
    EXPECT_TRUE(sc.scan(60).empty());
    EXPECT_EQ(sc.dev().Status, "interface_down");
    EXPECT_EQ(sc.dev().NotifyState, "interface_down");
    EXPECT_EQ(sc.dev().LastChanged, text(60));
    sc.scan(70);
    EXPECT_EQ(sc.dev().LastChanged, text(60)) << "a second scan while down changes nothing";
    sc.links["eth0"] = true;
    sc.scan(80);
    EXPECT_EQ(sc.dev().Status, "interface_down");
    EXPECT_EQ(sc.dev().LastChanged, text(80));
    auto n = sc.scan(90, {entry("reachable")});
    EXPECT_TRUE(n.empty());
    EXPECT_EQ(sc.dev().Status, "online");
    EXPECT_EQ(sc.dev().NotifyState, "");
    // An interface no longer among the links counts as down.
    sc.links.clear();
    sc.scan(100);
    EXPECT_EQ(sc.dev().Status, "interface_down");
    // interface_pending is left alone until confirmed.
    sc.links["eth0"] = true;
    sc.m[kMAC].Status = "interface_pending";
    sc.scan(10000);
    EXPECT_EQ(sc.dev().Status, "interface_pending");
    EXPECT_EQ(sc.dev().MissCount, 0);
}

TEST(LANScanStates, WhoGetsNotified) {
    struct Case {
        const char* name;
        void (*mark)(LANDevice&);
        bool notified;
    };
    const Case cases[] = {
        {"known", [](LANDevice&) {}, true},
        {"pinned", [](LANDevice& d) { d.Pinned = true; }, true},
        {"ignored", [](LANDevice& d) { d.Ignored = true; }, false},
        {"unknown",
         [](LANDevice& d) {
             d.Note.clear();
             d.VendorHint = "本地随机 MAC";
         },
         false},
        {"unreadable last_changed", [](LANDevice& d) { d.LastChanged = "soon"; }, false},
        {"already notified offline", [](LANDevice& d) { d.NotifyState = "offline"; }, false},
    };
    for (const auto& c : cases) {
        Scanner sc;
        sc.m[kMAC] = stored("offline", 0, 0);
        c.mark(sc.m[kMAC]);
        EXPECT_EQ(sc.scan(200).size(), c.notified ? 1u : 0u) << c.name;
        EXPECT_EQ(sc.dev().NotifyState == "offline", c.notified || sc.m[kMAC].NotifyState == "offline") << c.name;

        // The same marks on a return from offline.
        Scanner back;
        back.m[kMAC] = stored("offline", 0, 0);
        c.mark(back.m[kMAC]);
        bool want = c.notified || std::string(c.name) == "already notified offline";
        EXPECT_EQ(back.scan(200, {entry("reachable")}).size(), want ? 1u : 0u) << c.name;
        EXPECT_EQ(back.dev().Status, "online") << c.name;
    }
}

TEST(LANScanStates, UnnotifiedReturnKeepsTheOfflineMark) {
    Scanner sc;
    sc.m[kMAC] = stored("offline", 0, 0);
    ASSERT_EQ(kinds(sc.scan(200)), std::vector<std::string>{"lan_device_offline"});
    // Back 100 s later: still within the cooldown of the offline notice, so none.
    EXPECT_TRUE(sc.scan(300, {entry("reachable")}).empty());
    EXPECT_EQ(sc.dev().NotifyState, "offline");
    // The next offline spell sends nothing.
    for (int sec = 500; sec <= 2000; sec += 60)
        EXPECT_TRUE(sc.scan(sec).empty()) << sec;
    EXPECT_EQ(sc.dev().Status, "offline");
}

TEST(LANScanStates, CooldownAndFlapping) {
    probe::lanNotifyMemory mem;
    for (int i = 0; i < 5; ++i)
        EXPECT_FALSE(mem.isFlapping(kMAC, at(i * 10), 5, 600s)) << i;
    EXPECT_TRUE(mem.isFlapping(kMAC, at(50), 5, 600s)) << "the sixth attempt within 600 s";
    EXPECT_TRUE(mem.isFlapping(kMAC, at(60), 5, 600s)) << "suppressed attempts are recorded";
    EXPECT_EQ(mem.flapping[kMAC].size(), 7u);
    // Out of the window the old attempts are dropped (a time exactly at the edge too).
    EXPECT_FALSE(mem.isFlapping(kMAC, at(640), 5, 600s));
    EXPECT_EQ(mem.flapping[kMAC].size(), 3u);

    EXPECT_TRUE(mem.canNotify(kMAC, at(0), 600s));
    EXPECT_FALSE(mem.canNotify(kMAC, at(599), 600s));
    EXPECT_TRUE(mem.canNotify(kMAC, at(600), 600s));
    EXPECT_FALSE(mem.canNotify(kMAC, at(700), 600s)) << "the stamp moved to 600";
    EXPECT_TRUE(mem.canNotify("00:11:22:33:44:66", at(700), 600s));

    // A device going on and off every scan: the cooldown lets one notice through.
    Scanner sc;
    sc.s = shortest();
    sc.m[kMAC] = stored();
    int notices = 0;
    for (int sec = 20; sec < 580; sec += 20) {
        bool seen = (sec / 20) % 2 == 0;
        notices += static_cast<int>(
            sc.scan(sec, seen ? std::vector<LANDevice>{entry("reachable")} : std::vector<LANDevice>{}).size());
    }
    EXPECT_EQ(notices, 1);
}

TEST(LANScanStates, Texts) {
    EXPECT_EQ(probe::lanOfflineDuration(160s), "2m0s");
    EXPECT_EQ(probe::lanOfflineDuration(59s), "0s");
    EXPECT_EQ(probe::lanOfflineDuration(0s), "0s");
    EXPECT_EQ(probe::lanOfflineDuration(3900s), "1h5m0s");
    EXPECT_EQ(probe::lanOfflineDuration(3600s), "1h0m0s");

    Scanner sc;
    auto d = stored("offline", 0, 0);
    d.DetectionMethods = {"arp_neighbor"};
    sc.m[kMAC] = d;
    auto n = sc.scan(160);
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].Severity, "warn");
    EXPECT_EQ(n[0].Title, "设备离线：nas");
    EXPECT_EQ(n[0].Body,
              "设备名称：nas\nIP 地址：192.168.77.11\nMAC 地址：00:11:22:33:44:55\n厂商：Cimsys Inc\n接口：eth0\n"
              "检测方式：arp_neighbor\n最后在线：2024-05-01 08:00:00\n检测时间：2024-05-01 08:02:40\n离线时长：2m0s");

    LANDevice bare;
    bare.IP = "10.0.0.2";
    bare.MAC = "aa";
    bare.Note = "  ";
    bare.IPv6 = {"fe80::1", "fd00::1"};
    EXPECT_EQ(probe::lanDeviceBody(bare, "T"),
              "设备名称：未知设备\nIP 地址：10.0.0.2\nIPv6：fe80::1, fd00::1\nMAC 地址：aa\n检测时间：T");

    // The online notice: title from the host name, the entry's own IPv6, no last-seen line.
    Scanner back;
    back.m[kMAC] = stored("offline", 0, 0);
    back.m[kMAC].Note.clear();
    back.m[kMAC].Hostname = "nas.lan";
    probe::LANSightings in;
    in.entries = {entry("reachable")};
    in.ipv6[kMAC] = {"fe80::2"};
    auto now = at(200);
    auto got = probe::runLANScanPasses(back.m, in, back.links, back.s, now, [](const std::string&) { return true; });
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Title, "设备上线：nas.lan");
    EXPECT_EQ(got[0].Severity, "info");
    EXPECT_EQ(got[0].Body,
              "设备名称：nas.lan\nIP 地址：192.168.77.11\nIPv6：fe80::2\nMAC 地址：00:11:22:33:44:55\n"
              "厂商：Cimsys Inc\n接口：eth0\n检测方式：arp_neighbor, ndp_ipv6\n检测时间：2024-05-01 08:03:20");
}

TEST(LANScanStates, OrderOnlineFirstThenOffline) {
    Scanner sc;
    sc.m["00:11:22:33:44:00"] = stored("online", 0, 0);  // goes offline, notified at once
    sc.m["00:11:22:33:44:00"].MAC = "00:11:22:33:44:00";
    sc.m["00:11:22:33:44:00"].MissCount = 2;
    sc.m[kMAC] = stored("offline", 0, 0);  // comes back
    sc.s.offlineNotifyDelay = 0s;
    auto n = sc.scan(300, {entry("reachable")});
    EXPECT_EQ(kinds(n), (std::vector<std::string>{"lan_device_online", "lan_device_offline"}));
}

TEST(LANInterfaceMonitor, LinksAndMarks) {
    EXPECT_EQ(probe::lanInterfaceLabel("wlan0"), "Wi-Fi");
    EXPECT_EQ(probe::lanInterfaceLabel("enp3s0"), "有线");
    EXPECT_EQ(probe::lanInterfaceLabel("eth1"), "有线");
    EXPECT_EQ(probe::lanInterfaceLabel("usb0"), "usb0");
    auto down = probe::lanInterfaceNotice("eth0", false, "T");
    EXPECT_EQ(down.Kind, "lan_interface_down");
    EXPECT_EQ(down.Severity, "warn");
    EXPECT_EQ(down.Title, "有线 网卡已断开");
    EXPECT_EQ(down.Body, "网络接口「eth0」（有线）连接已断开，请检查网线或 Wi-Fi 连接。\n检测时间：T");
    auto up = probe::lanInterfaceNotice("wlan0", true, "T");
    EXPECT_EQ(up.Kind, "lan_interface_up");
    EXPECT_EQ(up.Severity, "info");
    EXPECT_EQ(up.Title, "Wi-Fi 网卡已连接");
    EXPECT_EQ(up.Body, "网络接口「wlan0」（Wi-Fi）已恢复连接，链路可用。\n检测时间：T");

    std::vector<probe::LANScanNetwork> nets(3);
    nets[0].Interface = "eth0";
    nets[1].Interface = "eth0";
    nets[1].LinkUp = true;
    nets[2].Interface = "wlan0";
    EXPECT_EQ(probe::lanInterfaceUpMap(nets), (probe::LANLinkMap{{"eth0", true}, {"wlan0", false}}));

    probe::LANDeviceMap m;
    for (const char* iface : {"eth0", "eth1", "docker0", "lo", ""}) {
        LANDevice d = stored();
        d.Interface = iface;
        d.MAC = std::string("00:11:22:33:44:") + std::to_string(m.size() + 10);
        m[d.MAC] = d;
    }
    probe::LANLinkMap links{{"eth0", true}};
    probe::addStoredLANInterfaces(links, m);
    EXPECT_EQ(links, (probe::LANLinkMap{{"eth0", true}, {"eth1", false}}));

    std::optional<probe::LANLinkMap> remembered;
    EXPECT_TRUE(probe::compareLANInterfaceStates(remembered, links, "T").empty()) << "the first look only records";
    EXPECT_TRUE(probe::compareLANInterfaceStates(remembered, links, "T").empty());
    auto n = probe::compareLANInterfaceStates(remembered, {{"eth0", false}, {"wlan0", true}}, "T");
    ASSERT_EQ(n.size(), 1u) << "a newly seen interface gives no notice";
    EXPECT_EQ(n[0].Kind, "lan_interface_down");
    EXPECT_TRUE(probe::compareLANInterfaceStates(remembered, {}, "T").empty());
    EXPECT_EQ(remembered->at("eth0"), false) << "missing interfaces keep their state";
    EXPECT_EQ(kinds(probe::compareLANInterfaceStates(remembered, {{"eth0", true}}, "T")),
              std::vector<std::string>{"lan_interface_up"});

    // Marks: eth1 down turns its device interface_down once; eth0 back up
    // moves interface_down to interface_pending and leaves the rest.
    EXPECT_TRUE(probe::markLANInterfaceDevices(m, links, "T1"));
    EXPECT_EQ(m["00:11:22:33:44:11"].Status, "interface_down");
    EXPECT_EQ(m["00:11:22:33:44:11"].NotifyState, "interface_down");
    EXPECT_EQ(m["00:11:22:33:44:10"].Status, "online");
    EXPECT_FALSE(probe::markLANInterfaceDevices(m, links, "T2")) << "nothing changes a second time";
    m["00:11:22:33:44:10"].Status = "interface_down";
    m["00:11:22:33:44:11"].Status = "offline";
    links["eth1"] = true;
    EXPECT_TRUE(probe::markLANInterfaceDevices(m, links, "T3"));
    EXPECT_EQ(m["00:11:22:33:44:10"].Status, "interface_pending");
    EXPECT_EQ(m["00:11:22:33:44:10"].LastChanged, "T3");
    EXPECT_EQ(m["00:11:22:33:44:11"].Status, "offline");
}

// Auto-removal through a real scan: eth0 is up (without an address, so
// nothing is swept) and its one offline device was last seen two days ago.
// A count of days past any age the clock holds removes nothing.
TEST(LANScanAutoRemoval, DaysKeepTheirFullRange) {
    kit::Veth("eth0", "", "lanpeer", "");
    ASSERT_EQ(kit::Sh("ip link set lanpeer up && ip link set eth0 up"), 0);
    ASSERT_TRUE(
        kit::Eventually([] { return kit::ShOut("ip -o link show eth0").find("state UP") != std::string::npos; }, 5s));
    kit::TempDir dir;
    settingsfakes::Settings settings;
    probe::lanDevices devices(probe::lanDevicesOptions{
        .dataDir = dir.path(),
        .settings = [&] { return settings.read(probe::lanSettingsFrom); },
        .notify = [](const auto&...) {},
        .publish = [](const probe::LANDeviceSnapshot&) {},
        .clock = [] { return at(2 * 86400); },
    });
    struct Row {
        std::int64_t days;
        bool kept;
    };
    for (auto r : {Row{1, false}, Row{3, true}, Row{2'147'483'649, true}, Row{4'294'967'297, true},
                   Row{std::numeric_limits<std::int64_t>::max(), true}}) {
        SCOPED_TRACE(r.days);
        ASSERT_TRUE(probe::saveLANDeviceMap(dir.path(), {{kMAC, stored("offline", 0, 0)}}).ok());
        auto set = settings.current();
        set.LANDeviceAutoRemoveDays = r.days;
        settings.apply(set);
        devices.scan(base::Context::Background(), false);
        EXPECT_EQ(probe::loadLANDeviceMap(dir.path()).count(kMAC) > 0, r.kept);
    }
    kit::Sh("ip link del eth0 2>/dev/null");
}

// Real scans of the component over the live LAN, its interface monitor
// running as the service runs it; the notifications it hands on are kept as
// the hub's ring keeps them while notifications are on.
class LANScanLive : public lanfakes::LiveLAN {
protected:
    void build() override {
        settings.apply(shortScans(notifying(settings.current())));
        devices = std::make_unique<probe::lanDevices>(probe::lanDevicesOptions{
            .dataDir = dir.path(),
            .settings = [this] { return settings.read(probe::lanSettingsFrom); },
            .notify =
                [this](const std::string& kind, const std::string& severity, const std::string& title,
                       const std::string& body) {
                    std::lock_guard lk(eventsMu);
                    events.push_back({.Kind = kind, .Severity = severity, .Title = title, .Body = body});
                },
            .publish = [](const probe::LANDeviceSnapshot&) {},
            .clock = [this] { return clock(); },
        });
        devices->startInterfaceMonitor();
    }
    void close() override {
        if (devices)
            devices->stopInterfaceMonitor();
        devices.reset();
    }
    probe::LANDeviceSnapshot scan(bool notify) override { return devices->scan(base::Context::Background(), notify); }
    std::vector<probe::NotificationEvent> recorded() {
        std::lock_guard lk(eventsMu);
        return events;
    }
    std::vector<std::string> notices() { return kindsOf(recorded()); }

    settingsfakes::Settings settings;
    std::mutex eventsMu;
    std::vector<probe::NotificationEvent> events;  // under eventsMu
    std::unique_ptr<probe::lanDevices> devices;
};

TEST_F(LANScanLive, StopsAnsweringThenComesBack) {
    scanAt(0);
    for (int i = 1; i <= 3; ++i)
        ASSERT_EQ(status(i), "online") << i;
    EXPECT_EQ(device(1)->VendorHint.empty(), false);
    EXPECT_EQ(snap.Networks.size(), 1u);
    EXPECT_GT(snap.Networks[0].Scanned, 0);
    EXPECT_TRUE(notices().empty()) << "new devices are not notified";

    ASSERT_EQ(lan->sh("ip link set device1 down"), 0);
    gone = true;
    struct Step {
        int sec;
        const char* status;
    };
    for (auto st : {Step{5, "online"}, Step{15, "online"}, Step{25, "offline"}}) {
        scanAt(st.sec);
        EXPECT_EQ(status(1), st.status) << st.sec;
    }
    EXPECT_EQ(notices(), std::vector<std::string>{"lan_device_offline"});
    auto stored = probe::loadLANDeviceMap(dir.path());
    EXPECT_EQ(stored.at("00:11:22:77:00:11").Status, "offline");

    ASSERT_EQ(lan->sh("ip link set device1 up"), 0);
    gone = false;
    for (auto st : {Step{30, "online_pending"}, Step{45, "online_pending"}, Step{90, "online"}}) {
        EXPECT_TRUE(kit::Eventually(
            [&] {
                scanAt(st.sec);
                return status(1) == st.status;
            },
            5s))
            << st.sec << ": " << status(1);
    }
    EXPECT_EQ(notices(), (std::vector<std::string>{"lan_device_offline", "lan_device_online"}));

    // The manual scan runs the same state machine and sends nothing.
    ASSERT_EQ(lan->sh("ip link set device1 down"), 0);
    gone = true;
    for (int sec : {160, 170})
        scanAt(sec, false);
    EXPECT_EQ(status(1), "offline");
    EXPECT_EQ(notices().size(), 2u);
    // The next background scan does not repeat what the manual one used up.
    scanAt(180);
    EXPECT_EQ(notices().size(), 2u);
}

TEST_F(LANScanLive, LinkLossNoticedOnceAndDevicesMarked) {
    scanAt(0);
    ASSERT_EQ(status(2), "online");
    auto down = [&] {
        int n = 0;
        for (const auto& k : notices())
            n += k == "lan_interface_down";
        return n;
    };
    // The scan has recorded the link as up; the monitor sees the loss.
    ASSERT_EQ(lan->sh("ip link set uplink down"), 0);
    EXPECT_TRUE(kit::Eventually([&] { return down() == 1; }, 4500ms)) << "not noticed within one or two ticks";
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(down(), 1) << "reported once";
    auto events = recorded();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().Title, "有线 网卡已断开");
    snap = devices->get();
    EXPECT_EQ(snap.Note, "网卡状态已更新。");
    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(status(i), "interface_down") << i;
        EXPECT_EQ(device(i)->NotifyState, "interface_down") << i;
    }

    ASSERT_EQ(lan->sh("ip link set uplink up"), 0);
    EXPECT_TRUE(kit::Eventually(
        [&] {
            snap = devices->get();
            return status(2) == "interface_pending";
        },
        6s));
    EXPECT_EQ(notices().back(), "lan_interface_up");
    auto before = notices().size();
    // Confirmed again: online without any device notice.
    EXPECT_TRUE(kit::Eventually(
        [&] {
            scanAt(30);
            return status(2) == "online";
        },
        6s));
    EXPECT_EQ(device(2)->NotifyState, "");
    EXPECT_EQ(notices().size(), before);

    // A change seen first by a manual scan is recorded there and not repeated
    // by the monitor. So that the scan is first, the monitor is held at the
    // device file through one tick that saw the link up, and the link goes
    // down meanwhile; that tick then finds nothing changed.
    {
        auto store = devices->holdStoreForTest();
        ASSERT_TRUE(kit::Eventually([&] { return monitorWaitsFor(*store.mutex()); }, 5 * probe::kLANInterfaceTick));
        ASSERT_EQ(lan->sh("ip link set uplink down"), 0);
        ASSERT_TRUE(kit::Eventually(
            [] { return kit::ShOut("ip -o link show eth0").find("NO-CARRIER") != std::string::npos; }, 3s));
    }
    std::this_thread::sleep_for(200ms);
    scanAt(40, false);
    EXPECT_EQ(down(), 1) << "the manual scan sends nothing";
    EXPECT_TRUE(devices->refreshInterfaceStatusSnapshot().empty());
    std::this_thread::sleep_for(kLANTickAndAHalf);
    EXPECT_EQ(down(), 1) << "the monitor does not report what the scan recorded";
}
