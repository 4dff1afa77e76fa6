// LAN sources and sweep.
#include "probe/lan/lansources.hpp"

#include <arpa/inet.h>
#include <glob.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <netlink/cache.h>
#include <netlink/netlink.h>
#include <netlink/route/neighbour.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <map>
#include <sstream>
#include <thread>

#include "base/boundedfile.hpp"
#include "base/dns.hpp"
#include "base/strings.hpp"
#include "base/sync.hpp"
#include "probe/lan/lan.hpp"
#include "probe/lan/lantext.hpp"
#include "probe/lan/oui.hpp"
#include "probe/net/netinfo.hpp"

namespace probe {

namespace {

using Clock = std::chrono::steady_clock;

// Lease files are outside data: a line past this ends the file, a file past
// the cap is not read at all.
constexpr std::size_t kLeaseLineMax = 64 * 1024;
// The cap is on bytes in one file, so each file matched by a lease pattern gets its own allowance.
constexpr std::size_t kLeaseFileMax = 16 * 1024 * 1024;
constexpr int kHostnameParallel = 16;

std::string ipv4Text(std::uint32_t hostOrder) {
    in_addr a{htonl(hostOrder)};
    char buf[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &a, buf, sizeof buf) ? buf : "";
}

// The copy supplies the terminating NUL that inet_pton needs and a string_view does not promise.
// Short forms such as "192.168.1" and text with blanks around it give nullopt.
std::optional<std::uint32_t> parseIPv4(std::string_view text) {
    std::string s(text);
    in_addr a{};
    if (inet_pton(AF_INET, s.c_str(), &a) != 1)
        return std::nullopt;
    return ntohl(a.s_addr);
}

// Zero bytes give an empty string, which the neighbour readers take as "no link-layer address".
// The lower-case form matters because readIPv6Neighbors uses the text as a map key.
std::string macText(const unsigned char* b, std::size_t n) {
    static const char* kHex = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        if (i)
            out += ':';
        out += kHex[b[i] >> 4];
        out += kHex[b[i] & 15];
    }
    return out;
}

// Extraction skips runs of blanks, so padded columns yield no empty fields and an all-blank line
// yields an empty vector.
std::vector<std::string> splitFields(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    std::string f;
    while (in >> f)
        out.push_back(f);
    return out;
}

// Interface index -> name, in the system's order.
std::vector<std::pair<unsigned, std::string>> interfaceList(bool* ok) {
    // The flag tells a failed query from a machine with no interfaces, as both return an empty
    // vector. The pointer must not be null.
    std::vector<std::pair<unsigned, std::string>> out;
    struct if_nameindex* list = if_nameindex();
    *ok = list != nullptr;
    if (!list)
        return out;
    // The system marks the end of the array with a zero index and a null name, not with a count.
    for (auto* p = list; p->if_index != 0 && p->if_name; ++p)
        out.emplace_back(p->if_index, p->if_name);
    if_freenameindex(list);
    return out;
}

// A row owns copies of its bytes, so it outlives the netlink cache it was read from. Both
// addresses are in network order, and either is empty when the kernel entry lacks it.
struct NeighborRow {
    int family = 0;
    std::string ifname;
    unsigned state = 0;
    std::vector<unsigned char> dst;
    std::vector<unsigned char> lladdr;
};

// One dump of the kernel's neighbour tables, every family; empty on any
// failure. Only entries on monitored interfaces come back.
std::vector<NeighborRow> dumpNeighbors() {
    std::vector<NeighborRow> rows;
    struct nl_sock* sk = nl_socket_alloc();
    if (!sk)
        return rows;
    // Stays null if the connect or the dump fails, which the cleanup at the end tests for.
    struct nl_cache* cache = nullptr;
    // The order matters: the dump needs a connected socket, and a failure at either step skips
    // straight to the cleanup.
    if (nl_connect(sk, NETLINK_ROUTE) == 0 && rtnl_neigh_alloc_cache(sk, &cache) == 0 && cache) {
        bool ok = false;
        auto list = interfaceList(&ok);
        std::map<int, std::string> names;
        for (const auto& [idx, name] : list)
            names[static_cast<int>(idx)] = name;
        auto monitored = monitoredLANInterfaceSet();
        for (struct nl_object* o = nl_cache_get_first(cache); o; o = nl_cache_get_next(o)) {
            auto* n = reinterpret_cast<struct rtnl_neigh*>(o);
            NeighborRow r;
            r.family = rtnl_neigh_get_family(n);
            auto it = names.find(rtnl_neigh_get_ifindex(n));
            // An index with no name, such as an interface that appeared between the two queries,
            // becomes an empty name, which the monitored check then rejects.
            r.ifname = it == names.end() ? "" : it->second;
            if (!isMonitoredLANInterface(monitored, r.ifname))
                continue;
            int st = rtnl_neigh_get_state(n);
            // A negative result means no state is set. Cast directly it would have every bit on,
            // and lanNeighborStateName would report "failed"; zero gives "none" instead.
            r.state = st < 0 ? 0 : static_cast<unsigned>(st);
            if (struct nl_addr* a = rtnl_neigh_get_dst(n)) {
                auto* p = static_cast<unsigned char*>(nl_addr_get_binary_addr(a));
                // The bytes belong to the cache, which is freed before this function returns, so
                // they are copied.
                r.dst.assign(p, p + nl_addr_get_len(a));
            }
            if (struct nl_addr* a = rtnl_neigh_get_lladdr(n)) {
                auto* p = static_cast<unsigned char*>(nl_addr_get_binary_addr(a));
                r.lladdr.assign(p, p + nl_addr_get_len(a));
            }
            rows.push_back(std::move(r));
        }
    }
    if (cache)
        nl_cache_free(cache);
    nl_socket_free(sk);
    return rows;
}

// Layout is type 8, code 0, two checksum bytes, identifier 1, then the sequence with its high byte
// first. The identifier must agree with the one icmpPings checks in replies.
std::vector<unsigned char> echoRequest(std::uint16_t seq) {
    std::vector<unsigned char> b = {
        8, 0, 0, 0, 0, 1, static_cast<unsigned char>(seq >> 8), static_cast<unsigned char>(seq & 0xff)};
    // Computed while the checksum bytes are still zero, as the protocol requires. For sequence 1
    // the words add up to 0x0802, so the stored checksum is 0xF7FD.
    std::uint16_t sum = icmpChecksum(b.data(), b.size());
    b[2] = static_cast<unsigned char>(sum >> 8);
    b[3] = static_cast<unsigned char>(sum & 0xff);
    return b;
}

// The low 16 bits of the clock wrap quickly and may repeat. That is tolerable because icmpPings
// looks up a reply by address before it compares the sequence.
std::uint16_t nowSequence() {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return static_cast<std::uint16_t>(ns & 0xffff);
}

}  // namespace

