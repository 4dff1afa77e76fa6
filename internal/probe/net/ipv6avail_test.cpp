// The IPv6 grades in this test's namespace, with and without a global
// address on a monitored interface, against stand-ins on ::1.
#include "probe/net/ipv6avail.hpp"

#include <gtest/gtest.h>

#include "egress_fakes.hpp"
#include "kit/fakedns.hpp"
#include "kit/kit.hpp"

namespace {

using egressfakes::Fake;
using egressfakes::status;

// A veth pair whose eth6 end carries a private address (fd00::6) and a public one (2400:3200::6),
// so the tests also show that the private one is passed over. With nodad the addresses skip
// duplicate detection and are usable at once. Deleting eth6 removes its peer too.
struct GlobalAddress {
    GlobalAddress() {
        kit::Veth("eth6", "", "peer6", "");
        kit::Sh(
            "ip addr add fd00::6/64 dev eth6 nodad; ip addr add 2400:3200::6/64 dev eth6 nodad;"
            " ip link set eth6 up; ip link set peer6 up");
    }
    ~GlobalAddress() { kit::Sh("ip link del eth6 2>/dev/null"); }
};

std::string closed6() {
    return "[::1]:" + std::to_string(kit::FreePort6());
}

// The two IPv6 lists are replaced after useRefusedEverywhere, on a copy of the services then in
// force. In the other order that call could undo them.
void useChecks(std::vector<std::string> hosts, std::vector<std::string> targets) {
    egressfakes::useRefusedEverywhere();
    auto s = probe::egressServices();
    s.ipv6ProbeHosts = std::move(hosts);
    s.ipv6OutboundTargets = std::move(targets);
    probe::setEgressServices(s);
}

// The check time and the latency differ from run to run. With them removed, the rest can be
// compared as exact text.
std::string grade(const probe::IPv6Availability& a) {
    auto j = probe::ToJSON(a);
    j.erase("checked_at");
    j.erase("outbound_latency_ms");
    return j.dump();
}

TEST(IPv6Grades, NoGlobalAddressProbesNothing) {
    Fake site(status(200, ""), "::1");
    useChecks({site.base(), site.base()}, {"[::1]:" + std::to_string(site.port())});
    // Link-local, documentation-range, IPv4 and unparsable candidates are all turned down, and
    // this test sets up no GlobalAddress to fall back on.
    for (const char* candidate : {"", "fe80::1", "2001:db8::1", "1.2.3.4", "not an address"}) {
        auto a = probe::probeIPv6Availability(base::Context::Background(), candidate);
        EXPECT_EQ(
            probe::ToJSON(a).dump(),
            R"({"has_global_address":false,"outbound_reachable":false,"https_reachable":false,"dns_resolvable":false,"summary":"no_global","checked_at":")" +
                a.CheckedAt + "\"}")
            << candidate;
        EXPECT_EQ(a.CheckedAt.size(), 19u);
    }
    // The site is listening and is named in both lists, so zero hits means that the missing
    // address stopped the probes.
    EXPECT_EQ(site.hits(), 0);
}

TEST(IPv6Grades, RedirectFromTheFirstHostIsFullyUsable) {
    GlobalAddress nic;
    Fake redirect([](const httpd::Request&) { return egressfakes::Answer{302, "", ""}; }, "::1");
    Fake tcp(status(200, ""), "::1");
    // The second host is a port where nothing should listen. It does no harm because the loop ends
    // at the first host that answers.
    useChecks({redirect.base(), closed6()}, {"[::1]:" + std::to_string(tcp.port())});
    // A link-local candidate is not taken: the interface's public address is.
    auto a = probe::probeIPv6Availability(base::Context::Background(), "fe80::1");
    // The reported target is host and port without the scheme, as hostEntry cuts it from the URL.
    std::string host = "[::1]:" + std::to_string(redirect.port());
    EXPECT_EQ(
        grade(a),
        R"({"has_global_address":true,"global_address":"2400:3200::6","outbound_reachable":true,"outbound_target":")" +
            host + R"(","https_reachable":true,"dns_resolvable":true,"summary":"fully_usable"})");
    EXPECT_EQ(redirect.hits(), 1);
    EXPECT_EQ(tcp.hits(), 0);
    // A public candidate is used as given.
    EXPECT_EQ(probe::probeIPv6Availability(base::Context::Background(), "2409:8a00::1").GlobalAddress, "2409:8a00::1");
}

