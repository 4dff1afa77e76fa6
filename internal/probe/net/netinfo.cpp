/*
 * Assembles a picture of the machine's network from the platform API, the kernel's interface lists
 * and files under /sys and /proc, and a cache of public addresses. probeNetworkInfo drives it: the
 * platform status is fetched first, because collectInterfaces lays it over each interface it
 * builds, and routes and egress addresses are added afterwards. The flag haveSDK travels with the
 * status and tells whether its fields mean anything. A source that fails leaves its fields empty
 * or leads to a fallback, so the probe as a whole returns no error.
 */
#include "probe/net/netinfo.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

#include "base/boundedfile.hpp"
#include "base/strings.hpp"
#include "logger/logger.hpp"
#include "probe/core/command.hpp"
#include "probe/net/publicip.hpp"
#include "qmbsdk/qmbsdk.hpp"

extern char** environ;

namespace probe {

namespace {

bool startsWith(const std::string& s, const char* p) {
    return s.rfind(p, 0) == 0;
}

// Splits on runs of white space, so column padding in the kernel's tables does not matter; a blank
// line gives an empty vector.
std::vector<std::string> fields(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    std::string f;
    while (in >> f)
        out.push_back(f);
    return out;
}

// Kernel files, read as they are; through a descriptor closed on exec, which
// std::ifstream cannot ask for.
bool readFile(const std::string& path, std::string& out) {
    auto text = base::ReadBoundedFile(path, SIZE_MAX);
    // out is left untouched on failure; readFileOrEmpty relies on this to return an empty string.
    if (!text)
        return false;
    out = std::move(*text);
    return true;
}

// Makes an unreadable file look like an empty one, so the table parsers simply find no lines.
std::string readFileOrEmpty(const std::string& path) {
    std::string out;
    readFile(path, out);
    return out;
}

// Demands exactly 2 * n digits. "fe" becomes 15 * 16 + 14 = 254. A bad digit is noticed only when
// reached, so out may be partly written and is usable only after true.
bool decodeHexBytes(const std::string& hex, unsigned char* out, size_t n) {
    if (hex.size() != 2 * n)
        return false;
    for (size_t i = 0; i < n; ++i) {
        int hi = base::HexDigit(hex[2 * i]), lo = base::HexDigit(hex[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out[i] = static_cast<unsigned char>(hi * 16 + lo);
    }
    return true;
}

// b must point to 16 bytes in network order. INET6_ADDRSTRLEN has room for the longest text and
// its terminator.
std::string ipv6Text(const unsigned char* b) {
    char buf[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, b, buf, sizeof buf);
    return buf;
}

std::string ipv4Text(const unsigned char* b) {
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, b, buf, sizeof buf);
    return buf;
}

int maskBits(const unsigned char* m, size_t n) {
    int bits = 0;
    for (size_t i = 0; i < n; ++i)
        bits += __builtin_popcount(m[i]);
    return bits;
}

// The system's interface names in index order; false when unreadable.
bool systemInterfaceNames(std::vector<std::string>& out) {
    struct if_nameindex* list = if_nameindex();
    if (!list)
        return false;
    // The array ends with an entry of index 0 and a null name. The names belong to the list, so
    // they are copied before it is freed.
    for (auto* p = list; p->if_index != 0 && p->if_name; ++p)
        out.emplace_back(p->if_name);
    if_freenameindex(list);
    return true;
}

// The order of the result is fixed by the tests below; flags of 0, as after a failed ioctl, give
// an empty list.
std::vector<std::string> interfaceFlags(unsigned flags) {
    std::vector<std::string> out;
    if (flags & IFF_UP)
        out.push_back("up");
    if (flags & IFF_BROADCAST)
        out.push_back("broadcast");
    if (flags & IFF_LOOPBACK)
        out.push_back("loopback");
    if (flags & IFF_POINTOPOINT)
        out.push_back("point_to_point");
    if (flags & IFF_MULTICAST)
        out.push_back("multicast");
    return out;
}

// Collects what the kernel knows about one interface. addrs is borrowed from the caller and may be
// null; the loop then finds nothing and the fallbacks at the end supply the hardware and IP
// addresses.
InterfaceInfo buildInterface(const std::string& name, ifaddrs* addrs) {
    InterfaceInfo info;
    auto [label, linkType] = nicMetaForName(name);
    info.Name = name;
    info.Label = label;
    info.LinkType = linkType;
    info.Present = true;

    unsigned flags = 0;
    // The socket is only a handle for the two ioctls; nothing is sent through it. If it cannot be
    // opened, MTU keeps its default and flags stay 0.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        ifreq req{};
        // Copying at most IFNAMSIZ - 1 bytes into a zeroed request keeps the name terminated.
        std::strncpy(req.ifr_name, name.c_str(), IFNAMSIZ - 1);
        if (ioctl(fd, SIOCGIFMTU, &req) == 0)
            info.MTU = req.ifr_mtu;
        // MTU and flags share a union inside ifreq, so the first answer is cleared and the name is
        // set again.
        std::memset(&req, 0, sizeof req);
        std::strncpy(req.ifr_name, name.c_str(), IFNAMSIZ - 1);
        // ifr_flags is a signed short; going through unsigned short keeps its top bit from
        // spreading into the upper half of flags.
        if (ioctl(fd, SIOCGIFFLAGS, &req) == 0)
            flags = static_cast<unsigned short>(req.ifr_flags);
        close(fd);
    }

    // An interface appears once for each of its addresses, so the whole list is walked. Entries
    // may carry a null ifa_addr, which must be ruled out before the family is read.
    for (ifaddrs* a = addrs; a; a = a->ifa_next) {
        if (!a->ifa_name || name != a->ifa_name || !a->ifa_addr)
            continue;
        int fam = a->ifa_addr->sa_family;
        if (fam == AF_PACKET) {
            auto* ll = reinterpret_cast<sockaddr_ll*>(a->ifa_addr);
            // Only six-byte link addresses fit the format: 17 characters and a terminator fill the
            // 18-byte buffer. An all-zero address is dropped, which leaves the field open for the
            // fallback below.
            if (ll->sll_halen == 6) {
                char buf[18];
                std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", ll->sll_addr[0], ll->sll_addr[1],
                              ll->sll_addr[2], ll->sll_addr[3], ll->sll_addr[4], ll->sll_addr[5]);
                bool zero = std::all_of(ll->sll_addr, ll->sll_addr + 6, [](unsigned char c) { return c == 0; });
                if (!zero)
                    info.HardwareAddr = buf;
            }
        } else if (fam == AF_INET) {
            auto* sa = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
            // Without a netmask the address counts as a single host, /32 here and /128 for IPv6.
            int bits = 32;
            if (a->ifa_netmask)
                bits = maskBits(
                    reinterpret_cast<unsigned char*>(&reinterpret_cast<sockaddr_in*>(a->ifa_netmask)->sin_addr), 4);
            info.IPv4.push_back(ipv4Text(reinterpret_cast<unsigned char*>(&sa->sin_addr)) + "/" + std::to_string(bits));
        } else if (fam == AF_INET6) {
            auto* sa = reinterpret_cast<sockaddr_in6*>(a->ifa_addr);
            auto* b = reinterpret_cast<unsigned char*>(&sa->sin6_addr);
            int bits = 128;
            if (a->ifa_netmask)
                bits = maskBits(
                    reinterpret_cast<unsigned char*>(&reinterpret_cast<sockaddr_in6*>(a->ifa_netmask)->sin6_addr), 16);
            // An IPv4-mapped address keeps its IPv4 part in the last four bytes and is listed as
            // IPv4. The prefix loses the 96 leading bits: /120 becomes /24, and anything up to /96
            // becomes /0.
            if (IN6_IS_ADDR_V4MAPPED(&sa->sin6_addr))
                info.IPv4.push_back(ipv4Text(b + 12) + "/" + std::to_string(bits > 96 ? bits - 96 : 0));
            else
                info.IPv6.push_back(ipv6Text(b) + "/" + std::to_string(bits));
        }
    }
    if (info.HardwareAddr.empty())
        info.HardwareAddr = readMACFromSys(name);
    info.OperState = readOperState(name);
    info.Flags = interfaceFlags(flags);
    // Runs only when both lists are empty, so an interface with just one family never starts the
    // external command. A link-local IPv6 address from getifaddrs is enough to skip it, although
    // the fallback itself would leave such an address out.
    if (info.IPv4.empty() && info.IPv6.empty()) {
        auto [v4, v6] = readIPsFromSys(name);
        info.IPv4 = std::move(v4);
        info.IPv6 = std::move(v6);
    }
    return info;
}

}  // namespace

