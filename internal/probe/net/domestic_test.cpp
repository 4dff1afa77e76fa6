// The mainland egress chains against fake mainland services: the carrier
// echo page, the IPIP page, the zxinc echo and location service, addresses
// on a monitored interface, and the address-family and proxy rules.
#include "probe/net/domestic.hpp"

#include <gtest/gtest.h>

#include "egress_fakes.hpp"
#include "kit/fakedns.hpp"
#include "kit/kit.hpp"
#include "probe/net/iplocation.hpp"
#include "probe/net/ipv6avail.hpp"

namespace {

using egressfakes::Answer;
using egressfakes::Fake;
using egressfakes::json;
using egressfakes::status;
using egressfakes::text;

// Six fake servers with one fixed reply each. The constructor writes their addresses into the
// process-wide egress settings, which is how lookups that take no server argument reach them.
// Nothing is restored on destruction, so a test that needs other servers has to build a new
// Mainland or set the services itself. The IPv6 echo alone is given the ::1 listening address.
struct Mainland {
    Fake echo, ipip, zx4, zx6, zxLoc, page;
    // The replies come in the order the sources are asked, with the IPv6 echo between the zxinc
    // IPv4 echo and the location service. The location page defaults to HTTP 500, so it offers no
    // location unless a test supplies one.
    Mainland(egressfakes::Reply e, egressfakes::Reply i, egressfakes::Reply z4, egressfakes::Reply z6,
             egressfakes::Reply loc, egressfakes::Reply p = status(500, ""))
        : echo(std::move(e)),
          ipip(std::move(i)),
          zx4(std::move(z4)),
          zx6(std::move(z6), "::1"),
          zxLoc(std::move(loc)),
          page(std::move(p)) {
        // This has to run before the settings are copied: the copy then keeps the refused
        // addresses for the services not replaced below, and a lookup that strays to one of those
        // fails instead of leaving the machine.
        egressfakes::useRefusedEverywhere();
        auto s = probe::egressServices();
        s.carrierEchoBase = echo.base();
        s.ipipBase = ipip.base();
        s.zxincV4Base = zx4.base();
        s.zxincV6Base = zx6.base();
        s.zxincLocationBase = zxLoc.base();
        s.pconlineBase = page.base();
        probe::setEgressServices(s);
    }
};

// The tab before the colon and the double spaces in the address are deliberate: the tests expect
// the key to match as IP and the location to come out with single spaces. The URL line has further
// colons in its value and must not disturb the fields above it.
const char* kEchoBeijing =
    "IP\t: 1.2.3.4\n地址\t: 中国  北京  北京\n运营商\t: 联通\n\n数据二\t: 北京市 | 联通\nURL\t: "
    "http://www.cip.cc/1.2.3.4\n";

// Comparing the whole JSON text checks absent fields as well as present ones: an empty ip,
// location, isp, source or error is left out of the text, while has_public_path stays even when
// false.
std::string entry(const probe::DomesticIPEntry& e) {
    return probe::ToJSON(e).dump();
}

TEST(DomesticIPv4, CarrierEchoAnswersFirst) {
    egressfakes::Clients own;
    Mainland m(text(kEchoBeijing), json("{}"), text("5.6.7.8"), text("2409:8a00::1"), json("{}"));
    auto e = probe::lookupDomesticIPv4(base::Context::Background(), own.domestic);
    EXPECT_EQ(entry(e),
              R"({"ip":"1.2.3.4","location":"中国 北京 北京","isp":"联通","has_public_path":true,"source":"cip.cc"})");
    // Hit counts cannot cancel each other out, so a sum of zero means neither source was
    // contacted.
    EXPECT_EQ(m.ipip.hits() + m.zx4.hits(), 0) << "the other sources are not asked";
    EXPECT_EQ(m.echo.first().userAgent, "vantoro/1.0");
    EXPECT_EQ(m.echo.firstPath(), "/");
}

// Each row runs the whole IPv4 chain with one reply per server and compares the complete entry.
// When all sources fail, the expected entry has only the last error, with no ip and no source.
TEST(DomesticIPv4, EachSourceAndItsFailures) {
    egressfakes::Clients own;
    auto ctx = base::Context::Background();
    struct Case {
        const char* name;
        egressfakes::Reply echo, ipip, zx4, zxLoc, page;
        std::string want;
    };
    const Case cases[] = {
        {"overseas echo, IPIP next", text("IP : 8.8.8.8\n地址 : 美国 加州\n运营商 : Google\n"),
         json(R"({"ret":"ok","data":{"ip":"1.2.3.5","location":["中国","广东","深圳","","电信"]}})"), status(500, ""),
         status(500, ""), status(500, ""),
         R"({"ip":"1.2.3.5","location":"中国 广东 深圳 电信","isp":"电信","has_public_path":true,"source":"ipip.net"})"},
        {"IPv6 from the echo, IPIP abroad, zxinc private", text("IP : 240e::1\n"),
         json(R"({"ret":"ok","data":{"ip":"1.2.3.5","location":["中国","香港"]}})"), text("10.0.0.9\n"),
         status(500, ""), status(500, ""), R"({"ip":"10.0.0.9","has_public_path":false,"source":"zxinc"})"},
        {"zxinc with the location service and the page", status(502, ""), status(503, ""), text("1.2.3.6"),
         json(R"({"code":0,"data":{"location":"中国\t北京  北京 中国联通","country":"中国","local":"联通"}})"),
         status(500, ""),
         R"({"ip":"1.2.3.6","location":"中国 北京 北京","isp":"联通","has_public_path":true,"source":"zxinc"})"},
        {"zxinc location from the page", status(502, ""), status(503, ""), text("1.2.3.6"),
         json(R"({"code":0,"data":{"location":"","local":"电信"}})"), egressfakes::gbk(R"({"addr":"中国 上海"})"),
         R"({"ip":"1.2.3.6","location":"中国 上海","isp":"电信","has_public_path":true,"source":"zxinc"})"},
        {"all three fail: the last error only", status(502, ""), status(503, ""), text("1.2.3.7"),
         json(R"({"code":0,"data":{"location":"美国 纽约"}})"), status(500, ""),
         R"({"has_public_path":false,"error":"海外 IPv4 出口: 美国 纽约"})"},
        {"zxinc query failed", status(502, ""), status(503, ""), text("1.2.3.7"), json(R"({"code":1})"),
         status(500, ""), R"({"has_public_path":false,"error":"query failed"})"},
        {"zxinc echo not an address", status(502, ""), status(503, ""), text("<html>"), status(500, ""),
         status(500, ""), R"({"has_public_path":false,"error":"invalid ip response"})"},
        {"IPIP abroad is the last error", status(502, ""),
         json(R"({"ret":"ok","data":{"ip":"1.2.3.5","location":["中国","香港"]}})"), status(404, ""), status(500, ""),
         status(500, ""), R"({"has_public_path":false,"error":"HTTP 404"})"},
    };
    for (const auto& c : cases) {
        // The fixed 500 fills the IPv6 echo's position, which Case has no field for; leaving it
        // out would shift the location reply onto the wrong server.
        Mainland m(c.echo, c.ipip, c.zx4, status(500, ""), c.zxLoc, c.page);
        EXPECT_EQ(entry(probe::lookupDomesticIPv4(ctx, own.domestic)), c.want) << c.name;
    }
}

// Calls single sources instead of the chain, because the chain drops the source and the error of
// all but the last failure.
TEST(DomesticIPv4, SourceErrorTexts) {
    egressfakes::Clients own;
    auto ctx = base::Context::Background();
    {
        Mainland m(text("IP : 8.8.8.8\n地址 : 美国 加州 山景城\n"), status(500, ""), status(500, ""), status(500, ""),
                   status(500, ""));
        // A rejected foreign address stays in the carrier echo's own entry, together with
        // has_public_path. The chain therefore cannot take a non-empty ip as success and has to
        // look at the error too.
        EXPECT_EQ(entry(probe::lookupDomesticIPv4ViaCarrierEcho(ctx, own.domestic)),
                  R"({"ip":"8.8.8.8","has_public_path":true,"source":"cip.cc","error":"海外出口: 美国 加州 山景城"})");
    }
    {
        // A well-formed IPv6 address is refused here with a text different from that for a page
        // without an IP line, which is checked further down.
        Mainland m(text("IP : 2409:8a00::1\n"), status(500, ""), status(500, ""), status(500, ""), status(500, ""));
        EXPECT_EQ(probe::lookupDomesticIPv4ViaCarrierEcho(ctx, own.domestic).Error, "cip.cc 未返回 IPv4");
    }
    {
        // One set of servers serves both lookups below. The number 5 in place of a string must
        // surface as a decoding error and not be turned into the text "5".
        Mainland m(status(403, "no"), json(R"({"data":{"ip":5}})"), status(500, ""), status(500, ""), status(500, ""));
        EXPECT_EQ(probe::lookupDomesticIPv4ViaCarrierEcho(ctx, own.domestic).Error, "cip.cc: HTTP 403");
        EXPECT_EQ(probe::lookupDomesticIPv4ViaIPIP(ctx, own.domestic).Error,
                  "json: cannot unmarshal number 5 into \"ip\" of type string");
    }
    {
        Mainland m(text("地址 : 中国\n"), json(R"({"data":{"ip":"1.2.3.4","location":["中国","香港"]}})"),
                   status(500, ""), status(500, ""), status(500, ""));
        EXPECT_EQ(probe::lookupDomesticIPv4ViaCarrierEcho(ctx, own.domestic).Error, "cip.cc: empty ip");
        EXPECT_EQ(entry(probe::lookupDomesticIPv4ViaIPIP(ctx, own.domestic)),
                  R"({"has_public_path":false,"source":"ipip.net","error":"海外出口: 中国 香港"})");
    }
    // The caller's context ended before the chain: its fixed text.
    auto [ended, cancel] = base::WithCancel(base::Context::Background());
    // No fakes are in scope here, and the settings still name the ports of those destroyed above.
    // The expected text shows neither a connection error nor a source.
    cancel();
    EXPECT_EQ(entry(probe::lookupDomesticIPv4(ended, own.domestic)),
              R"({"has_public_path":false,"error":"国内 IPv4 查询超时"})");
}

TEST(DomesticRules, ParseTheCarrierEchoPage) {
    auto r = probe::parseCarrierEchoResponse(
        "ip: 9.9.9.9\nIP: 1.1.1.1\r\nIP : 2.2.2.2\n地址信息 : 中国 浙江\n运营商: 电信\nno colon here\n");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->IP, "2.2.2.2") << "a later line wins; the key is exactly IP";
    EXPECT_EQ(r->Country, "中国");
    EXPECT_EQ(r->Region, "浙江");
    // The address is split into words that fill country, region and city in turn; two words leave
    // the city empty.
    EXPECT_EQ(r->City, "");
    EXPECT_EQ(r->ISP, "电信");
}