// Adds the data as big-endian 16-bit words and returns the complement of the folded sum. A last
// odd byte counts as the high half of a word padded with zero.
std::uint16_t icmpChecksum(const unsigned char* data, std::size_t n) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < n; i += 2)
        sum += static_cast<std::uint32_t>(data[i]) << 8 | data[i + 1];
    if (n % 2)
        sum += static_cast<std::uint32_t>(data[n - 1]) << 8;
    // Two folds are needed because the first can carry again: 0x1FFFF folds to 0x10000, and the
    // second brings the low half to 0x0001.
    sum = (sum >> 16) + (sum & 0xffff);
    sum += sum >> 16;
    return static_cast<std::uint16_t>(~sum & 0xffff);
}

// Works by exclusion: with the flag set, an empty or unfamiliar state such as "unknown" counts as
// up, and just the four listed words count as down. Drivers that report no state are therefore not
// treated as unplugged.
bool lanInterfaceKernelUp(bool upFlag, std::string_view operState) {
    if (!upFlag)
        return false;
    // Blanks are dropped first because state text read from a file may end in a newline, and
    // "down\n" would otherwise not match.
    std::string s;
    for (char c : operState)
        if (!std::isspace(static_cast<unsigned char>(c)))
            s += c;
    s = base::ToLowerASCII(s);
    return s != "down" && s != "dormant" && s != "notpresent" && s != "lowerlayerdown";
}

