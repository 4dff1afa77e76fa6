/*
 * Finds the addresses this host shows to mainland Chinese services, with their location and
 * carrier. lookupDomesticIPs runs an IPv4 and an IPv6 task side by side and gathers both in one
 * snapshot. IPv4 goes through a list of echo services until one gives an address without an error;
 * IPv6 looks at the local interfaces first and asks a service only when they hold no fitting
 * address. Failures travel in the Error text of an entry, and an exit located overseas counts as
 * one. The address range and location text checks at the end decide what passes as public or
 * mainland.
 */
#include "probe/net/domestic.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <set>

#include "base/json.hpp"
#include "base/strings.hpp"
#include "base/sync.hpp"
#include "base/urlescape.hpp"
#include "logger/logger.hpp"
#include "probe/core/answer.hpp"
#include "probe/net/ipv6avail.hpp"
#include "probe/net/netinfo.hpp"
#include "probe/net/publicip.hpp"

namespace probe {

using namespace std::chrono_literals;
using answer::blank;

const char* const kCarrierEchoLabel = "cip.cc";
const char* const kIPIPLabel = "ipip.net";

namespace {

constexpr const char* kMainlandAgent = "vantoro/1.0";
constexpr std::size_t kMainlandCap = 4096;

std::vector<std::string> words(const std::string& s) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            if (!cur.empty())
                out.push_back(std::move(cur));
            // A moved-from string has no specified content, so it is cleared before the next word
            // starts.
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    if (!cur.empty())
        out.push_back(std::move(cur));
    return out;
}

bool contains(const std::string& s, const char* part) {
    return s.find(part) != std::string::npos;
}

// Returns whatever response came back; callers check for a status of 400 or more themselves.
// Without ownAgent the request keeps its default user agent.
base::Result<httpc::Response> mainlandGet(const base::ContextPtr& ctx, httpc::Client& client, const std::string& url,
                                          bool ownAgent, std::size_t cap) {
    httpc::Request req;
    req.url = url;
    if (ownAgent)
        req.userAgent = kMainlandAgent;
    req.maxBodyBytes = cap;
    return client.Do(ctx, req);
}

std::string httpStatusText(int status) {
    return "HTTP " + std::to_string(status);
}

using Bytes = std::array<unsigned char, 16>;

// Sets Error alone, since no single source stands behind the failure.
DomesticIPEntry failedEntry(std::string error) {
    DomesticIPEntry e;
    e.Error = std::move(error);
    return e;
}

// Asks for the address over the given family, then for its location. How far it gets shows in the
// entry: a failed first step leaves no IP, a failed location leaves the IP together with an Error.
DomesticIPEntry viaZXINC(const base::ContextPtr& ctx, const domesticClients& clients, int family) {
    DomesticIPEntry e;
    e.Source = "zxinc";
    auto ip = fetchZXINCIP(ctx, family);
    if (!ip.ok()) {
        e.Error = ip.error().text();
        return e;
    }
    e.IP = *ip;
    e.HasPublicPath = isPublicIP(e.IP);
    // An address outside the public ranges is returned without a location query.
    if (!e.HasPublicPath)
        return e;
    auto where = fetchZXINCLocation(ctx, clients.mainland, e.IP);
    if (!where.ok()) {
        e.Error = where.error().text();
        return e;
    }
    std::string page = lookupPConlineLocation(ctx, clients.locations, e.IP);
    std::string location = normalizeDomesticLocation(firstNonEmpty({where->location, page}));
    // IPv4 is judged by the location text alone, while an IPv6 address in a known mainland range
    // passes whatever the text says.
    bool domestic = family == 4 ? isMainlandChinaLocation(location) : isDomesticIPv6Candidate(e.IP, location);
    if (domestic) {
        e.Location = location;
        e.ISP = where->carrier;
        return e;
    }
    // The message is built before the address is cleared, because it falls back to the address
    // when there is no location.
    e.Error = std::string(family == 4 ? "海外 IPv4 出口: " : "海外 IPv6 出口: ") + firstNonEmpty({location, e.IP});
    e.IP.clear();
    e.HasPublicPath = false;
    return e;
}

}  // namespace

