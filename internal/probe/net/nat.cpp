/*
 * Finds the external IPv4 mapping that a NAT gives this host by asking STUN servers over UDP, and
 * names a NAT type from the answers. probeNATForRefresh puts a deadline around probeNAT, which
 * collects one observation per server and hands them all to classifyNAT. To collect them, the
 * servers are resolved together, each is sent one request from a single shared socket, and replies
 * are matched back by transaction id. A server's failure is kept as text in its own observation,
 * so the others still count.
 */
#include "probe/net/nat.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <set>

#include "base/dns.hpp"
#include "base/sync.hpp"

namespace probe {

namespace {

constexpr std::uint16_t kMappedAddress = 0x0001;
constexpr std::uint16_t kXORMappedAddress = 0x0020;
constexpr std::size_t kHeaderSize = 20;
// recvfrom cuts a longer datagram to this size. An attribute that runs past the cut is then
// refused by the length check in parseSTUNResponse.
constexpr std::size_t kReadBuffer = 1024;

// Reads two bytes, high byte first: 0x21 0x12 gives 0x2112. The caller must have made sure that
// off + 1 is inside b. The casts matter because char may be signed, and a byte such as 0xA4 would
// otherwise widen to a negative number.
std::uint16_t be16(std::string_view b, std::size_t off) {
    return static_cast<std::uint16_t>((static_cast<std::uint8_t>(b[off]) << 8) | static_cast<std::uint8_t>(b[off + 1]));
}

std::uint32_t be32(std::string_view b, std::size_t off) {
    return (std::uint32_t{be16(b, off)} << 16) | be16(b, off + 2);
}

std::string errnoText(int err) {
    return std::strerror(err);
}

// Closes a descriptor on every way out.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
    // A copy would close the same number twice, the second time perhaps on a descriptor that
    // another thread has just opened.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

std::string sockaddrText(const sockaddr_in& a) {
    char buf[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(a.sin_port));
}

bool sameAddr(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// host and port of "host:port" or "[v6]:port".
std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view s) {
    // "[::1]:3478" gives "::1" and "3478". The text of the port is not checked here beyond having
    // no colon; udpPort does that.
    if (!s.empty() && s.front() == '[') {
        auto close = s.find(']');
        if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':')
            return std::nullopt;
        auto port = s.substr(close + 2);
        if (port.find(':') != std::string_view::npos)
            return std::nullopt;
        return std::pair{std::string(s.substr(1, close - 1)), std::string(port)};
    }
    auto colon = s.rfind(':');
    // More than one colon without brackets is refused: in "::1:3478" nothing shows where the
    // address ends.
    if (colon == std::string_view::npos || s.substr(0, colon).find(':') != std::string_view::npos)
        return std::nullopt;
    return std::pair{std::string(s.substr(0, colon)), std::string(s.substr(colon + 1))};
}

// The UDP port of a "host:port" server: a number or a service name.
base::Result<std::uint16_t> udpPort(const std::string& server, const std::string& port) {
    if (!port.empty() && port.find_first_not_of("0123456789") == std::string::npos) {
        // The length is tested first, so stoul never sees a number too large for it, which would
        // throw. "65536" passes the length test and fails the range test; "003478" is refused for
        // its six digits.
        if (port.size() <= 5 && std::stoul(port) <= 65535)
            return static_cast<std::uint16_t>(std::stoul(port));
        return base::Error("address " + server + ": invalid port");
    }
    // The reentrant form with a buffer of its own is needed because resolveAll runs several of
    // these lookups at the same time.
    servent se{}, *found = nullptr;
    char buf[1024];
    if (::getservbyname_r(port.c_str(), "udp", &se, buf, sizeof buf, &found) != 0 || !found)
        return base::Error("lookup udp/" + port + ": unknown port");
    return static_cast<std::uint16_t>(ntohs(static_cast<std::uint16_t>(found->s_port)));
}

// The server's first IPv4 address, looked up within the time limit and ctx.
base::Result<sockaddr_in> lookupIPv4(const base::ContextPtr& ctx, const std::string& server, Duration timeout) {
    auto hp = splitHostPort(server);
    if (!hp)
        return base::Error("address " + server + ": missing port in address");
    auto port = udpPort(server, hp->second);
    if (!port.ok())
        return port.error();
    // Rounded up, so that a positive limit below one millisecond does not turn into zero.
    auto addrs = base::dns::LookupHost(ctx, hp->first, base::dns::Family::IPv4,
                                       std::chrono::ceil<std::chrono::milliseconds>(timeout));
    if (!addrs.ok())
        return addrs.error();
    sockaddr_in out{};
    out.sin_family = AF_INET;
    out.sin_port = htons(port.value());
    if (::inet_pton(AF_INET, addrs.value().front().c_str(), &out.sin_addr) != 1)
        return base::Error("lookup " + hp->first + ": no such host");
    return out;
}

// Resolves every server at once, each within the time limit and the
// context; every lookup has ended when this returns.
std::vector<base::Result<sockaddr_in>> resolveAll(const base::ContextPtr& ctx, const std::vector<std::string>& servers,
                                                  Duration timeout) {
    // Sized before any task starts, and each task writes only the slot of its own index, so the
    // tasks need no lock and the results keep the order of servers.
    std::vector<std::optional<base::Result<sockaddr_in>>> slots(servers.size());
    {
        // The block around the group ends its life before the slots are read below; reading them
        // earlier would race with lookups still running.
        base::TaskGroup lookups;
        for (std::size_t i = 0; i < servers.size(); ++i) {
            // Literal addresses need no lookup task.
            auto hp = splitHostPort(servers[i]);
            in_addr lit{};
            // An entry that cannot be split goes this way too: lookupIPv4 turns it into an error
            // before any lookup.
            if (!hp || ::inet_pton(AF_INET, hp->first.c_str(), &lit) == 1) {
                slots[i] = lookupIPv4(ctx, servers[i], timeout);
                continue;
            }
            lookups.Go([&, i] { slots[i] = lookupIPv4(ctx, servers[i], timeout); });
        }
    }
    std::vector<base::Result<sockaddr_in>> out;
    for (auto& s : slots)
        out.push_back(std::move(*s));
    return out;
}

// The source address the kernel picks for dst; no packet is sent.
base::Result<sockaddr_in> sourceFor(const sockaddr_in& dst) {
    // A socket of its own, because connecting the shared one would tie it to a single server and
    // drop the replies of the others.
    Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (s.fd < 0)
        return base::Error("socket: " + errnoText(errno));
    // On a UDP socket connect only records the peer and picks the route, which is enough for
    // getsockname to report the source address.
    if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&dst), sizeof dst) != 0)
        return base::Error("connect: " + errnoText(errno));
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(s.fd, reinterpret_cast<sockaddr*>(&local), &len) != 0)
        return base::Error("getsockname: " + errnoText(errno));
    return local;
}