// nullopt means the interface list could not be read, while an empty set means nothing was chosen.
// isMonitoredLANInterface answers false for both.
std::optional<std::set<std::string>> monitoredLANInterfaceSet() {
    bool ok = false;
    auto list = interfaceList(&ok);
    if (!ok)
        return std::nullopt;
    std::vector<std::string> names;
    for (const auto& [idx, name] : list)
        names.push_back(name);
    auto chosen = autoMonitoredNICs(names);
    return std::set<std::string>(chosen.begin(), chosen.end());
}

bool isMonitoredLANInterface(const std::optional<std::set<std::string>>& set, const std::string& name) {
    if (name.empty() || name == "lo" || shouldIgnoreInterface(name))
        return false;
    // Without a usable set the answer is no, so a failed interface query hides neighbours rather
    // than letting them all through.
    return set && !set->empty() && set->count(name);
}

std::optional<IPv4Net> parseIPv4Net(std::string_view cidr) {
    auto slash = cidr.find('/');
    if (slash == std::string_view::npos)
        return std::nullopt;
    auto addr = parseIPv4(cidr.substr(0, slash));
    std::string_view p = cidr.substr(slash + 1);
    // Two digits at most keep the sum below from overflowing; "/024" is refused, and "/99" parses
    // but fails the range check.
    if (!addr || p.empty() || p.size() > 2)
        return std::nullopt;
    int prefix = 0;
    for (char c : p) {
        if (c < '0' || c > '9')
            return std::nullopt;
        prefix = prefix * 10 + (c - '0');
    }
    if (prefix > 32)
        return std::nullopt;
    return IPv4Net{*addr, prefix};
}

// Covers 10/8, 172.16/12, 192.168/16 and link-local 169.254/16. For the second, the top 12 bits
// are compared, so 172.20.x.x matches because 20 >> 4 is 1, while 172.32.x.x gives 2 and does not.
bool isPrivateLANIPv4(std::uint32_t a) {
    return (a >> 24) == 10 || (a >> 20) == ((172u << 4) | 1) || (a >> 16) == ((192u << 8) | 168) ||
           (a >> 16) == ((169u << 8) | 254);
}

// Lists the addresses between the network and broadcast ones. A /24 gives 254, a /30 gives 2 and
// the largest accepted net, a /23, gives 510; /31, /32 and anything wider than /23 give an empty
// list.
std::vector<std::string> hostsInIPv4Net(const IPv4Net& net) {
    std::vector<std::string> out;
    // The shift is done in 64 bits because a /0 shifts by 32, which a 32-bit type does not allow.
    // The prefix must lie in 0 to 32.
    std::uint64_t size = std::uint64_t{1} << (32 - net.prefix);
    if (size < 3 || size > 512)
        return out;
    std::uint32_t base = net.network();
    for (std::uint64_t i = 1; i + 1 < size; ++i)
        out.push_back(ipv4Text(base + static_cast<std::uint32_t>(i)));
    return out;
}

bool isTrackableIPv6(const unsigned char a[16]) {
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(kMapped, kMapped + 12, a))
        return false;
    // Each test masks a prefix: fe80::/10, fc00::/7 and 2000::/3. For the first, the second byte
    // may run from 0x80 to 0xbf. Loopback, the unspecified address and multicast match none of
    // them.
    bool linkLocal = a[0] == 0xfe && (a[1] & 0xc0) == 0x80;
    bool uniqueLocal = (a[0] & 0xfe) == 0xfc;
    bool global = (a[0] & 0xe0) == 0x20;
    return linkLocal || uniqueLocal || global;
}

