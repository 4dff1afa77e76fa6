// The server binary reading the system's LAN files as they may be found: a
// lease file near its 16 MiB cap, and vendor lists whose names carry escape
// sequences and markup.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <iostream>
#include <mutex>

#include "base/json.hpp"
#include "kit/kit.hpp"

using namespace kit;
using namespace std::chrono_literals;

namespace {

// One neighbour with the address peerMAC on the monitored eth0, found by
// the scan's sweep.
class OneNeighbour {
public:
    static constexpr const char* kMAC = "00:11:22:00:00:0a";
    OneNeighbour() : peer_("lanfilepeer") {
        Veth("eth0", "", "lanfileuplink", peer_.name());
        EXPECT_EQ(peer_.sh(std::string("ip link set lanfileuplink address ") + kMAC +
                           " && ip addr add 192.168.81.2/30 dev lanfileuplink && ip link set lanfileuplink up"),
                  0);
        EXPECT_EQ(Sh("ip addr add 192.168.81.1/30 dev eth0 && ip link set eth0 up"), 0);
        EXPECT_TRUE(Eventually(
            [] { return ShOut("ip -o link show eth0 2>/dev/null").find("state UP") != std::string::npos; }, 5s));
    }
    ~OneNeighbour() { Sh("ip link del eth0 2>/dev/null"); }
    OneNeighbour(const OneNeighbour&) = delete;
    OneNeighbour& operator=(const OneNeighbour&) = delete;

private:
    Netns peer_;
};

// The device of kMAC in a scan's answer, or null.
base::Json scanForDevice(ServerProc& s) {
    HttpRequest scan;
    scan.method = "POST";
    scan.target = "/api/v1/lan/devices";
    auto r = s.request(scan);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
    if (!r.ok())
        return nullptr;
    EXPECT_EQ(r->status, 200) << r->body;
    auto body = base::DecodeJSON(r->body);
    EXPECT_TRUE(body.ok()) << r->body;
    if (!body.ok())
        return nullptr;
    for (const auto& d : (*body)["devices"])
        if (d.value("mac", "") == OneNeighbour::kMAC)
            return d;
    ADD_FAILURE() << "no device " << OneNeighbour::kMAC << " in " << r->body;
    return nullptr;
}

// Some 320,000 leases of other clients fill the file up to its cap; the
// neighbour's own lease is the last line. Scans stay small and still name it.
TEST(LANFiles, ALeaseFileAtItsCapIsReadWithinAFewMiB) {
    TempDir files;
    std::string leases;
    const std::size_t cap = 16 * 1024 * 1024;
    const std::string own = std::string("1714550400 ") + OneNeighbour::kMAC + " 192.168.81.2 peer-host *\n";
    for (unsigned n = 0;; ++n) {
        std::string line = fmt::format("1714550400 02:00:{:02x}:{:02x}:{:02x}:{:02x} 10.{}.{}.{} client-{:07}.home *\n",
                                       (n >> 24) & 255, (n >> 16) & 255, (n >> 8) & 255, n & 255, (n >> 16) & 255,
                                       (n >> 8) & 255, n & 255, n);
        if (leases.size() + line.size() + own.size() > cap)
            break;
        leases += line;
    }
    leases += own;
    ASSERT_LE(leases.size(), cap);
    files.write("dnsmasq.leases", leases);
    files.write("oui.txt", "");
    leases = std::string();

    OneNeighbour peer;
    ServerProc s({.env = {{"VANTORO_OUI_FILES", files.file("oui.txt")},
                          {"VANTORO_DHCP_LEASE_FILES", files.file("dnsmasq.leases")}}});
    const int pid = s.proc().pid();
    // The start-up collection settles first, so what grows is the scans'.
    std::this_thread::sleep_for(2s);
    const long peakBefore = ProcStatus(pid, "VmHWM"), rssBefore = ProcStatus(pid, "VmRSS");
    for (int i = 0; i < 3; ++i) {
        auto d = scanForDevice(s);
        ASSERT_TRUE(d.is_object());
        EXPECT_EQ(d.value("hostname", ""), "peer-host") << d.dump();
    }
    const long peakGrowth = ProcStatus(pid, "VmHWM") - peakBefore;
    long keptGrowth = 0;
    // Freed heap goes back once the server has been quiet for a second.
    Eventually(
        [&] {
            keptGrowth = ProcStatus(pid, "VmRSS") - rssBefore;
            return keptGrowth < 4 * 1024;
        },
        5s);
    std::cout << "lease file of " << cap << " bytes, three scans: peak " << peakBefore / 1024 << " -> "
              << (peakBefore + peakGrowth) / 1024 << " MiB, resident " << rssBefore / 1024 << " -> "
              << (rssBefore + keptGrowth) / 1024 << " MiB\n";
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer holds freed memory in its quarantine";
#elif defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer's shadow and history memory grow with the heap";
#endif
    EXPECT_LT(peakGrowth, 8 * 1024);
    EXPECT_LT(keptGrowth, 4 * 1024);
    s.proc().signal(SIGTERM);
    EXPECT_EQ(s.proc().wait(30s), 0) << s.proc().output();
}

// A vendor name with markup, escape sequences and other control bytes, for
// a device that comes back: the Bark push of the monitor's scan, the API's
// vendor_hint and the stored map hold it without control bytes, as host
// names are held; the markup stays text.
TEST(LANFiles, VendorNamesLoseControlBytes) {
    TempDir files;
    files.write("oui.txt", "00-11-22 (hex) <b>Evil</b><script>x()</script>\x1b[31mRed\x1b[0m\tCorp\x07\n");
    const std::string clean = "<b>Evil</b><script>x()</script>[31mRed[0m Corp";
    std::mutex mu;
    std::vector<std::string> pushes;
    FakeHttp bark([&](httpd::Request& r, httpd::ResponseWriter& w) {
        auto body = r.ReadBody(1 << 20);
        std::lock_guard l(mu);
        pushes.push_back(body.ok() ? *body : "");
        httpd::WriteText(w, 200, R"({"code":200,"message":"success"})");
    });
    // The device was seen long ago and is offline; the monitor's first tick
    // scans with notifications on and finds it back.
    TempDir data;
    data.write("lan_devices.json", fmt::format(R"({{"devices": {{"{0}": {{"ip": "192.168.81.2", "mac": "{0}",
        "interface": "eth0", "status": "offline", "first_seen": "2026-01-01 00:00:00",
        "last_seen": "2026-01-01 00:00:00", "last_changed": "2026-01-01 00:00:00", "seen_count": 1}}}}}})",
                                               OneNeighbour::kMAC));
    data.write("settings.json", fmt::format(R"({{"background_monitor_enabled": true, "notifications_enabled": true,
        "client_notification_enabled": false, "notify_egress_change": false, "notify_connectivity_change": false,
        "notify_abnormal_traffic": false, "notify_lan_device_change": true, "lan_device_online_notify_delay_sec": 0,
        "bark_enabled": true, "bark_server_url": "{}", "bark_device_key": "device-key"}})",
                                            bark.url("/")));
    OneNeighbour peer;
    ServerProc s({.env = {{"DATA_DIR", data.path()},
                          {"VANTORO_OUI_FILES", files.file("oui.txt")},
                          {"VANTORO_DHCP_LEASE_FILES", files.file("none.leases")}}});
    ASSERT_TRUE(Eventually(
        [&] {
            std::lock_guard l(mu);
            return !pushes.empty();
        },
        60s))
        << s.proc().output();
    std::string push;
    {
        std::lock_guard l(mu);
        push = pushes.front();
    }
    auto j = base::DecodeJSON(push);
    ASSERT_TRUE(j.ok()) << push;
    const std::string body = j->value("body", "");
    EXPECT_NE(body.find("厂商：" + clean + "\n"), std::string::npos) << body;
    EXPECT_EQ(body.find('\x1b'), std::string::npos) << body;
    EXPECT_EQ(body.find('\x07'), std::string::npos) << body;

    auto list = s.get("/api/v1/lan/devices");
    ASSERT_TRUE(list.ok());
    auto devices = base::DecodeJSON(list->body);
    ASSERT_TRUE(devices.ok()) << list->body;
    const base::Json* d = nullptr;
    for (const auto& dev : (*devices)["devices"])
        if (dev.value("mac", "") == OneNeighbour::kMAC)
            d = &dev;
    ASSERT_NE(d, nullptr) << list->body;
    EXPECT_EQ(d->value("vendor_hint", ""), clean) << d->dump();
    const std::string stored = data.read("lan_devices.json");
    EXPECT_NE(stored.find("Red[0m Corp"), std::string::npos) << stored;
    EXPECT_EQ(stored.find("\\u001b"), std::string::npos) << stored;
}

}  // namespace
