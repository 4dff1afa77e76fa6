// Gateway discovery and the port rules, on route tables written to files.
#include "gateway.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "kit/kit.hpp"

namespace {

using portferry::backendURL;
using portferry::decodeIPv4Hex;
using portferry::envOrDefault;
using portferry::GatewayCache;
using portferry::parsePort;
using portferry::readDefaultIPv4Gateway;

// A parser of this table skips the first line whatever it holds, so each table that is meant to
// have routes starts with this line. Without it the first route would be taken for the header.
const char* kHeader = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

// The digits hold the address with its last byte first: 0100A8C0 splits into 01, 00, A8, C0 and
// reads backwards as 192.168.0.1. Both letter cases are taken. Text that is not exactly eight
// hexadecimal digits gives an empty string, which no valid address can be confused with, since
// even all zeros decode to 0.0.0.0.
TEST(DecodeIPv4Hex, Table) {
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {"0100A8C0", "192.168.0.1"},
        {"0101a8c0", "192.168.1.1"},
        {"00000000", "0.0.0.0"},
        {"FFFFFFFF", "255.255.255.255"},
        {"0A00000A", "10.0.0.10"},
        {"", ""},            // empty
        {"0100A8C", ""},     // seven digits
        {"0100A8C000", ""},  // five bytes
        {"0100A8CG", ""},    // not hexadecimal
        {" 100A8C0", ""},    // blank inside
    };
    for (const auto& c : cases)
        EXPECT_EQ(decodeIPv4Hex(c.in), c.want) << c.in;
}

// The first row with destination 00000000 settles the answer. If its gateway is zero or cannot be
// decoded the result is empty, even when a later default has a usable one, as the eth1 row shows.
// Rows with too few fields are passed over, and fields may be parted by blanks as well as tabs:
// "eth0 00000000 0301000A 0003" gives 10.0.1.3.
TEST(ReadDefaultIPv4Gateway, Table) {
    struct Case {
        const char* name;
        std::string table;
        const char* want;
    } cases[] = {
        {"first default after the header",
         std::string(kHeader) + "eth0\t00000000\t0100A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n", "192.168.0.1"},
        {"default after a subnet route",
         std::string(kHeader) + "eth0\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n" +
             "eth0\t00000000\t0101000A\t0003\t0\t0\t0\t00000000\t0\t0\t0\n",
         "10.0.1.1"},
        {"only the first default counts",
         std::string(kHeader) + "eth0\t00000000\t0101000A\t0003\t0\t0\t0\t00000000\t0\t0\t0\n" +
             "eth1\t00000000\t0201000A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
         "10.0.1.1"},
        {"default without a gateway is no gateway",
         std::string(kHeader) + "eth0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n" +
             "eth1\t00000000\t0201000A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
         ""},
        {"undecodable gateway", std::string(kHeader) + "eth0\t00000000\tzz01000A\t0003\n", ""},
        {"no default route", std::string(kHeader) + "eth0\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\n", ""},
        {"a default on the header line is skipped", "eth0\t00000000\t0101000A\t0003\n", ""},
        {"short lines are skipped", std::string(kHeader) + "eth0\t00000000\n" + "eth0 00000000 0301000A 0003\n",
         "10.0.1.3"},
        {"header only", kHeader, ""},
        {"empty file", "", ""},
    };
    kit::TempDir dir;
    for (const auto& c : cases) {
        dir.write("route", c.table);
        EXPECT_EQ(readDefaultIPv4Gateway(dir.file("route")), c.want) << c.name;
    }
    // A file that cannot be opened gives the same empty string as a table without a default, so
    // this function alone cannot tell the two apart.
    EXPECT_EQ(readDefaultIPv4Gateway(dir.file("missing")), "");
}

// Zero can stand for a refusal because it is itself outside the range. There are two kinds of
// error: text that is a number but does not fit, and text that is no decimal number. A sign and
// leading zeros belong to a number, so -1 gets the range error, and so does a value too long for
// 64 bits; both messages repeat the input as it was given.
TEST(ParsePort, Table) {
    struct Case {
        const char* in;
        int want;  // 0: refused
        const char* error;
    } cases[] = {
        {"23088", 23088, ""},
        {"1", 1, ""},
        {"65535", 65535, ""},
        {"+9000", 9000, ""},
        {"0009000", 9000, ""},
        {"0", 0, "0 is outside the port range 1-65535"},
        {"65536", 0, "65536 is outside the port range 1-65535"},
        {"70000", 0, "70000 is outside the port range 1-65535"},
        {"-1", 0, "-1 is outside the port range 1-65535"},
        {"99999999999999999999999", 0, "99999999999999999999999 is outside the port range 1-65535"},
        {"abc", 0, "\"abc\" is not a decimal number"},
        {"80a", 0, "\"80a\" is not a decimal number"},
        {"8 0", 0, "\"8 0\" is not a decimal number"},
        {"0x50", 0, "\"0x50\" is not a decimal number"},
        {"", 0, "\"\" is not a decimal number"},
    };
    for (const auto& c : cases) {
        auto r = parsePort(c.in);
        if (c.want) {
            // The assertion ends the test here on a refusal, so value() is not asked of a result
            // that holds an error.
            ASSERT_TRUE(r.ok()) << c.in << ": " << r.error();
            EXPECT_EQ(r.value(), c.want) << c.in;
        } else {
            ASSERT_FALSE(r.ok()) << c.in;
            EXPECT_EQ(r.error(), c.error) << c.in;
        }
    }
}