bool isTrackableIPv6(std::string_view text) {
    // A zone suffix is cut off because inet_pton does not accept it: "fe80::1%eth0" is tested as
    // "fe80::1". Text without a percent sign passes whole.
    std::string s(text.substr(0, text.find('%')));
    in6_addr a{};
    if (inet_pton(AF_INET6, s.c_str(), &a) != 1)
        return false;
    return isTrackableIPv6(a.s6_addr);
}

// The table order is a priority, not the numeric order of the bits: the first hit wins, so 0x22
// reads "failed" rather than "reachable". Zero gives "none".
std::string lanNeighborStateName(unsigned state) {
    static const std::pair<unsigned, const char*> kOrder[] = {
        {0x20, "failed"}, {0x01, "incomplete"}, {0x02, "reachable"}, {0x08, "delay"},
        {0x10, "probe"},  {0x04, "stale"},      {0x40, "noarp"},     {0x80, "permanent"},
    };
    for (const auto& [bit, word] : kOrder)
        if (state & bit)
            return word;
    return "none";
}

// Rows follow the system's interface order. A monitored interface gets one row per private IPv4
// address, or a single skipped row with a reason when it has none, so it does not drop out of the
// result.
std::vector<LANScanNetwork> discoverLANScanNetworks() {
    std::vector<LANScanNetwork> out;
    bool ok = false;
    auto list = interfaceList(&ok);
    if (!ok)
        return out;
    std::vector<std::string> names;
    for (const auto& [idx, name] : list)
        names.push_back(name);
    auto chosen = autoMonitoredNICs(names);
    std::set<std::string> monitored(chosen.begin(), chosen.end());

    struct ifaddrs* ifa = nullptr;
    std::map<std::string, unsigned> flags;
    std::map<std::string, std::vector<IPv4Net>> addrs;
    // On failure both maps stay empty, and each monitored interface then ends up as a skipped,
    // link-down row.
    if (getifaddrs(&ifa) == 0) {
        for (auto* p = ifa; p; p = p->ifa_next) {
            if (!p->ifa_name)
                continue;
            // One interface appears once per address, so flags are gathered before the IPv4
            // filter; an interface without IPv4 still needs them for its link state.
            flags[p->ifa_name] |= p->ifa_flags;
            if (!p->ifa_addr || p->ifa_addr->sa_family != AF_INET || !p->ifa_netmask)
                continue;
            std::uint32_t a = ntohl(reinterpret_cast<sockaddr_in*>(p->ifa_addr)->sin_addr.s_addr);
            std::uint32_t m = ntohl(reinterpret_cast<sockaddr_in*>(p->ifa_netmask)->sin_addr.s_addr);
            int prefix = __builtin_popcount(m);
            // A mask that is not one run of leading ones counts as /0.
            if (prefix != 0 && m != (~std::uint32_t{0} << (32 - prefix)))
                prefix = 0;
            addrs[p->ifa_name].push_back(IPv4Net{a, prefix});
        }
        freeifaddrs(ifa);
    }

    for (const auto& name : names) {
        if (!monitored.count(name))
            continue;
        auto [label, linkType] = nicMetaForName(name);
        std::string oper = readOperState(name);
        // The flags come over netlink from our own namespace; /sys may be
        // mounted for another one, so its word yields to them.
        bool running = flags[name] & IFF_RUNNING;
        // Passing true leaves just the state text to decide. The text is replaced when the two
        // disagree; otherwise the original word, such as "unknown", is kept for display.
        if (running != lanInterfaceKernelUp(true, oper))
            oper = running ? "up" : "down";
        bool up = lanInterfaceKernelUp(flags[name] & IFF_UP, oper);
        LANScanNetwork base;
        base.Interface = name;
        base.LinkType = linkType;
        base.LinkLabel = label;
        base.LinkUp = up;
        base.OperState = oper;
        bool any = false;
        for (const auto& net : addrs[name]) {
            // An interface whose addresses are all public adds nothing here and falls through to
            // the no-address row below.
            if ((net.addr >> 24) == 127 || !isPrivateLANIPv4(net.addr))
                continue;
            LANScanNetwork r = base;
            // Carries the interface's own address rather than the network's, so that the sweep can
            // leave this host out.
            r.CIDR = ipv4Text(net.addr) + "/" + std::to_string(net.prefix);
            // Link state is tested before size, so a disconnected interface on a wide net gives
            // the link as its reason. The size limit matches hostsInIPv4Net, which would return no
            // hosts for a /22.
            if (!up) {
                r.Skipped = true;
                r.Reason = "网卡未连接";
            } else if (net.prefix < 23 || (std::uint64_t{1} << (32 - net.prefix)) > 512) {
                r.Skipped = true;
                r.Reason = "网段过大，避免主动扫描";
            }
            out.push_back(std::move(r));
            any = true;
        }
        if (!any) {
            LANScanNetwork r = base;
            r.Skipped = true;
            r.Reason = up ? "未获取到局域网 IPv4 地址" : "网卡未连接";
            out.push_back(std::move(r));
        }
    }
    return out;
}

