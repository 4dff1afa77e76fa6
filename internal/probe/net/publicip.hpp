#pragma once
// The server's public addresses as an outside echo service sees them, and
// where each one is, from a race of three geolocation services.
#include <array>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/sync.hpp"
#include "probe/core/config.hpp"
#include "probe/core/types.hpp"

namespace probe {

// Where the geolocation services live. Each is a base URL (scheme and host,
// no trailing slash); the label written into "source" is its host.
// Environment overrides: GEO_IPINFO_URL, GEO_IPWHOIS_URL, GEO_IPSB_URL.
struct OutsideServices {
    std::string ipInfoBase = "https://ipinfo.io";       // lookupIPInfo
    std::string geoServiceCBase = "https://ipwho.is";   // lookupGeoServiceC
    std::string geoServiceBBase = "https://api.ip.sb";  // lookupGeoServiceB
    // The whole send address of PushPlus (PUSHPLUS_SEND_URL).
    std::string pushPlusSendURL = "https://www.pushplus.plus/send";
};
// The defaults with the environment applied, read once.
OutsideServices outsideServices();
// Replaces them for the rest of the process (tests).
void setOutsideServices(const OutsideServices& s);

// The echoed address, trimmed; empty on any failure or when the answer is
// not an IP address.
std::string fetchPublicIP(const base::ContextPtr& ctx, const std::string& url, const std::string& network,
                          Duration timeout);
// The merged location of ip. Its three lookups run on `tasks` and end with
// ctx or with `lifetime` (the owner's lifetime context); the merge may
// return before the slower ones finish.
EgressLocation lookupIPLocation(const base::ContextPtr& ctx, const std::string& ip, Duration timeout,
                                base::TaskGroup& tasks, const base::ContextPtr& lifetime);
EgressLocation lookupIPInfo(const base::ContextPtr& ctx, const std::string& ip, Duration timeout);
EgressLocation lookupGeoServiceC(const base::ContextPtr& ctx, const std::string& ip, Duration timeout);
EgressLocation lookupGeoServiceB(const base::ContextPtr& ctx, const std::string& ip, Duration timeout);
// At most 4096 bytes of the answer body, whatever its status.
base::Result<std::string> fetchJSON(const base::ContextPtr& ctx, const std::string& url, Duration timeout,
                                    bool* truncated = nullptr);
// False for the special-use IPv4 ranges.
bool isPublicIPv4(const std::optional<std::array<unsigned char, 4>>& ip);

struct publicIPCacheData {
    std::string IPv4;
    std::string IPv6;
    EgressLocation IPv4Region;
    EgressLocation IPv6Region;
    std::chrono::steady_clock::time_point UpdatedAt{};  // zero when empty
};

// The public addresses with their locations, kept 300 s while an IPv4 is
// known. The lookups run outside its lock.
class publicIPCache {
public:
    // config gives the settings as they stand; the location lookups run on
    // tasks and end with lifetime (the owner's lifetime context) at the latest.
    publicIPCache(std::function<Config()> config, base::TaskGroup& tasks, base::ContextPtr lifetime);
    publicIPCache(const publicIPCache&) = delete;
    publicIPCache& operator=(const publicIPCache&) = delete;

    // The cached addresses while fresh, else a new lookup, stored.
    publicIPCacheData get(const base::ContextPtr& ctx);
    void clear();

    // For the tests: a copy of what is cached, the cache made older, and an
    // IPv4 address put in as if looked up at the given time.
    publicIPCacheData cachedForTest() const;
    void ageForTest(std::chrono::steady_clock::duration by);
    void seedIPv4ForTest(const std::string& ip, std::chrono::steady_clock::time_point at);

private:
    const std::function<Config()> config_;
    base::TaskGroup& tasks_;
    const base::ContextPtr lifetime_;
    mutable std::mutex mu_;
    publicIPCacheData data_;  // under mu_
};

}  // namespace probe
