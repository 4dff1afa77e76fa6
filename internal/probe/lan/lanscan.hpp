#pragma once
// The LAN scan's state machine: neighbour sightings merged into the device
// map, misses, pending returns, interface outages and the online and offline
// notifications they earn. Pure over (map, sightings, link map, clock);
// lanDevices supplies the sources, the locks and the notification gate.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/loop.hpp"
#include "base/sync.hpp"
#include "probe/core/events.hpp"
#include "probe/core/persist.hpp"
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

// The scan's settings with its own substitutions applied
// (lanScanSettingsFrom). Times are held in the clock's own unit, so
// comparing them with ages never converts (and wraps); counts of seconds too
// long for it hold at its end.
struct LANScanSettings {
    LANClock::duration offlineAfter{};
    LANClock::duration onlineAfter{};
    LANClock::duration offlineNotifyDelay{};
    LANClock::duration onlineNotifyDelay{};
    std::int64_t maxCheckAttempts = 0;
    LANClock::duration cooldown{};
    std::int64_t flappingThreshold = 0;
    LANClock::duration flappingWindow{};
};
LANScanSettings lanScanSettingsFrom(const MutableSettings& s);

// What one scan read after its sweep.
struct LANSightings {
    std::vector<LANDevice> entries;                        // IPv4 neighbour entries
    std::map<std::string, std::vector<std::string>> ipv6;  // lower-case MAC -> addresses
    std::map<std::string, std::string> dhcpNames;          // normalised MAC -> host name
    // The addresses that answered this scan's echo. The neighbour entry of
    // one confirms its device whatever its state: the kernel's reachable
    // time may run out between the echo and the read, and the entry then
    // reads "stale" though the device has just answered.
    std::set<std::string> answered;
};

// Says whether a device (MAC key) may be notified now; records the attempt.
using LANNotifyGate = std::function<bool(const std::string& mac)>;

bool isConfirmingLANState(const std::string& state);
bool isMissLANState(const std::string& state);
// An entry in a confirming state, or one whose address answered the echo.
bool confirmsLANDevice(const LANDevice& entry, const std::set<std::string>& answered);
std::set<std::string> confirmedLANDevicesByMAC(const std::vector<LANDevice>& entries,
                                               const std::set<std::string>& answered = {});
// The interfaces of the network records; up when any of its records is.
LANLinkMap lanInterfaceUpMap(const std::vector<LANScanNetwork>& networks);
std::string lanDeviceBody(const LANDevice& d, const std::string& nowText);
// 2m40s -> "2m0s", 1h5m -> "1h5m0s", under a minute "0s".
std::string lanOfflineDuration(std::chrono::seconds d);
std::string lanTimeText(LANClock::time_point t);

// Both passes over m; the notifications in the order produced (the online
// ones of the first pass, then the offline ones of the second).
std::vector<Notice> runLANScanPasses(LANDeviceMap& m, LANSightings sightings, const LANLinkMap& links,
                                     const LANScanSettings& s, LANClock::time_point now, const LANNotifyGate& gate);

// The per-device notification memories, in memory only. The owner's lock
// (the snapshot lock of lanDevices) guards them.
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
Notice lanInterfaceNotice(const std::string& name, bool up, const std::string& nowText);
// Adds, as down, each stored device's interface the link map lacks (ignored interfaces aside).
void addStoredLANInterfaces(LANLinkMap& links, const LANDeviceMap& m);
// Compares links with the remembered states, remembers the new ones and
// returns a notice per change; the first call only fills the memory.
std::vector<Notice> compareLANInterfaceStates(std::optional<LANLinkMap>& remembered, const LANLinkMap& links,
                                              const std::string& nowText);
// Marks the devices behind changed links; true when any record changed.
bool markLANInterfaceDevices(LANDeviceMap& m, const LANLinkMap& links, const std::string& nowText);

// The settings the LAN code reads, copied out of the service's settings.
struct lanSettings {
    LANScanSettings scan;
    std::int64_t autoRemoveDays = 0;
    bool notify = false;  // the monitor's and the scan's notifications
};
lanSettings lanSettingsFrom(const MutableSettings& s);

// What lanDevices takes from its owner.
struct lanDevicesOptions {
    std::string dataDir;
    // A fresh copy of the LAN settings as they stand.
    std::function<lanSettings()> settings;
    // The notification hub's way in.
    std::function<void(const std::string& kind, const std::string& severity, const std::string& title,
                       const std::string& body)>
        notify;
    // Offers a snapshot on the LAN feed.
    std::function<void(const LANDeviceSnapshot&)> publish;
    // The scan's and the monitor's clock; empty: the system clock.
    std::function<LANClock::time_point()> clock;
    // Where the device file's failed writes are noted.
    std::shared_ptr<writeFailures> writes = std::make_shared<writeFailures>();
};

// The LAN devices: the device file, the cached snapshot, the remembered
// interface states and the notification memories, with the scan and the
// interface monitor over them. The store lock is held over each load,
// change and save of the device file until the snapshot built from the
// saved map is cached; the snapshot lock is taken inside it, never the other
// way round. Snapshots are published after both are released.
class lanDevices {
public:
    explicit lanDevices(lanDevicesOptions opts);
    lanDevices(const lanDevices&) = delete;
    lanDevices& operator=(const lanDevices&) = delete;

    LANDeviceSnapshot get();
    // The error when the device file refused the change: nothing is cached
    // or published then, so the marks in force stay what the file holds.
    base::Result<LANDeviceSnapshot> updateMeta(const LANDeviceMetaUpdate& u);
    // With notify on, the scan hands its notifications to the hub when the
    // settings allow them; the manual scan does not. A refused write of the
    // device file is told and counted; saved, when given, receives it too.
    LANDeviceSnapshot scan(const base::ContextPtr& ctx, bool notify, base::Status* saved = nullptr);
    bool isFlapping(const std::string& mac, LANClock::time_point now, std::int64_t threshold,
                    LANClock::duration window);
    bool canNotify(const std::string& mac, LANClock::time_point now, LANClock::duration cooldown);
    std::vector<Notice> updateInterfaceState(const LANLinkMap& links);
    std::vector<Notice> refreshInterfaceStatusSnapshot();
    // Starts the interface monitor's loop: a look at the links every
    // kLANInterfaceTick.
    void startInterfaceMonitor();
    void stopInterfaceMonitor();
    LANClock::time_point now() const;

    // Holds the store lock as a scan or a monitor tick would, so a test can
    // order one against the other.
    std::unique_lock<std::mutex> holdStoreForTest() { return std::unique_lock(storeMu_); }

private:
    void notifyAll(const std::vector<Notice>& notices) const;
    // Saves m (storeMu_ held); a failure is noted and told once per fault.
    base::Status saveMap(const LANDeviceMap& m);

    const lanDevicesOptions opts_;
    std::mutex storeMu_;                        // over each load, change and save of the device file
    std::mutex mu_;                             // inside storeMu_, never around it
    LANDeviceSnapshot snapshot_;                // under mu_; empty GeneratedAt: none cached yet
    std::optional<LANLinkMap> interfaceState_;  // under mu_; absent until the first comparison
    lanNotifyMemory notifyMemory_;              // under mu_
    base::Loop monitorLoop_;                    // last: stopped before the rest goes
};

}  // namespace probe
