/*
 * Checks the network-information code at two levels. The first tests call its helpers directly
 * with name lists, hand-built status values and system files written to a temporary directory. The
 * NetworkInfoNamespace tests look at the assembled result: HomeServer builds a namespace out of
 * veth links, runs the dump program inside it through "ip netns exec", and the test compares the
 * JSON it prints. The last test runs the probe in its own process instead. Creating links and
 * namespaces needs the rights to do so and the ip command.
 */
#include "probe/net/netinfo.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/json.hpp"
#include "kit/kit.hpp"
#include "logger/logger.hpp"
#include "probe/net/publicip.hpp"

namespace {

using namespace std::chrono_literals;
using probe::PlatformNetStatus;
using Names = std::vector<std::string>;

TEST(MonitoredInterfaces, PicksFirstWiredAndFirstWifi) {
    struct Case {
        Names system;
        Names want;
    };
    // Within a kind, list order decides: enp3s0 wins over eth0 because it comes first. The wired
    // name leads the result even when Wi-Fi is listed first, as the second case shows, and a kind
    // with no match is left out rather than filled in.
    const Case cases[] = {
        {{"lo", "docker0", "br-1a2b", "veth9", "enp3s0", "eth0", "wlan0", "wlp2s0"}, {"enp3s0", "wlan0"}},
        {{"wlan0", "eth0"}, {"eth0", "wlan0"}},
        {{"eth1", "tun0"}, {"eth1"}},
        {{"wwan0"}, {}},
        {{"lo", "lo0", "virbr0", "tap1", "qmb-br-x", "qmv-1", "tavik-0"}, {}},
        {{}, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(probe::autoMonitoredNICs(c.system), c.want) << ::testing::PrintToString(c.system);
}

TEST(MonitoredInterfaces, IgnoredNamesAndLinkTypes) {
    for (const char* n :
         {"", "lo", "br-1a2b", "docker0", "veth9", "qmb-br-x", "qmv-1", "virbr0", "tun0", "tap0", "tavik-0"})
        EXPECT_TRUE(probe::shouldIgnoreInterface(n)) << n;
    // lo is ignored by its exact name, so lo0 passes this filter; it still is not picked for
    // monitoring, because it has no link type.
    for (const char* n : {"lo0", "eth0", "enp3s0", "wlan0", "wwan0", "bond0"})
        EXPECT_FALSE(probe::shouldIgnoreInterface(n)) << n;

    struct Case {
        std::string name, label, type;
    };
    // A name that is neither wired nor Wi-Fi gets an empty type and serves as its own label, as
    // lo0 and wwan0 do.
    const Case cases[] = {
        {"wlan0", "Wi-Fi", "wifi"},  {"wlp2s0", "Wi-Fi", "wifi"}, {"eth0", "有线", "wired"},
        {"enp3s0", "有线", "wired"}, {"lo0", "lo0", ""},          {"wwan0", "wwan0", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(probe::inferLinkType(c.name), c.type) << c.name;
        auto [label, type] = probe::nicMetaForName(c.name);
        EXPECT_EQ(label, c.label) << c.name;
        EXPECT_EQ(type, c.type) << c.name;
    }
}

TEST(NetworkTexts, FirstNonEmptyAndHostname) {
    // Blankness is judged on the trimmed text, but the chosen text comes back with its spaces: " a
    // " stays " a ".
    EXPECT_EQ(probe::firstNonEmpty({" ", "", " a "}), " a ");
    EXPECT_EQ(probe::firstNonEmpty({" ", "\t", ""}), "");
    EXPECT_EQ(probe::firstNonEmpty({}), "");
    EXPECT_EQ(probe::firstNonEmpty({"x", "y"}), "x");

    EXPECT_EQ(probe::sanitizeHostname("  nas-home \n"), "nas-home");
    EXPECT_EQ(probe::sanitizeHostname("cloud.mossfox.app.netmon"), "");
    EXPECT_EQ(probe::sanitizeHostname("   "), "");
}

TEST(RouteTables, DefaultIPv4) {
    kit::TempDir dir;
    const std::string header = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
    struct Case {
        std::string body;
        std::string iface, gateway;
    };
    const Case cases[] = {
        {header + "eth0\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
                  "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
         "eth0", "192.168.1.1"},
        {header + "wg0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n", "wg0", "0.0.0.0"},
        {header + "eth0\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", "", ""},
        // The header is never taken for a route, whatever it holds.
        {"eth9 00000000 0101A8C0\n", "", ""},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        dir.write("route", c.body);
        auto r = probe::readDefaultIPv4Route(dir.file("route"));
        EXPECT_EQ(r.Interface, c.iface) << c.body;
        EXPECT_EQ(r.Gateway, c.gateway) << c.body;
    }
    // An unreadable table gives an empty route instead of an error. Its JSON keeps the interface
    // key and drops the empty gateway.
    auto missing = probe::readDefaultIPv4Route(dir.file("absent"));
    EXPECT_EQ(probe::ToJSON(missing).dump(), R"({"interface":""})");
}

TEST(RouteTables, DefaultIPv6SkipsRejectRoutes) {
    kit::TempDir dir;
    const std::string zeros(32, '0');
    // The columns are destination, prefix length, source, source prefix length, next hop, metric,
    // reference count, use count, flags and interface. All zeros with prefix length 00 marks a
    // default route.
    const std::string viaFe80 = zeros + " 00 " + zeros +
                                " 00 fe800000000000000000000000000001 00000400 00000001 "
                                "00000000 00000003     eth0\n";
    // What every Linux host lists, IPv6 in use or not.
    const std::string reject =
        zeros + " 00 " + zeros + " 00 " + zeros + " ffffffff 00000001 00000000 00200200       lo\n";
    const std::string local = "fe800000000000000000000000000000 40 " + zeros + " 00 " + zeros +
                              " 00000100 00000001 00000000 00000001     eth0\n";
    struct Case {
        std::string body;
        std::string iface, gateway;
    };
    // The reject row has the same all-zero destination as a real default, so the scan has to pass
    // it and go on: the third case finds eth0 behind it. A default without a next hop gives "::",
    // as on ppp0.
    const Case cases[] = {
        {local + viaFe80 + reject, "eth0", "fe80::1"},
        {local + reject, "", ""},
        {reject + viaFe80, "eth0", "fe80::1"},
        {zeros + " 00 " + zeros + " 00 " + zeros + " 00000400 00000001 00000000 00000001 ppp0\n", "ppp0", "::"},
        {"short line\n", "", ""},
    };
    for (const auto& c : cases) {
        dir.write("ipv6_route", c.body);
        auto r = probe::readDefaultIPv6Route(dir.file("ipv6_route"));
        EXPECT_EQ(r.Interface, c.iface) << c.body;
        EXPECT_EQ(r.Gateway, c.gateway) << c.body;
    }
    EXPECT_EQ(probe::readDefaultIPv6Route(dir.file("absent")).Interface, "");
}

TEST(RouteTables, HexDecoding) {
    // The IPv4 bytes are read from the last pair to the first: 01 01 A8 C0 becomes C0.A8.01.01,
    // which is 192.168.1.1. IPv6 text is read in its written order. A wrong length or a digit that
    // is not hex gives an empty string.
    EXPECT_EQ(probe::decodeIPv4Hex("0101A8C0"), "192.168.1.1");
    EXPECT_EQ(probe::decodeIPv4Hex("00000000"), "0.0.0.0");
    for (const char* bad : {"", "0101A8C", "0101A8C0FF", "zz01A8C0"})
        EXPECT_EQ(probe::decodeIPv4Hex(bad), "") << bad;
    EXPECT_EQ(probe::decodeIPv6Hex(std::string(32, '0')), "::");
    EXPECT_EQ(probe::decodeIPv6Hex("20010db8000000000000000000000010"), "2001:db8::10");
    for (const char* bad : {"", "2001", "20010db800000000000000000000001g"})
        EXPECT_EQ(probe::decodeIPv6Hex(bad), "") << bad;
}

TEST(PlatformMerge, ReconcileAndApply) {
    struct Case {
        std::string status, oper;
        bool hasAddr;
        std::string want;
    };
    // The platform's "connected" stands only when the link is up and has an address; losing either
    // one turns it into "disconnected". Other statuses, the empty one included, pass through
    // unchanged.
    const Case cases[] = {
        {"connected", "up", true, "connected"},
        {"connected", "down", true, "disconnected"},
        {"connected", "up", false, "disconnected"},
        {"connecting", "down", false, "connecting"},
        {"", "down", false, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(probe::reconcileStatus(c.status, c.oper, c.hasAddr), c.want) << c.status << " " << c.oper;

    PlatformNetStatus st;
    st.WiredStatus = "connected";
    st.WirelessStatus = "disconnected";
    st.LinkSpeedBps = 1000000000;
    st.Wifi.SSID = "home";
    st.Wifi.Signal = -52;

    // Without platform data nothing changes.
    probe::InterfaceInfo wifi;
    wifi.Name = "wlan-absent0";
    wifi.LinkType = "wifi";
    auto same = probe::applySDKToInterface(false, wifi, st);
    EXPECT_EQ(probe::ToJSON(same).dump(), probe::ToJSON(wifi).dump());

    // The SSID is shown even while the Wi-Fi link is down.
    auto merged = probe::applySDKToInterface(true, wifi, st);
    EXPECT_EQ(merged.DeviceStatus, "disconnected");
    // The speed of 1000000000 held in st is not carried over to a link that is not connected.
    EXPECT_EQ(merged.LinkSpeedBps, 0);
    EXPECT_EQ(merged.WifiSSID, "home");
    EXPECT_EQ(merged.WifiSignal, -52);

    // A wired link without addresses cannot be connected.
    probe::InterfaceInfo wired;
    wired.Name = "eth-absent0";
    wired.LinkType = "wired";
    auto w = probe::applySDKToInterface(true, wired, st);
    EXPECT_EQ(w.DeviceStatus, "disconnected");
    EXPECT_EQ(w.LinkSpeedBps, 0);
    // st holds an SSID, but a wired interface must not take it.
    EXPECT_EQ(w.WifiSSID, "");

    auto ph = probe::placeholderInterfaces(false, st);
    // Comparing the dumped text also fixes the key order and shows that fields without a value are
    // left out. The wired placeholder comes first, as in the monitored list.
    EXPECT_EQ(probe::ToJSON(ph.at(0)).dump(),
              R"({"name":"enp2s0","label":"有线","link_type":"wired","present":false,"mtu":0})");
    EXPECT_EQ(probe::ToJSON(ph.at(1)).dump(),
              R"({"name":"wlp4s0","label":"Wi-Fi","link_type":"wifi","present":false,"mtu":0})");
}

TEST(SystemReaders, ExecCommandRunsWithoutShell) {
    // A shell would replace $(id) with the output of id; getting it back unchanged shows that the
    // arguments reach the program directly.
    auto out = probe::execCommand("echo", {"$(id)", "a b"});
    ASSERT_TRUE(out.ok()) << out.error().text();
    EXPECT_EQ(out.value(), "$(id) a b\n");

    // A program that starts but exits with a non-zero status counts as a failure too.
    EXPECT_FALSE(probe::execCommand("false", {}).ok());
    auto missing = probe::execCommand("no-such-program-here", {});
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(kit::ContainsLike(missing.error().text(), "no-such-program-here")) << missing.error().text();

    // Killed at its deadline rather than waited for.
    auto slow = probe::execCommand("sleep", {"30"}, 200ms);
    ASSERT_FALSE(slow.ok());
    EXPECT_TRUE(kit::ContainsLike(slow.error().text(), "*deadline*")) << slow.error().text();
}

TEST(SystemReaders, AddressFallback) {
    // An interface of this test's own namespace, so `ip` can list it.
    kit::Veth("eth7", "", "eth7p", "");
    ASSERT_EQ(kit::Sh("ip addr add 10.9.8.7/24 dev eth7 && ip addr add 10.9.9.1/30 dev eth7"), 0);
    kit::TempDir dir;
    // The rows for eth7 that must be dropped are the link-local one, the one whose address is too
    // short and the one without an interface name. The last row is valid, so it shows that a bad
    // row does not stop the reading.
    dir.write("if_inet6",
              "20010db8000000000000000000000010 05 40 00 80     eth7\n"
              "fe80000000000000000000fffe000001 05 40 20 80     eth7\n"
              "20010db8000000000000000000000099 06 40 00 80    other\n"
              "20010db80000000000000000000000 05 40 00 80     eth7\n"
              "20010db8000000000000000000000011 05 40 00 80\n"
              "20010db8000000000000000000000012 05 40 00 80     eth7\n");
    auto [v4, v6] = probe::readIPsFromSys("eth7", dir.file("if_inet6"));
    EXPECT_EQ(v4, (Names{"10.9.8.7/24", "10.9.9.1/30"}));
    // These addresses carry no prefix length, unlike the IPv4 ones from ip.
    EXPECT_EQ(v6, (Names{"2001:db8::10", "2001:db8::12"}));

    auto [n4, n6] = probe::readIPsFromSys("absent0", dir.file("missing"));
    EXPECT_TRUE(n4.empty());
    EXPECT_TRUE(n6.empty());
    kit::Sh("ip link del eth7");
}

// A namespace laid out like a home server: every link is a veth whose other
// end waits in a spare namespace.
class HomeServer {
public:
    // The tag becomes part of both namespace names, so tests that use HomeServer need different
    // tags to stay apart.
    HomeServer(const std::string& tag, bool ipv6Default) : ns_("ni" + tag), spare_("ni" + tag + "p") {
        for (const char* n : {"docker0", "br-1a2b", "veth9", "enp3s0", "eth0", "wlan0"})
            kit::Veth(n, ns_.name(), std::string("p") + n, spare_.name());
        std::string cmds =
            "ip link set enp3s0 up && ip link set eth0 up && ip link set docker0 up"
            " && ip addr add 192.168.1.10/24 dev enp3s0 && ip addr add 10.0.0.5/8 dev enp3s0"
            " && ip -6 addr add 2001:db8::10/64 dev enp3s0 nodad"
            " && ip addr add 172.17.0.1/16 dev docker0 && ip addr add 192.168.50.2/24 dev eth0"
            " && ip route add default via 192.168.1.1";
        // A link-local gateway is valid on one link only, so the device has to be named.
        if (ipv6Default)
            cmds += " && ip -6 route add default via fe80::1 dev enp3s0";
        if (ns_.sh(cmds) != 0)
            throw std::runtime_error("home-server namespace setup failed");
        // A veth end reports "up" only while its peer is up as well; without this step enp3s0
        // would have no carrier.
        spare_.sh("ip link set penp3s0 up && ip link set peth0 up");
    }
    base::Json dump(const std::string& arg = "") const {
        std::string cmd = "ip netns exec " + ns_.name() + " " + VANTORO_NETINFO_DUMP_BIN;
        // The argument is wrapped in single quotes for the shell, so it must not contain one.
        if (!arg.empty())
            cmd += " '" + arg + "'";
        return base::Json::parse(kit::ShOut(cmd));
    }
    const kit::Netns& ns() const { return ns_; }

private:
    kit::Netns ns_;
    kit::Netns spare_;
};

TEST(NetworkInfoNamespace, MonitoredInterfacesAndRoutes) {
    HomeServer home("a", true);
    auto j = home.dump();
    EXPECT_EQ(j["monitored"], base::Json::parse(R"(["enp3s0","wlan0"])"));
    ASSERT_EQ(j["interfaces"].size(), 2u);
    auto wired = j["interfaces"][0];
    EXPECT_EQ(wired["name"], "enp3s0");
    EXPECT_EQ(wired["label"], "有线");
    EXPECT_EQ(wired["link_type"], "wired");
    EXPECT_EQ(wired["present"], true);
    EXPECT_EQ(wired["oper_state"], "up");
    EXPECT_EQ(wired["mtu"], 1500);
    EXPECT_TRUE(kit::Like(wired["hardware_addr"].get<std::string>(), "*:*:*:*:*:*"));
    EXPECT_EQ(wired["flags"], base::Json::parse(R"(["up","broadcast","multicast"])"));
    EXPECT_EQ(wired["ipv4"], base::Json::parse(R"(["192.168.1.10/24","10.0.0.5/8"])"));
    ASSERT_EQ(wired["ipv6"].size(), 2u);
    EXPECT_EQ(wired["ipv6"][0], "2001:db8::10/64");
    // The kernel adds this link-local address itself once the link is up, so its exact value is
    // not known here.
    EXPECT_TRUE(kit::Like(wired["ipv6"][1].get<std::string>(), "fe80::*/64")) << wired["ipv6"];
    EXPECT_FALSE(wired.contains("device_status"));

    auto wifi = j["interfaces"][1];
    EXPECT_EQ(wifi["name"], "wlan0");
    EXPECT_EQ(wifi["label"], "Wi-Fi");
    EXPECT_EQ(wifi["oper_state"], "down");
    EXPECT_EQ(wifi["flags"], base::Json::parse(R"(["broadcast","multicast"])"));
    // A link that was never brought up gets no link-local address either, and empty lists are left
    // out of the JSON.
    EXPECT_FALSE(wifi.contains("ipv4"));
    EXPECT_FALSE(wifi.contains("ipv6"));

    EXPECT_EQ(j["default_ipv4"], base::Json::parse(R"({"interface":"enp3s0","gateway":"192.168.1.1"})"));
    EXPECT_EQ(j["default_ipv6"], base::Json::parse(R"({"interface":"enp3s0","gateway":"fe80::1"})"));
}

TEST(NetworkInfoNamespace, NoIPv6DefaultIsNotTheRejectRoute) {
    HomeServer home("b", false);
    auto j = home.dump();
    // The empty interface shows that the lo row of the kernel's own table was not taken for a
    // default.
    EXPECT_EQ(j["default_ipv6"], base::Json::parse(R"({"interface":""})"));
    EXPECT_EQ(j["default_ipv4"]["interface"], "enp3s0");
}

TEST(NetworkInfoNamespace, PlatformStatusIsReconciled) {
    HomeServer home("c", false);
    auto j = home.dump(R"({"wired":"connected","wireless":"connected","speed":1000000000,"ssid":"home","signal":-60})");
    auto wired = j["interfaces"][0];
    EXPECT_EQ(wired["device_status"], "connected");
    EXPECT_EQ(wired["link_speed_bps"], 1000000000);
    EXPECT_FALSE(wired.contains("wifi_ssid"));
    // wlan0 is down: the platform's "connected" does not stand.
    auto wifi = j["interfaces"][1];
    EXPECT_EQ(wifi["device_status"], "disconnected");
    EXPECT_FALSE(wifi.contains("link_speed_bps"));
    EXPECT_EQ(wifi["wifi_ssid"], "home");
    EXPECT_EQ(wifi["wifi_signal"], -60);

    // The wired link taken down: "connected" turns "disconnected".
    ASSERT_EQ(home.ns().sh("ip link set enp3s0 down"), 0);
    // IPv4 addresses stay on a link that is taken down, so it is the "down" state that overrules
    // "connected" here, and the speed goes with it.
    auto down = home.dump(R"({"wired":"connected","speed":1000})")["interfaces"][0];
    EXPECT_EQ(down["oper_state"], "down");
    EXPECT_EQ(down["device_status"], "disconnected");
    EXPECT_FALSE(down.contains("link_speed_bps"));
}

TEST(NetworkInfoNamespace, WholeProbe) {
    HomeServer home("d", true);
    kit::TempDir dir;
    // With no listener on this port, both address fetches fail quickly. The addresses then stay
    // empty, so no location lookup is started and the test does not depend on outside services.
    std::string refused = "http://127.0.0.1:" + std::to_string(kit::FreePort()) + "/";
    std::string cmd = "ip netns exec " + home.ns().name() + " env PUBLIC_IPV4_ENDPOINT=" + refused +
                      " PUBLIC_IPV6_ENDPOINT=" + refused + " HTTP_TIMEOUT_SEC=2 " + VANTORO_NETINFO_DUMP_BIN +
                      " --probe " + dir.path() + " 2>/dev/null";
    std::string out = kit::ShOut(cmd);
    auto nl = out.rfind('{');
    ASSERT_NE(nl, std::string::npos) << out;
    // Log lines may stand before the JSON, so parsing starts at the last line that opens with a
    // brace, or at the beginning when no newline comes before one.
    auto j = base::Json::parse(out.substr(out.rfind("\n{") == std::string::npos ? 0 : out.rfind("\n{") + 1));
    EXPECT_TRUE(kit::Like(j["generated_at"].get<std::string>(), "####-##-## ##:##:##"));
    EXPECT_EQ(j["interfaces"].size(), 2u);
    EXPECT_EQ(j["default_ipv4"]["gateway"], "192.168.1.1");
    EXPECT_FALSE(j.contains("egress_ipv4"));
    EXPECT_FALSE(j.contains("egress_ipv6"));
    // The region objects are written even when empty, while the empty addresses above are left
    // out.
    EXPECT_EQ(j["egress_ipv4_region"], base::Json::object());
    EXPECT_EQ(j["egress_ipv6_region"], base::Json::object());
    EXPECT_FALSE(j.contains("platform_connectivity"));
    EXPECT_FALSE(j.contains("has_internet"));
    EXPECT_EQ(j["detection_notes"],
              base::Json::parse(R"(["结果以当前容器网络命名空间为准，建议使用 host 网络模式。",)"
                                R"("界面自动展示当前宿主的物理有线和 Wi-Fi 网卡。",)"
                                R"("出口地区主要用于判断代理是否启用以及流量分流是否符合预期。"])"));
}

TEST(NetworkInfoNamespace, OnlyLoopbackMonitorsNothing) {
    // This test's own namespace holds only lo.
    kit::TempDir dir;
    probe::Config cfg = probe::DefaultConfig();
    cfg.DataDir = dir.path();
    std::string refused = "http://127.0.0.1:" + std::to_string(kit::FreePort()) + "/";
    cfg.PublicIPv4Endpoint = refused;
    cfg.PublicIPv6Endpoint = refused;
    base::TaskGroup tasks;
    auto [lifetime, end] = base::WithCancel(base::Context::Background());
    // The lambda copies cfg here, so the endpoints must be set before this line.
    probe::publicIPCache publicIP([cfg] { return cfg; }, tasks, lifetime);
    int fd = ::open(dir.file("log.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    logger::InitFd(fd);
    auto info = probe::probeNetworkInfo(base::Context::Background(), publicIP);
    // Logging goes back to standard output before the file is closed; otherwise later log lines
    // would be written to a closed descriptor.
    logger::InitFd(1);
    ::close(fd);
    // Cancel first, then wait, so that waiting does not last until a running lookup times out.
    end();
    tasks.Wait();
    // Outside the platform the platform status is not asked for.
    EXPECT_TRUE(kit::ContainsLike(dir.read("log.txt"), "[INFO] sdk not available (socket or certs missing)"))
        << dir.read("log.txt");
    auto j = probe::ToJSON(info);
    EXPECT_EQ(j["interfaces"], base::Json::array());
    EXPECT_EQ(probe::autoMonitoredNICNames(), Names{});
    EXPECT_EQ(j["nat"]["type"], "");
    EXPECT_EQ(j["detection_notes"].size(), 3u);
}

}  // namespace