// The echo services report the address a request arrives from, so the environment's proxy is left
// out: through it they would see the proxy's address instead. The family is fixed to IPv4;
// fetchZXINCIP builds a client of its own for IPv6.
httpc::ClientOptions domesticClientOptions() {
    httpc::ClientOptions o;
    o.timeout = 8s;
    o.connectTimeout = 4s;
    o.tlsHandshakeTimeout = 5s;
    o.responseHeaderTimeout = 6s;
    o.family = httpc::Family::IPv4;
    o.proxyFromEnvironment = false;
    return o;
}

// The order matters: lookupDomesticIPv4 tries the sources from the top and stops at the first
// answer.
const std::vector<domesticIPv4Source>& domesticIPv4Sources() {
    static const std::vector<domesticIPv4Source> sources = {
        {kCarrierEchoLabel, lookupDomesticIPv4ViaCarrierEcho},
        {kIPIPLabel, lookupDomesticIPv4ViaIPIP},
        {"zxinc", lookupDomesticIPv4ViaZXINC},
    };
    return sources;
}

// Reads "key : value" lines and ignores the rest. An address line "地址 : 中国 广东 深圳" gives Country
// 中国, Region 广东 and City 深圳. Only the IP is required; other fields may stay empty.
base::Result<EgressLookup> parseCarrierEchoResponse(const std::string& text) {
    EgressLookup r;
    std::size_t start = 0;
    // After a last line without a newline, start becomes size + 1, which ends the loop. A start
    // equal to the size still gets one pass, over an empty line.
    while (start <= text.size()) {
        auto nl = text.find('\n', start);
        std::string line(base::TrimSpace(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start)));
        start = nl == std::string::npos ? text.size() + 1 : nl + 1;
        // Splits at the first colon only, so a value with colons of its own, such as an IPv6
        // address, stays whole.
        auto colon = line.find(':');
        if (line.empty() || colon == std::string::npos)
            continue;
        std::string key(base::TrimSpace(line.substr(0, colon)));
        std::string value(base::TrimSpace(line.substr(colon + 1)));
        if (key == "IP") {
            r.IP = value;
        } else if (key.starts_with("地址")) {
            // Missing words leave the later fields empty, and words past the third are dropped.
            auto w = words(value);
            if (w.size() > 0)
                r.Country = w[0];
            if (w.size() > 1)
                r.Region = w[1];
            if (w.size() > 2)
                r.City = w[2];
        } else if (key.starts_with("运营商")) {
            r.ISP = value;
        }
    }
    if (r.IP.empty())
        return base::Error(std::string(kCarrierEchoLabel) + ": empty ip");
    return r;
}

base::Result<EgressLookup> fetchCarrierEcho(const base::ContextPtr& ctx, httpc::Client& mainland) {
    auto resp = mainlandGet(ctx, mainland, egressServices().carrierEchoBase + "/", true, kMainlandCap);
    if (!resp.ok())
        return resp.error();
    if (resp->status >= 400)
        return base::Error(std::string(kCarrierEchoLabel) + ": " + httpStatusText(resp->status));
    return parseCarrierEchoResponse(resp->body);
}

