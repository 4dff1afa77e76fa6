/*
 * Finds the public IPv4 and IPv6 addresses and their locations, and keeps the answer for 300
 * seconds. publicIPCache::get fetches the two addresses in turn, then locates both at the same
 * time. For one address, lookupIPLocation races three services and merges their answers field by
 * field. Failures show up as empty fields, not as errors. The service base URLs are one
 * process-wide record under servicesMu. A lookup can outlast the get that started it, so the owner
 * has to cancel the lifetime context and then wait for its task group.
 */
#include "probe/net/publicip.hpp"

#include <arpa/inet.h>

#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "base/httpclient.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "base/sync.hpp"
#include "base/urlescape.hpp"
#include "probe/core/answer.hpp"
#include "probe/net/netinfo.hpp"

namespace probe {

namespace {

constexpr auto kPublicIPCacheTTL = std::chrono::seconds(300);

// Rounds down to whole milliseconds but gives at least 1: 400 microseconds would become 0 and is
// raised to 1.
httpc::Millis millis(Duration d) {
    auto ms = std::chrono::duration_cast<httpc::Millis>(d);
    return ms.count() > 0 ? ms : httpc::Millis(1);
}

std::mutex servicesMu;
// Null until first use, so the environment is read then and not at program start.
OutsideServices* servicesPtr = nullptr;  // under servicesMu

// An unset or empty variable leaves the built-in default in place.
OutsideServices fromEnvironment() {
    OutsideServices s;
    auto env = [](const char* name, std::string& target) {
        const char* v = std::getenv(name);
        if (v && *v)
            target = v;
    };
    env("GEO_IPINFO_URL", s.ipInfoBase);
    env("GEO_IPWHOIS_URL", s.geoServiceCBase);
    env("GEO_IPSB_URL", s.geoServiceBBase);
    env("PUSHPLUS_SEND_URL", s.pushPlusSendURL);
    return s;
}

// The host (with port, if any) of a base URL: the service's label.
std::string hostOf(const std::string& base) {
    auto p = base.find("://");
    std::string rest = p == std::string::npos ? base : base.substr(p + 3);
    auto slash = rest.find('/');
    return slash == std::string::npos ? rest : rest.substr(0, slash);
}

// A text member: absent or null is empty; any other non-text fails.
bool textField(const base::Json& j, const char* key, std::string& out) {
    return !base::JSONReadFailed(base::ReadJSON(base::Member(j, key), out));
}

// The decoded object of a location answer; false for anything else.
bool fetchObject(const base::ContextPtr& ctx, const std::string& url, Duration timeout, base::Json& out) {
    auto [tctx, cancel] = base::WithTimeout(ctx, timeout);
    bool truncated = false;
    auto body = fetchJSON(tctx, url, timeout, &truncated);
    cancel();
    // A body cut at the size limit is refused even if the part received would parse.
    if (!body.ok() || truncated)
        return false;
    auto doc = base::DecodeJSON(body.value());
    if (!doc.ok() || !doc->is_object())
        return false;
    out = std::move(*doc);
    return true;
}

// The merge gains nothing from such an answer, since it holds only the address that was asked for.
EgressLocation failed(const std::string& ip) {
    EgressLocation loc;
    loc.IP = ip;
    return loc;
}

}  // namespace

OutsideServices outsideServices() {
    std::lock_guard lk(servicesMu);
    if (!servicesPtr)
        servicesPtr = new OutsideServices(fromEnvironment());
    return *servicesPtr;
}

// When this runs before the first outsideServices call, the environment is not read at all.
// Callers that already took a copy keep their old values.
void setOutsideServices(const OutsideServices& s) {
    std::lock_guard lk(servicesMu);
    if (!servicesPtr)
        servicesPtr = new OutsideServices(s);
    else
        *servicesPtr = s;
}

std::string fetchPublicIP(const base::ContextPtr& ctx, const std::string& url, const std::string& network,
                          Duration timeout) {
    httpc::ClientOptions o;
    o.timeout = millis(timeout);
    o.connectTimeout = millis(timeout);
    // Forcing the family makes the endpoint see, and report, an address of that family. Any
    // network other than "tcp6" means IPv4.
    o.family = network == "tcp6" ? httpc::Family::IPv6 : httpc::Family::IPv4;
    o.proxyFromEnvironment = true;
    httpc::Client client(o);
    httpc::Request req;
    req.url = url;
    req.maxBodyBytes = 64;
    auto resp = client.Do(ctx, req);
    if (!resp.ok())
        return "";
    std::string ip(base::TrimSpace(resp.value().body));
    // An error page is a failed lookup, not an address.
    if (!answer::isIP(ip))
        return "";
    return ip;
}

base::Result<std::string> fetchJSON(const base::ContextPtr& ctx, const std::string& url, Duration timeout,
                                    bool* truncated) {
    httpc::ClientOptions o;
    o.timeout = millis(timeout);
    httpc::Client client(o);
    httpc::Request req;
    req.url = url;
    req.maxBodyBytes = 4096;
    auto resp = client.Do(ctx, req);
    if (!resp.ok())
        return resp.error();
    // Left untouched when the request fails, so the caller has to initialise it.
    if (truncated)
        *truncated = resp.value().truncated;
    return std::move(resp.value().body);
}

EgressLocation lookupIPInfo(const base::ContextPtr& ctx, const std::string& ip, Duration timeout) {
    std::string base = outsideServices().ipInfoBase;
    base::Json j;
    if (!fetchObject(ctx, base + "/" + base::PathSegmentEscape(ip) + "/json", timeout, j))
        return failed(ip);
    std::string rip, city, region, country, org;
    // One field of the wrong type discards the whole answer, not just that field.
    if (!textField(j, "ip", rip) || !textField(j, "city", city) || !textField(j, "region", region) ||
        !textField(j, "country", country) || !textField(j, "org", org))
        return failed(ip);
    return {firstNonEmpty({rip, ip}), country, region, city, org, hostOf(base)};
}

EgressLocation lookupGeoServiceC(const base::ContextPtr& ctx, const std::string& ip, Duration timeout) {
    std::string base = outsideServices().geoServiceCBase;
    base::Json j;
    if (!fetchObject(ctx, base + "/" + base::PathSegmentEscape(ip), timeout, j))
        return failed(ip);
    std::string rip, country, region, city, isp, org;
    if (!textField(j, "ip", rip) || !textField(j, "country", country) || !textField(j, "region", region) ||
        !textField(j, "city", city))
        return failed(ip);
    auto conn = j.find("connection");
    // A missing or null connection is accepted and leaves the ISP empty; any other non-object
    // fails the lookup.
    if (conn != j.end() && !conn->is_null()) {
        if (!conn->is_object() || !textField(*conn, "isp", isp) || !textField(*conn, "org", org))
            return failed(ip);
    }
    return {firstNonEmpty({rip, ip}), country, region, city, firstNonEmpty({isp, org}), hostOf(base)};
}

EgressLocation lookupGeoServiceB(const base::ContextPtr& ctx, const std::string& ip, Duration timeout) {
    std::string base = outsideServices().geoServiceBBase;
    base::Json j;
    if (!fetchObject(ctx, base + "/geoip/" + base::PathSegmentEscape(ip), timeout, j))
        return failed(ip);
    std::string rip, country, region, city, isp;
    if (!textField(j, "ip", rip) || !textField(j, "country", country) || !textField(j, "region", region) ||
        !textField(j, "city", city) || !textField(j, "isp", isp))
        return failed(ip);
    return {firstNonEmpty({rip, ip}), country, region, city, isp, hostOf(base)};
}

EgressLocation lookupIPLocation(const base::ContextPtr& ctx, const std::string& ip, Duration timeout,
                                base::TaskGroup& tasks, const base::ContextPtr& lifetime) {
    if (base::TrimSpace(ip).empty())
        return {};
    struct resultWithIndex {
        int index;
        EgressLocation item;
    };
    // What the merge and the three lookups share.
    struct Race {
        std::mutex mu;
        std::condition_variable cv;
        std::deque<resultWithIndex> items;
        // Must equal the number of lookups started below; the one that brings it to 0 cleans up.
        int running = 3;
        base::CancelFunc cancel;
        base::CancelHook ownerHook;  // the owner's end cuts lookups still running
    };
    auto [rctx, rcancel] = base::WithCancel(ctx);
    auto race = std::make_shared<Race>();
    race->cancel = rcancel;
    race->ownerHook = lifetime->OnCancel(rcancel);
    using Lookup = EgressLocation (*)(const base::ContextPtr&, const std::string&, Duration);
    const Lookup lookups[3] = {lookupIPInfo, lookupGeoServiceC, lookupGeoServiceB};
    for (int i = 0; i < 3; ++i) {
        // A lookup may outlast the merge; its answer is then dropped.
        tasks.Go([race, rctx = rctx, ip, timeout, i, fn = lookups[i]] {
            EgressLocation item = fn(rctx, ip, timeout);
            std::unique_lock lk(race->mu);
            if (!rctx->Done()) {
                race->items.push_back({i, std::move(item)});
                race->cv.notify_all();
            }
            if (--race->running > 0)
                return;
            // Unlock before cancelling: cancelling can run the hook below, which takes the same
            // mutex.
            lk.unlock();
            race->ownerHook.reset();
            race->cancel();
        });
    }
    // Taking the mutex here keeps the wake-up from falling between the waiter's check and its
    // sleep.
    auto hook = rctx->OnCancel([race] {
        std::lock_guard lk(race->mu);
        race->cv.notify_all();
    });

    EgressLocation merged;
    merged.IP = ip;
    int got = 0;
    std::unique_lock lk(race->mu);
    for (;;) {
        // Queued answers are taken even after the context has ended, so the cancel by the last
        // lookup loses none of them.
        race->cv.wait(lk, [&] { return !race->items.empty() || rctx->Done(); });
        if (race->items.empty())
            break;  // the caller's context (or the owner) ended
        resultWithIndex r = std::move(race->items.front());
        race->items.pop_front();
        ++got;
        // The first answer to fill a field wins and later ones only fill gaps. The asked address
        // is set beforehand, so it stays.
        merged.IP = firstNonEmpty({merged.IP, r.item.IP});
        merged.Country = firstNonEmpty({merged.Country, r.item.Country});
        merged.Region = firstNonEmpty({merged.Region, r.item.Region});
        merged.City = firstNonEmpty({merged.City, r.item.City});
        merged.ISP = firstNonEmpty({merged.ISP, r.item.ISP});
        merged.Source = firstNonEmpty({merged.Source, r.item.Source});
        // Stops once country, region, city and ISP are filled: if the first answer lacks only the
        // city and the second has it, the third is not waited for.
        if (got == 3 || (!base::TrimSpace(merged.Country).empty() && !base::TrimSpace(merged.Region).empty() &&
                         !base::TrimSpace(merged.City).empty() && !base::TrimSpace(merged.ISP).empty()))
            break;
    }
    return merged;
}

bool isPublicIPv4(const std::optional<std::array<unsigned char, 4>>& ip) {
    if (!ip)
        return false;
    std::uint32_t a = (std::uint32_t((*ip)[0]) << 24) | (std::uint32_t((*ip)[1]) << 16) |
                      (std::uint32_t((*ip)[2]) << 8) | std::uint32_t((*ip)[3]);
    struct Range {
        std::uint32_t net;
        int bits;
    };
    static const Range ranges[] = {
        {0x00000000, 8},  {0x0A000000, 8},  {0x64400000, 10}, {0xAC100000, 12},
        {0xC0A80000, 16}, {0xC6120000, 15}, {0x7F000000, 8},  {0xA9FE0000, 16},
    };
    for (const auto& r : ranges) {
        std::uint32_t mask = r.bits == 0 ? 0 : ~std::uint32_t(0) << (32 - r.bits);
        if ((a & mask) == r.net)
            return false;
    }
    return true;
}

publicIPCache::publicIPCache(std::function<Config()> config, base::TaskGroup& tasks, base::ContextPtr lifetime)
    : config_(std::move(config)), tasks_(tasks), lifetime_(std::move(lifetime)) {}

publicIPCacheData publicIPCache::get(const base::ContextPtr& ctx) {
    {
        std::lock_guard lk(mu_);
        // Freshness hangs on IPv4 alone: a result without it is stored but fetched again on the
        // next call.
        if (!data_.IPv4.empty() && std::chrono::steady_clock::now() - data_.UpdatedAt < kPublicIPCacheTTL)
            return data_;
    }
    // The lock is not held from here until the result is stored, so callers that find the cache
    // stale together each fetch, and the last to finish sets the data.
    Config c = config_();
    Duration timeout = c.HTTPTimeout.count() > 0 ? c.HTTPTimeout : Duration(std::chrono::seconds(6));
    publicIPCacheData next;
    next.IPv4 = fetchPublicIP(ctx, c.PublicIPv4Endpoint, "tcp4", timeout);
    next.IPv6 = fetchPublicIP(ctx, c.PublicIPv6Endpoint, "tcp6", timeout);
    {
        // Both addresses at once; the lookups behind each merge belong to the
        // owner, so its end ends those still running.
        base::TaskGroup both;
        // The task writes to next by reference, so this block must not be left before it ends. The
        // two lookups fill different fields and need no lock.
        both.Go([&] { next.IPv6Region = lookupIPLocation(ctx, next.IPv6, timeout, tasks_, lifetime_); });
        next.IPv4Region = lookupIPLocation(ctx, next.IPv4, timeout, tasks_, lifetime_);
    }
    next.UpdatedAt = std::chrono::steady_clock::now();
    std::lock_guard lk(mu_);
    data_ = next;
    return next;
}

void publicIPCache::clear() {
    std::lock_guard lk(mu_);
    // Emptying IPv4 makes the next get fetch again. A get already under way can still store its
    // result afterwards.
    data_ = publicIPCacheData{};
}

publicIPCacheData publicIPCache::cachedForTest() const {
    std::lock_guard lk(mu_);
    return data_;
}

void publicIPCache::ageForTest(std::chrono::steady_clock::duration by) {
    std::lock_guard lk(mu_);
    data_.UpdatedAt -= by;
}

void publicIPCache::seedIPv4ForTest(const std::string& ip, std::chrono::steady_clock::time_point at) {
    std::lock_guard lk(mu_);
    // The other fields keep their values; get returns the seeded address while the given time is
    // under 300 seconds old.
    data_.IPv4 = ip;
    data_.UpdatedAt = at;
}

}  // namespace probe
