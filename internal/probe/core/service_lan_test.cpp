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
        return svc->scanLANDevices(base::Context::Background(), notify);
    }
    // A scan at sec through a whole tick of the background monitor.
    void tickAt(int sec) {
        moveTo(sec);
        svc->runBackgroundMonitorTick();
        snap = svc->GetLANDevices();
    }
    std::vector<std::string> notices() { return kindsOf(svc->GetNotificationEvents(0)); }

    std::shared_ptr<probe::Service> svc;
    probe::MutableSettings defaults;
};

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
    svc->UpdateLANDeviceMeta(note).value();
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
    for (const auto& e : svc->GetNotificationEvents(0)) {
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
    kit::ServerProc s;
    ASSERT_TRUE(s.proc().running()) << s.proc().output();
    auto call = [&](const std::string& method, const std::string& target, const std::string& body = "") {
        kit::HttpRequest r;
        r.method = method;
        r.target = target;
        r.body = body;
        auto resp = s.request(r);
        EXPECT_TRUE(resp.ok()) << method << " " << target;
        return resp.ok() ? resp.value() : kit::HttpResponse{};
    };
    auto current = base::DecodeJSON(call("GET", "/api/v1/settings").body).value();
    current["notifications_enabled"] = true;
    current["lan_device_offline_notify_delay_sec"] = 0;
    ASSERT_EQ(call("PUT", "/api/v1/settings", base::EncodeJSON(current).value()).status, 200);

    // The server writes local times; it runs, like this test, in UTC.
    auto ago = [](int sec) { return probe::lanTimeText(LANClock::now() - std::chrono::seconds(sec)); };
    base::Json store = {{"devices",
                         {{"00:11:22:77:00:11",
                           {{"ip", "192.168.77.11"},
                            {"mac", "00:11:22:77:00:11"},
                            {"note", "nas"},
                            {"interface", "eth0"},
                            {"status", "offline"},
                            {"first_seen", ago(7200)},
                            {"last_seen", ago(3600)},
                            {"last_changed", ago(3600)},
                            {"notify_state", "offline"},
                            {"seen_count", 5}}},
                          {"00:11:22:77:00:19",
                           {{"ip", "192.168.77.19"},
                            {"mac", "00:11:22:77:00:19"},
                            {"note", "tv"},
                            {"interface", "eth0"},
                            {"status", "online"},
                            {"first_seen", ago(7200)},
                            {"last_seen", ago(3600)},
                            {"last_changed", ago(7200)},
                            {"miss_count", 2},
                            {"seen_count", 9}}}}}};
    s.dir().write("data/lan_devices.json", store.dump());
    answering(1);

    auto r = call("POST", "/api/v1/lan/devices");
    ASSERT_EQ(r.status, 200) << r.body;
    auto j = base::DecodeJSON(r.body).value();
    EXPECT_EQ(j["note"], probe::kLANScanNote);
    ASSERT_TRUE(j["networks"].is_array()) << r.body;
    ASSERT_EQ(j["networks"].size(), 1u) << r.body;
    EXPECT_EQ(j["networks"][0]["interface"], "eth0");
    EXPECT_GT(j["networks"][0]["scanned"].get<int>(), 0);
    std::map<std::string, base::Json> byIP;
    for (const auto& d : j["devices"])
        byIP[d["ip"].get<std::string>()] = d;
    ASSERT_EQ(byIP.count("192.168.77.11"), 1u) << r.body;
    ASSERT_EQ(byIP.count("192.168.77.19"), 1u) << r.body;
    EXPECT_EQ(byIP["192.168.77.11"]["status"], "online");
    EXPECT_EQ(byIP["192.168.77.11"]["notify_state"], "online");
    EXPECT_EQ(byIP["192.168.77.19"]["status"], "offline");
    EXPECT_EQ(byIP["192.168.77.19"]["notify_state"], "offline");
    // The other two answer too, under load perhaps not to this very sweep.
    for (const char* ip : {"192.168.77.12", "192.168.77.13"}) {
        if (byIP.count(ip)) {
            EXPECT_EQ(byIP[ip]["new_device"], true) << ip;
        }
    }

    auto stored = base::DecodeJSON(s.dir().read("data/lan_devices.json")).value();
    EXPECT_EQ(stored["devices"]["00:11:22:77:00:11"]["status"], "online");
    EXPECT_EQ(stored["devices"]["00:11:22:77:00:19"]["notify_state"], "offline");
    EXPECT_EQ(base::DecodeJSON(call("GET", "/api/v1/lan/devices").body).value()["devices"], j["devices"]);
    auto events = base::DecodeJSON(call("GET", "/api/v1/notifications/events").body).value();
    EXPECT_TRUE(events["events"].empty()) << events.dump();
}

TEST_F(LANScanLive, MonitorTickScansWithNotifications) {
    for (int i = 1; i <= 3; ++i)
        answering(i);  // slow first ARP answers must not pass for absence
    tickAt(0);
    for (int i = 1; i <= 3; ++i)
        ASSERT_EQ(status(i), "online") << i;
    EXPECT_EQ(svc->GetTimeseries(0).size(), 1u);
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
    auto generated = svc->GetLANDevices().GeneratedAt;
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
            std::thread t([&] { manual = svc->ScanLANDevices(base::Context::Background()); });
            svc->runBackgroundMonitorTick();
            t.join();
        }
        // The file holds the map of whichever scan stored last, whole, and
        // the cached snapshot was built from that same map.
        auto stored = probe::loadLANDeviceMap(dir.path());
        auto cached = svc->GetLANDevices();
        ASSERT_EQ(stored.size(), cached.Devices.size() + cached.IgnoredDevices.size());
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