// Reads the value of either mapped attribute: family in byte 1, port in bytes 2 and 3, address
// from byte 4. With xorID null the bytes are taken as they are; otherwise port and address are
// unmasked. The two texts are the errors for a value too short for IPv4 and for IPv6.
base::Result<std::string> decodeAddress(std::string_view v, const STUNTransactionID* xorID, const char* shortText,
                                        const char* shortV6Text) {
    // Eight bytes are the four before the address plus an IPv4 address. IPv6 needs 4 + 16, hence
    // the test for 20 further down.
    if (v.size() < 8)
        return base::Error(shortText);
    std::uint8_t family = static_cast<std::uint8_t>(v[1]);
    std::uint16_t port = be16(v, 2);
    // The port is masked with the upper half of the cookie, 0x2112: a received 0x2D84 becomes
    // 0x0C96, which is port 3222.
    if (xorID)
        port ^= static_cast<std::uint16_t>(kSTUNMagicCookie >> 16);
    // The mask is the cookie in network byte order followed by the transaction id. An IPv4 address
    // uses just the first four bytes; IPv6 needs all sixteen, so only there does the id matter.
    std::uint8_t mask[16] = {0x21, 0x12, 0xA4, 0x42};
    if (xorID)
        std::memcpy(mask + 4, xorID->data(), xorID->size());
    if (family == 1) {
        std::uint8_t a[4];
        for (int i = 0; i < 4; ++i)
            a[i] = static_cast<std::uint8_t>(v[4 + i]) ^ (xorID ? mask[i] : 0);
        char buf[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, a, buf, sizeof buf);
        return std::string(buf) + ":" + std::to_string(port);
    }
    if (family == 2) {
        if (v.size() < 20)
            return base::Error(shortV6Text);
        std::uint8_t a[16];
        for (int i = 0; i < 16; ++i)
            a[i] = static_cast<std::uint8_t>(v[4 + i]) ^ (xorID ? mask[i] : 0);
        char buf[INET6_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET6, a, buf, sizeof buf);
        return "[" + std::string(buf) + "]:" + std::to_string(port);
    }
    return base::Error("unknown address family " + std::to_string(family));
}

}  // namespace