TEST(DomesticRules, Tables) {
    // A location needs a word for China, in either language and in any of the letter cases shown,
    // and must not name Hong Kong, Macau or Taiwan. A mainland city without the country is not
    // enough, and blank text is refused.
    for (auto [loc, want] : std::vector<std::pair<std::string, bool>>{{"中国 香港", false},
                                                                      {"China Taiwan", false},
                                                                      {"CHINA Beijing", true},
                                                                      {"Beijing", false},
                                                                      {"中国 澳门", false},
                                                                      {"Macau, China", false},
                                                                      {"中国 北京", true},
                                                                      {"  ", false}})
        EXPECT_EQ(probe::isMainlandChinaLocation(loc), want) << loc;
    // The first 16 bits do not decide by themselves: 2408:0fff and 2408:8fff pass while 2408:4000
    // between them does not. IPv4 addresses, plain or mapped, are refused.
    for (auto [ip, want] : std::vector<std::pair<std::string, bool>>{{"240e:1::1", true},
                                                                     {"2409:8a00::1", true},
                                                                     {"2408:4000::1", false},
                                                                     {"2408:0fff::1", true},
                                                                     {"2408:8fff::1", true},
                                                                     {"2001:da8::1", true},
                                                                     {"2400:3200:1::1", true},
                                                                     {"::ffff:1.2.3.4", false},
                                                                     {"1.2.3.4", false}})
        EXPECT_EQ(probe::isCNIPv6(probe::parseIPAddr(ip)), want) << ip;
    for (auto [ip, want] : std::vector<std::pair<std::string, bool>>{{"2001:db8::1", false},
                                                                     {"fe80::1", false},
                                                                     {"fd00::1", false},
                                                                     {"64:ff9b::102:304", false},
                                                                     {"::1", false},
                                                                     {"100::1", false},
                                                                     {"2400:3200:1234::1", true},
                                                                     {"2001:4860::8888", true}})
        EXPECT_EQ(probe::isPublicIPv6(probe::parseIPAddr(ip)->bytes), want) << ip;
    EXPECT_FALSE(probe::isPublicIPv6(std::nullopt));
    for (auto [ip, want] : std::vector<std::pair<std::string, bool>>{{" 203.0.113.7 ", true},
                                                                     {"10.0.0.1", false},
                                                                     {"::ffff:8.8.8.8", true},
                                                                     {"2001:db8::1", false},
                                                                     {"240e::1", true},
                                                                     {"x", false}})
        EXPECT_EQ(probe::isPublicIP(ip), want) << ip;
    // Either sign is enough: a mainland prefix outweighs a foreign location, and a mainland
    // location outweighs a foreign prefix. With neither, the address is refused, and an IPv4
    // address is refused even with a mainland location.
    EXPECT_TRUE(probe::isDomesticIPv6Candidate("240e::1", "美国"));
    EXPECT_TRUE(probe::isDomesticIPv6Candidate("2001:4860::1", "中国 北京"));
    EXPECT_FALSE(probe::isDomesticIPv6Candidate("2001:4860::1", "美国"));
    EXPECT_FALSE(probe::isDomesticIPv6Candidate("1.2.3.4", "中国"));
    // Tabs and runs of spaces become one space. The closing carrier name is dropped in this line,
    // while the one in the next line stays, so a change to the stripping must keep both results.
    EXPECT_EQ(probe::normalizeDomesticLocation("中国\t北京  北京 中国联通"), "中国 北京 北京");
    EXPECT_EQ(probe::normalizeDomesticLocation(" 中国 北京 中国电信 "), "中国 北京 中国电信");
}

