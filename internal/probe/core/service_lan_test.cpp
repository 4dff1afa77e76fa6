// The LAN scan through the whole service, over the live LAN: its settings
// as the service holds them, the background monitor's tick (its scan with
// notifications, beside a manual one) and the server's scan route.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "kit/kit.hpp"
#include "probe/core/service.hpp"
#include "probe/core/settings_fakes.hpp"
#include "probe/lan/lan_fakes.hpp"
#include "probe/notify/notify.hpp"

using namespace std::chrono_literals;
using probe::LANClock;

namespace {

// In UTC before main: set once a service runs, the zone would change under
// its threads' clocks.
struct UTC {
    UTC() {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
};
const UTC utc;

// The service over the live LAN, its LAN clock the test's.
class LANScanLive : public lanfakes::LiveLAN {
protected:
    void build() override {
        // A monitor tick's probes end at once against a closed port.
        auto cfg = settingsfakes::refusingConfig(dir.path());
        probe::ServiceHooks hooks;
        hooks.lanClock = [this] { return clock(); };
        svc = probe::NewService(cfg, hooks);
        // The initial settings with notifications on; the tests' own on top.
        defaults = notifying(svc->GetMutableSettings());
        EXPECT_TRUE(svc->applyMutableSettings(false, shortScans(defaults)).ok());
    }
    void close() override {
        if (svc)
            svc->Close();
        svc.reset();
    }
    probe::LANDeviceSnapshot scan(bool notify) override {
        return svc->components().lan.scan(base::Context::Background(), notify);
    }
    // A scan at sec through a whole tick of the background monitor.
    void tickAt(int sec) {
        moveTo(sec);
        svc->components().monitor.tick();
        snap = svc->components().lan.get();
    }
    std::vector<std::string> notices() { return kindsOf(svc->components().notify.since(0)); }