const std::vector<std::string> kDetectionNotes = {
    "结果以当前容器网络命名空间为准，建议使用 host 网络模式。",
    "界面自动展示当前宿主的物理有线和 Wi-Fi 网卡。",
    "出口地区主要用于判断代理是否启用以及流量分流是否符合预期。",
};

// out is written only on success, so after false the caller still holds its defaults. The fields
// are copied one by one into local types, which keeps the qmbsdk header out of netinfo.hpp.
bool fetchPlatformStatus(const base::ContextPtr& ctx, PlatformNetStatus& out) {
    if (!qmbsdk::Available()) {
        logger::Info("sdk not available (socket or certs missing)");
        return false;
    }
    auto st = qmbsdk::FetchNetworkStatus(ctx);
    if (!st.ok()) {
        logger::Warn("sdk FetchNetworkStatus failed: {}", st.error().text());
        return false;
    }
    const auto& v = st.value();
    logger::Info("sdk ok: hasInternet={} wired={} wireless={} connectivity={} wifi={}", v.HasInternet, v.WiredStatus,
                 v.WirelessStatus, v.Connectivity, v.Wifi.SSID);
    out.HasInternet = v.HasInternet;
    out.WiredStatus = v.WiredStatus;
    out.WirelessStatus = v.WirelessStatus;
    out.LinkSpeedBps = v.LinkSpeedBps;
    out.Wifi.SSID = v.Wifi.SSID;
    out.Wifi.Signal = v.Wifi.Signal;
    out.Connectivity = v.Connectivity;
    return true;
}

