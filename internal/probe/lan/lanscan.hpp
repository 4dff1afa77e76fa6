#pragma once
// The LAN scan's state machine: neighbour sightings merged into the device
// map, misses, pending returns, interface outages and the online and offline
// notifications they earn. Pure over (map, sightings, link map, clock); the
// service supplies the sources, the locks and the notification gate.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "probe/core/settings.hpp"
#include "probe/lan/lan.hpp"

namespace probe {

using LANClock = std::chrono::system_clock;
// Interface name -> link up.
using LANLinkMap = std::map<std::string, bool>;

inline constexpr const char* kLANScanNote =
    "综合 ARP/NDP/ICMP/DHCP 多源检测，仅扫描真实有线/Wi-Fi 网卡；Docker/Mossfox 内部网桥设备已过滤。";
inline constexpr const char* kLANInterfaceNote = "网卡状态已更新。";
inline constexpr std::chrono::seconds kLANInterfaceTick{2};

// A notification before the hub gives it an id and a time.
struct LANNotice {
    std::string Kind;
    std::string Severity;
    std::string Title;
    std::string Body;
};

// The scan's settings with its own substitutions applied. Times are held in
// the clock's own unit, so comparing them with ages never converts (and
// wraps); counts of seconds too long for it hold at its end.
struct LANScanSettings {
    LANClock::duration offlineAfter = std::chrono::seconds(180);
    LANClock::duration onlineAfter = std::chrono::seconds(0);
    LANClock::duration offlineNotifyDelay = std::chrono::seconds(120);
    LANClock::duration onlineNotifyDelay = std::chrono::seconds(120);
    std::int64_t maxCheckAttempts = 3;
    LANClock::duration cooldown = std::chrono::seconds(600);
    std::int64_t flappingThreshold = 5;
    LANClock::duration flappingWindow = std::chrono::seconds(600);
};
LANScanSettings lanScanSettingsFrom(const ServiceSettings& s);

// What one scan read after its sweep.
struct LANSightings {
    std::vector<LANDevice> entries;                        // IPv4 neighbour entries
    std::map<std::string, std::vector<std::string>> ipv6;  // lower-case MAC -> addresses
    std::map<std::string, std::string> dhcpNames;          // normalised MAC -> host name
};

// Says whether a device (MAC key) may be notified now; records the attempt.
using LANNotifyGate = std::function<bool(const std::string& mac)>;

bool isConfirmingLANState(const std::string& state);
bool isMissLANState(const std::string& state);
std::set<std::string> confirmedLANDevicesByMAC(const std::vector<LANDevice>& entries);
// The interfaces of the network records; up when any of its records is.
LANLinkMap lanInterfaceUpMap(const std::vector<LANScanNetwork>& networks);
std::string lanDeviceBody(const LANDevice& d, const std::string& nowText);
// 2m40s -> "2m0s", 1h5m -> "1h5m0s", under a minute "0s".
std::string lanOfflineDuration(std::chrono::seconds d);
std::string lanTimeText(LANClock::time_point t);

// Both passes over m; the notifications in the order produced (the online
// ones of the first pass, then the offline ones of the second).
std::vector<LANNotice> runLANScanPasses(LANDeviceMap& m, LANSightings sightings, const LANLinkMap& links,
                                        const LANScanSettings& s, LANClock::time_point now, const LANNotifyGate& gate);

// The per-device notification memories, in memory only. The owner's lock
// (the service's lanMu) guards them.
struct lanNotifyMemory {
    std::map<std::string, LANClock::time_point> cooldown;
    std::map<std::string, std::deque<LANClock::time_point>> flapping;
    // Records one attempt; true when the attempts within window exceed threshold.
    bool isFlapping(const std::string& mac, LANClock::time_point now, std::int64_t threshold,
                    LANClock::duration window);
    // Passes, and stamps now, unless the last stamp is younger than cooldown.
    bool canNotify(const std::string& mac, LANClock::time_point now, LANClock::duration cooldown);
};

// The interface monitor's pieces.
std::string lanInterfaceLabel(const std::string& name);
LANNotice lanInterfaceNotice(const std::string& name, bool up, const std::string& nowText);
// Adds, as down, each stored device's interface the link map lacks (ignored interfaces aside).
void addStoredLANInterfaces(LANLinkMap& links, const LANDeviceMap& m);
// Compares links with the remembered states, remembers the new ones and
// returns a notice per change; the first call only fills the memory.
std::vector<LANNotice> compareLANInterfaceStates(std::optional<LANLinkMap>& remembered, const LANLinkMap& links,
                                                 const std::string& nowText);
// Marks the devices behind changed links; true when any record changed.
bool markLANInterfaceDevices(LANDeviceMap& m, const LANLinkMap& links, const std::string& nowText);

}  // namespace probe
