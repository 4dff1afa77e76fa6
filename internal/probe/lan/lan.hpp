#pragma once
// The LAN device map kept in "lan_devices.json", the rules every writer of it
// applies and the published view of it. The records live in events.hpp.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "probe/core/events.hpp"

namespace probe {

// The body of the device-mark route; an absent mark leaves it unchanged.
struct LANDeviceMetaUpdate {
    std::string MAC;
    std::optional<std::string> Note;
    std::optional<bool> Ignored;
    std::optional<bool> Pinned;
};

// Normalised MAC -> device.
using LANDeviceMap = std::map<std::string, LANDevice>;

inline constexpr const char* kLANDevicesFile = "lan_devices.json";
inline constexpr const char* kLANMetaNote = "已更新设备标记。";

// A hardware address in any common notation as lower-case hex pairs joined
// by ":"; text that does not parse comes back trimmed and lower-cased.
std::string normalizeMAC(std::string_view text);

bool lanDeviceKnown(const LANDevice& d);
bool isInternalLANDevice(const LANDevice& d);

std::string lanDevicesPath(const std::string& dataDir);
// Never fails: a missing or malformed file gives an empty map.
LANDeviceMap loadLANDeviceMap(const std::string& dataDir);
base::Status saveLANDeviceMap(const std::string& dataDir, const LANDeviceMap& m);
LANDeviceSnapshot loadLANDeviceSnapshot(const std::string& dataDir);
LANDeviceSnapshot buildLANDeviceSnapshotFromMap(const LANDeviceMap& m, const std::vector<LANScanNetwork>& networks,
                                                const std::string& note);
void removeInternalLANDevices(LANDeviceMap& m);
// Removes offline devices, neither pinned nor ignored, last seen more than
// days calendar days before now; returns how many went.
int removeStaleLANDevices(LANDeviceMap& m, std::int64_t days);
int removeStaleLANDevices(LANDeviceMap& m, std::int64_t days, std::chrono::system_clock::time_point now);

// The stored record form; keys match as base::FoldedMember finds them.
base::Result<LANDevice> LANDeviceFromJSON(const base::Json& v);
// The route body: wrong types fail, absent or null marks stay unset.
base::Result<LANDeviceMetaUpdate> LANDeviceMetaUpdateFromJSON(const base::Json& v);

}  // namespace probe
