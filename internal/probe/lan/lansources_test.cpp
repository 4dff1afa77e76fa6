// LAN sources and sweep: the small rules as tables, the neighbour tables and
// lease files over fixtures, and a live sweep of devices in a namespace the
// test builds (macvlan devices behind a veth answering ARP and ICMP).
#include "probe/lan/lansources.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <thread>

#include "base/json.hpp"
#include "kit/fakedns.hpp"
#include "kit/kit.hpp"

using namespace kit;

namespace {

std::uint32_t ip4(const char* s) {
    in_addr a{};
    inet_pton(AF_INET, s, &a);
    return ntohl(a.s_addr);
}

// Gives the first record with that address, or nullptr, which the tests also use to assert
// absence. The pointer aims into the caller's vector, so it must not outlive the vector or a
// change of its size.
const probe::LANDevice* byIP(const std::vector<probe::LANDevice>& list, const std::string& ip) {
    for (const auto& d : list)
        if (d.IP == ip)
            return &d;
    return nullptr;
}

// Sets a variable for one scope. The destructor unsets it instead of restoring an earlier value,
// so nesting two for the same name leaves it unset once the inner one ends.
class EnvVar {
public:
    EnvVar(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
    ~EnvVar() { ::unsetenv(name_); }

private:
    // The pointer is kept, not a copy of the text, so the name must outlive the object; the
    // callers pass string literals.
    const char* name_;
};

}  // namespace

TEST(LANRulesSmall, NetworksAndHosts) {
    struct Case {
        const char* cidr;
        size_t hosts;
        const char* first;
        const char* last;
    };
    const Case cases[] = {
        {"192.168.1.23/24", 254, "192.168.1.1", "192.168.1.254"},
        {"10.0.1.5/23", 510, "10.0.0.1", "10.0.1.254"},
        {"192.168.1.1/30", 2, "192.168.1.1", "192.168.1.2"},
        {"192.168.1.1/31", 0, "", ""},
        {"192.168.1.1/32", 0, "", ""},
        {"192.168.1.1/22", 0, "", ""},
    };
    for (const auto& c : cases) {
        // Every case must parse, even those without hosts: the size limit belongs to
        // hostsInIPv4Net, not to the parser.
        auto net = probe::parseIPv4Net(c.cidr);
        ASSERT_TRUE(net) << c.cidr;
        auto hosts = probe::hostsInIPv4Net(*net);
        EXPECT_EQ(hosts.size(), c.hosts) << c.cidr;
        // front() and back() are undefined on an empty vector, which the last three cases return.
        if (!hosts.empty()) {
            EXPECT_EQ(hosts.front(), c.first) << c.cidr;
            EXPECT_EQ(hosts.back(), c.last) << c.cidr;
        }
    }
    // One input for each way to fail: empty, no prefix, a prefix above 32, IPv6, three octets and
    // an address that is no number.
    for (const char* bad : {"", "192.168.1.1", "192.168.1.1/33", "fe80::1/64", "192.168.1/24", "x/24"})
        EXPECT_FALSE(probe::parseIPv4Net(bad)) << bad;
    // Text that does not parse and a network without hosts both count 0, so these calls need no
    // interface set up.
    EXPECT_EQ(probe::warmNeighborsWithICMP(base::Context::Background(), "not a cidr"), 0);
    EXPECT_EQ(probe::warmNeighborsWithICMP(base::Context::Background(), "192.168.1.1/32"), 0);

    for (const char* yes : {"10.1.2.3", "172.16.0.1", "172.31.255.255", "192.168.0.1", "169.254.1.1"})
        EXPECT_TRUE(probe::isPrivateLANIPv4(ip4(yes))) << yes;
    for (const char* no : {"172.32.0.1", "8.8.8.8", "192.169.0.1", "100.64.0.1", "127.0.0.1"})
        EXPECT_FALSE(probe::isPrivateLANIPv4(ip4(no))) << no;
}

TEST(LANRulesSmall, StatesIPv6AndLinks) {
    struct State {
        unsigned bits;
        const char* word;
    };
    // Pairs of bits pin the order of precedence: probe beats stale, failed beats reachable, and
    // reachable beats permanent. Testing the bits in plain numeric order would get some of these
    // wrong.
    for (auto s : {State{0x04 | 0x10, "probe"}, State{0x20 | 0x02, "failed"}, State{0, "none"},
                   State{0x01, "incomplete"}, State{0x02, "reachable"}, State{0x08, "delay"}, State{0x04, "stale"},
                   State{0x40, "noarp"}, State{0x80, "permanent"}, State{0x80 | 0x02, "reachable"}})
        EXPECT_EQ(probe::lanNeighborStateName(s.bits), s.word) << s.bits;

    // Global addresses are those in 2000::/3, so 3fff::1 is the high end and 4000::1 falls
    // outside. A zone suffix such as %eth0 must not stop the parse.
    for (const char* yes : {"fe80::1", "fe80::1%eth0", "fd00::1", "fc00::1", "2001:db8::1", "3fff::1"})
        EXPECT_TRUE(probe::isTrackableIPv6(yes)) << yes;
    for (const char* no : {"fec0::1", "::ffff:192.168.1.5", "::1", "ff02::1", "4000::1", "192.168.1.5", ""})
        EXPECT_FALSE(probe::isTrackableIPv6(no)) << no;

    // An empty or unknown state counts as up, since some drivers report no operational state. The
    // text is trimmed and its case ignored, and a cleared up flag overrides whatever the state
    // says.
    EXPECT_TRUE(probe::lanInterfaceKernelUp(true, "up"));
    EXPECT_TRUE(probe::lanInterfaceKernelUp(true, ""));
    EXPECT_TRUE(probe::lanInterfaceKernelUp(true, " Unknown "));
    for (const char* down : {"down", " DORMANT", "notpresent", "lowerlayerdown"})
        EXPECT_FALSE(probe::lanInterfaceKernelUp(true, down)) << down;
    EXPECT_FALSE(probe::lanInterfaceKernelUp(false, "up"));

    // docker0 is put in the set on purpose: being listed is not enough, as its name is refused as
    // well. A missing set refuses everything, so an unreadable interface list does not let all
    // interfaces through.
    std::optional<std::set<std::string>> set = std::set<std::string>{"eth0", "docker0"};
    EXPECT_TRUE(probe::isMonitoredLANInterface(set, "eth0"));
    EXPECT_FALSE(probe::isMonitoredLANInterface(set, "docker0"));
    EXPECT_FALSE(probe::isMonitoredLANInterface(set, "wlan0"));
    EXPECT_FALSE(probe::isMonitoredLANInterface(std::nullopt, "eth0"));
    EXPECT_FALSE(probe::isMonitoredLANInterface(set, ""));

    // The example request of RFC 1071's arithmetic: words summed, carries folded.
    const unsigned char echo[8] = {8, 0, 0, 0, 0, 1, 0x12, 0x34};
    // The words add up to 0x1a35, whose 16-bit complement is 0xe5ca. The checksum field itself is
    // zero while summing. The complement is computed as an int, so the mask drops the upper bits.
    EXPECT_EQ(probe::icmpChecksum(echo, 8), static_cast<std::uint16_t>(~(0x0800 + 0x0001 + 0x1234) & 0xffff));
}

TEST(LANLeases, DnsmasqFiles) {
    TempDir dir;
    // The dashed upper-case MAC must match its later colon form, and the first name wins, so
    // "later" is dropped. A "*" or a missing name field adds no entry. The 8000-byte name must
    // arrive whole, and the last line counts although it has no newline.
    dir.write("a/dnsmasq.leases",
              "1714550400 AA-BB-CC-DD-EE-01 192.168.1.20 tv 01:aa:bb:cc:dd:ee:01\n"
              "1714550400 aa:bb:cc:dd:ee:01 192.168.1.21 later *\n"
              "1714550400 aa:bb:cc:dd:ee:02 192.168.1.22 * *\n"
              "1714550400 aa:bb:cc:dd:ee:03 192.168.1.23\n"
              "1714550400 aa:bb:cc:dd:ee:04 192.168.1.24 " +
                  std::string(8000, 'x') +
                  " *\n"
                  "1714550400 aa:bb:cc:dd:ee:05 192.168.1.25 printer *");
    // The "*" for ee:02 in the first file did not claim that MAC, so "phone" can still name it
    // here. ee:01 already has "tv", which "other" must not replace, even from another file.
    dir.write("b/dnsmasq-one.leases", "1 aa:bb:cc:dd:ee:02 192.168.1.22 phone *\n1 aa:bb:cc:dd:ee:01 x other *\n");
    dir.write("b/dnsmasq-two.leases", "1 aa:bb:cc:dd:ee:06 192.168.1.26 laptop *\n");
    dir.write("b/ignored.txt", "1 aa:bb:cc:dd:ee:07 192.168.1.27 nope *\n");
    // Covers a plain path, a path that does not exist, which must not stop the list, and a glob
    // that matches both dnsmasq-*.leases files but not ignored.txt.
    EnvVar env("VANTORO_DHCP_LEASE_FILES",
               dir.file("a/dnsmasq.leases") + ":" + dir.file("missing") + ":" + dir.file("b/dnsmasq-*.leases"));
    auto t = probe::readDHCPLeases();
    std::map<std::string, std::string> want = {
        {"aa:bb:cc:dd:ee:01", "tv"},
        {"aa:bb:cc:dd:ee:02", "phone"},
        {"aa:bb:cc:dd:ee:04", std::string(8000, 'x')},
        {"aa:bb:cc:dd:ee:05", "printer"},
        {"aa:bb:cc:dd:ee:06", "laptop"},
    };
    EXPECT_EQ(t, want);
    // Only the MACs asked for are kept; the first lease still names each.
    const std::set<std::string> only = {"aa:bb:cc:dd:ee:01", "aa:bb:cc:dd:ee:06", "aa:bb:cc:dd:ee:09"};
    // ee:09 is asked for but has no lease, so it must be absent from the result, not present with
    // an empty name.
    std::map<std::string, std::string> some = {{"aa:bb:cc:dd:ee:01", "tv"}, {"aa:bb:cc:dd:ee:06", "laptop"}};
    EXPECT_EQ(probe::readDHCPLeases(&only), some);
}

// Lease files come from outside: a line past 64 KiB ends its file, a file
// past 16 MiB or one that is no file adds nothing, and names lose control
// bytes before they reach titles and pushes.
TEST(LANLeases, HostileFiles) {
    TempDir dir;
    const std::string tv = "1 aa:bb:cc:dd:ee:01 192.168.1.20 tv *\n";
    const std::string after = "1 aa:bb:cc:dd:ee:03 192.168.1.23 after *\n";
    struct Case {
        std::string name;
        std::string content;
        off_t size;  // > 0: the file is made sparse up to this size
        std::map<std::string, std::string> want;
    };
    // The text before the long name is 28 bytes, so 64 * 1024 - 28 makes a line of exactly 65536
    // bytes and - 27 one of 65537; "after" shows whether reading went on. A name made of control
    // bytes alone counts as none, leaving the MAC free for "phone". The literals are split after
    // \x9b and \xbc because a hex escape would swallow the following 2 or c.
    const Case cases[] = {
        {"a line of 64 KiB is read",
         tv + "1 aa:bb:cc:dd:ee:02 1.2.3.4 " + std::string(64 * 1024 - 28, 'x') + "\n" + after,
         0,
         {{"aa:bb:cc:dd:ee:01", "tv"},
          {"aa:bb:cc:dd:ee:02", std::string(64 * 1024 - 28, 'x')},
          {"aa:bb:cc:dd:ee:03", "after"}}},
        {"a longer line ends the file",
         tv + "1 aa:bb:cc:dd:ee:02 1.2.3.4 " + std::string(64 * 1024 - 27, 'x') + "\n" + after,
         0,
         {{"aa:bb:cc:dd:ee:01", "tv"}}},
        {"control bytes",
         "1 aa:bb:cc:dd:ee:01 1.2.3.4 \x1b[2Jtv\x07 *\n1 aa:bb:cc:dd:ee:02 1.2.3.5 \x1b\x07 *\n" +
             std::string("1 aa:bb:cc:dd:ee:02 1.2.3.5 phone *\n"),
         0,
         {{"aa:bb:cc:dd:ee:01", "[2Jtv"}, {"aa:bb:cc:dd:ee:02", "phone"}}},
        {"C1 controls in UTF-8",
         "1 aa:bb:cc:dd:ee:01 1.2.3.4 \xc2\x9b"
         "2Jtv\xc2\x9f *\n1 aa:bb:cc:dd:ee:02 1.2.3.5 \xc2\x9b *\n1 aa:bb:cc:dd:ee:02 1.2.3.5 k\xc3\xbc"
         "che *\n",
         0,
         {{"aa:bb:cc:dd:ee:01", "2Jtv"},
          {"aa:bb:cc:dd:ee:02",
           "k\xc3\xbc"
           "che"}}},
        {"16 MiB is read", tv, 16 * 1024 * 1024, {{"aa:bb:cc:dd:ee:01", "tv"}}},
        {"past 16 MiB adds nothing", tv, 16 * 1024 * 1024 + 1, {}},
    };
    for (const auto& c : cases) {
        dir.write("leases", c.content);
        // Growing the file appends zero bytes without writing them. At 16 MiB that tail is one
        // overlong line, which ends the reading after "tv" was stored; one byte more and the size
        // check rejects the file, "tv" included.
        if (c.size > 0) {
            ASSERT_EQ(::truncate(dir.file("leases").c_str(), c.size), 0);
        }
        // readDHCPLeaseFile adds to the table it is given and keeps names already there, so each
        // case needs an empty one.
        std::map<std::string, std::string> t;
        probe::readDHCPLeaseFile(dir.file("leases"), t);
        EXPECT_EQ(t, c.want) << c.name;
    }
    // A plain open of a FIFO for reading blocks until a writer appears, so a lease pattern
    // matching one could hang the whole scan.
    ASSERT_EQ(::mkfifo(dir.file("fifo.leases").c_str(), 0644), 0);
    std::map<std::string, std::string> t;
    EXPECT_TRUE(ReturnsWithoutOpeningFIFO(dir.file("fifo.leases"),
                                          [&] { probe::readDHCPLeaseFile(dir.file("fifo.leases"), t); }));
    EXPECT_TRUE(t.empty());
}

// A real DHCP exchange: dnsmasq on eth0 leases an address to a device in the
// LAN namespace that asks for the name "phone" (udhcpc, with a script of our
// own that puts the address on its link), and the server's scan names the
// device from the lease file dnsmasq wrote.
TEST(LANLeases, RealDnsmasqLeaseNamesTheDevice) {
    Netns lan("dhcpside");
    Veth("eth0", "", "dhcpdev", lan.name());
    ASSERT_EQ(Sh("ip addr add 192.168.79.1/24 dev eth0 && ip link set eth0 up"), 0);
    // The fixed MAC is the key by which the device is found in the scan's answer, since its
    // address is picked by the DHCP server.
    ASSERT_EQ(lan.sh("ip link set dhcpdev address 00:11:22:79:00:05 && ip link set dhcpdev up"), 0);
    // The state turns UP once both ends of the pair are up, so this wait has to follow the setup
    // of dhcpdev. Starting the exchange earlier could lose the first requests.
    ASSERT_TRUE(
        Eventually([] { return ShOut("ip -o link show eth0 2>/dev/null").find("state UP") != std::string::npos; }, 5s));
    TempDir dir;
    // udhcpc passes the event as the first argument and the lease in environment variables. It
    // sets no address itself, so without this script the device would stay unreachable; other
    // events, such as deconfig, are ignored.
    dir.write("bound.sh",
              "#!/bin/sh\n"
              "case \"$1\" in bound|renew) ip addr flush dev \"$interface\"; "
              "ip addr add \"$ip/$mask\" dev \"$interface\";; esac\n");
    ASSERT_EQ(::chmod(dir.file("bound.sh").c_str(), 0755), 0);
    // The empty configuration keeps the host's own settings out, and port 0 turns the DNS part
    // off, leaving DHCP alone. The range .10 to .20 stays clear of the server's .1.
    Process dhcpd({.args = {"/usr/sbin/dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--port=0", "--interface=eth0",
                            "--bind-interfaces", "--dhcp-authoritative",
                            "--dhcp-range=192.168.79.10,192.168.79.20,255.255.255.0,1h",
                            "--dhcp-leasefile=" + dir.file("dnsmasq.leases"), "--pid-file=" + dir.file("dnsmasq.pid"),
                            "--user=root"}});
    // With -q the client exits once it has a lease and with -n it fails when it gets none, so the
    // exit status below tells whether the exchange worked. Ten tries a second apart fit well
    // within the 30 s wait.
    Process client({.args = {"/usr/sbin/udhcpc", "-f", "-q", "-n", "-t", "10", "-T", "1", "-i", "dhcpdev", "-s",
                             dir.file("bound.sh"), "-x", "hostname:phone"},
                    .netns = lan.name()});
    ASSERT_EQ(client.wait(30s), 0) << client.output() << dhcpd.output();
    // The client may finish before the lease file is written, hence the poll. The spaces around
    // the name make it match a whole field.
    ASSERT_TRUE(Eventually([&] { return dir.read("dnsmasq.leases").find(" phone ") != std::string::npos; }, 5s))
        << dir.read("dnsmasq.leases") << dhcpd.output();
    std::string ip = lan.shOut("ip -4 -o addr show dev dhcpdev");
    ASSERT_NE(ip.find("192.168.79."), std::string::npos) << ip;

    ServerProc s({.env = {{"VANTORO_DHCP_LEASE_FILES", dir.file("dnsmasq.leases")}}});
    HttpRequest scan;
    scan.method = "POST";
    scan.target = "/api/v1/lan/devices";
    auto r = s.request(scan);
    ASSERT_TRUE(r.ok()) << r.error().text();
    ASSERT_EQ(r->status, 200) << r->body;
    auto body = base::DecodeJSON(r->body);
    ASSERT_TRUE(body.ok()) << r->body;
    // Points into body, which therefore has to stay alive and unchanged until the last check.
    const base::Json* device = nullptr;
    for (const auto& d : (*body)["devices"])
        if (d.value("mac", "") == "00:11:22:79:00:05")
            device = &d;
    ASSERT_NE(device, nullptr) << r->body;
    EXPECT_EQ(device->value("hostname", ""), "phone") << r->body;
    // Deleting one end of a veth pair removes its peer too, and frees the name eth0 for the next
    // test.
    Sh("ip link del eth0");
}

TEST(LANNeighbors, ARPCacheFile) {
    // Only monitored interfaces count, so give this namespace an eth0.
    Netns peer("arppeer");
    Veth("eth0", "", "arpuplink", peer.name());
    ASSERT_EQ(Sh("ip link set eth0 up"), 0);
    TempDir dir;
    dir.write("arp",
              "IP address       HW type     Flags       HW address            Mask     Device\n"
              "192.168.77.57    0x1         0x0         00:00:00:00:00:00     *        eth0\n"
              "8.8.4.4          0x1         0x6         00:11:22:00:00:99     *        eth0\n"
              "192.168.77.60    0x1         0x2         B8:27:EB:00:00:60     *        eth0\n"
              "192.168.77.61    0x1         0x2         00:11:22:00:00:61     *        docker0\n"
              "192.168.77.62    0x1         0x2         00:11:22:00:00:62     *        wlan9\n"
              "bad              0x1         0x2         00:11:22:00:00:63     *        eth0\n"
              "192.168.77.64    0x1         0x2         00:00:00:00:00:00     *        eth0\n"
              "192.168.77.65    0x1         0x2\n");
    auto list = probe::readARPDevices(dir.file("arp"));
    // Must be fatal, as the lines below index the list. The order is that of the file.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].IP, "8.8.4.4") << "the cache path keeps public addresses";
    EXPECT_EQ(list[1].IP, "192.168.77.60");
    EXPECT_EQ(list[1].MAC, "b8:27:eb:00:00:60");
    EXPECT_EQ(list[1].Reachability, "arp-cache");
    EXPECT_EQ(list[1].Interface, "eth0");
    EXPECT_FALSE(list[1].VendorHint.empty());
    EXPECT_TRUE(probe::readARPDevices(dir.file("missing")).empty());
    ASSERT_EQ(Sh("ip link del eth0"), 0);
}

TEST(LANNames, ReverseLookups) {
    FakeDns::Options o;
    o.address = "127.0.0.77";
    o.ptr = {{"192.168.77.20", "nas.lan"}};
    FakeDns dns(o);
    {
        EnvVar env("VANTORO_DNS_SERVERS", dns.server());
        EXPECT_EQ(probe::lookupLANHostname("192.168.77.20"), "nas.lan");
        EXPECT_EQ(probe::lookupLANHostname("192.168.77.21"), "");
    }
    // This server stands for one that does not reply, so an empty name here comes from the time
    // limit and not from a negative answer as above.
    SilentDns silent;
    UseDns env(silent.server());
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(probe::lookupLANHostname("192.168.77.20"), "");
    // The limit is 200 ms; the wide margin keeps a busy machine from failing the test while still
    // catching a resolver's default timeout of several seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms) << "one lookup ends at its limit";
    // Many lookups of one scan run side by side, each within its own limit.
    std::vector<probe::LANDevice> many(48);
    for (size_t i = 0; i < many.size(); ++i)
        many[i].IP = "192.168.77." + std::to_string(10 + i);
    t0 = std::chrono::steady_clock::now();
    probe::fillLANHostnames(many);
    // One after another, 48 silent lookups take at least 48 limits.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 48 * probe::kLANHostnameLimit) << "lookups ran one after another";
    for (const auto& d : many)
        EXPECT_EQ(d.Hostname, "");
}

// The test's own namespace plays the server: eth0 on 192.168.77.1/24. Behind
// it a "LAN" namespace holds three macvlan devices that answer ARP and ICMP
// with their own MACs, and a name server knows one of them.
class LANLive : public ::testing::Test {
protected:
    void SetUp() override {
        lan = std::make_unique<Netns>("lanside");
        Veth("eth0", "", "uplink", lan->name());
        ASSERT_EQ(Sh("ip addr add 192.168.77.1/24 dev eth0 && ip link set eth0 up"), 0);
        // By default Linux answers ARP for any local address on any interface, so one device could
        // reply for another with the wrong MAC. arp_ignore=1 limits replies to the interface's own
        // address, and arp_announce=2 does the like for the source of requests.
        ASSERT_EQ(lan->sh("sysctl -q -w net.ipv4.conf.all.arp_ignore=1 net.ipv4.conf.all.arp_announce=2 && "
                          "ip link set uplink up"),
                  0);
        for (int i = 1; i <= 3; ++i) {
            std::string name = "device" + std::to_string(i);
            ASSERT_EQ(lan->sh("ip link add link uplink name " + name +
                              " type macvlan mode bridge && ip addr add "
                              "192.168.77." +
                              std::to_string(10 + i) + "/24 dev " + name + " && ip link set " + name + " up"),
                      0);
            macs.push_back(lan->shOut("cat /sys/class/net/" + name + "/address"));
            // The trailing newline has to go or no MAC would compare equal. If nothing else was
            // printed, npos + 1 wraps to 0 and the string is emptied.
            macs.back().erase(macs.back().find_last_not_of("\n") + 1);
        }
        // Neighbour entries are flushed while the carrier comes up.
        ASSERT_TRUE(Eventually([] { return ShOut("cat /sys/class/net/eth0/operstate").rfind("up", 0) == 0; }, 5s));
        std::this_thread::sleep_for(300ms);
    }
    // Runs even when SetUp stopped at a failed assertion, so eth0 may not exist and the error is
    // silenced.
    void TearDown() override {
        Sh("ip link del eth0 2>/dev/null");
        lan.reset();
    }
    std::unique_ptr<Netns> lan;
    std::vector<std::string> macs;
};

TEST_F(LANLive, NetworksSweepAndNeighbours) {
    auto nets = probe::discoverLANScanNetworks();
    ASSERT_EQ(nets.size(), 1u);
    EXPECT_EQ(nets[0].Interface, "eth0");
    EXPECT_EQ(nets[0].CIDR, "192.168.77.1/24");
    EXPECT_FALSE(nets[0].Skipped);
    EXPECT_TRUE(nets[0].LinkUp);
    EXPECT_EQ(nets[0].LinkType, "wired");
    EXPECT_EQ(nets[0].Scanned, 0);

    FakeDns::Options o;
    o.address = "127.0.0.77";
    // The record ends in a dot, which the lookup must strip: the name expected below is "nas.lan".
    o.ptr = {{"192.168.77.12", "nas.lan."}};
    FakeDns dns(o);
    EnvVar env("VANTORO_DNS_SERVERS", dns.server());

    // 253 pokes (all but our own address), then echoes to all 254: the three
    // devices and our own address reply; the pokes' port-unreachable answers
    // on the same raw socket count for nothing.
    EXPECT_EQ(probe::warmNeighborsWithICMP(base::Context::Background(), nets[0].CIDR), 253 + 4);

    // No name lookup is called here: readLANNeighborDevices fills the host names too, so the DNS
    // variable must still be set. It is read right after the sweep because a reachable entry turns
    // stale with time.
    auto entries = probe::readLANNeighborDevices();
    for (int i = 0; i < 3; ++i) {
        auto* d = byIP(entries, "192.168.77." + std::to_string(11 + i));
        ASSERT_NE(d, nullptr) << i;
        EXPECT_EQ(d->MAC, macs[i]);
        EXPECT_EQ(d->Interface, "eth0");
        EXPECT_EQ(d->Reachability, "reachable");
        EXPECT_FALSE(d->VendorHint.empty());
    }
    EXPECT_EQ(byIP(entries, "192.168.77.12")->Hostname, "nas.lan");
    EXPECT_EQ(byIP(entries, "192.168.77.11")->Hostname, "");
    EXPECT_EQ(byIP(entries, "192.168.77.50"), nullptr) << "an address nobody holds stays out";

    // A cancelled sweep starts no poke and no probe.
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // Cancelled before the call, so the 253 pokes that the same network gave above must drop to 0
    // as well.
    cancel();
    EXPECT_EQ(probe::warmNeighborsWithICMP(ctx, nets[0].CIDR), 0);
}

TEST_F(LANLive, NeighbourStatesAndFamilies) {
    struct Entry {
        const char* ip;
        const char* nud;
        const char* want;  // nullptr: not listed
    };
    const Entry entries[] = {
        {"192.168.77.51", "reachable", "reachable"}, {"192.168.77.52", "stale", "stale"},
        {"192.168.77.53", "probe", "probe"},         {"192.168.77.56", "permanent", "permanent"},
        {"8.8.4.4", "permanent", nullptr},
    };
    for (const auto& e : entries)
        ASSERT_EQ(Sh(std::string("ip neigh replace ") + e.ip + " lladdr 00:11:22:00:00:" +
                     std::string(e.ip).substr(std::string(e.ip).rfind('.') + 1, 2) + " nud " + e.nud + " dev eth0"),
                  0)
            << e.ip;
    // The command is allowed to fail: .57 has to be missing from the list whether or not the entry
    // was created.
    ASSERT_EQ(Sh("ip neigh replace 192.168.77.57 nud failed dev eth0 2>/dev/null || true"), 0);
    // A neighbour on an interface that is not monitored.
    Veth("docker0", "", "dockpeer", lan->name());
    ASSERT_EQ(Sh("ip link set docker0 up && sleep 0.3 && ip neigh replace 192.168.77.58 lladdr 00:11:22:00:00:58 "
                 "nud permanent dev docker0"),
              0);
    // All five share one MAC, so they would land under a single key; the site-local and the
    // IPv4-mapped address must be filtered out of it.
    for (const char* a : {"fe80::1", "fd00::1", "2001:db8::1", "fec0::1", "::ffff:192.168.1.5"})
        ASSERT_EQ(Sh(std::string("ip -6 neigh replace ") + a + " lladdr 00:11:22:00:01:01 nud permanent dev eth0"), 0)
            << a;

    auto list = probe::readNetlinkNeighborDevices();
    for (const auto& e : entries) {
        auto* d = byIP(list, e.ip);
        if (!e.want) {
            EXPECT_EQ(d, nullptr) << e.ip;
            continue;
        }
        ASSERT_NE(d, nullptr) << e.ip;
        EXPECT_EQ(d->Reachability, e.want) << e.ip;
    }
    EXPECT_EQ(byIP(list, "192.168.77.57"), nullptr) << "no link-layer address";
    EXPECT_EQ(byIP(list, "192.168.77.58"), nullptr) << "docker0 is not monitored";

    auto v6 = probe::readIPv6Neighbors();
    // Checked first because operator[] in the next line would insert an empty list for a missing
    // MAC. The addresses are then sorted, as their order within a MAC is not part of the contract.
    ASSERT_TRUE(v6.count("00:11:22:00:01:01"));
    auto got = v6["00:11:22:00:01:01"];
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"2001:db8::1", "fd00::1", "fe80::1"}));

    // The cache file sees the public address the netlink path leaves out.
    auto arp = probe::readARPDevices();
    ASSERT_NE(byIP(arp, "8.8.4.4"), nullptr);
    EXPECT_EQ(byIP(arp, "8.8.4.4")->Reachability, "arp-cache");
    Sh("ip link del docker0");
}

