/*
 * Finds the public address the home leaves from by asking five geolocation services at once, keeps
 * the best answer, adds the domestic addresses and caches the whole. egressTask::get and refresh
 * decide whether a lookup is needed; LookupEgressIPs runs the provider table, whose fetchers share
 * the small HTTP helpers, and pickInternationalEgress ranks what comes back. Service addresses are
 * process-wide state behind servicesMu, filled from the environment on first use. The cache and
 * its in-flight flag are guarded by egressMu, which is not held while a lookup runs.
 */
#include "probe/net/egress.hpp"

#include <cstdlib>
#include <exception>

#include "base/strings.hpp"
#include "base/sync.hpp"
#include "logger/logger.hpp"
#include "probe/core/answer.hpp"
#include "probe/core/types.hpp"
#include "probe/net/domestic.hpp"
#include "probe/net/netinfo.hpp"
#include "probe/net/publicip.hpp"

namespace probe {

using namespace std::chrono_literals;
using answer::blank;
using answer::readText;

// Each label is both the Provider name in the table below and the prefix of that fetcher's own
// errors, as in "ip.sb: empty ip". The extern declarations in the header give these const pointers
// external linkage.
const char* const kGeoServiceALabel = "ifconfig.co";
const char* const kICanHazIPLabel = "icanhazip.com";
const char* const kGeoServiceBLabel = "ip.sb";
const char* const kGeoServiceCLabel = "ipwho.is";
const char* const kIPInfoLabel = "ipinfo.io";

namespace {

constexpr const char* kInternationalAgent = "Mozilla/5.0 vantoro";
constexpr std::size_t kJSONCap = 65536;
constexpr std::size_t kTextCap = 4096;

// Guards both the pointer and the object behind it. Readers take a copy, so no lock is held during
// a request.
std::mutex servicesMu;
EgressServices* servicesPtr = nullptr;  // under servicesMu

// Splits at commas, trims each item and drops blank ones: "a, ,b" gives "a" and "b", and an empty
// text gives an empty list.
std::vector<std::string> splitList(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // The bound is inclusive because a trailing comma leaves start equal to the size. For "a," the
    // second round starts at 2, takes an empty substring, drops it and ends.
    while (start <= text.size()) {
        auto comma = text.find(',', start);
        std::string item(
            base::TrimSpace(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
        if (!item.empty())
            out.push_back(item);
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return out;
}

// Starts from the defaults in EgressServices and overwrites only what the environment names. A
// base URL is taken as written, without trimming, and the fetchers append their path directly to
// it.
EgressServices fromEnvironment() {
    EgressServices s;
    auto env = [](const char* name, std::string& target) {
        const char* v = std::getenv(name);
        // A variable that is set but empty counts as unset, so it cannot blank out a default
        // address.
        if (v && *v)
            target = v;
    };
    auto envList = [](const char* name, std::vector<std::string>& target) {
        const char* v = std::getenv(name);
        if (!v)
            return;
        // A value with nothing but commas and blanks, such as " , ", yields no items and leaves
        // the default list in place.
        auto list = splitList(v);
        if (!list.empty())
            target = std::move(list);
    };
    env("EGRESS_IFCONFIG_URL", s.geoServiceABase);
    env("EGRESS_ICANHAZIP_URL", s.icanhazipBase);
    env("LOCATION_PCONLINE_URL", s.pconlineBase);
    env("LOCATION_IPAPI_URL", s.ipAPIBase);
    env("DOMESTIC_CIPCC_URL", s.carrierEchoBase);
    env("DOMESTIC_IPIP_URL", s.ipipBase);
    env("DOMESTIC_ZXINC_V4_URL", s.zxincV4Base);
    env("DOMESTIC_ZXINC_V6_URL", s.zxincV6Base);
    env("DOMESTIC_ZXINC_LOCATION_URL", s.zxincLocationBase);
    envList("IPV6_PROBE_HOSTS", s.ipv6ProbeHosts);
    envList("IPV6_OUTBOUND_TARGETS", s.ipv6OutboundTargets);
    return s;
}

// Goes first in the fetchers' status lists, so an answer that is not an object is reported as that
// and not as a failure of some field.
base::Status decodeObject(const base::Json& j) {
    return answer::requireObject(j, "object");
}

}  // namespace

// Provider, scope and duration are written even when empty or zero; the other keys appear only
// when they hold text, so a failed lookup shows its error without blank address fields.
base::Json ToJSON(const EgressLookup& v) {
    base::Json j = base::Json::object();
    j["provider"] = v.Provider;
    j["scope"] = v.Scope;
    base::PutIfNotEmpty(j, "ip", v.IP);
    base::PutIfNotEmpty(j, "country", v.Country);
    base::PutIfNotEmpty(j, "region", v.Region);
    base::PutIfNotEmpty(j, "city", v.City);
    base::PutIfNotEmpty(j, "isp", v.ISP);
    base::PutIfNotEmpty(j, "asn", v.ASN);
    base::PutIfNotEmpty(j, "error", v.Error);
    j["duration_ms"] = v.DurationMS;
    return j;
}

base::Json ToJSON(const DomesticIPEntry& v) {
    base::Json j = base::Json::object();
    base::PutIfNotEmpty(j, "ip", v.IP);
    base::PutIfNotEmpty(j, "location", v.Location);
    base::PutIfNotEmpty(j, "isp", v.ISP);
    j["has_public_path"] = v.HasPublicPath;
    base::PutIfNotEmpty(j, "source", v.Source);
    base::PutIfNotEmpty(j, "error", v.Error);
    return j;
}

base::Json ToJSON(const IPv6Availability& v) {
    base::Json j = base::Json::object();
    j["has_global_address"] = v.HasGlobalAddress;
    base::PutIfNotEmpty(j, "global_address", v.GlobalAddress);
    j["outbound_reachable"] = v.OutboundReachable;
    // Zero is the field's default, so the key is left out rather than showing a latency that was
    // not recorded.
    if (v.OutboundLatencyMS != 0)
        j["outbound_latency_ms"] = v.OutboundLatencyMS;
    base::PutIfNotEmpty(j, "outbound_target", v.OutboundTarget);
    j["https_reachable"] = v.HTTPSReachable;
    j["dns_resolvable"] = v.DNSResolvable;
    j["summary"] = v.Summary;
    base::PutIfNotEmpty(j, "checked_at", v.CheckedAt);
    return j;
}

base::Json ToJSON(const DomesticIPSnapshot& v) {
    base::Json j = base::Json::object();
    j["ipv4"] = ToJSON(v.IPv4);
    j["ipv6"] = ToJSON(v.IPv6);
    j["ipv6_availability"] = ToJSON(v.IPv6Avail);
    return j;
}

base::Json ToJSON(const EgressLookupResult& v) {
    base::Json j = base::Json::object();
    j["generated_at"] = v.GeneratedAt;
    // A record that was never filled gives null here, which a reader can tell apart from an empty
    // array.
    if (v.Lookups) {
        base::Json list = base::Json::array();
        for (const auto& l : *v.Lookups)
            list.push_back(ToJSON(l));
        j["lookups"] = list;
    } else {
        j["lookups"] = nullptr;
    }
    j["domestic_ip"] = ToJSON(v.DomesticIP);
    return j;
}

// Reads the environment on the first call only; later changes to the variables have no effect. The
// object is never deleted, so it stays usable while the process shuts down.
EgressServices egressServices() {
    std::lock_guard lk(servicesMu);
    if (!servicesPtr)
        servicesPtr = new EgressServices(fromEnvironment());
    return *servicesPtr;
}

// If this runs before the first egressServices call, the environment is not read at all. A request
// that already took its copy finishes with the old addresses, while the next fetch sees the new
// ones.
void setEgressServices(const EgressServices& s) {
    std::lock_guard lk(servicesMu);
    if (!servicesPtr)
        servicesPtr = new EgressServices(s);
    else
        *servicesPtr = s;
}

// The handshake and header limits are shorter than the 10 s total, so a service that stalls early
// fails before the whole allowance is used up.
httpc::ClientOptions egressClientOptions() {
    httpc::ClientOptions o;
    o.timeout = 10s;
    o.tlsHandshakeTimeout = 6s;
    o.responseHeaderTimeout = 8s;
    o.proxyFromEnvironment = true;
    return o;
}

namespace {

// Common request builder of httpGetJSON and httpGetText, which differ only in the Accept header
// and the body cap they pass.
base::Result<httpc::Response> getWithAccept(const base::ContextPtr& ctx, httpc::Client& client, const std::string& url,
                                            const char* accept, std::size_t cap) {
    httpc::Request req;
    req.url = url;
    req.userAgent = kInternationalAgent;
    req.headers.Set("Accept", accept);
    req.maxBodyBytes = cap;
    return getBelow400(ctx, client, req);
}

}  // namespace

base::Result<httpc::Response> getBelow400(const base::ContextPtr& ctx, httpc::Client& client,
                                          const httpc::Request& req) {
    auto resp = client.Do(ctx, req);
    if (!resp.ok())
        return resp.error();
    // Only 400 and above become errors: a 399 is handed back as a response, a 400 turns into "HTTP
    // 400". Failures of the exchange itself were returned unchanged just before.
    if (resp->status >= 400)
        return base::Error("HTTP " + std::to_string(resp->status));
    return resp;
}

// The target is assigned only after a successful decode, so on any error the caller's value is
// left as it was.
base::Status httpGetJSON(const base::ContextPtr& ctx, httpc::Client& client, const std::string& url,
                         base::Json& target) {
    auto resp = getWithAccept(ctx, client, url, "application/json", kJSONCap);
    if (!resp.ok())
        return resp.error();
    auto decoded = base::DecodeFirstJSON(resp->body);
    if (!decoded.ok())
        return decoded.error();
    target = std::move(decoded.value());
    return {};
}

// Trimming removes the newline that usually ends a plain-text answer; fetchICanHazIP checks and
// stores the result without trimming it again.
base::Result<std::string> httpGetText(const base::ContextPtr& ctx, httpc::Client& client, const std::string& url) {
    auto resp = getWithAccept(ctx, client, url, "text/plain", kTextCap);
    if (!resp.ok())
        return resp.error();
    return std::string(base::TrimSpace(resp->body));
}

base::Result<EgressLookup> fetchGeoServiceA(const base::ContextPtr& ctx, httpc::Client& client) {
    base::Json j;
    if (auto st = httpGetJSON(ctx, client, egressServices().geoServiceABase + "/json", j); !st.ok())
        return st.error();
    std::string ip, country, countryISO, region, city, asn, asnOrg;
    // The braced list is evaluated left to right and completely before the loop looks at a status.
    // So the readers also run on a value that is not an object, and the loop then returns the
    // first failure in list order.
    for (auto st : {decodeObject(j), readText(j, "ip", ip), readText(j, "country", country),
                    readText(j, "country_iso", countryISO), readText(j, "region_name", region),
                    readText(j, "city", city), readText(j, "asn", asn), readText(j, "asn_org", asnOrg)})
        if (!st.ok())
            return st.error();
    if (blank(ip))
        return base::Error(std::string(kGeoServiceALabel) + ": empty ip");
    EgressLookup r;
    r.IP = std::string(base::TrimSpace(ip));
    // The name is preferred and the code is the fallback. Either form works for the later ranking,
    // since isMainlandChina knows both "China" and "CN".
    r.Country = firstNonEmpty({country, countryISO});
    r.Region = region;
    r.City = city;
    r.ASN = asn;
    r.ISP = asnOrg;
    return r;
}

// This service reports only an address, so the location comes from a second step,
// lookupIPLocation. That step has no error path here: whatever location fields come back are
// stored, and the address is still returned as a success.
base::Result<EgressLookup> fetchICanHazIP(const base::ContextPtr& ctx, httpc::Client& client) {
    auto text = httpGetText(ctx, client, egressServices().icanhazipBase + "/");
    if (!text.ok())
        return text.error();
    // A page sent with status 200 instead of an address is stopped here, before it could be stored
    // as an IP or passed to the location lookup.
    if (!answer::isIP(*text))
        return base::Error(std::string(kICanHazIPLabel) + ": invalid ip");
    EgressLookup r;
    r.IP = *text;
    // The slower location lookups are cut when this returns (release runs
    // before lookups joins them).
    base::TaskGroup lookups;
    // The 4 s limit is derived from ctx, so within LookupEgressIPs the location step also ends
    // when the shared 10 s are over.
    auto [lctx, cancel] = base::WithTimeout(ctx, 4s);
    base::CancelGuard release(cancel);
    EgressLocation loc = lookupIPLocation(lctx, r.IP, 4s, lookups, lctx);
    r.Country = loc.Country;
    r.Region = loc.Region;
    r.City = loc.City;
    r.ISP = loc.ISP;
    return r;
}

base::Result<EgressLookup> fetchGeoServiceB(const base::ContextPtr& ctx, httpc::Client& client) {
    base::Json j;
    if (auto st = httpGetJSON(ctx, client, outsideServices().geoServiceBBase + "/geoip", j); !st.ok())
        return st.error();
    std::string ip, countryCode, country, region, city, isp, asnOrg;
    std::int64_t asn = 0;
    for (auto st : {decodeObject(j), readText(j, "ip", ip), readText(j, "country_code", countryCode),
                    readText(j, "country", country), readText(j, "region", region), readText(j, "city", city),
                    readText(j, "isp", isp), answer::readInt(j, "asn", asn), readText(j, "asn_organization", asnOrg)})
        if (!st.ok())
            return st.error();
    if (blank(ip))
        return base::Error(std::string(kGeoServiceBLabel) + ": empty ip");
    EgressLookup r;
    r.IP = std::string(base::TrimSpace(ip));
    r.Country = firstNonEmpty({country, countryCode});
    r.Region = region;
    r.City = city;
    // With a positive number the ISP text joins all the parts present: 64500, "Example Org" and
    // "Example Net" give "AS64500 Example Org · Example Net". The number goes into ISP only; ASN
    // stays empty for this provider. Without a number the ISP is used alone.
    if (asn > 0) {
        r.ISP = "AS" + std::to_string(asn);
        if (!asnOrg.empty())
            r.ISP += " " + asnOrg;
        if (!isp.empty())
            r.ISP += " \u00b7 " + isp;
    } else {
        r.ISP = isp;
    }
    return r;
}

base::Result<EgressLookup> fetchGeoServiceC(const base::ContextPtr& ctx, httpc::Client& client) {
    base::Json j;
    if (auto st = httpGetJSON(ctx, client, outsideServices().geoServiceCBase + "/", j); !st.ok())
        return st.error();
    std::string ip, country, region, city, message, isp, org;
    bool success = false;
    std::int64_t asn = 0;
    base::Json conn;
    for (auto st : {decodeObject(j), readText(j, "ip", ip), answer::readBool(j, "success", success),
                    readText(j, "country", country), readText(j, "region", region), readText(j, "city", city),
                    readText(j, "message", message), answer::readObject(j, "connection", conn)})
        if (!st.ok())
            return st.error();
    // These fields sit one level down, so they are read in a second pass, once the first has
    // accepted "connection".
    for (auto st : {readText(conn, "isp", isp), readText(conn, "org", org), answer::readInt(conn, "asn", asn)})
        if (!st.ok())
            return st.error();
    // Checked before the address, so a refusal carries the service's own message, or "failed" when
    // there is none, instead of "empty ip".
    if (!success)
        return base::Error(std::string(kGeoServiceCLabel) + ": " + firstNonEmpty({message, "failed"}));
    if (blank(ip))
        return base::Error(std::string(kGeoServiceCLabel) + ": empty ip");
    EgressLookup r;
    r.IP = std::string(base::TrimSpace(ip));
    r.Country = country;
    r.Region = region;
    r.City = city;
    if (asn > 0)
        r.ASN = "AS" + std::to_string(asn);
    r.ISP = firstNonEmpty({isp, org});
    return r;
}

// The org text is passed on whole as the ISP; it is not split, and ASN stays empty.
base::Result<EgressLookup> fetchIPInfo(const base::ContextPtr& ctx, httpc::Client& client) {
    base::Json j;
    if (auto st = httpGetJSON(ctx, client, outsideServices().ipInfoBase + "/json", j); !st.ok())
        return st.error();
    std::string ip, city, region, country, org;
    for (auto st : {decodeObject(j), readText(j, "ip", ip), readText(j, "city", city), readText(j, "region", region),
                    readText(j, "country", country), readText(j, "org", org)})
        if (!st.ok())
            return st.error();
    if (blank(ip))
        return base::Error(std::string(kIPInfoLabel) + ": empty ip");
    EgressLookup r;
    r.IP = std::string(base::TrimSpace(ip));
    r.Country = country;
    r.Region = region;
    r.City = city;
    r.ISP = org;
    return r;
}

// Row order is rank order: LookupEgressIPs keeps each answer at its row's index and the picker
// prefers earlier entries, so moving a row can change which answer wins. The table is built once,
// thread-safely, and the reference stays valid.
const std::vector<egressProvider>& egressProviders() {
    static const std::vector<egressProvider> rows = {
        {kGeoServiceALabel, "global", fetchGeoServiceA}, {kICanHazIPLabel, "global", fetchICanHazIP},
        {kGeoServiceBLabel, "global", fetchGeoServiceB}, {kGeoServiceCLabel, "global", fetchGeoServiceC},
        {kIPInfoLabel, "global", fetchIPInfo},
    };
    return rows;
}

// Waits for all the providers rather than for the first good answer, so the choice depends on rank
// and not on speed. DomesticIP is left at its defaults; egressTask::refresh fills it in.
EgressLookupResult LookupEgressIPs(const base::ContextPtr& ctx, httpc::Client& client) {
    auto [qctx, cancel] = base::WithTimeout(ctx, 10s);
    base::CancelGuard release(cancel);
    const auto& rows = egressProviders();
    // Sized before any task starts and never resized, so each task writes its own element without
    // a lock. The elements are read only after Wait.
    std::vector<EgressLookup> slots(rows.size());
    {
        base::TaskGroup queries;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            queries.Go([&, i, qctx = qctx] {
                auto start = base::Clock::now();
                auto got = rows[i].fetch(qctx, client);
                // A failed fetch still becomes a record, with name, scope, duration and error, so
                // the picker can fall back to it. The value is moved out only on success, the
                // error read only on failure.
                EgressLookup rec = got.ok() ? std::move(got.value()) : EgressLookup{};
                rec.Provider = rows[i].name;
                rec.Scope = rows[i].scope;
                rec.DurationMS =
                    std::chrono::duration_cast<std::chrono::milliseconds>(base::Clock::now() - start).count();
                if (!got.ok())
                    rec.Error = got.error().text();
                slots[i] = std::move(rec);
            });
        }
        queries.Wait();
    }
    EgressLookupResult result;
    result.GeneratedAt = localTimestamp();
    // The list holds exactly one entry, even when that entry is a failure.
    result.Lookups = std::vector<EgressLookup>{pickInternationalEgress(slots)};
    return result;
}

// Returns at the first address with a known country outside mainland China and remembers fallbacks
// on the way. With a failure, a "CN" answer, one without a country and a "US" answer, the last
// wins; without it, the one lacking a country does. Entries with neither address nor error are
// skipped, and an empty input gives an empty record.
EgressLookup pickInternationalEgress(const std::vector<EgressLookup>& lookups) {
    const EgressLookup* firstWithIP = nullptr;
    const EgressLookup* firstWithoutCountry = nullptr;
    const EgressLookup* firstFailed = nullptr;
    for (const auto& l : lookups) {
        if (!l.IP.empty()) {
            bool noCountry = blank(l.Country);
            if (!noCountry && !isMainlandChina(l.Country))
                return l;
            if (!firstWithIP)
                firstWithIP = &l;
            if (noCountry && !firstWithoutCountry)
                firstWithoutCountry = &l;
        } else if (!l.Error.empty() && !firstFailed) {
            firstFailed = &l;
        }
    }
    if (firstWithoutCountry)
        return *firstWithoutCountry;
    // Reached only when every address found was placed in mainland China, since one without a
    // country would have been returned above.
    if (firstWithIP)
        return *firstWithIP;
    if (firstFailed)
        return *firstFailed;
    return {};
}

// A blank country gives false, which means "not known to be" rather than "outside"; that is why
// the picker tests for blank separately.
bool isMainlandChina(const std::string& country) {
    std::string c(base::TrimSpace(country));
    if (c.empty())
        return false;
    if (c.find("中国") != std::string::npos || c.find("China") != std::string::npos)
        return true;
    // The code must be the whole text, in either case: "cn" matches, "CNX" does not. The names
    // above match anywhere in the text, but with exact case.
    return c.size() == 2 && (c[0] == 'C' || c[0] == 'c') && (c[1] == 'N' || c[1] == 'n');
}

egressTask::egressTask() : international_(egressClientOptions()), mainland_(domesticClientOptions()) {}

// A cached result is returned whatever its age; only refresh renews it. The lock is dropped before
// refresh, which takes the same non-recursive mutex. If another caller starts a lookup in between,
// refresh notices the flag.
EgressLookupResult egressTask::get(const base::ContextPtr& ctx) {
    {
        std::lock_guard lk(egressMu);
        if (!egressCache.GeneratedAt.empty())
            return egressCache;
    }
    return refresh(ctx);
}

EgressLookupResult egressTask::refresh(const base::ContextPtr& ctx) {
    {
        std::unique_lock lk(egressMu);
        // The cache is copied under the lock, which is then released because waitForLookup locks
        // egressMu itself.
        if (egressInflight) {
            EgressLookupResult copy = egressCache;
            lk.unlock();
            if (!copy.GeneratedAt.empty())
                return copy;
            return waitForLookup(ctx);
        }
        egressInflight = true;
    }
    // The in-flight flag is cleared on every way out, so a lookup that throws
    // never leaves later callers waiting.
    std::optional<EgressLookupResult> finished;
    // Its destructor publishes the outcome. It is declared after the optional it refers to, so it
    // runs while that still exists. The cache and the flag change under one lock, so a woken
    // waiter sees both together.
    struct Finish {
        egressTask& e;
        const base::ContextPtr& ctx;
        std::optional<EgressLookupResult>& result;
        ~Finish() {
            std::lock_guard lk(e.egressMu);
            // A lookup cut short by its caller's end is mostly errors: the
            // cached result stays as it was.
            if (result && !ctx->Done())
                e.egressCache = *result;
            e.egressInflight = false;
            e.egressCond.notify_all();
        }
    } finish{*this, ctx, finished};
    EgressLookupResult result = LookupEgressIPs(ctx, international_);
    // Starts after the international lookup has finished, so the two durations add up. The
    // international client serves the location pages here too.
    result.DomesticIP = lookupDomesticIPs(ctx, {.mainland = mainland_, .locations = international_});
    // Set only once both parts are complete; if either throws, this stays empty and the destructor
    // leaves the cache alone. The caller gets its result even when ctx has ended and nothing is
    // cached.
    finished = result;
    return result;
}

EgressLookupResult egressTask::waitForLookup(const base::ContextPtr& ctx) {
    // The caller's end wakes the wait; the hook outlives the lock below.
    auto hook = ctx->OnCancel([this] {
        // Taking the lock prevents a lost wake-up: without it the notification could fall between
        // the waiter's check of ctx and its going to sleep.
        std::lock_guard lk(egressMu);
        egressCond.notify_all();
    });
    std::unique_lock lk(egressMu);
    // Waiting stops when the cache is filled, when the running lookup ends without storing
    // anything, or when ctx ends. In the last two cases the returned record can still have an
    // empty GeneratedAt, and no new lookup is started.
    egressCond.wait(lk, [&] { return !(egressInflight && egressCache.GeneratedAt.empty()) || ctx->Done(); });
    return egressCache;
}

bool egressTask::inflightForTest() const {
    std::lock_guard lk(egressMu);
    return egressInflight;
}

EgressLookupResult egressTask::cachedForTest() const {
    std::lock_guard lk(egressMu);
    return egressCache;
}

// Leaves the in-flight flag alone and wakes no waiter. The record needs a GeneratedAt, or get
// still treats the cache as empty.
void egressTask::storeForTest(EgressLookupResult r) {
    std::lock_guard lk(egressMu);
    egressCache = std::move(r);
}

}  // namespace probe