DomesticIPEntry lookupDomesticIPv4ViaCarrierEcho(const base::ContextPtr& ctx, const domesticClients& clients) {
    DomesticIPEntry e;
    e.Source = kCarrierEchoLabel;
    auto got = fetchCarrierEcho(ctx, clients.mainland);
    if (!got.ok()) {
        e.Error = got.error().text();
        return e;
    }
    auto addr = parseIPAddr(std::string(base::TrimSpace(got->IP)));
    // IPv4 addresses are held in their IPv4-mapped 16-byte form, so this turns away unreadable
    // text and real IPv6 alike.
    if (!addr || !addr->is4in6()) {
        e.Error = std::string(kCarrierEchoLabel) + " 未返回 IPv4";
        return e;
    }
    char text[INET_ADDRSTRLEN] = {};
    // The four IPv4 bytes sit at the end of the mapped form, from index 12. Printing them gives
    // one uniform spelling whatever the service wrote.
    inet_ntop(AF_INET, &addr->bytes[12], text, sizeof text);
    e.IP = text;
    e.HasPublicPath = isPublicIP(e.IP);
    std::string location(base::TrimSpace(got->Country + " " + got->Region + " " + got->City));
    // Overseas, the address stays in the entry and Error alone makes lookupDomesticIPv4 pass it
    // over.
    if (isMainlandChina(got->Country)) {
        e.Location = location;
        e.ISP = got->ISP;
    } else {
        e.Error = "海外出口: " + location;
    }
    return e;
}

DomesticIPEntry lookupDomesticIPv4ViaIPIP(const base::ContextPtr& ctx, const domesticClients& clients) {
    DomesticIPEntry e;
    e.Source = kIPIPLabel;
    auto resp = mainlandGet(ctx, clients.mainland, egressServices().ipipBase + "/json", false, kMainlandCap);
    if (!resp.ok()) {
        e.Error = resp.error().text();
        return e;
    }
    if (resp->status >= 400) {
        e.Error = httpStatusText(resp->status);
        return e;
    }
    auto j = base::DecodeFirstJSON(resp->body);
    if (!j.ok()) {
        e.Error = j.error().text();
        return e;
    }
    std::string ret, ip;
    std::vector<std::string> location;
    base::Json data;
    // The whole list is evaluated, left to right, before the loop looks at the first status. So
    // data is filled before its own fields are read, later reads run even after a failed one, and
    // the first failure in this order is reported.
    for (auto st :
         {answer::requireObject(*j, "object"), answer::readText(*j, "ret", ret), answer::readObject(*j, "data", data),
          answer::readText(data, "ip", ip), answer::readTextList(data, "location", location)})
        if (!st.ok()) {
            e.Error = st.error().text();
            return e;
        }
    e.IP = ip;
    e.HasPublicPath = isPublicIP(ip);
    auto parts = filterNonEmpty(location);
    std::string text(base::TrimSpace(answer::joinBlank(parts)));
    if (isMainlandChinaLocation(text)) {
        e.Location = text;
        // The last non-empty part of the list is taken as the carrier; it remains part of the
        // location text as well.
        if (!parts.empty())
            e.ISP = parts.back();
    } else {
        e.Error = "海外出口: " + text;
        e.IP.clear();
        e.HasPublicPath = false;
    }
    return e;
}

// Builds a client per call because the connection's family decides which of the host's addresses
// the service sees. The answer is a bare address, so a body cap of 128 bytes is enough.
base::Result<std::string> fetchZXINCIP(const base::ContextPtr& ctx, int family) {
    httpc::ClientOptions o;
    o.timeout = 6s;
    o.connectTimeout = 5s;
    o.family = family == 6 ? httpc::Family::IPv6 : httpc::Family::IPv4;
    o.proxyFromEnvironment = false;
    httpc::Client client(o);
    auto s = egressServices();
    auto resp = mainlandGet(ctx, client, (family == 6 ? s.zxincV6Base : s.zxincV4Base) + "/getip", true, 128);
    if (!resp.ok())
        return resp.error();
    if (resp->status >= 400)
        return base::Error(httpStatusText(resp->status));
    std::string ip(base::TrimSpace(resp->body));
    // An error page sent with a good status is caught here, before its text could pass as an
    // address.
    if (!answer::isIP(ip))
        return base::Error("invalid ip response");
    return ip;
}