// The result counts hosts tried, not hosts that exist; whether a send succeeded is not looked at.
// Unusable CIDR text gives 0.
std::int64_t warmLANNeighbors(const base::ContextPtr& ctx, const std::string& cidr) {
    auto net = parseIPv4Net(cidr);
    if (!net)
        return 0;
    std::int64_t started = 0;
    std::string self = ipv4Text(net->addr);
    // A poke is one non-blocking send: the kernel queues it behind the
    // address resolution, so pokes go one after another without waiting.
    for (const auto& host : hostsInIPv4Net(*net)) {
        if (host == self)
            continue;
        // Cancellation returns the count so far and skips the settling wait at the end.
        if (ctx->Done())
            return started;
        ++started;
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0)
            continue;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        // Nothing needs to listen on this port, as sending is what makes the kernel resolve the
        // neighbour's hardware address.
        to.sin_port = htons(9);
        inet_pton(AF_INET, host.c_str(), &to.sin_addr);
        const char zero = 0;
        (void)::sendto(fd, &zero, 1, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to);
        ::close(fd);
    }
    // Gives address resolution time to finish, so a neighbour dump taken afterwards can see the
    // new entries.
    ctx->WaitFor(std::chrono::milliseconds(250));
    return started;
}

std::set<std::string> icmpPings(const base::ContextPtr& ctx, const std::vector<std::string>& ips,
                                std::chrono::milliseconds limit) {
    std::set<std::string> answered;
    if (ips.empty())
        return answered;
    // Without the raw-socket privilege no host counts as answering: an
    // unprivileged ICMP endpoint "connects" to any address at once, so it
    // proves nothing, and the UDP pokes alone fill the neighbour table.
    int fd = ::socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0)
        return answered;
    // One socket, up to 32 probes outstanding; a reply counts only for the
    // address it came from, with our identifier and that probe's sequence.
    struct Probe {
        std::uint16_t seq;
        Clock::time_point deadline;
    };
    // Keyed by host-order address, so one address has at most one probe outstanding. An entry
    // leaves when its reply arrives or its deadline passes, which frees a slot for the next
    // address.
    std::map<std::uint32_t, Probe> inflight;
    std::size_t next = 0;
    unsigned char buf[1500];
    for (;;) {
        // Tops the window up on each pass instead of sending in fixed batches. After cancellation
        // no new probes go out, but those already sent are still awaited until their deadlines.
        while (inflight.size() < static_cast<std::size_t>(kLANSweepParallel) && next < ips.size() && !ctx->Done()) {
            // The index moves on before any check, so an address that is malformed, already in
            // flight or fails to send is passed over without a retry and the loop still ends.
            auto addr = parseIPv4(ips[next++]);
            if (!addr || inflight.count(*addr))
                continue;
            std::uint16_t seq = nowSequence();
            auto req = echoRequest(seq);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_addr.s_addr = htonl(*addr);
            if (::sendto(fd, req.data(), req.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
                continue;
            inflight[*addr] = Probe{seq, Clock::now() + limit};
        }
        if (inflight.empty() && (next >= ips.size() || ctx->Done()))
            break;
        if (inflight.empty())
            continue;
        // The earliest deadline limits how long poll may sleep. The map is known to be non-empty
        // here, which dereferencing the result requires.
        auto first = std::min_element(inflight.begin(), inflight.end(), [](const auto& a, const auto& b) {
                         return a.second.deadline < b.second.deadline;
                     })->second.deadline;
        // Late (a busy machine), the replies already waiting still count.
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(first - Clock::now()).count() + 1;
        // The extra millisecond above makes up for truncation: with 9.6 ms left the wait is 10,
        // not 9, so poll does not wake early and spin.
        pollfd p{fd, POLLIN, 0};
        // A deadline already past is clamped to zero, because poll treats a negative timeout as
        // "wait forever".
        if (::poll(&p, 1, static_cast<int>(std::max<decltype(wait)>(wait, 0))) > 0) {
            // Drains the queue in one go; the socket is non-blocking, so an empty queue ends the
            // loop with an error return instead of a stall.
            for (;;) {
                sockaddr_in from{};
                socklen_t fl = sizeof from;
                ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
                if (n <= 0)
                    break;
                // A raw IPv4 socket delivers the IP header too. Its length is in 32-bit words: 5
                // means 20 bytes, so with the 8-byte ICMP header at least 28 bytes must have
                // arrived.
                std::size_t ihl = static_cast<std::size_t>(buf[0] & 0x0f) * 4;
                if (static_cast<std::size_t>(n) < ihl + 8)
                    continue;
                const unsigned char* icmp = buf + ihl;
                std::uint16_t id = static_cast<std::uint16_t>(icmp[4] << 8 | icmp[5]);
                std::uint16_t seq = static_cast<std::uint16_t>(icmp[6] << 8 | icmp[7]);
                auto it = inflight.find(ntohl(from.sin_addr.s_addr));
                // The raw socket also sees ICMP traffic meant for other programs, hence the
                // checks. Type 0 with code 0 is an echo reply; one that arrives after its probe
                // expired finds no entry and is dropped.
                if (icmp[0] != 0 || icmp[1] != 0 || id != 1 || it == inflight.end() || it->second.seq != seq)
                    continue;
                // The key is read before the erase, which invalidates the iterator.
                answered.insert(ipv4Text(it->first));
                inflight.erase(it);
            }
        }
        auto now = Clock::now();
        // Expiry comes after the drain, so a reply that was already queued when its deadline
        // passed is still counted.
        std::erase_if(inflight, [&](const auto& kv) { return kv.second.deadline <= now; });
    }
    ::close(fd);
    return answered;
}

// Runs the UDP pokes, then the pings, over the same hosts. The result adds both counts, so a host
// that was poked and also answered contributes two. The answered pointer may be null.
std::int64_t warmNeighborsWithICMP(const base::ContextPtr& ctx, const std::string& cidr,
                                   std::set<std::string>* answered) {
    auto net = parseIPv4Net(cidr);
    if (!net)
        return 0;
    auto hosts = hostsInIPv4Net(*net);
    // Stops before any traffic when the net is too wide or has no host addresses.
    if (hosts.empty())
        return 0;
    std::int64_t pokes = warmLANNeighbors(ctx, cidr);
    auto answers = icmpPings(ctx, hosts, kLANProbeLimit);
    ctx->WaitFor(std::chrono::milliseconds(100));
    // Counted before the merge, which moves elements out of the answers and would leave the count
    // too low. The merge adds to whatever the caller's set already holds.
    auto count = static_cast<std::int64_t>(answers.size());
    if (answered)
        answered->merge(answers);
    return pokes + count;
}

std::vector<LANDevice> readNetlinkNeighborDevices() {
    std::vector<LANDevice> out;
    for (const auto& r : dumpNeighbors()) {
        if (r.family != AF_INET)
            continue;
        std::uint32_t a = 0;
        // Accepts a plain 4-byte address or a 16-byte one in the IPv4-mapped form, ten zero bytes
        // and then ff ff, whose last four bytes are the address. Other lengths are skipped.
        if (r.dst.size() == 4)
            a = static_cast<std::uint32_t>(r.dst[0]) << 24 | r.dst[1] << 16 | r.dst[2] << 8 | r.dst[3];
        else if (r.dst.size() == 16 && std::all_of(r.dst.begin(), r.dst.begin() + 10, [](auto b) { return b == 0; }) &&
                 r.dst[10] == 0xff && r.dst[11] == 0xff)
            a = static_cast<std::uint32_t>(r.dst[12]) << 24 | r.dst[13] << 16 | r.dst[14] << 8 | r.dst[15];
        else
            continue;
        if ((a >> 24) == 127 || !isPrivateLANIPv4(a))
            continue;
        std::string mac = macText(r.lladdr.data(), r.lladdr.size());
        // Entries still being resolved may have no hardware address or an all-zero one; neither
        // identifies a device.
        if (mac.empty() || mac == "00:00:00:00:00:00")
            continue;
        LANDevice d;
        d.IP = ipv4Text(a);
        d.MAC = mac;
        d.Interface = r.ifname;
        d.VendorHint = macAddressHint(mac);
        d.Reachability = lanNeighborStateName(r.state);
        out.push_back(std::move(d));
    }
    // Names are looked up last, so the time goes to devices that passed the filters above.
    fillLANHostnames(out);
    return out;
}

std::vector<LANDevice> readARPDevices(const std::string& path) {
    std::vector<LANDevice> out;
    auto text = base::ReadBoundedFile(path, SIZE_MAX);
    if (!text)
        return out;
    std::istringstream in(*text);
    auto monitored = monitoredLANInterfaceSet();
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        auto f = splitFields(line);
        // The columns are IP, hardware type, flags, hardware address, mask and device, so fields
        // 0, 2, 3 and 5 are the ones used below.
        if (f.size() < 6)
            continue;
        std::string flagsText = f[2];
        if (flagsText.rfind("0x", 0) == 0 || flagsText.rfind("0X", 0) == 0)
            flagsText = flagsText.substr(2);
        char* end = nullptr;
        unsigned long flags = std::strtoul(flagsText.c_str(), &end, 16);
        // The end pointer must reach the end of the text, so "2z" is refused. Flags of zero mark
        // an entry that was not resolved.
        if (flagsText.empty() || *end != '\0' || flags == 0)
            continue;
        if (!isMonitoredLANInterface(monitored, f[5]) || !parseIPv4(f[0]))
            continue;
        std::string mac = base::ToLowerASCII(f[3]);
        if (mac == "00:00:00:00:00:00")
            continue;
        LANDevice d;
        d.IP = f[0];
        d.MAC = mac;
        d.Interface = f[5];
        d.VendorHint = macAddressHint(mac);
        // This table carries no neighbour state, so a fixed word stands where the netlink reader
        // gives the state name.
        d.Reachability = "arp-cache";
        out.push_back(std::move(d));
    }
    fillLANHostnames(out);
    return out;
}