TEST(DomesticIPv6, EchoOverIPv6Only) {
    egressfakes::Clients own;
    Mainland m(status(500, ""), status(500, ""), status(500, ""), text("2409:8a00::1\n"),
               json(R"({"code":0,"data":{"location":"中国 广东","local":"移动"}})"));
    auto e = probe::lookupDomesticIPv6(base::Context::Background(), own.domestic);
    EXPECT_EQ(entry(e),
              R"({"ip":"2409:8a00::1","location":"中国 广东","isp":"移动","has_public_path":true,"source":"zxinc"})");
    EXPECT_EQ(m.zx6.first().userAgent, "vantoro/1.0");
    // The colons of the address have to be percent-encoded in the query, each as %3A.
    EXPECT_EQ(m.zxLoc.first().query, "type=json&ip=2409%3A8a00%3A%3A1");

    // Building the second set redirects the settings while the first is still alive. 2001:4860::1
    // has no mainland prefix and the location is foreign, so the lookup rejects it and returns the
    // source and an error without the ip.
    Mainland abroad(status(500, ""), status(500, ""), status(500, ""), text("2001:4860::1"),
                    json(R"({"code":0,"data":{"location":"美国"}})"));
    EXPECT_EQ(entry(probe::lookupDomesticIPv6(base::Context::Background(), own.domestic)),
              R"({"has_public_path":false,"source":"zxinc","error":"海外 IPv6 出口: 美国"})");
}