// The address asked about travels in the query, so an IPv4 client can ask about an IPv6 address
// too.
base::Result<zxincLocation> fetchZXINCLocation(const base::ContextPtr& ctx, httpc::Client& mainland,
                                               const std::string& ip) {
    auto resp = mainlandGet(ctx, mainland,
                            egressServices().zxincLocationBase + "/api.php?type=json&ip=" + base::QueryEscape(ip), true,
                            kMainlandCap);
    if (!resp.ok())
        return resp.error();
    if (resp->status >= 400)
        return base::Error(httpStatusText(resp->status));
    auto j = base::DecodeFirstJSON(resp->body);
    if (!j.ok())
        return j.error();
    std::int64_t code = 0;
    base::Json data;
    std::string location, country, local;
    for (auto st : {answer::requireObject(*j, "object"), answer::readInt(*j, "code", code),
                    answer::readObject(*j, "data", data), answer::readText(data, "location", location),
                    answer::readText(data, "country", country), answer::readText(data, "local", local)})
        if (!st.ok())
            return st.error();
    // The service reports its own failures in this code, even under a good HTTP status.
    if (code != 0)
        return base::Error("query failed");
    return zxincLocation{firstNonEmpty({location, country}), local};
}

DomesticIPEntry lookupDomesticIPv4ViaZXINC(const base::ContextPtr& ctx, const domesticClients& clients) {
    return viaZXINC(ctx, clients, 4);
}

DomesticIPEntry lookupDomesticIPv6ViaZXINC(const base::ContextPtr& ctx, const domesticClients& clients) {
    return viaZXINC(ctx, clients, 6);
}

DomesticIPEntry lookupDomesticIPv4(const base::ContextPtr& ctx, const domesticClients& clients) {
    // The 8 seconds are shared by all sources, not granted to each, so a slow first source can use
    // up the time of the others. A cancelled caller ends the lookup too, as dctx derives from ctx.
    auto [dctx, cancel] = base::WithTimeout(ctx, 8s);
    base::CancelGuard release(cancel);
    std::string lastError;
    for (const auto& source : domesticIPv4Sources()) {
        if (dctx->Done())
            return failedEntry(firstNonEmpty({lastError, "国内 IPv4 查询超时"}));
        DomesticIPEntry e = source.lookup(dctx, clients);
        // Both conditions are needed: a source may return an address along with an Error, for
        // example when its location query failed, and then the next source gets its turn.
        if (!e.IP.empty() && e.Error.empty())
            return e;
        // The newest error text wins; a source that left none does not wipe out an earlier one.
        lastError = firstNonEmpty({e.Error, lastError});
    }
    return failedEntry(firstNonEmpty({lastError, "所有国内 IPv4 源均失败"}));
}

DomesticIPEntry lookupDomesticIPv6(const base::ContextPtr& ctx, const domesticClients& clients) {
    auto [dctx, cancel] = base::WithTimeout(ctx, 8s);
    base::CancelGuard release(cancel);
    return lookupDomesticIPv6ViaZXINC(dctx, clients);
}

// Needs no service to learn the address, only to locate it. No fitting interface address gives an
// empty IP without an Error, which sends lookupDomesticIPs on to the online lookup.
DomesticIPEntry lookupDomesticIPv6Local(const base::ContextPtr& ctx, const domesticClients& clients) {
    DomesticIPEntry e;
    e.Source = "local-nic";
    std::string ip = pickDomesticIPv6FromInterfaces();
    if (ip.empty())
        return e;
    e.IP = ip;
    // The address comes from isCNIPv6, whose ranges do not overlap those isPublicIPv6 refuses, so
    // no further check is needed.
    e.HasPublicPath = true;
    auto where = fetchZXINCLocation(ctx, clients.mainland, ip);
    // A failed location query is not reported: the address is still good, only without location
    // and carrier.
    if (!where.ok())
        return e;
    std::string page = lookupPConlineLocation(ctx, clients.locations, ip);
    e.Location = normalizeDomesticLocation(firstNonEmpty({where->location, page}));
    e.ISP = where->carrier;
    return e;
}

