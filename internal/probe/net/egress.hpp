#pragma once
// From which public addresses the home leaves for the international internet
// and for mainland China, where they sit, and whether IPv6 is usable. The
// newest lookup is kept in memory and renewed single-flight.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/httpclient.hpp"
#include "base/json.hpp"

namespace probe {

// The answer of one international provider.
struct EgressLookup {
    std::string Provider;
    std::string Scope;
    std::string IP;
    std::string Country;
    std::string Region;
    std::string City;
    std::string ISP;
    std::string ASN;
    std::string Error;
    std::int64_t DurationMS = 0;
};

// One domestic egress address as a mainland source reported it.
struct DomesticIPEntry {
    std::string IP;
    std::string Location;
    std::string ISP;
    bool HasPublicPath = false;
    std::string Source;
    std::string Error;
};

// How usable IPv6 is, in four grades.
struct IPv6Availability {
    bool HasGlobalAddress = false;
    std::string GlobalAddress;
    bool OutboundReachable = false;
    std::int64_t OutboundLatencyMS = 0;
    std::string OutboundTarget;
    bool HTTPSReachable = false;
    bool DNSResolvable = false;
    std::string Summary;
    std::string CheckedAt;
};

struct DomesticIPSnapshot {
    DomesticIPEntry IPv4;
    DomesticIPEntry IPv6;
    IPv6Availability IPv6Avail;
};

// One complete egress lookup; generated_at is empty only in the never-filled record.
struct EgressLookupResult {
    std::string GeneratedAt;
    std::optional<std::vector<EgressLookup>> Lookups;  // the picked answer; none until filled
    DomesticIPSnapshot DomesticIP;
};

base::Json ToJSON(const EgressLookup& v);
base::Json ToJSON(const DomesticIPEntry& v);
base::Json ToJSON(const IPv6Availability& v);
base::Json ToJSON(const DomesticIPSnapshot& v);
base::Json ToJSON(const EgressLookupResult& v);

// Where the egress, location and IPv6 services live. Base URLs are scheme and
// host (and port) without a trailing slash. Every entry has an environment
// variable (see the README); the three geolocation services that the location
// race shares with the international lookup come from OutsideServices.
struct EgressServices {
    std::string geoServiceABase = "https://ifconfig.co";         // EGRESS_IFCONFIG_URL
    std::string icanhazipBase = "https://icanhazip.com";         // EGRESS_ICANHAZIP_URL
    std::string pconlineBase = "https://whois.pconline.com.cn";  // LOCATION_PCONLINE_URL
    std::string ipAPIBase = "http://ip-api.com";                 // LOCATION_IPAPI_URL
    std::string carrierEchoBase = "http://cip.cc";               // DOMESTIC_CIPCC_URL
    std::string ipipBase = "https://myip.ipip.net";              // DOMESTIC_IPIP_URL
    std::string zxincV4Base = "http://v4.ip.zxinc.org";          // DOMESTIC_ZXINC_V4_URL
    std::string zxincV6Base = "http://v6.ip.zxinc.org";          // DOMESTIC_ZXINC_V6_URL
    std::string zxincLocationBase = "https://ip.zxinc.org";      // DOMESTIC_ZXINC_LOCATION_URL
    // Host names asked over HTTPS and AAAA (IPV6_PROBE_HOSTS, comma-separated);
    // an entry holding "://" is taken as the whole URL and its host as the name.
    std::vector<std::string> ipv6ProbeHosts = {"ipv6.baidu.com", "www.taobao.com"};
    // "[address]:port" endpoints of the plain TCP check (IPV6_OUTBOUND_TARGETS).
    std::vector<std::string> ipv6OutboundTargets = {"[2400:3200::1]:443", "[2400:3200:baba::1]:443",
                                                    "[2402:4e00::]:443"};
};
// The defaults with the environment applied, read once.
EgressServices egressServices();
// Replaces them for the rest of the process (tests).
void setEgressServices(const EgressServices& s);

// The labels of the five international providers, in table order.
extern const char* const kGeoServiceALabel;
extern const char* const kICanHazIPLabel;
extern const char* const kGeoServiceBLabel;
extern const char* const kGeoServiceCLabel;
extern const char* const kIPInfoLabel;

struct egressProvider {
    std::string name;
    std::string scope;
    std::function<base::Result<EgressLookup>(const base::ContextPtr&, httpc::Client&)> fetch;
};
// The five providers, asked at once and ranked in this order.
const std::vector<egressProvider>& egressProviders();

// The international client, shared by the international queries and the
// location pages: 10 s per exchange, proxy from the environment.
httpc::ClientOptions egressClientOptions();

// One exchange whose answer is an error "HTTP %d" for a status of 400 or more.
base::Result<httpc::Response> getBelow400(const base::ContextPtr& ctx, httpc::Client& client,
                                          const httpc::Request& req);

// GET with the international agent, Accept "application/json"; decodes one
// JSON value of at most 65,536 bytes. "HTTP %d" for a status of 400 or more.
base::Status httpGetJSON(const base::ContextPtr& ctx, httpc::Client& client, const std::string& url,
                         base::Json& target);
// The same with Accept "text/plain"; the body (at most 4,096 bytes) trimmed.
base::Result<std::string> httpGetText(const base::ContextPtr& ctx, httpc::Client& client, const std::string& url);

// Each over the international client.
base::Result<EgressLookup> fetchGeoServiceA(const base::ContextPtr& ctx, httpc::Client& client);
base::Result<EgressLookup> fetchICanHazIP(const base::ContextPtr& ctx, httpc::Client& client);
base::Result<EgressLookup> fetchGeoServiceB(const base::ContextPtr& ctx, httpc::Client& client);
base::Result<EgressLookup> fetchGeoServiceC(const base::ContextPtr& ctx, httpc::Client& client);
base::Result<EgressLookup> fetchIPInfo(const base::ContextPtr& ctx, httpc::Client& client);

// The five providers at once within 10 s; generated_at and the picked answer.
EgressLookupResult LookupEgressIPs(const base::ContextPtr& ctx, httpc::Client& client);
// The first answer located outside mainland China, else the first without a
// country, else the first with an address, else the first failure.
EgressLookup pickInternationalEgress(const std::vector<EgressLookup>& lookups);
bool isMainlandChina(const std::string& country);

// The newest egress lookup and its single-flight renewal, over the
// international and the mainland clients, which go (closed and joined) with it.
class egressTask {
public:
    egressTask();
    egressTask(const egressTask&) = delete;
    egressTask& operator=(const egressTask&) = delete;

    // The cached lookup; a new one when none is cached yet.
    EgressLookupResult get(const base::ContextPtr& ctx);
    // A new lookup, stored unless ctx ended meanwhile. While one runs, a
    // caller gets the cached result at once, or waits for the running one
    // when nothing is cached.
    EgressLookupResult refresh(const base::ContextPtr& ctx);
    // The cache once a first lookup ended (or ctx did).
    EgressLookupResult waitForLookup(const base::ContextPtr& ctx);

    // The international client, which the trace's location lookups share.
    httpc::Client& locationClient() { return international_; }

    // For the tests: whether a lookup runs, a copy of the cache, and a
    // record put in as if looked up.
    bool inflightForTest() const;
    EgressLookupResult cachedForTest() const;
    void storeForTest(EgressLookupResult r);

private:
    httpc::Client international_;
    httpc::Client mainland_;
    mutable std::mutex egressMu;
    std::condition_variable egressCond;  // on egressMu; woken when a lookup ends
    EgressLookupResult egressCache;      // under egressMu
    bool egressInflight = false;         // under egressMu
};

}  // namespace probe