// A name on both loopbacks, with the services listening on ::1 only: the
// mainland client dials IPv4 alone, the IPv6 echo IPv6 alone.
TEST(DomesticIPv6, EachClientKeepsItsFamily) {
    egressfakes::Clients own;
    kit::TempDir dir;
    dir.write("hosts", "127.0.0.1 localhost\n::1 dual.test\n127.0.0.1 dual.test\n");
    // Replaces the system's hosts file for the rest of the test. It is declared after the
    // directory that holds the file, so it is destroyed first, while that file still exists.
    kit::BindFile hosts(dir.file("hosts"), "/etc/hosts");
    Fake only6(text(kEchoBeijing), "::1");
    Fake zx6(text("240e::9"), "::1");
    egressfakes::useRefusedEverywhere();
    auto s = probe::egressServices();
    s.carrierEchoBase = "http://dual.test:" + std::to_string(only6.port());
    s.zxincV6Base = "http://dual.test:" + std::to_string(zx6.port());
    probe::setEgressServices(s);
    auto ctx = base::Context::Background();
    auto v4 = probe::lookupDomesticIPv4ViaCarrierEcho(ctx, own.domestic);
    // The hit count is what proves the family rule: this server would give a valid mainland
    // answer, so a client that fell back to ::1 would reach it and succeed. The error check after
    // it only shows that the lookup failed.
    EXPECT_EQ(only6.hits(), 0) << entry(v4);
    EXPECT_FALSE(v4.Error.empty());
    auto v6 = probe::fetchZXINCIP(ctx, 6);
    ASSERT_TRUE(v6.ok()) << v6.error().text();
    EXPECT_EQ(*v6, "240e::9");
}