// The fallback runs when netlink yields no devices, whether the dump failed or everything was
// filtered out. The two sources are not merged.
std::vector<LANDevice> readLANNeighborDevices() {
    auto entries = readNetlinkNeighborDevices();
    if (!entries.empty())
        return entries;
    return readARPDevices();
}

std::map<std::string, std::vector<std::string>> readIPv6Neighbors() {
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& r : dumpNeighbors()) {
        if (r.family != AF_INET6 || r.dst.size() != 16 || !isTrackableIPv6(r.dst.data()))
            continue;
        std::string mac = macText(r.lladdr.data(), r.lladdr.size());
        if (mac.empty() || mac == "00:00:00:00:00:00")
            continue;
        char buf[INET6_ADDRSTRLEN];
        if (!inet_ntop(AF_INET6, r.dst.data(), buf, sizeof buf))
            continue;
        // One device commonly holds several IPv6 addresses, such as a link-local and a global one,
        // so they are grouped by MAC. An address already listed for that MAC is not added again.
        auto& list = out[mac];
        if (std::find(list.begin(), list.end(), buf) == list.end())
            list.emplace_back(buf);
    }
    return out;
}

std::vector<std::string> dhcpLeasePatterns() {
    // A set variable replaces the built-in list rather than extending it; an empty value counts as
    // unset.
    if (const char* env = std::getenv("VANTORO_DHCP_LEASE_FILES"); env && *env)
        return lantext::splitPathList(env);
    return {"/var/lib/misc/dnsmasq.leases", "/tmp/dhcp.leases", "/var/lib/dnsmasq/dnsmasq.leases",
            "/tmp/dnsmasq.leases", "/var/lib/NetworkManager/dnsmasq-*.leases"};
}