std::string firstNonEmpty(std::initializer_list<std::string> texts) {
    for (const auto& t : texts)
        if (!base::TrimSpace(t).empty())
            return t;
    return "";
}

// The prefix includes its final dot, so only names with a further label after it are blanked;
// others are returned trimmed.
std::string sanitizeHostname(const std::string& name) {
    std::string h(base::TrimSpace(name));
    if (startsWith(h, "cloud.mossfox.app."))
        return "";
    return h;
}

// "lo" must match exactly, the rest are prefixes: "veth12ab" is ignored, while "br0" passes
// because the entry is "br-". Passing is not enough to be monitored, since autoMonitoredNICs also
// needs a known link type.
bool shouldIgnoreInterface(const std::string& name) {
    if (name.empty() || name == "lo")
        return true;
    for (const char* p : {"br-", "docker", "veth", "qmb-br-", "qmv-", "virbr", "tun", "tap", "tavik-"})
        if (startsWith(name, p))
            return true;
    return false;
}

// Goes by the name alone: "wlp4s0" is wifi, "enp2s0" and "eth0" are wired, and "bond0" has no
// type.
std::string inferLinkType(const std::string& name) {
    if (startsWith(name, "wl"))
        return "wifi";
    if (startsWith(name, "en") || startsWith(name, "eth"))
        return "wired";
    return "";
}

std::pair<std::string, std::string> nicMetaForName(const std::string& name) {
    std::string t = inferLinkType(name);
    if (t == "wifi")
        return {"Wi-Fi", "wifi"};
    if (t == "wired")
        return {"有线", "wired"};
    // An unrecognised interface shows its own name as the label.
    return {name, ""};
}

// The first usable name of each type wins, so the input order matters: {"lo", "wlan0", "eth0",
// "eth1"} gives {"eth0", "wlan0"}.
std::vector<std::string> autoMonitoredNICs(const std::vector<std::string>& names) {
    std::string wired, wifi;
    for (const auto& n : names) {
        if (shouldIgnoreInterface(n))
            continue;
        std::string t = inferLinkType(n);
        if (t == "wired" && wired.empty())
            wired = n;
        else if (t == "wifi" && wifi.empty())
            wifi = n;
    }
    std::vector<std::string> out;
    if (!wired.empty())
        out.push_back(wired);
    if (!wifi.empty())
        out.push_back(wifi);
    return out;
}

std::vector<std::string> autoMonitoredNICNames() {
    std::vector<std::string> names;
    if (!systemInterfaceNames(names))
        return {};
    return autoMonitoredNICs(names);
}

// Can only downgrade "connected"; every other status passes unchanged. An operState of "unknown"
// does not count as down, so an unreadable state file alone does not disconnect a link that has an
// address.
std::string reconcileStatus(const std::string& status, const std::string& operState, bool hasAddr) {
    if (status == "connected" && (operState == "down" || !hasAddr))
        return "disconnected";
    return status;
}

