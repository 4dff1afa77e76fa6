#pragma once
// The mainland half of the egress question: the IPv4 and IPv6 addresses that
// mainland services see, where they are and which carrier owns them, plus
// the IPv6 availability for that IPv6 address. Mainland queries never go
// through a proxy and always dial IPv4.
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/httpclient.hpp"
#include "probe/net/egress.hpp"
#include "probe/net/iplocation.hpp"

namespace probe {

extern const char* const kCarrierEchoLabel;
extern const char* const kIPIPLabel;

// The mainland client: 8 s per exchange, no proxy whatever the environment
// says, IPv4 only.
httpc::ClientOptions domesticClientOptions();

// The clients of the mainland lookups, owned by their caller: the mainland
// one, and the international one for the location page.
struct domesticClients {
    httpc::Client& mainland;
    httpc::Client& locations;
};

struct domesticIPv4Source {
    std::string label;
    std::function<DomesticIPEntry(const base::ContextPtr&, const domesticClients&)> lookup;
};
// The IPv4 sources, tried in this order.
const std::vector<domesticIPv4Source>& domesticIPv4Sources();

DomesticIPSnapshot lookupDomesticIPs(const base::ContextPtr& ctx, const domesticClients& clients);
DomesticIPEntry lookupDomesticIPv4(const base::ContextPtr& ctx, const domesticClients& clients);
DomesticIPEntry lookupDomesticIPv6Local(const base::ContextPtr& ctx, const domesticClients& clients);
DomesticIPEntry lookupDomesticIPv6(const base::ContextPtr& ctx, const domesticClients& clients);
std::string pickDomesticIPv6FromInterfaces();

DomesticIPEntry lookupDomesticIPv4ViaCarrierEcho(const base::ContextPtr& ctx, const domesticClients& clients);
DomesticIPEntry lookupDomesticIPv4ViaIPIP(const base::ContextPtr& ctx, const domesticClients& clients);
DomesticIPEntry lookupDomesticIPv4ViaZXINC(const base::ContextPtr& ctx, const domesticClients& clients);
DomesticIPEntry lookupDomesticIPv6ViaZXINC(const base::ContextPtr& ctx, const domesticClients& clients);

// Over the mainland client.
base::Result<EgressLookup> fetchCarrierEcho(const base::ContextPtr& ctx, httpc::Client& mainland);
base::Result<EgressLookup> parseCarrierEchoResponse(const std::string& text);
// family 4 or 6, over a client of its own for that family.
base::Result<std::string> fetchZXINCIP(const base::ContextPtr& ctx, int family);
struct zxincLocation {
    std::string location;
    std::string carrier;
};
base::Result<zxincLocation> fetchZXINCLocation(const base::ContextPtr& ctx, httpc::Client& mainland,
                                               const std::string& ip);

bool isPublicIP(const std::string& ip);
bool isPublicIPv6(const std::optional<std::array<unsigned char, 16>>& ip);
bool isCNIPv6(const std::optional<IPAddr>& ip);
bool isDomesticIPv6Candidate(const std::string& ip, const std::string& location);
bool isMainlandChinaLocation(const std::string& location);
std::string normalizeDomesticLocation(const std::string& location);

// The first IPv6 address (not IPv4-mapped) on a monitored interface that
// satisfies pred, walking interfaces and addresses in the system's order;
// empty when none does.
std::string firstMonitoredIPv6(const std::function<bool(const IPAddr&)>& pred);

}  // namespace probe