// A null filter accepts every MAC. Entries already in the table are kept, so the first name found
// for a MAC wins over later lines and later files.
void readDHCPLeaseFile(const std::string& path, std::map<std::string, std::string>& table,
                       const std::set<std::string>* only) {
    (void)base::ReadBoundedLines(path, kLeaseFileMax, kLeaseLineMax, [&](std::string_view line) {
        // Fields 2 and 4 of "expiry MAC IP host client-id".
        std::string_view f[4];
        std::size_t n = 0;
        while (n < 4) {
            line = base::TrimSpace(line);
            if (line.empty())
                return;
            std::size_t end = 0;
            while (end < line.size() && !std::isspace(static_cast<unsigned char>(line[end])))
                ++end;
            f[n++] = line.substr(0, end);
            line.remove_prefix(end);
        }
        std::string mac = normalizeMAC(f[1]);
        // A lone "*" stands for a client that gave no host name.
        if (mac.empty() || f[3] == "*" || (only && !only->count(mac)) || table.count(mac))
            return;
        // A name made up of nothing but control characters is not stored, which leaves the MAC
        // open to a later line with a usable name.
        if (std::string host = base::StripControls(f[3]); !host.empty())
            table.emplace(mac, std::move(host));  // the copy holds no spare capacity
    });
}