base::Result<STUNTransactionID> newSTUNTransactionID() {
    STUNTransactionID id{};
    std::size_t got = 0;
    while (got < id.size()) {
        // getrandom may be interrupted by a signal or deliver fewer bytes than asked for, so the
        // loop carries on from what it already has.
        ssize_t n = ::getrandom(id.data() + got, id.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return base::Error("getrandom: " + errnoText(errno));
        }
        got += static_cast<std::size_t>(n);
    }
    return id;
}

// The message is a bare 20-byte header: type in bytes 0 and 1, length in 2 and 3, cookie in 4 to
// 7, transaction id from 8. The length counts what follows the header, so it stays zero.
std::string stunBindingRequest(const STUNTransactionID& id) {
    std::string req(kHeaderSize, '\0');
    req[1] = 0x01;  // Binding request; length 0
    req[4] = 0x21;
    req[5] = 0x12;
    req[6] = static_cast<char>(0xA4);
    req[7] = 0x42;
    std::memcpy(req.data() + 8, id.data(), id.size());
    return req;
}

base::Result<std::string> decodeMappedAddress(std::string_view value) {
    return decodeAddress(value, nullptr, "mapped address too short", "ipv6 mapped address too short");
}

base::Result<std::string> decodeXORMappedAddress(std::string_view value, const STUNTransactionID& id) {
    return decodeAddress(value, &id, "xor mapped address too short", "ipv6 xor mapped address too short");
}

base::Result<std::string> parseSTUNResponse(std::string_view d, const STUNTransactionID& id) {
    // Must come first: the cookie and id checks read up to the end of the header without looking
    // at the size again.
    if (d.size() < kHeaderSize)
        return base::Error("short stun response");
    if (be32(d, 4) != kSTUNMagicCookie)
        return base::Error("invalid stun cookie");
    if (std::memcmp(d.data() + 8, id.data(), id.size()) != 0)
        return base::Error("stun transaction mismatch");
    std::size_t off = kHeaderSize;
    // off never passes d.size(), because a step beyond the end leaves the loop. The unsigned
    // subtraction therefore cannot wrap round to a huge remainder.
    while (d.size() - off >= 4) {
        std::uint16_t type = be16(d, off);
        std::size_t len = be16(d, off + 2);
        // Compared with what is left after the four-byte attribute header, so that value lies
        // wholly inside the datagram.
        if (len > d.size() - off - 4)
            return base::Error("invalid stun attribute length");
        std::string_view value = d.substr(off + 4, len);
        if (type == kMappedAddress)
            return decodeMappedAddress(value);
        if (type == kXORMappedAddress)
            return decodeXORMappedAddress(value, id);
        // Attributes are padded to a multiple of four, and len does not count the padding: a
        // length of 5 occupies 4 + 8 = 12 bytes, and so does a length of 8.
        std::size_t step = 4 + ((len + 3) / 4) * 4;
        // Padding past the end leaves nothing to read.
        if (step > d.size() - off)
            break;
        off += step;
    }
    return base::Error("no mapped address in stun response");
}

