#pragma once
// Whether IPv6 is usable from the home, in four grades: no global address,
// an address only, a way out, fully usable (a mainland site answers over
// IPv6 and its name resolves to IPv6).
#include <cstdint>
#include <string>

#include "base/context.hpp"
#include "probe/net/egress.hpp"

namespace probe {

struct ipv6Check {
    std::string target;
    std::int64_t latencyMS = 0;
    bool ok = false;
};

// Never fails; candidate may be empty.
IPv6Availability probeIPv6Availability(const base::ContextPtr& ctx, const std::string& candidate);
ipv6Check probeIPv6HTTPS(const base::ContextPtr& ctx);
ipv6Check probeIPv6Outbound(const base::ContextPtr& ctx);
bool probeIPv6DNS(const base::ContextPtr& ctx);
std::string pickPublicIPv6FromInterfaces();
std::string summarizeIPv6(const IPv6Availability& a);

}  // namespace probe