TEST(DomesticIPv4, ProxyVariablesAreIgnored) {
    egressfakes::Clients own;
    Fake proxy(text("IP : 6.6.6.6\n地址 : 中国 北京\n"));
    Mainland m(text(kEchoBeijing), status(500, ""), status(500, ""), status(500, ""), status(500, ""));
    // The no_proxy variables are emptied so that an exemption for loopback addresses cannot
    // explain the proxy being bypassed.
    egressfakes::ScopedEnv env({{"http_proxy", proxy.base()},
                                {"HTTPS_PROXY", proxy.base()},
                                {"https_proxy", proxy.base()},
                                {"all_proxy", proxy.base()},
                                {"no_proxy", ""},
                                {"NO_PROXY", ""}});
    auto e = probe::lookupDomesticIPv4(base::Context::Background(), own.domestic);
    EXPECT_EQ(e.IP, "1.2.3.4");
    EXPECT_EQ(proxy.hits(), 0);
    EXPECT_EQ(m.echo.hits(), 1);
}

// Monitored interfaces with addresses of their own, in this test's namespace.
struct Interface {
    explicit Interface(const std::vector<std::string>& addrs) {
        kit::Veth("eth7", "", "peer7", "");
        // nodad skips duplicate address detection; without it a new IPv6 address stays tentative
        // for a while, and a test that reads the interface at once could miss it.
        for (const auto& a : addrs)
            kit::Sh("ip addr add " + a + " dev eth7 nodad");
        // A veth end has carrier only while its peer is up too, so both are raised.
        kit::Sh("ip link set eth7 up; ip link set peer7 up");
    }
    // Deleting one end of a veth pair removes the other, which frees both names for the next
    // block.
    ~Interface() { kit::Sh("ip link del eth7 2>/dev/null"); }
};

TEST(DomesticIPv6, AddressOnAMonitoredInterface) {
    egressfakes::Clients own;
    auto ctx = base::Context::Background();
    {
        // The three addresses cover three outcomes: fd00::5 is not public, 2001:4860::5 is public
        // without a mainland prefix, and 240e:3a1::5 qualifies. The choice thus depends on the
        // prefix and not on being the first global address.
        Interface nic({"fd00::5/64", "2001:4860::5/64", "240e:3a1::5/64"});
        // The echo would answer with a different mainland address, so an entry built from it could
        // not be mistaken for the one on the interface.
        Mainland m(status(500, ""), status(500, ""), status(500, ""), text("2409:8a00::1"),
                   json(R"({"code":0,"data":{"location":"中国 广东 中国联通","local":"联通"}})"));
        EXPECT_EQ(probe::pickDomesticIPv6FromInterfaces(), "240e:3a1::5");
        auto snap = probe::lookupDomesticIPs(ctx, own.domestic);
        EXPECT_EQ(
            entry(snap.IPv6),
            R"({"ip":"240e:3a1::5","location":"中国 广东","isp":"联通","has_public_path":true,"source":"local-nic"})");
        EXPECT_EQ(m.zx6.hits(), 0) << "the IPv6 echo is not asked";
        // The availability part is worked out for the address the lookup chose, not for the other
        // global address on the same interface.
        EXPECT_EQ(snap.IPv6Avail.GlobalAddress, "240e:3a1::5");
    }
    {
        Interface nic({"2001:4860::5/64"});
        Mainland m(status(500, ""), status(500, ""), status(500, ""), text("2409:8a00::1"), status(500, ""));
        EXPECT_EQ(probe::pickDomesticIPv6FromInterfaces(), "");
        auto snap = probe::lookupDomesticIPs(ctx, own.domestic);
        EXPECT_EQ(m.zx6.hits(), 1) << "no mainland address: the echo";
        // The location service fails, yet the address is kept because its 2409:8a00 prefix already
        // marks it as mainland. The entry then carries both an ip and an error, so an error alone
        // does not mean that no address was found.
        EXPECT_EQ(entry(snap.IPv6),
                  R"({"ip":"2409:8a00::1","has_public_path":true,"source":"zxinc","error":"HTTP 500"})");
    }
}