// Names of the probe hosts resolve through /etc/hosts to ::1, where nothing
// speaks HTTPS on port 443.
TEST(IPv6Grades, TCPFallbackAndTheNameCheck) {
    GlobalAddress nic;
    egressfakes::TlsFake untrusted;
    // Declared before the bind over /etc/hosts, because locals are destroyed in reverse order: the
    // bind is released first and the directory holding its source afterwards.
    kit::TempDir dir;
    dir.write("hosts", "127.0.0.1 localhost\n::1 v6a.test v6b.test\n");
    kit::BindFile hosts(dir.file("hosts"), "/etc/hosts");
    Fake accepts(status(200, ""), "::1");
    std::string second = "[::1]:" + std::to_string(accepts.port());
    auto ctx = base::Context::Background();

    // Neither host gives a usable HTTPS answer, so both fallbacks run. The first target refuses
    // and the second accepts, so the second must be the one reported. The name check passes
    // through v6b.test, which the hosts file maps to ::1.
    useChecks({untrusted.base(), "v6b.test"}, {closed6(), second, closed6()});
    auto a = probe::probeIPv6Availability(ctx, "");
    EXPECT_EQ(
        grade(a),
        R"({"has_global_address":true,"global_address":"2400:3200::6","outbound_reachable":true,"outbound_target":")" +
            second + R"(","https_reachable":false,"dns_resolvable":true,"summary":"outbound_only"})");

    // Nothing accepts: an address only, though the names resolve.
    useChecks({"v6a.test", "v6b.test"}, {closed6(), closed6()});
    EXPECT_EQ(
        grade(probe::probeIPv6Availability(ctx, "")),
        R"({"has_global_address":true,"global_address":"2400:3200::6","outbound_reachable":false,"https_reachable":false,"dns_resolvable":true,"summary":"address_only"})");

    // Names that do not resolve.
    useChecks({"nowhere.test", "nothing.test"}, {second});
    // The TCP target still accepts, so only the name check changes against the first case, and the
    // grade stays "outbound_only".
    auto c = probe::probeIPv6Availability(ctx, "");
    EXPECT_EQ(c.Summary, "outbound_only");
    EXPECT_FALSE(c.DNSResolvable);
}

TEST(IPv6Grades, EndedContextChecksNothing) {
    GlobalAddress nic;
    Fake site(status(200, ""), "::1");
    useChecks({site.base()}, {"[::1]:" + std::to_string(site.port())});
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // Cancelled before the probe starts. The address is still found, because reading the
    // interfaces does not involve the context, while each probe loop returns before its first
    // attempt. Hence "address_only" although the site would answer.
    cancel();
    EXPECT_EQ(
        grade(probe::probeIPv6Availability(ctx, "")),
        R"({"has_global_address":true,"global_address":"2400:3200::6","outbound_reachable":false,"https_reachable":false,"dns_resolvable":false,"summary":"address_only"})");
    EXPECT_EQ(site.hits(), 0);
}

TEST(IPv6Grades, ProxyVariablesAreIgnored) {
    GlobalAddress nic;
    // On ::1, so that an IPv6-only client honouring the variables would reach it.
    Fake proxy(status(200, "via proxy"), "::1");
    // Nothing should listen at the host itself, so a successful HTTPS check could only have come
    // through the proxy.
    useChecks({"http://[::1]:" + std::to_string(kit::FreePort6())}, {closed6()});
    egressfakes::ScopedEnv env({{"http_proxy", proxy.base()}, {"all_proxy", proxy.base()}, {"no_proxy", ""}});
    auto a = probe::probeIPv6Availability(base::Context::Background(), "");
    EXPECT_FALSE(a.HTTPSReachable);
    EXPECT_EQ(proxy.hits(), 0);
}

TEST(IPv6Grades, SummaryRules) {
    probe::IPv6Availability a;
    EXPECT_EQ(probe::summarizeIPv6(a), "no_global");
    a.HasGlobalAddress = true;
    // probeIPv6Availability itself does not produce this mix, as it sets the HTTPS flag only along
    // with the outbound one. It shows that the missing outbound flag decides first.
    a.HTTPSReachable = a.DNSResolvable = true;
    EXPECT_EQ(probe::summarizeIPv6(a), "address_only");
    a.OutboundReachable = true;
    EXPECT_EQ(probe::summarizeIPv6(a), "fully_usable");
    a.DNSResolvable = false;
    EXPECT_EQ(probe::summarizeIPv6(a), "outbound_only");
}

}  // namespace