// Pattern order is priority, because the first name for a MAC stays. A pattern that matches no
// file adds nothing.
std::map<std::string, std::string> readDHCPLeases(const std::set<std::string>* only) {
    std::map<std::string, std::string> table;
    for (const auto& pattern : dhcpLeasePatterns()) {
        glob_t g{};
        if (::glob(pattern.c_str(), 0, nullptr, &g) == 0)
            for (std::size_t i = 0; i < g.gl_pathc; ++i)
                readDHCPLeaseFile(g.gl_pathv[i], table, only);
        ::globfree(&g);
    }
    return table;
}

std::string lookupLANHostname(const std::string& ip) {
    auto names = base::dns::LookupAddr(base::Context::Background(), ip, kLANHostnameLimit);
    // A failed lookup and an address without a name look the same to callers: both give an empty
    // string.
    if (!names.ok() || names->empty())
        return "";
    std::string name = base::StripControls(names->front());
    // Reverse lookups return fully qualified names with a closing dot; "nas.lan." becomes
    // "nas.lan".
    if (!name.empty() && name.back() == '.')
        name.pop_back();
    return name;
}

void fillLANHostnames(std::vector<LANDevice>& entries) {
    // Each lookup has its own 200 ms; running several at once keeps a scan
    // of many neighbours from holding the store lock for seconds.
    std::atomic<std::size_t> next{0};
    // No more workers than entries are started, and none for an empty list. With 32 entries and 16
    // workers, lookups that all time out take about two rounds.
    int workers = std::min<int>(kHostnameParallel, static_cast<int>(entries.size()));
    base::TaskGroup tasks;
    for (int i = 0; i < workers; ++i)
        tasks.Go([&] {
            // The atomic counter hands each index to one worker, so the workers write to different
            // elements and need no lock. The vector must not change size while they run.
            for (std::size_t k = next++; k < entries.size(); k = next++)
                entries[k].Hostname = lookupLANHostname(entries[k].IP);
        });
    // The workers hold references to the counter and the entries, so they must finish before this
    // function returns.
    tasks.Wait();
}

}  // namespace probe