// Lays the platform's status over one interface, chosen by LinkType; an interface without a type
// is returned as it came. The speed is set only if the link still counts as connected after
// reconcileStatus, whereas the SSID and signal depend only on a non-empty SSID.
InterfaceInfo applySDKToInterface(bool haveSDK, InterfaceInfo info, const PlatformNetStatus& st) {
    if (!haveSDK)
        return info;
    // Read here rather than taken from info.OperState, because placeholder interfaces arrive
    // without that field.
    std::string oper = readOperState(info.Name);
    bool hasAddr = !info.IPv4.empty() || !info.IPv6.empty();
    if (info.LinkType == "wifi") {
        info.DeviceStatus = reconcileStatus(st.WirelessStatus, oper, hasAddr);
        if (info.DeviceStatus == "connected")
            info.LinkSpeedBps = st.LinkSpeedBps;
        if (!st.Wifi.SSID.empty()) {
            info.WifiSSID = st.Wifi.SSID;
            info.WifiSignal = st.Wifi.Signal;
        }
    } else if (info.LinkType == "wired") {
        info.DeviceStatus = reconcileStatus(st.WiredStatus, oper, hasAddr);
        if (info.DeviceStatus == "connected")
            info.LinkSpeedBps = st.LinkSpeedBps;
    }
    return info;
}

// Stands in when the interface list cannot be read. These entries have no addresses, so a platform
// status of "connected" comes out as "disconnected".
std::vector<InterfaceInfo> placeholderInterfaces(bool haveSDK, const PlatformNetStatus& st) {
    std::vector<InterfaceInfo> out;
    for (const char* n : {"enp2s0", "wlp4s0"}) {
        InterfaceInfo info;
        auto [label, linkType] = nicMetaForName(n);
        info.Name = n;
        info.Label = label;
        info.LinkType = linkType;
        info.Present = false;
        out.push_back(applySDKToInterface(haveSDK, std::move(info), st));
    }
    return out;
}

std::vector<InterfaceInfo> collectInterfaces(bool haveSDK, const PlatformNetStatus& st) {
    std::vector<std::string> names;
    if (!systemInterfaceNames(names))
        return placeholderInterfaces(haveSDK, st);
    ifaddrs* addrs = nullptr;
    // A failure here is not fatal: the pointer is reset to null, and buildInterface works with its
    // fallbacks.
    if (getifaddrs(&addrs) != 0)
        addrs = nullptr;
    std::vector<InterfaceInfo> out;
    for (const auto& n : autoMonitoredNICs(names))
        out.push_back(applySDKToInterface(haveSDK, buildInterface(n, addrs), st));
    // Freed only after the last interface is built, since they all read the same list; the results
    // hold copies. If no name qualifies, the result is empty and no placeholders are used.
    if (addrs)
        freeifaddrs(addrs);
    return out;
}

std::string readOperState(const std::string& name) {
    std::string s;
    if (!readFile("/sys/class/net/" + name + "/operstate", s))
        return "unknown";
    return base::ToLowerASCII(base::TrimSpace(s));
}

std::string readMACFromSys(const std::string& name) {
    std::string s;
    if (!readFile("/sys/class/net/" + name + "/address", s))
        return "";
    s = std::string(base::TrimSpace(s));
    if (s == "00:00:00:00:00:00")
        return "";
    return s;
}

// In the IPv6 table the first field is the address as 32 hex digits and the sixth is the interface
// name. The two families are independent: if `ip` fails, the IPv6 addresses are still returned.
std::pair<std::vector<std::string>, std::vector<std::string>> readIPsFromSys(const std::string& name,
                                                                             const std::string& ifInet6Path) {
    std::vector<std::string> v4, v6;
    std::istringstream in(readFileOrEmpty(ifInet6Path));
    std::string line;
    while (in && std::getline(in, line)) {
        auto f = fields(line);
        if (f.size() < 6 || f[5] != name || f[0].size() != 32)
            continue;
        unsigned char b[16];
        if (!decodeHexBytes(f[0], b, 16))
            continue;
        // Tests the top ten bits, fe80::/10: a second byte from 0x80 to 0xbf matches, but 0xc0
        // does not.
        if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80)
            continue;  // link-local
        v6.push_back(ipv6Text(b));
    }
    auto out = execCommand("ip", {"-4", "addr", "show", name});
    if (out.ok()) {
        std::istringstream ls(out.value());
        while (std::getline(ls, line)) {
            if (!startsWith(std::string(base::TrimSpace(line)), "inet "))
                continue;
            auto f = fields(line);
            if (f.size() >= 2)
                v4.push_back(f[1]);
        }
    }
    return {v4, v6};
}

