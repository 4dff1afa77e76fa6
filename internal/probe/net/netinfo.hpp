#pragma once
// The server's own network position: host name, the monitored wired and Wi-Fi
// interfaces, default routes and (through the public-IP cache) the egress
// addresses. The monitored-interface rules here are shared with the LAN code
// and the NIC sampler.
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "probe/core/types.hpp"

namespace probe {

class publicIPCache;

// What the platform's network manager says about the links; all empty when
// it was not asked or did not answer.
struct PlatformWifi {
    std::string SSID;
    std::int32_t Signal = 0;
};
struct PlatformNetStatus {
    bool HasInternet = false;
    std::string WiredStatus;
    std::string WirelessStatus;
    std::int64_t LinkSpeedBps = 0;
    PlatformWifi Wifi;
    std::string Connectivity;
};

// The platform's network status, when the platform API is there and answers;
// logs what it got.
bool fetchPlatformStatus(const base::ContextPtr& ctx, PlatformNetStatus& out);

extern const std::vector<std::string> kDetectionNotes;

std::string sanitizeHostname(const std::string& name);
std::vector<InterfaceInfo> collectInterfaces(bool haveSDK, const PlatformNetStatus& st);
std::vector<InterfaceInfo> placeholderInterfaces(bool haveSDK, const PlatformNetStatus& st);

// At most two names from the system's interface list, wired first.
std::vector<std::string> autoMonitoredNICs(const std::vector<std::string>& names);
// autoMonitoredNICs over the current interface list; empty when unreadable.
std::vector<std::string> autoMonitoredNICNames();
bool shouldIgnoreInterface(const std::string& name);
// "wifi", "wired" or "".
std::string inferLinkType(const std::string& name);
// (label, link type).
std::pair<std::string, std::string> nicMetaForName(const std::string& name);

InterfaceInfo applySDKToInterface(bool haveSDK, InterfaceInfo info, const PlatformNetStatus& st);
std::string reconcileStatus(const std::string& status, const std::string& operState, bool hasAddr);

// The interface's operational state in lower case; "unknown" when unreadable.
std::string readOperState(const std::string& name);
std::string readMACFromSys(const std::string& name);
// IPv4 (address/prefix, from `ip`) and IPv6 (no prefix, no link-local).
std::pair<std::vector<std::string>, std::vector<std::string>> readIPsFromSys(
    const std::string& name, const std::string& ifInet6Path = "/proc/net/if_inet6");
// Runs a program from the search path with its own 2 s deadline (no shell);
// returns its standard output.
base::Result<std::string> execCommand(const std::string& program, const std::vector<std::string>& args,
                                      std::chrono::milliseconds deadline = std::chrono::milliseconds(2000));
DefaultRoute readDefaultIPv4Route(const std::string& path = "/proc/net/route");
DefaultRoute readDefaultIPv6Route(const std::string& path = "/proc/net/ipv6_route");
std::string decodeIPv4Hex(const std::string& hex);
std::string decodeIPv6Hex(const std::string& hex);

// The first text whose trimmed form is not empty, untrimmed; empty when none.
std::string firstNonEmpty(std::initializer_list<std::string> texts);

// The whole network information: host name, interfaces, default routes and
// the public addresses through publicIP.
NetworkInfo probeNetworkInfo(const base::ContextPtr& ctx, publicIPCache& publicIP);

}  // namespace probe