TEST(DomesticIPv6, NoIPv6RouteGivesTheConnectError) {
    egressfakes::Clients own;
    egressfakes::useRefusedEverywhere();
    auto s = probe::egressServices();
    // A literal address avoids name resolution, so the failure comes from connecting.
    s.zxincV6Base = "http://[2001:4860::1]:80";
    probe::setEgressServices(s);
    auto snap = probe::lookupDomesticIPs(base::Context::Background(), own.domestic);
    EXPECT_EQ(snap.IPv6.Source, "zxinc");
    // The text is left open because it depends on how the system reports an unreachable network.
    EXPECT_FALSE(snap.IPv6.Error.empty());
    EXPECT_EQ(snap.IPv6Avail.Summary, "no_global");
    // Even with the IPv6 side failing, the snapshot still holds the IPv4 result, here the error of
    // the last source in the chain.
    EXPECT_EQ(snap.IPv4.Error, "connection refused");
}

}  // namespace

// An echo that pads an address with NUL bytes (or hides more behind one)
// answers no address, wherever an outside text is taken as one: the public
// echo, the plain-text egress echo, the zxinc echo, the carrier echo page,
// the IPv6 candidate and the location words, which then ask nobody.
TEST(HostileEcho, AnAddressIsTheWholeTextOrNone) {
    egressfakes::Clients own;
    using namespace std::literals;
    // The body is a std::string because a char pointer would end at the first NUL and lose the
    // bytes under test.
    struct Case {
        std::string body;
        bool v6;
    };
    // The s suffix keeps the embedded NULs. In a new row, a digit must not directly follow \0,
    // since it would be read as part of the octal escape.
    const Case cases[] = {
        {"1.2.3.4\0\0\0\0"s, false}, {" 203.0.113.7\0<html>"s, false},    {"198.51.100.9\0\n"s, false},
        {"240e::1\0\0\0\0"s, true},  {"\n2409:8a00::1\0 1.2.3.4"s, true},
    };
    auto ctx = base::Context::Background();
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.body));
        Fake echo(text(c.body), c.v6 ? "::1" : "127.0.0.1");
        // The page has a valid location ready, so an empty classification together with zero hits
        // shows that the text was refused before the request was made.
        Fake page(json(R"({"addr":"广东省"})"));
        egressfakes::useRefusedEverywhere();
        auto s = probe::egressServices();
        s.icanhazipBase = s.carrierEchoBase = echo.base();
        (c.v6 ? s.zxincV6Base : s.zxincV4Base) = echo.base();
        s.pconlineBase = page.base();
        probe::setEgressServices(s);

        EXPECT_EQ(probe::fetchPublicIP(ctx, echo.base() + "/", c.v6 ? "tcp6" : "tcp4", 2s), "");
        auto plain = probe::fetchICanHazIP(ctx, own.international);
        // The "ip " prefix makes a wrongly accepted address appear in the failure message and
        // keeps it from matching the expected error.
        EXPECT_EQ(plain.ok() ? "ip " + plain->IP : plain.error().text(), "icanhazip.com: invalid ip");
        auto zx = probe::fetchZXINCIP(ctx, c.v6 ? 6 : 4);
        EXPECT_EQ(zx.ok() ? "ip " + *zx : zx.error().text(), "invalid ip response");
        EXPECT_EQ(probe::classifyIPLocation(ctx, own.international, c.body), "");
        EXPECT_EQ(page.hits(), 0);
        if (c.v6) {
            auto a = probe::probeIPv6Availability(ctx, c.body);
            EXPECT_FALSE(a.HasGlobalAddress);
            EXPECT_EQ(a.GlobalAddress, "");
        } else {
            // Apart from the address the page is a valid mainland one, so the address must be the
            // reason for the refusal. Starting from a std::string keeps the NULs through the
            // concatenation. The value is present but is not an IPv4 address, hence this error and
            // not the one for an empty ip.
            Fake carrier(text("IP\t: "s + c.body + "\n地址\t: 中国  北京  北京\n运营商\t: 联通\n"));
            s.carrierEchoBase = carrier.base();
            // s is a local copy, so the new carrier address takes effect only once it is installed
            // again.
            probe::setEgressServices(s);
            EXPECT_EQ(entry(probe::lookupDomesticIPv4ViaCarrierEcho(ctx, own.domestic)),
                      R"({"has_public_path":false,"source":"cip.cc","error":"cip.cc 未返回 IPv4"})");
        }
    }
}
