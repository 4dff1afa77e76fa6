#pragma once
// The server's public addresses as an outside echo service sees them, and
// where each one is, from a race of three geolocation services.
#include <array>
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

}  // namespace probe