base::Result<std::string> execCommand(const std::string& program, const std::vector<std::string>& args,
                                      std::chrono::milliseconds deadline) {
    // The context starts from Background, so the deadline alone limits the run and a caller's
    // cancellation does not reach it. The guard releases the context on every return path.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), deadline);
    base::CancelGuard release(cancel);
    std::string out;
    // The callback puts back the newline after each line, so the last line ends in one too.
    auto end = runCommand(
        ctx, program, args,
        [&](std::string_view line) {
            out.append(line);
            out.push_back('\n');
        },
        CommandOptions{1u << 20, 0});
    if (!end.ok())
        return base::Error("exec " + program + ": " + end.error().text());
    // Tested before the exit result so that a run stopped at the deadline is reported as such and
    // not as an ordinary failure. Every error path drops the output gathered so far.
    if (end.value().killed)
        return base::Error("exec " + program + ": deadline exceeded");
    if (!end.value().ok())
        return base::Error("exec " + program + ": " + end.value().failureText());
    return out;
}

std::string decodeIPv4Hex(const std::string& hex) {
    unsigned char b[4];
    if (!decodeHexBytes(std::string(base::TrimSpace(hex)), b, 4))
        return "";
    // The route table prints the address as a little-endian word, so the bytes are reversed:
    // "0101A8C0" gives 192.168.1.1.
    unsigned char r[4] = {b[3], b[2], b[1], b[0]};
    return ipv4Text(r);
}

// These digits are already in network order, so nothing is reversed here.
std::string decodeIPv6Hex(const std::string& hex) {
    unsigned char b[16];
    if (!decodeHexBytes(std::string(base::TrimSpace(hex)), b, 16))
        return "";
    return ipv6Text(b);
}

DefaultRoute readDefaultIPv4Route(const std::string& path) {
    std::istringstream in(readFileOrEmpty(path));
    std::string line;
    // The first line holds the column titles and is thrown away.
    if (!in || !std::getline(in, line))
        return {};
    while (std::getline(in, line)) {
        auto f = fields(line);
        // Field 1 is the destination and field 2 the gateway; the first line with an all-zero
        // destination wins, without comparing metrics.
        if (f.size() >= 3 && f[1] == "00000000")
            return {f[0], decodeIPv4Hex(f[2])};
    }
    return {};
}

DefaultRoute readDefaultIPv6Route(const std::string& path) {
    constexpr unsigned long kRouteReject = 0x0200;
    std::istringstream in(readFileOrEmpty(path));
    std::string line;
    while (in && std::getline(in, line)) {
        auto f = fields(line);
        // Both the address and the prefix length must be zero, because "::" with another length is
        // not the default route. This table has no title line, so parsing starts with the first
        // one.
        if (f.size() < 10 || f[0] != std::string(32, '0') || f[1] != "00")
            continue;
        // The kernel always lists an unreachable "::/0 dev lo"; it is no route out.
        unsigned long flags = std::strtoul(f[8].c_str(), nullptr, 16);
        if (flags & kRouteReject)
            continue;
        // The last field is the interface and the fifth the next hop.
        return {f.back(), decodeIPv6Hex(f[4])};
    }
    return {};
}

NetworkInfo probeNetworkInfo(const base::ContextPtr& ctx, publicIPCache& publicIP) {
    char host[256] = {};
    std::string hostname;
    // The buffer is zeroed and one byte is held back, so even a truncated name stays terminated.
    if (gethostname(host, sizeof host - 1) == 0)
        hostname = host;
    hostname = sanitizeHostname(hostname);

    PlatformNetStatus st;
    bool haveSDK = fetchPlatformStatus(ctx, st);

    NetworkInfo info;
    info.Hostname = hostname;
    info.Interfaces = collectInterfaces(haveSDK, st);
    auto pub = publicIP.get(ctx);
    // Stamped after the interfaces and the public addresses are in, so time spent waiting for them
    // does not make the result look older.
    info.GeneratedAt = localTimestamp();
    info.DefaultIPv4 = readDefaultIPv4Route();
    info.DefaultIPv6 = readDefaultIPv6Route();
    info.EgressIPv4 = pub.IPv4;
    info.EgressIPv6 = pub.IPv6;
    info.EgressIPv4Region = pub.IPv4Region;
    info.EgressIPv6Region = pub.IPv6Region;
    // NAT stays at its defaults; no STUN request is made from here.
    info.NAT = NATInfo{};
    // Without the platform's answer these fields keep their defaults instead of taking over empty
    // values from st.
    if (haveSDK) {
        info.PlatformConnectivity = st.Connectivity;
        info.HasInternet = st.HasInternet;
        info.WifiSSID = st.Wifi.SSID;
        info.WifiSignal = st.Wifi.Signal;
    }
    info.DetectionNotes = kDetectionNotes;
    return info;
}

}  // namespace probe