    std::shared_ptr<probe::Service> svc;
    probe::MutableSettings defaults;
};

// The real server in this namespace, with an empty vendor list: loading the
// whole one costs a sanitized server's first scan longer than a request may
// take. The list lies in dir, which outlives the server.
kit::ServerProc::Options serverBeside(const kit::TempDir& dir) {
    dir.write("oui.txt", "");
    return {.env = {{"VANTORO_OUI_FILES", dir.file("oui.txt")}}};
}

// One call of the real server's API; a failed exchange answers status 0.
kit::HttpResponse call(kit::ServerProc& s, const std::string& method, const std::string& target,
                       const std::string& body = "") {
    kit::HttpRequest r;
    r.method = method;
    r.target = target;
    r.body = body;
    auto resp = s.request(r);
    EXPECT_TRUE(resp.ok()) << method << " " << target;
    return resp.ok() ? resp.value() : kit::HttpResponse{};
}

// The server's settings with notifications on and the changes on top.
void setServerSettings(kit::ServerProc& s, const base::Json& changes) {
    auto current = base::DecodeJSON(call(s, "GET", "/api/v1/settings").body).value();
    current["notifications_enabled"] = true;
    for (auto it = changes.begin(); it != changes.end(); ++it)
        current[it.key()] = it.value();
    ASSERT_EQ(call(s, "PUT", "/api/v1/settings", base::EncodeJSON(current).value()).status, 200);
}

// The server writes local times; it runs, like this test, in UTC.
std::string secondsAgo(int sec) {
    return probe::lanTimeText(LANClock::now() - std::chrono::seconds(sec));
}

// The devices of a snapshot's list by address.
std::map<std::string, base::Json> byIP(const base::Json& list) {
    std::map<std::string, base::Json> out;
    if (list.is_array())
        for (const auto& d : list)
            out[d["ip"].get<std::string>()] = d;
    return out;
}

}  // namespace

// With the initial settings and a scan a minute (or one every 200 s, past
// the offline time), a device that misses every other sweep never collects
// the misses that turn it offline: a confirmation clears them.
TEST_F(LANScanLive, AnsweringOneProbeInTwoStaysOnline) {
    EXPECT_TRUE(svc->applyMutableSettings(false, defaults).ok());
    ASSERT_EQ(svc->GetMutableSettings().LANMaxCheckAttempts, 3);
    ASSERT_EQ(svc->GetMutableSettings().LANDeviceOfflineAfterSec, 180);

    struct Case {
        int interval;
        int missesWhenAway;  // miss_count after a sweep it did not answer
    };
    int sec = 0;
    answering(1);
    scanAt(sec);
    ASSERT_EQ(status(1), "online");
    for (auto c : {Case{60, 0}, Case{200, 1}}) {
        int lastAnswer = sec;
        for (int i = 1; i <= 4; ++i) {
            sec += c.interval;
            bool answers = i % 2 == 0;
            if (answers)
                answering(1);
            else
                away(1);
            scanAt(sec);
            ASSERT_NE(device(1), nullptr) << c.interval << "/" << i;
            EXPECT_EQ(status(1), "online") << c.interval << "/" << i;
            // It really missed: the sweep left its last sighting where it was.
            EXPECT_EQ(device(1)->LastSeen, seenAt(answers ? sec : lastAnswer)) << c.interval << "/" << i;
            EXPECT_EQ(device(1)->MissCount, answers ? 0 : c.missesWhenAway) << c.interval << "/" << i;
            if (answers)
                lastAnswer = sec;
        }
    }
    EXPECT_TRUE(notices().empty()) << notices().front();
}

// A device that keeps leaving and returning within the flapping window: the
// attempts beyond the threshold are suppressed, and it stays suppressed while
// the flapping goes on, although every change is still tracked.
TEST_F(LANScanLive, FlappingDeviceIsNoLongerNotified) {
    // The short settings, one miss to go offline.
    auto m = svc->GetMutableSettings();
    m.LANMaxCheckAttempts = 1;
    EXPECT_TRUE(svc->applyMutableSettings(false, m).ok());
    ASSERT_EQ(m.LANNotifyCooldownSec, 60);
    ASSERT_EQ(svc->GetMutableSettings().LANFlappingThreshold, 5);
    ASSERT_EQ(svc->GetMutableSettings().LANFlappingWindowSec, 600);

    answering(1);  // a slow first ARP answer must not pass for absence
    scanAt(0);
    ASSERT_EQ(status(1), "online");
    probe::LANDeviceMetaUpdate note;
    note.MAC = "00:11:22:77:00:11";
    note.Note = "phone";
    svc->components().lan.updateMeta(note).value();
    // One change every 65 s, each past the cooldown: the first five attempts
    // are notified, the sixth (at 390 s) and the eighth fall within 600 s of
    // more than five attempts; the seventh, an offline spell after an
    // unnotified return, makes no attempt at all.
    for (int i = 1; i <= 8; ++i) {
        bool back = i % 2 == 0;
        if (back)
            answering(1);
        else
            away(1);
        scanAt(65 * i);
        EXPECT_EQ(status(1), back ? "online" : "offline") << i;
    }
    std::vector<std::string> want = {"lan_device_offline", "lan_device_online", "lan_device_offline",
                                     "lan_device_online", "lan_device_offline"};
    EXPECT_EQ(notices(), want);
    for (const auto& e : svc->components().notify.since(0)) {
        if (e.Kind == "lan_device_offline" && e.Body.find("192.168.77.11\n") != std::string::npos) {
            EXPECT_EQ(e.Title, "设备离线：phone");
        }
    }
    auto stored = probe::loadLANDeviceMap(dir.path());
    EXPECT_EQ(stored.at("00:11:22:77:00:11").NotifyState, "offline") << "the suppressed return left the mark";
}

// The manual scan of the real server over HTTP, on the same network: the
// answer is the snapshot that scan made, the changes that would earn an
// online and an offline notice are recorded as used up, and nothing reaches
// the notification list although notifications are on.
TEST_F(LANScanLive, ManualScanOverHTTPAnswersFreshAndSendsNothing) {
    kit::ServerProc s(serverBeside(dir));
    ASSERT_TRUE(s.proc().running()) << s.proc().output();
    setServerSettings(s, {{"lan_device_offline_notify_delay_sec", 0}});
    base::Json store = {{"devices",
                         {{"00:11:22:77:00:11",
                           {{"ip", "192.168.77.11"},
                            {"mac", "00:11:22:77:00:11"},
                            {"note", "nas"},
                            {"interface", "eth0"},
                            {"status", "offline"},
                            {"first_seen", secondsAgo(7200)},
                            {"last_seen", secondsAgo(3600)},
                            {"last_changed", secondsAgo(3600)},
                            {"notify_state", "offline"},
                            {"seen_count", 5}}},
                          {"00:11:22:77:00:19",
                           {{"ip", "192.168.77.19"},
                            {"mac", "00:11:22:77:00:19"},
                            {"note", "tv"},
                            {"interface", "eth0"},
                            {"status", "online"},
                            {"first_seen", secondsAgo(7200)},
                            {"last_seen", secondsAgo(3600)},
                            {"last_changed", secondsAgo(7200)},
                            {"miss_count", 2},
                            {"seen_count", 9}}}}}};
    s.dir().write("data/lan_devices.json", store.dump());
    answering(1);

    auto r = call(s, "POST", "/api/v1/lan/devices");
    ASSERT_EQ(r.status, 200) << r.body;
    auto j = base::DecodeJSON(r.body).value();
    EXPECT_EQ(j["note"], probe::kLANScanNote);
    ASSERT_TRUE(j["networks"].is_array()) << r.body;
    ASSERT_EQ(j["networks"].size(), 1u) << r.body;
    EXPECT_EQ(j["networks"][0]["interface"], "eth0");
    EXPECT_GT(j["networks"][0]["scanned"].get<int>(), 0);
    auto listed = byIP(j["devices"]);
    ASSERT_EQ(listed.count("192.168.77.11"), 1u) << r.body;
    ASSERT_EQ(listed.count("192.168.77.19"), 1u) << r.body;
    EXPECT_EQ(listed["192.168.77.11"]["status"], "online");
    EXPECT_EQ(listed["192.168.77.11"]["notify_state"], "online");
    EXPECT_EQ(listed["192.168.77.19"]["status"], "offline");
    EXPECT_EQ(listed["192.168.77.19"]["notify_state"], "offline");
    // The other two answer too, under load perhaps not to this very sweep.
    for (const char* ip : {"192.168.77.12", "192.168.77.13"}) {
        if (listed.count(ip)) {
            EXPECT_EQ(listed[ip]["new_device"], true) << ip;
        }
    }

    auto stored = base::DecodeJSON(s.dir().read("data/lan_devices.json")).value();
    EXPECT_EQ(stored["devices"]["00:11:22:77:00:11"]["status"], "online");
    EXPECT_EQ(stored["devices"]["00:11:22:77:00:19"]["notify_state"], "offline");
    EXPECT_EQ(base::DecodeJSON(call(s, "GET", "/api/v1/lan/devices").body).value()["devices"], j["devices"]);
    auto events = base::DecodeJSON(call(s, "GET", "/api/v1/notifications/events").body).value();
    EXPECT_TRUE(events["events"].empty()) << events.dump();
}

// Stamps a hand or a wrong clock put into the device file: past the clock's
// end, or hours ahead. The scan answers, keeps each device with its note and
// lets none stay online only because its stamp lies ahead.
TEST_F(LANScanLive, DamagedStampsKeepTheDeviceAndItsNote) {
    kit::ServerProc s(serverBeside(dir));
    ASSERT_TRUE(s.proc().running()) << s.proc().output();
    setServerSettings(s, {{"lan_device_auto_remove_days", 7}});
    auto device = [](const std::string& ip, const std::string& status, const std::string& stamp) {
        return base::Json{{"ip", ip},           {"mac", "00:11:22:77:00:" + ip.substr(ip.size() - 2)},
                          {"note", "n" + ip},   {"interface", "eth0"},
                          {"status", status},   {"first_seen", secondsAgo(7200)},
                          {"last_seen", stamp}, {"last_changed", stamp},
                          {"seen_count", 3}};
    };
    const std::string ahead = probe::lanTimeText(LANClock::now() + std::chrono::hours(3));
    base::Json store = {{"devices",
                         {{"00:11:22:77:00:17", device("192.168.77.17", "offline", "9999-12-31 23:59:59")},
                          {"00:11:22:77:00:18", device("192.168.77.18", "online", ahead)}}}};
    s.dir().write("data/lan_devices.json", store.dump());

    auto r = call(s, "POST", "/api/v1/lan/devices");
    ASSERT_EQ(r.status, 200) << r.body << s.proc().output();
    auto listed = byIP(base::DecodeJSON(r.body).value()["devices"]);
    ASSERT_EQ(listed.count("192.168.77.17"), 1u) << r.body;
    EXPECT_EQ(listed["192.168.77.17"]["note"], "n192.168.77.17");
    ASSERT_EQ(listed.count("192.168.77.18"), 1u) << r.body;
    EXPECT_EQ(listed["192.168.77.18"]["status"], "online") << "a clock set back changes no status by itself";
    EXPECT_LE(listed["192.168.77.18"]["last_seen"].get<std::string>(), secondsAgo(0)) << "ahead counts as now";
    auto stored = base::DecodeJSON(s.dir().read("data/lan_devices.json")).value();
    EXPECT_EQ(stored["devices"]["00:11:22:77:00:17"]["note"], "n192.168.77.17");
    EXPECT_TRUE(s.proc().running()) << s.proc().output();
}

// A device nothing identifies (a random MAC, no name) is listed apart and
// counted as unknown; a note makes it known, an ignore mark moves it aside.
TEST_F(LANScanLive, StrangerIsListedApartUntilMarked) {
    const std::string ip = "192.168.77.20", mac = "0a:11:22:77:00:20";
    ASSERT_EQ(lan->sh("ip link add link uplink name stranger address " + mac +
                      " type macvlan mode bridge && ip addr add " + ip + "/24 dev stranger && ip link set stranger up"),
              0);
    ASSERT_TRUE(
        kit::Eventually([&] { return probe::icmpPings(base::Context::Background(), {ip}, 500ms).count(ip) > 0; }, 5s));
    kit::ServerProc s(serverBeside(dir));
    ASSERT_TRUE(s.proc().running()) << s.proc().output();

    auto r = call(s, "POST", "/api/v1/lan/devices");
    ASSERT_EQ(r.status, 200) << r.body;
    auto j = base::DecodeJSON(r.body).value();
    auto strangers = byIP(j["unknown_devices"]);
    ASSERT_EQ(strangers.count(ip), 1u) << r.body;
    EXPECT_EQ(strangers[ip]["mac"], mac);
    EXPECT_EQ(strangers[ip]["vendor_hint"], "本地随机 MAC");
    EXPECT_EQ(strangers[ip]["status"], "online");
    EXPECT_EQ(j["unknown"], j["unknown_devices"].size());
    EXPECT_EQ(byIP(j["devices"]).count(ip), 0u);

    r = call(s, "POST", "/api/v1/lan/devices/meta", R"({"mac": "0A-11-22-77-00-20", "note": " guest "})");
    ASSERT_EQ(r.status, 200) << r.body;
    j = base::DecodeJSON(r.body).value();
    auto listed = byIP(j["devices"]);
    ASSERT_EQ(listed.count(ip), 1u) << r.body;
    EXPECT_EQ(listed[ip]["note"], "guest");
    EXPECT_EQ(listed[ip]["known"], true);
    EXPECT_EQ(byIP(j["unknown_devices"]).count(ip), 0u);

    r = call(s, "PUT", "/api/v1/lan/devices/meta", R"({"mac": ")" + mac + R"(", "ignored": true})");
    ASSERT_EQ(r.status, 200) << r.body;
    j = base::DecodeJSON(r.body).value();
    EXPECT_EQ(byIP(j["ignored_devices"]).count(ip), 1u) << r.body;
    EXPECT_EQ(byIP(j["devices"]).count(ip), 0u);
    EXPECT_EQ(base::DecodeJSON(call(s, "GET", "/api/v1/lan/devices").body).value()["ignored_devices"],
              j["ignored_devices"]);
}

// The shortest settings: one miss turns a device offline and both delays are
// 0, the monitor ticking every 10 s. With the kernel's own timers (a
// reachable time of 15 to 45 s) an entry now and then runs out between the
// echo its device answers and the read of the neighbour table, and reads
// "stale". Cut short here, so that it does so in every sweep.
TEST_F(LANScanLive, AnsweringDevicesStayOnlineAtTheShortestSettings) {
    auto m = svc->GetMutableSettings();
    m.LANDeviceOfflineAfterSec = 10;
    m.LANMaxCheckAttempts = 1;
    m.LANDeviceOfflineNotifyDelaySec = 0;
    m.LANDeviceOnlineNotifyDelaySec = 0;
    m.BackgroundMonitorIntervalSec = 10;
    ASSERT_TRUE(svc->applyMutableSettings(false, m).ok());

    for (int i = 1; i <= 3; ++i)
        answering(i);
    tickAt(0);
    for (int i = 1; i <= 3; ++i)
        ASSERT_EQ(status(i), "online") << i;
    // The entries go too, so that none keeps the timer of its old reachable time.
    ASSERT_EQ(kit::Sh("sysctl -q -w net.ipv4.neigh.eth0.base_reachable_time_ms=1000 "
                      "net.ipv4.neigh.eth0.delay_first_probe_time=0 && ip neigh flush dev eth0"),
              0);
    int sec = 0;
    for (int round = 1; round <= 6; ++round) {
        sec += 10;
        tickAt(sec);
        for (int i = 1; i <= 3; ++i)
            EXPECT_EQ(status(i), "online") << "device " << i << " at " << sec;
    }
    for (const auto& e : svc->components().notify.since(0))
        EXPECT_NE(e.Kind, "lan_device_offline") << e.Body;

    // One that stops answering is still told at once.
    away(1);
    for (int round = 1; round <= 2; ++round) {
        sec += 10;
        tickAt(sec);
    }
    EXPECT_EQ(status(1), "offline");
    EXPECT_EQ(notices(), std::vector<std::string>{"lan_device_offline"});
}

TEST_F(LANScanLive, MonitorTickScansWithNotifications) {
    for (int i = 1; i <= 3; ++i)
        answering(i);  // slow first ARP answers must not pass for absence
    tickAt(0);
    for (int i = 1; i <= 3; ++i)
        ASSERT_EQ(status(i), "online") << i;
    EXPECT_EQ(svc->components().timeseries.snapshot(0).size(), 1u);
    ASSERT_EQ(lan->sh("ip link set device1 down"), 0);
    gone = true;
    for (int sec : {5, 15, 25})
        tickAt(sec);
    EXPECT_EQ(status(1), "offline");
    EXPECT_EQ(notices(), std::vector<std::string>{"lan_device_offline"});
    EXPECT_EQ(probe::loadLANDeviceMap(dir.path()).at("00:11:22:77:00:11").Status, "offline");

    // Without LAN notifications the tick scans nothing.
    auto m = svc->GetMutableSettings();
    m.NotifyLANDeviceChange = false;
    EXPECT_TRUE(svc->applyMutableSettings(false, m).ok());
    auto generated = svc->components().lan.get().GeneratedAt;
    std::this_thread::sleep_for(1100ms);  // the snapshot's time has whole seconds
    tickAt(30);
    EXPECT_EQ(snap.GeneratedAt, generated);
}

TEST_F(LANScanLive, ManualScanAndMonitorTickOverlapLeaveOneConsistentFile) {
    for (int i = 1; i <= 3; ++i)
        answering(i);
    scanAt(0);
    ASSERT_EQ(status(2), "online");
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        offset = 10 * round;
        probe::LANDeviceSnapshot manual;
        {
            std::thread t([&] { manual = svc->components().lan.scan(base::Context::Background(), false); });
            svc->components().monitor.tick();
            t.join();
        }
        // The file holds the map of whichever scan stored last, whole, and
        // the cached snapshot was built from that same map.
        auto stored = probe::loadLANDeviceMap(dir.path());
        auto cached = svc->components().lan.get();
        ASSERT_EQ(stored.size(), cached.Devices.size() + cached.IgnoredDevices.size() + cached.UnknownDevices.size());
        for (const auto& d : cached.Devices) {
            ASSERT_TRUE(stored.count(d.MAC)) << d.MAC;
            EXPECT_EQ(stored.at(d.MAC).Status, d.Status) << d.MAC;
            EXPECT_EQ(stored.at(d.MAC).LastSeen, d.LastSeen) << d.MAC;
        }
        for (int i = 1; i <= 3; ++i)
            EXPECT_TRUE(stored.count("00:11:22:77:00:1" + std::to_string(i))) << i;
        EXPECT_FALSE(manual.Devices.empty());
    }
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
    EXPECT_TRUE(notices().empty()) << "nothing changed, nothing notified";
}