std::vector<NATObservation> parallelSTUNObservations(const base::ContextPtr& ctx,
                                                     const std::vector<std::string>& servers, Duration timeout) {
    const std::size_t n = servers.size();
    std::vector<NATObservation> obs(n);
    for (std::size_t i = 0; i < n; ++i)
        obs[i].Server = servers[i];
    if (n == 0)
        return obs;

    // For failures that come before any server is contacted: every observation gets the same text
    // under its own server name.
    auto failAll = [&](const std::string& text) {
        for (auto& o : obs)
            o.Error = "dial udp4 " + o.Server + ": " + text;
        return obs;
    };
    if (ctx->Done())
        return failAll(ctx->Err()->text());
    // One socket for every server: a NAT that keeps the source port then
    // shows each server the same mapping.
    Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (sock.fd < 0)
        return failAll("socket: " + errnoText(errno));
    // Binding to port 0 makes the kernel choose the port now, so it can be read back before the
    // first request goes out. The address stays the wildcard, which is why each server's local
    // address has to come from sourceFor.
    sockaddr_in any{};
    any.sin_family = AF_INET;
    if (::bind(sock.fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0)
        return failAll("bind: " + errnoText(errno));
    sockaddr_in bound{};
    socklen_t blen = sizeof bound;
    if (::getsockname(sock.fd, reinterpret_cast<sockaddr*>(&bound), &blen) != 0)
        return failAll("getsockname: " + errnoText(errno));

    // waiting becomes true only after a request was sent. A server that failed earlier keeps it
    // false, so neither the read loop nor the timeout pass at the end overwrites its error.
    struct Pending {
        sockaddr_in remote{};
        STUNTransactionID id{};
        bool waiting = false;
    };
    std::vector<Pending> pend(n);
    // All lookups finish before the first request goes out, so a slow name uses up none of the
    // time allowed for the answers.
    auto resolved = resolveAll(ctx, servers, timeout);
    for (std::size_t i = 0; i < n; ++i) {
        auto& o = obs[i];
        if (!resolved[i].ok()) {
            o.Error = "dial udp4 " + o.Server + ": " + resolved[i].error().text();
            continue;
        }
        pend[i].remote = resolved[i].value();
        auto src = sourceFor(pend[i].remote);
        if (!src.ok()) {
            o.Error = "dial udp4 " + o.Server + ": " + src.error().text();
            continue;
        }
        sockaddr_in local = src.value();
        // sourceFor used a throwaway socket with another port. Only its address is kept, joined
        // with the port that the requests really leave from.
        local.sin_port = bound.sin_port;
        o.LocalAddr = sockaddrText(local);
        // A fresh id for each server tells the answers apart on the shared socket, even when two
        // names lead to the same address.
        auto id = newSTUNTransactionID();
        if (!id.ok()) {
            o.Error = id.error().text();
            continue;
        }
        pend[i].id = id.value();
        std::string req = stunBindingRequest(pend[i].id);
        ssize_t sent = ::sendto(sock.fd, req.data(), req.size(), 0, reinterpret_cast<const sockaddr*>(&pend[i].remote),
                                sizeof pend[i].remote);
        if (sent < 0) {
            o.Error = "write udp4 " + o.LocalAddr + "->" + sockaddrText(pend[i].remote) + ": " + errnoText(errno);
            continue;
        }
        pend[i].waiting = true;
    }

    // Each answer goes to the server whose transaction id it carries; one
    // with an unknown id from a server's address ends that server's exchange,
    // as a connected socket would have read it. The read does not watch the
    // context: it ends at its own deadline.
    auto deadline = base::DeadlineAfter(timeout);
    auto waiting = [&] {
        for (const auto& p : pend)
            if (p.waiting)
                return true;
        return false;
    };
    char buf[kReadBuffer];
    while (waiting()) {
        // Rounded up: with 0.4 ms left, rounding down would give 0 and end the wait early.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - base::Clock::now()).count();
        if (left <= 0)
            break;
        pollfd pfd{sock.fd, POLLIN, 0};
        int pr = ::poll(&pfd, 1, static_cast<int>(std::min<std::int64_t>(left, INT_MAX)));
        if (pr < 0 && errno == EINTR)
            continue;
        if (pr <= 0)
            break;
        sockaddr_in from{};
        socklen_t flen = sizeof from;
        ssize_t got = ::recvfrom(sock.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
        // Covers a wake-up with nothing to read, which the non-blocking socket reports as an error
        // instead of hanging. The loop then tests the deadline again.
        if (got < 0)
            continue;
        std::string_view dgram(buf, static_cast<std::size_t>(got));
        std::optional<std::size_t> who;
        // A datagram shorter than the header holds no complete id, so it can only be matched by
        // its sender below; parseSTUNResponse then reports it as too short.
        if (dgram.size() >= kHeaderSize)
            for (std::size_t i = 0; i < n && !who; ++i)
                if (pend[i].waiting && std::memcmp(dgram.data() + 8, pend[i].id.data(), pend[i].id.size()) == 0)
                    who = i;
        for (std::size_t i = 0; i < n && !who; ++i)
            if (pend[i].waiting && sameAddr(pend[i].remote, from))
                who = i;
        if (!who)
            continue;  // stray datagram
        auto& p = pend[*who];
        // Cleared before parsing, so a malformed answer also ends the exchange, and a second copy
        // of an answer no longer matches this server.
        p.waiting = false;
        auto mapped = parseSTUNResponse(dgram, p.id);
        if (mapped.ok())
            obs[*who].ExternalAddr = mapped.value();
        else
            obs[*who].Error = mapped.error().text();
    }
    // Whoever is still waiting has had no matching answer. This also applies when the loop ended
    // because poll failed.
    for (std::size_t i = 0; i < n; ++i)
        if (pend[i].waiting)
            obs[i].Error = "read udp4 " + obs[i].LocalAddr + "->" + sockaddrText(pend[i].remote) + ": i/o timeout";
    return obs;
}

std::string classifyNAT(const std::vector<NATObservation>& observations, bool reachable) {
    if (!reachable)
        return "unknown";
    std::set<std::string> hosts, ports;
    for (const auto& o : observations) {
        if (o.ExternalAddr.empty())
            continue;
        auto hp = splitHostPort(o.ExternalAddr);
        if (!hp)
            continue;
        hosts.insert(hp->first);
        ports.insert(hp->second);
    }
    if (hosts.empty())
        return "unknown";
    if (hosts.size() > 1 || ports.size() > 1)
        return "symmetric";
    // With a single mapping the label follows from the number of observations passed in: two give
    // "port_restricted_cone", three give "restricted_cone".
    return observations.size() < 3 ? "port_restricted_cone" : "restricted_cone";
}

NATInfo probeNAT(const base::ContextPtr& ctx, const Config& cfg) {
    NATInfo info;
    info.GeneratedAt = localTimestamp();
    info.Note = kNATNote;
    auto obs = parallelSTUNObservations(ctx, cfg.STUNServers, cfg.NATTimeout);
    // One server that reported a mapping is enough. The per-server errors are not copied into
    // info, so a run where all of them failed shows up as unreachable with type "unknown".
    for (const auto& o : obs)
        if (!o.ExternalAddr.empty())
            info.Reachable = true;
    info.Type = classifyNAT(obs, info.Reachable);
    return info;
}

NATInfo probeNATForRefresh(const base::ContextPtr& ctx, const Config& cfg) {
    // Twice the limit, because probeNAT can spend one on the lookups and a second on waiting for
    // answers: a limit of 3 s gives 6 s in all. The caller's own context still applies underneath.
    auto [dctx, cancel] = base::WithTimeout(ctx, base::AddDurations(cfg.NATTimeout, cfg.NATTimeout));
    base::CancelGuard release(cancel);
    return probeNAT(dctx, cfg);
}

}  // namespace probe