// The tasks write separate members of snap and so need no lock. They hold references to it and to
// the arguments, so Wait must come before the return.
DomesticIPSnapshot lookupDomesticIPs(const base::ContextPtr& ctx, const domesticClients& clients) {
    DomesticIPSnapshot snap;
    base::TaskGroup tasks;
    // A fault inside one task is logged and leaves its entries as far as
    // they were written; the other task and the caller go on.
    tasks.Go([&] {
        try {
            snap.IPv4 = lookupDomesticIPv4(ctx, clients);
        } catch (const std::exception& e) {
            logger::Error("panic in domestic IPv4 lookup: {}", e.what());
        } catch (...) {
            logger::Error("panic in domestic IPv4 lookup: {}", "unknown failure");
        }
    });
    tasks.Go([&] {
        try {
            snap.IPv6 = lookupDomesticIPv6Local(ctx, clients);
            if (snap.IPv6.IP.empty())
                snap.IPv6 = lookupDomesticIPv6(ctx, clients);
            // Runs last because it takes the address the two lookups above settled on, which may
            // be empty.
            snap.IPv6Avail = probeIPv6Availability(ctx, snap.IPv6.IP);
        } catch (const std::exception& e) {
            logger::Error("panic in domestic IPv6 lookup: {}", e.what());
        } catch (...) {
            logger::Error("panic in domestic IPv6 lookup: {}", "unknown failure");
        }
    });
    tasks.Wait();
    return snap;
}

// Returns the first IPv6 address on a monitored interface that pred accepts, or an empty string.
// Interfaces are tried in the order if_nameindex lists them, and a failure to list names or
// addresses also gives an empty string.
std::string firstMonitoredIPv6(const std::function<bool(const IPAddr&)>& pred) {
    std::vector<std::string> names;
    struct if_nameindex* list = if_nameindex();
    if (!list)
        return "";
    // The list ends with an entry of index 0 and a null name. The names are copied because
    // if_freenameindex releases them with the list.
    for (auto* p = list; p->if_index != 0 && p->if_name; ++p)
        names.emplace_back(p->if_name);
    if_freenameindex(list);
    auto monitored = autoMonitoredNICs(names);
    struct ifaddrs* addrs = nullptr;
    if (getifaddrs(&addrs) != 0)
        addrs = nullptr;
    std::string found;
    for (const auto& name : names) {
        if (std::find(monitored.begin(), monitored.end(), name) == monitored.end())
            continue;
        for (auto* a = addrs; a && found.empty(); a = a->ifa_next) {
            // getifaddrs may report an interface without an address, so the pointer is tested
            // before the family is read.
            if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET6 || !a->ifa_name || name != a->ifa_name)
                continue;
            IPAddr ip;
            std::memcpy(ip.bytes.data(), &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, 16);
            if (ip.is4in6() || !pred(ip))
                continue;
            char text[INET6_ADDRSTRLEN] = {};
            inet_ntop(AF_INET6, ip.bytes.data(), text, sizeof text);
            found = text;
        }
        if (!found.empty())
            break;
    }
    if (addrs)
        freeifaddrs(addrs);
    return found;
}

std::string pickDomesticIPv6FromInterfaces() {
    return firstMonitoredIPv6([](const IPAddr& ip) { return isCNIPv6(ip); });
}

// Text that is no address is not public. Mapped addresses go to the IPv4 rules, as isPublicIPv6
// would refuse them all.
bool isPublicIP(const std::string& ip) {
    auto addr = parseIPAddr(std::string(base::TrimSpace(ip)));
    if (!addr)
        return false;
    if (addr->is4in6()) {
        std::array<unsigned char, 4> v4;
        std::memcpy(v4.data(), &addr->bytes[12], 4);
        return isPublicIPv4(v4);
    }
    return isPublicIPv6(addr->bytes);
}

