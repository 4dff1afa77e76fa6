// The server binary reading the system's LAN files as they may be found: a
// lease file near its 16 MiB cap.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <iostream>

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
#endif
    EXPECT_LT(peakGrowth, 8 * 1024);
    EXPECT_LT(keptGrowth, 4 * 1024);
    s.proc().signal(SIGTERM);
    EXPECT_EQ(s.proc().wait(30s), 0) << s.proc().output();
}

}  // namespace
