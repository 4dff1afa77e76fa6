/*
 * Pins down STUN parsing, request building, NAT classification and the failure handling of the
 * parallel observation, without contacting an outside server. Small builders assemble responses
 * byte by byte: header() gives the fixed 20 bytes, attr() wraps a value, and a datagram is their
 * concatenation. The first two tests share kID as the transaction id, so a response is accepted
 * only when it was built with that same id. The observation test uses just loopback and malformed
 * targets, with a short time-out.
 */
#include "probe/net/nat.hpp"

#include <gtest/gtest.h>

#include "kit/kit.hpp"

namespace {

const probe::STUNTransactionID kID = {0xB7, 0xE7, 0xA7, 0x01, 0xBC, 0x34, 0xD6, 0x86, 0xFA, 0x87, 0xDF, 0xAE};

// Takes ints so that values above 0x7F need no cast at the call, and takes the length from the
// list so that zero bytes survive, which a plain string literal would cut off at the first one.
std::string bytes(std::initializer_list<int> v) {
    std::string s;
    for (int b : v)
        s.push_back(static_cast<char>(b));
    return s;
}

// Lays out type 0x0101, a zero length, the cookie with its high byte first (21 12 A4 42) and then
// the id. The length field stays zero even when attributes follow, so the successful cases depend
// on a parser that goes by the datagram's real size.
std::string header(const probe::STUNTransactionID& id = kID, std::uint32_t cookie = probe::kSTUNMagicCookie) {
    std::string h = bytes({0x01, 0x01, 0x00, 0x00});
    for (int shift = 24; shift >= 0; shift -= 8)
        h.push_back(static_cast<char>((cookie >> shift) & 0xFF));
    h.append(reinterpret_cast<const char*>(id.data()), id.size());
    return h;
}

// The length field counts the value without its padding. "abcde" gives length 5 and 4 + 5 = 9
// bytes, padded to 12; with pad false it ends at 9, as a datagram cut off before the padding
// would.
std::string attr(int type, const std::string& value, bool pad = true) {
    std::string a =
        bytes({type >> 8, type & 0xFF, static_cast<int>(value.size()) >> 8, static_cast<int>(value.size()) & 0xFF});
    a += value;
    while (pad && a.size() % 4 != 0)
        a.push_back('\0');
    return a;
}

// XOR-MAPPED-ADDRESS of 192.0.2.1:39649.
const std::string kXOR4 = bytes({0x00, 0x01, 0xBB, 0xF3, 0xE1, 0x12, 0xA6, 0x43});
// MAPPED-ADDRESS of 198.51.100.7:3478.
const std::string kPlain4 = bytes({0x00, 0x01, 0x0D, 0x96, 198, 51, 100, 7});

// Unlike IPv4, where the cookie alone covers the address, the 16-byte mask is the cookie followed
// by the 12 id bytes. The value therefore decodes to 2001:db8::1 only together with kID.
std::string xor6Value() {
    // 2001:db8::1 port 5000, XORed with the cookie and the transaction id.
    std::uint8_t addr[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    std::uint8_t mask[16] = {0x21, 0x12, 0xA4, 0x42};
    std::copy(kID.begin(), kID.end(), mask + 4);
    // 5000 is 0x1388, and XORed with the cookie's upper half 0x2112 it becomes 0x329A.
    std::uint16_t port = 5000 ^ 0x2112;
    std::string v = bytes({0x00, 0x02, port >> 8, port & 0xFF});
    for (int i = 0; i < 16; ++i)
        v.push_back(static_cast<char>(addr[i] ^ mask[i]));
    return v;
}

// Exactly one of want and wantErr is filled in; an empty wantErr marks a case that must succeed.
struct ParseCase {
    std::string name;
    std::string datagram;
    std::string want;     // address on success
    std::string wantErr;  // error text otherwise
};

TEST(STUNCodec, ParseResponses) {
    probe::STUNTransactionID other = kID;
    // Only the last byte differs, so a comparison that stopped short of all 12 bytes would accept
    // the foreign id.
    other[11] ^= 0xFF;
    const std::string mapped6 =
        bytes({0x00, 0x02, 0x13, 0x88, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2});
    // The short cases sit just under a limit: 19 of the 20 header bytes, 7 of 8 for a plain IPv4
    // value, 19 of 20 for a plain IPv6 value. Two kinds of truncation are told apart: fewer than
    // four bytes left for an attribute header ends the search with "no mapped address", while a
    // length reaching beyond the datagram is an error of its own, even on an attribute that would
    // be skipped.
    std::vector<ParseCase> cases = {
        {"xor ipv4 example", header() + attr(0x0020, kXOR4), "192.0.2.1:39649", ""},
        {"plain ipv4", header() + attr(0x0001, kPlain4), "198.51.100.7:3478", ""},
        {"plain ipv6", header() + attr(0x0001, mapped6), "[2001:db8::2]:5000", ""},
        {"xor ipv6", header() + attr(0x0020, xor6Value()), "[2001:db8::1]:5000", ""},
        {"skips another attribute with its padding", header() + attr(0x8022, "abcde") + attr(0x0020, kXOR4),
         "192.0.2.1:39649", ""},
        {"the first address attribute wins", header() + attr(0x0001, kPlain4) + attr(0x0020, kXOR4),
         "198.51.100.7:3478", ""},
        {"empty", "", "", "short stun response"},
        {"19 bytes", header().substr(0, 19), "", "short stun response"},
        {"wrong cookie", header(kID, 0x2112A443) + attr(0x0020, kXOR4), "", "invalid stun cookie"},
        {"foreign transaction", header(other) + attr(0x0020, kXOR4), "", "stun transaction mismatch"},
        {"no attributes", header(), "", "no mapped address in stun response"},
        {"ends inside an attribute header", header() + attr(0x8022, "abcd") + bytes({0x00, 0x20, 0x00}), "",
         "no mapped address in stun response"},
        {"padding of the last attribute cut off", header() + attr(0x8022, "abcde", false), "",
         "no mapped address in stun response"},
        {"value past the end", header() + bytes({0x00, 0x20, 0x00, 0x08}) + kXOR4.substr(0, 7), "",
         "invalid stun attribute length"},
        {"huge length", header() + bytes({0x00, 0x01, 0xFF, 0xFF, 0, 1}), "", "invalid stun attribute length"},
        {"skipped length past the end", header() + bytes({0x80, 0x22, 0x01, 0x00}) + "abcd", "",
         "invalid stun attribute length"},
        {"mapped address too short", header() + attr(0x0001, kPlain4.substr(0, 7)), "", "mapped address too short"},
        {"xor address too short", header() + attr(0x0020, kXOR4.substr(0, 4)), "", "xor mapped address too short"},
        {"ipv6 mapped too short", header() + attr(0x0001, mapped6.substr(0, 19)), "", "ipv6 mapped address too short"},
        {"ipv6 xor too short", header() + attr(0x0020, xor6Value().substr(0, 12)), "",
         "ipv6 xor mapped address too short"},
        {"unknown family", header() + attr(0x0020, bytes({0, 3, 0, 0, 0, 0, 0, 0})), "", "unknown address family 3"},
        {"unknown plain family", header() + attr(0x0001, bytes({0, 0, 0, 0, 0, 0, 0, 0})), "",
         "unknown address family 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy of exactly the datagram's size, so that ASan catches any read past it.
        std::vector<char> exact(c.datagram.begin(), c.datagram.end());
        // In the empty case data() may be null, which a string_view of length zero permits.
        auto r = probe::parseSTUNResponse(std::string_view(exact.data(), exact.size()), kID);
        if (c.wantErr.empty()) {
            // A failed ASSERT leaves the whole test, so value() is never read from an error and
            // the cases after it do not run.
            ASSERT_TRUE(r.ok()) << r.error().text();
            EXPECT_EQ(r.value(), c.want);
        } else {
            ASSERT_FALSE(r.ok()) << r.value();
            EXPECT_EQ(r.error().text(), c.wantErr);
        }
    }
}

TEST(STUNCodec, BindingRequestAndTransactionIDs) {
    // Two ids of 96 random bits collide with negligible probability, so equal ones mean that the
    // source is not random.
    auto a = probe::newSTUNTransactionID();
    auto b = probe::newSTUNTransactionID();
    ASSERT_TRUE(a.ok());
    ASSERT_TRUE(b.ok());
    EXPECT_NE(a.value(), b.value());
    std::string req = probe::stunBindingRequest(kID);
    ASSERT_EQ(req.size(), 20u);
    // The first eight bytes are type 0x0001, length zero as there are no attributes, and the
    // cookie in network order.
    EXPECT_EQ(req.substr(0, 8), bytes({0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42}));
    EXPECT_EQ(req.substr(8), std::string(reinterpret_cast<const char*>(kID.data()), kID.size()));
}

struct ClassifyCase {
    std::string name;
    std::vector<std::string> external;  // one per configured server; "" for no answer
    std::string want;
};

TEST(STUNCodec, ClassifyNAT) {
    // The number of slots decides between the two cone types, not the number of answers: one
    // answer among three slots is "restricted_cone", while one answer from a single server is
    // "port_restricted_cone". Silent servers must therefore stay in the list. A difference in
    // either host or port is enough for "symmetric".
    std::vector<ClassifyCase> cases = {
        {"three agree", {"203.0.113.1:4000", "203.0.113.1:4000", "203.0.113.1:4000"}, "restricted_cone"},
        {"two agree", {"203.0.113.1:4000", "203.0.113.1:4000"}, "port_restricted_cone"},
        {"one of three answers", {"", "203.0.113.1:4000", ""}, "restricted_cone"},
        {"one of one", {"203.0.113.1:4000"}, "port_restricted_cone"},
        {"ports differ", {"203.0.113.1:4000", "203.0.113.1:4001"}, "symmetric"},
        {"hosts differ", {"203.0.113.1:4000", "203.0.113.2:4000", ""}, "symmetric"},
        {"ipv6 agrees", {"[2001:db8::1]:4000", "[2001:db8::1]:4000", "[2001:db8::1]:4000"}, "restricted_cone"},
        {"nothing splits", {"garbage", "", ""}, "unknown"},
        {"none answers", {"", "", ""}, "unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<probe::NATObservation> obs;
        bool reachable = false;
        for (const auto& e : c.external) {
            // The fields follow the declaration order of NATObservation: Server, LocalAddr,
            // ExternalAddr, Error.
            obs.push_back({"stun.example:3478", "", e, e.empty() ? "timeout" : ""});
            reachable = reachable || !e.empty();
        }
        EXPECT_EQ(probe::classifyNAT(obs, reachable), c.want);
    }
    // Without reachability the result is "unknown", even though the observation holds a
    // well-formed address.
    EXPECT_EQ(probe::classifyNAT({{"a:1", "", "203.0.113.1:1", ""}}, false), "unknown");
}

TEST(STUNObservations, FailuresStayInTheirSlots) {
    // Nothing listens on loopback here; bad names and ports fail at once.
    auto obs = probe::parallelSTUNObservations(base::Context::Background(),
                                               {"no-port", "127.0.0.1:1", "127.0.0.1:no-such-service"},
                                               std::chrono::milliseconds(300));
    ASSERT_EQ(obs.size(), 3u);
    EXPECT_EQ(obs[0].Server, "no-port");
    EXPECT_EQ(obs[0].LocalAddr, "");
    EXPECT_TRUE(kit::ContainsLike(obs[0].Error, "missing port")) << obs[0].Error;
    // The system picks the source port, so only the host part is fixed. LocalAddr is set although
    // the exchange fails, because this server's address was usable; the malformed ones leave it
    // empty.
    EXPECT_TRUE(kit::Like(obs[1].LocalAddr, "127.0.0.1:*")) << obs[1].LocalAddr;
    EXPECT_TRUE(kit::ContainsLike(obs[1].Error, "i/o timeout")) << obs[1].Error;
    EXPECT_EQ(obs[2].LocalAddr, "");
    EXPECT_FALSE(obs[2].Error.empty());
    for (const auto& o : obs)
        EXPECT_EQ(o.ExternalAddr, "");

    // The context is cancelled before the call, so the slot has to report the cancellation rather
    // than a time-out, and the result still has one entry per server.
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel();
    auto gone = probe::parallelSTUNObservations(ctx, {"127.0.0.1:1"}, std::chrono::milliseconds(300));
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_TRUE(kit::ContainsLike(gone[0].Error, "canceled")) << gone[0].Error;
}

}  // namespace