bool isPublicIPv6(const std::optional<std::array<unsigned char, 16>>& ip) {
    if (!ip)
        return false;
    IPAddr a;
    a.bytes = *ip;
    Bytes loopback{};
    loopback[15] = 1;
    Bytes mapped{};
    mapped[10] = mapped[11] = 0xff;
    // An address is public unless one of these prefixes matches. The number is the count of
    // leading bits compared: 7 bits of 0xfc also cover 0xfd, and 10 bits of fe80 reach up to febf.
    const std::pair<Bytes, int> special[] = {
        {Bytes{}, 128},
        {loopback, 128},
        {mapped, 96},
        {answer::prefixBytes({0x00, 0x64, 0xff, 0x9b}), 96},
        {answer::prefixBytes({0x01, 0x00}), 64},
        {answer::prefixBytes({0x20, 0x01, 0x0d, 0xb8}), 32},
        {answer::prefixBytes({0xfc}), 7},
        {answer::prefixBytes({0xfe, 0x80}), 10},
    };
    for (const auto& [p, bits] : special)
        if (a.in(p, bits))
            return false;
    return true;
}

bool isCNIPv6(const std::optional<IPAddr>& ip) {
    if (!ip || ip->is4in6())
        return false;
    // With 20 bits the match covers the first group and one hex digit of the second: 24 08 80
    // takes in 2408:8000 to 2408:8fff, and 24 08 takes in 2408:0000 to 2408:0fff.
    const std::pair<Bytes, int> mainland[] = {
        {answer::prefixBytes({0x24, 0x0e}), 20},
        {answer::prefixBytes({0x24, 0x08}), 20},
        {answer::prefixBytes({0x24, 0x08, 0x80}), 20},
        {answer::prefixBytes({0x24, 0x09}), 20},
        {answer::prefixBytes({0x24, 0x09, 0x80}), 20},
        {answer::prefixBytes({0x24, 0x00, 0x32, 0x00}), 32},
        {answer::prefixBytes({0x20, 0x01, 0x0d, 0xa8}), 32},
    };
    for (const auto& [p, bits] : mainland)
        if (ip->in(p, bits))
            return true;
    return false;
}

// The range check comes first, so an address in a known range passes even with an empty or foreign
// location text.
bool isDomesticIPv6Candidate(const std::string& ip, const std::string& location) {
    auto addr = parseIPAddr(std::string(base::TrimSpace(ip)));
    if (!addr || addr->is4in6())
        return false;
    if (isCNIPv6(addr))
        return true;
    return isMainlandChinaLocation(location);
}

bool isMainlandChinaLocation(const std::string& location) {
    std::string t(base::TrimSpace(location));
    if (t.empty())
        return false;
    // These names must be ruled out before the test for 中国, since a text such as "中国香港" contains
    // both.
    if (contains(t, "香港") || contains(t, "澳门") || contains(t, "台湾"))
        return false;
    // Lower case lets "Hong Kong, China" match the list below, which refuses it before "china"
    // could accept it.
    std::string lower = base::ToLowerASCII(t);
    for (const char* w : {"hong kong", "macao", "macau", "taiwan"})
        if (contains(lower, w))
            return false;
    return contains(t, "中国") || contains(lower, "china");
}

std::string normalizeDomesticLocation(const std::string& location) {
    std::string s = location;
    std::replace(s.begin(), s.end(), '\t', ' ');
    s = std::string(base::TrimSpace(answer::joinBlank(words(s))));
    const std::string unicom = " 中国联通";
    // The search restarts from the front after each removal, because joining the two ends could
    // form a new match. The pattern begins with a blank, so a text that starts with the carrier's
    // name keeps it there.
    for (auto at = s.find(unicom); at != std::string::npos; at = s.find(unicom))
        s.erase(at, unicom.size());
    return s;
}

}  // namespace probe