// The host comes from the route table and the port from the text.
TEST(BackendURL, GatewayAndPort) {
    kit::TempDir dir;
    dir.write("route", std::string(kHeader) + "eth0\t00000000\t0100A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n");
    auto ok = backendURL("9000", dir.file("route"));
    ASSERT_TRUE(ok.ok()) << ok.error();
    EXPECT_EQ(ok.value().url(), "http://192.168.0.1:9000");
    EXPECT_EQ(ok.value().hostPort(), "192.168.0.1:9000");

    // The gateway is already known when the port is refused, so the error quotes the whole URL
    // with the bad port and then appends the text parsePort gives for 70000.
    auto bad = backendURL("70000", dir.file("route"));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "parse \"http://192.168.0.1:70000\": invalid port: 70000 is outside the port range 1-65535");

    // With the header alone there is no default route, and a valid port does not help: the result
    // is an error, not a URL with an empty host.
    dir.write("route", kHeader);
    auto none = backendURL("9000", dir.file("route"));
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error(), "default gateway not found");
}

// The table is read once, and again only after the kernel tells of a change
// to routes, addresses or links in this namespace.
TEST(GatewayCache, ReadsAgainAfterKernelNews) {
    kit::TempDir dir;
    auto table = [&](const char* gwHex) {
        dir.write("route", std::string(kHeader) + "eth0\t00000000\t" + gwHex + "\t0003\t0\t0\t0\t00000000\n");
    };
    table("0100A8C0");
    GatewayCache cache(dir.file("route"));
    EXPECT_EQ(cache.gateway(), "192.168.0.1");
    table("0200A8C0");
    EXPECT_EQ(cache.gateway(), "192.168.0.1");  // no news, no read

    // The rows are steps of one sequence and depend on their order: the address must be added
    // before it can be removed, and the link goes down before it comes up again. The commands
    // change the loopback interface of the namespace the test runs in and need the rights to do
    // so. They only cause the news; the gateway expected comes from the file.
    struct Case {
        const char* news;
        std::string cmd;
        const char* gwHex;
        const char* want;
    } cases[] = {
        {"address added", "ip addr add 127.0.0.7/8 dev lo", "0300A8C0", "192.168.0.3"},
        {"route added", "ip route add 10.9.9.0/24 dev lo", "0400A8C0", "192.168.0.4"},
        {"address removed", "ip addr del 127.0.0.7/8 dev lo", "", ""},
        {"link down", "ip link set lo down", "0500A8C0", "192.168.0.5"},
        {"link up", "ip link set lo up", "0600A8C0", "192.168.0.6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.news);
        // An empty gwHex means a table without a default, so a gateway known before must be
        // dropped, not kept.
        if (*c.gwHex)
            table(c.gwHex);
        else
            dir.write("route", kHeader);
        // The new table is in place before the command runs, so a read caused by the news finds
        // it. A failed command ends the test, since no news would come and later steps build on
        // this one.
        ASSERT_EQ(kit::Sh(c.cmd), 0);
        EXPECT_EQ(cache.gateway(), c.want);
        auto be = cache.backendURL("9000");
        if (*c.want) {
            ASSERT_TRUE(be.ok()) << be.error();
            EXPECT_EQ(be.value().hostPort(), std::string(c.want) + ":9000");
        } else {
            ASSERT_FALSE(be.ok());
            EXPECT_EQ(be.error(), "default gateway not found");
        }
    }
}

// A table that could not be read (descriptors run out, say) says nothing of
// the route: the next call reads again, without waiting for the kernel's news.
TEST(GatewayCache, AFailedReadIsNotKept) {
    kit::TempDir dir;
    GatewayCache cache(dir.file("route"));
    EXPECT_EQ(cache.gateway(), "");
    dir.write("route", std::string(kHeader) + "eth0\t00000000\t0100A8C0\t0003\t0\t0\t0\t00000000\n");
    // No command ran between the two calls, so this address can only come from a new read after
    // the failed one.
    EXPECT_EQ(cache.gateway(), "192.168.0.1");
    // An empty optional marks the read itself as failed, which is what lets a caller tell it from
    // an answer about the route.
    EXPECT_EQ(portferry::readGatewayOnce(dir.file("missing")), std::nullopt);
}

// Blanks, tabs and line ends around the value are cut off. A value made of nothing else counts as
// not set and gives the default, just as a missing variable does. The variable belongs to the
// whole process, so the test ends with it removed.
TEST(EnvOrDefault, TrimsAndFallsBack) {
    ::setenv("PF_TEST_VALUE", "  9000\t\n", 1);
    EXPECT_EQ(envOrDefault("PF_TEST_VALUE", "1"), "9000");
    ::setenv("PF_TEST_VALUE", " \t ", 1);
    EXPECT_EQ(envOrDefault("PF_TEST_VALUE", "23087"), "23087");
    ::unsetenv("PF_TEST_VALUE");
    EXPECT_EQ(envOrDefault("PF_TEST_VALUE", "23088"), "23088");
}

}  // namespace