TEST_F(LANLive, SweepWithoutRawSocketCountsOnlyPokes) {
    // Dropping net_raw from the bounding set keeps even a root process from regaining it on exec,
    // so the sweep cannot open its ICMP socket. The count is then the 253 pokes with nothing added
    // for echoes.
    std::string out = ShOut(std::string("setpriv --inh-caps=-net_raw --bounding-set=-net_raw -- ") +
                            VANTORO_LAN_SWEEP_BIN + " 192.168.77.1/24");
    EXPECT_EQ(out, "253\n");
    // The pokes alone still bring the devices into the neighbour table.
    EXPECT_TRUE(Eventually([] { return byIP(probe::readLANNeighborDevices(), "192.168.77.11") != nullptr; }, 3s));
}

TEST_F(LANLive, NetworkRecordsOfOddInterfaces) {
    // One address for each outcome: private but too large to sweep, private without hosts, and
    // public. The public one gives no record while private ones exist, hence two records below.
    ASSERT_EQ(Sh("ip addr flush dev eth0 && ip addr add 192.168.80.5/22 dev eth0 && ip addr add 192.168.90.5/31 dev "
                 "eth0 && ip addr add 203.0.113.5/24 dev eth0"),
              0);
    auto nets = probe::discoverLANScanNetworks();
    ASSERT_EQ(nets.size(), 2u);
    EXPECT_EQ(nets[0].CIDR, "192.168.80.5/22");
    EXPECT_TRUE(nets[0].Skipped);
    EXPECT_EQ(nets[0].Reason, "网段过大，避免主动扫描");
    EXPECT_EQ(nets[1].CIDR, "192.168.90.5/31");
    EXPECT_FALSE(nets[1].Skipped);
    // A /31 is not marked as skipped, yet it has no host to poke or ping, so the sweep ends at 0.
    EXPECT_EQ(probe::warmNeighborsWithICMP(base::Context::Background(), nets[1].CIDR), 0);

    // With no private address left, the interface still gets one record, with an empty CIDR and a
    // reason, so that it does not vanish from the scan.
    ASSERT_EQ(Sh("ip addr flush dev eth0 && ip addr add 203.0.113.5/24 dev eth0"), 0);
    nets = probe::discoverLANScanNetworks();
    ASSERT_EQ(nets.size(), 1u);
    EXPECT_EQ(nets[0].CIDR, "");
    EXPECT_TRUE(nets[0].Skipped);
    EXPECT_EQ(nets[0].Reason, "未获取到局域网 IPv4 地址");

    // eth0 still lacks a private address here, but the link being down is the reason that must be
    // reported first.
    ASSERT_EQ(Sh("ip link set eth0 down"), 0);
    nets = probe::discoverLANScanNetworks();
    ASSERT_EQ(nets.size(), 1u);
    EXPECT_FALSE(nets[0].LinkUp);
    EXPECT_EQ(nets[0].Reason, "网卡未连接");
}
