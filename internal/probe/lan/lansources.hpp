#pragma once
// What the LAN scan learns about the local network: the networks of the
// monitored interfaces, an active sweep that fills the kernel's neighbour
// table (UDP pokes, then ICMP echoes) and the passive sources read after it
// (neighbour tables, dnsmasq leases, reverse names).
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "probe/core/events.hpp"

namespace probe {

// At most this many pokes, and then this many echo probes, in flight.
inline constexpr int kLANSweepParallel = 32;
inline constexpr std::chrono::milliseconds kLANProbeLimit{250};
inline constexpr std::chrono::milliseconds kLANHostnameLimit{200};

struct IPv4Net {
    std::uint32_t addr = 0;  // host order
    int prefix = 0;
    std::uint32_t network() const { return prefix == 0 ? 0 : addr & (~std::uint32_t{0} << (32 - prefix)); }
};

std::vector<LANScanNetwork> discoverLANScanNetworks();
// Pokes, then echoes; pokes sent plus hosts that answered. The addresses
// that answered join *answered when given.
std::int64_t warmNeighborsWithICMP(const base::ContextPtr& ctx, const std::string& cidr,
                                   std::set<std::string>* answered = nullptr);
// UDP pokes to every host but our own address; the number sent.
std::int64_t warmLANNeighbors(const base::ContextPtr& ctx, const std::string& cidr);
// Addresses whose echo reply came back within limit.
std::set<std::string> icmpPings(const base::ContextPtr& ctx, const std::vector<std::string>& ips,
                                std::chrono::milliseconds limit);
std::uint16_t icmpChecksum(const unsigned char* data, std::size_t n);

// Neighbour entries: LANDevice records with IP, MAC, interface, host name,
// vendor hint and reachability set.
std::vector<LANDevice> readLANNeighborDevices();
std::vector<LANDevice> readNetlinkNeighborDevices();
std::vector<LANDevice> readARPDevices(const std::string& path = "/proc/net/arp");
// Lower-case MAC -> its IPv6 addresses, without zone.
std::map<std::string, std::vector<std::string>> readIPv6Neighbors();

// The lease-file patterns, in order; VANTORO_DHCP_LEASE_FILES, a
// ":"-separated list of patterns, replaces them.
std::vector<std::string> dhcpLeasePatterns();
// Normalised MAC -> host name. With only, just the MACs it holds are kept:
// a lease file may list far more clients than the neighbour tables.
std::map<std::string, std::string> readDHCPLeases(const std::set<std::string>* only = nullptr);
void readDHCPLeaseFile(const std::string& path, std::map<std::string, std::string>& table,
                       const std::set<std::string>* only = nullptr);

// The reverse name of ip within 200 ms; empty when none.
std::string lookupLANHostname(const std::string& ip);
// Fills the host names of entries, several lookups at a time.
void fillLANHostnames(std::vector<LANDevice>& entries);

bool lanInterfaceKernelUp(bool upFlag, std::string_view operState);
// The monitored names; none when the interface list cannot be read.
std::optional<std::set<std::string>> monitoredLANInterfaceSet();
bool isMonitoredLANInterface(const std::optional<std::set<std::string>>& set, const std::string& name);
// "192.168.1.23/24" -> address and prefix.
std::optional<IPv4Net> parseIPv4Net(std::string_view cidr);
bool isPrivateLANIPv4(std::uint32_t addr);
std::vector<std::string> hostsInIPv4Net(const IPv4Net& net);
bool isTrackableIPv6(const unsigned char addr[16]);
bool isTrackableIPv6(std::string_view text);
std::string lanNeighborStateName(unsigned state);

}  // namespace probe
