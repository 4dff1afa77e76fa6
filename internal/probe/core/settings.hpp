#pragma once
// The settings the owner changes at run time: one record that is the body of
// the settings route and the content of "settings.json".
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "probe/core/config.hpp"

namespace probe {

// Where Bark notifications go until the owner names another server.
inline constexpr std::string_view defaultBarkServerURL = "https://api.day.app";

// A record of zero values is what a body without any known key decodes to;
// the apply rules decide which zeros count.
struct MutableSettings {
    std::int64_t RefreshIntervalSec = 0;
    bool NICRealtimeEnabled = false;
    std::int64_t NICRealtimeIntervalSec = 0;
    bool BroadbandDomesticOnly = false;
    std::vector<SiteTarget> DomesticSites;
    std::vector<SiteTarget> GlobalSites;
    std::string AlertWebhookURL;
    bool BackgroundMonitorEnabled = false;
    std::int64_t BackgroundMonitorIntervalSec = 0;
    bool NotificationsEnabled = false;
    bool ClientNotificationEnabled = false;
    bool NotifyAbnormalTraffic = false;
    bool NotifyEgressChange = false;
    bool NotifyConnectivityChange = false;
    bool NotifyLANDeviceChange = false;
    std::int64_t LANDeviceOfflineAfterSec = 0;
    std::int64_t LANDeviceOnlineAfterSec = 0;
    std::int64_t LANDeviceOfflineNotifyDelaySec = 0;
    std::int64_t LANDeviceOnlineNotifyDelaySec = 0;
    std::int64_t AbnormalTrafficThresholdMbps = 0;
    bool BarkEnabled = false;
    std::string BarkServerURL;
    std::string BarkDeviceKey;
    std::string BarkGroup;
    bool PushPlusEnabled = false;
    std::string PushPlusToken;
    std::string PushPlusTopic;
    bool DNDEnabled = false;
    std::string DNDStart;
    std::string DNDEnd;
    bool ScheduledNotifyEnabled = false;
    std::string ScheduledNotifyTime;
    std::int64_t LANMaxCheckAttempts = 0;
    std::int64_t LANNotifyCooldownSec = 0;
    std::int64_t LANFlappingThreshold = 0;
    std::int64_t LANFlappingWindowSec = 0;
    std::int64_t LANDeviceAutoRemoveDays = 0;
    bool TrafficSamplingEnabled = false;
    std::int64_t TrafficSamplingIntervalSec = 0;
    // Absent (or null) leaves the service's map alone; {} clears it.
    std::optional<std::map<std::string, std::int64_t>> PerAppSamplingInterval;
    std::vector<std::string> PersistentTrafficBridges;
    std::int64_t ChartTimeLabelInterval = 0;
    std::vector<std::string> NotificationDeviceIDs;

    bool operator==(const MutableSettings&) const = default;
};

// All keys in field order; "per_app_sampling_interval",
// "persistent_traffic_bridges" and "notification_device_ids" are left out
// when empty.
base::Json ToJSON(const MutableSettings& s);

// Decodes v into an empty record: keys match without regard to case (of two
// that fold to one key the later wins), unknown keys are ignored, null
// leaves a field at its zero value, and a value of the wrong JSON type (a
// fraction for an integer included) fails.
base::Result<MutableSettings> MutableSettingsFromJSON(const base::Json& v);

// text trimmed, as "HH:MM" with hours 0..23 and minutes 0..59 (a sign in
// front of either number is read, so "+9:05" is "09:05"); anything else gives
// defaultTime.
std::string normalizeHHMM(std::string_view text, std::string_view defaultTime);

// Reads "settings.json" in dataDir. The flag is true only when the file was
// read and decoded; keys the file lacks are filled with the values older
// files imply.
std::pair<MutableSettings, bool> loadMutableSettings(const std::string& dataDir);

// Writes "settings.json" in dataDir, indented, readable by the owner only:
// it holds the Bark device key and the PushPlus token.
base::Status saveMutableSettings(const std::string& dataDir, const MutableSettings& s);

// The settings values the service holds under its lock, with their
// construction values.
struct ServiceSettings {
    std::int64_t chartTimeLabelInterval = 0;
    bool trafficSamplingEnabled = true;
    std::int64_t trafficSamplingInterval = 60;
    std::map<std::string, std::int64_t> perAppSamplingInterval;
    std::vector<std::string> persistentTrafficBridges;
    bool backgroundMonitorEnabled = false;
    std::int64_t backgroundMonitorInterval = 60;
    bool notificationsEnabled = false;
    bool clientNotificationEnabled = true;
    bool notifyAbnormalTraffic = true;
    bool notifyEgressChange = true;
    bool notifyConnectivityChange = true;
    bool notifyLANDeviceChange = true;
    std::int64_t lanDeviceOfflineAfter = 180;
    std::int64_t lanDeviceOnlineAfter = 0;
    std::int64_t lanDeviceOfflineNotifyDelay = 120;
    std::int64_t lanDeviceOnlineNotifyDelay = 120;
    std::int64_t abnormalTrafficThreshold = 100;
    bool barkEnabled = false;
    std::string barkServerURL = std::string(defaultBarkServerURL);
    std::string barkDeviceKey;
    std::string barkGroup = "Vantoro";
    bool pushPlusEnabled = false;
    std::string pushPlusToken;
    std::string pushPlusTopic;
    bool dndEnabled = false;
    std::string dndStart;  // empty until the first applied record
    std::string dndEnd;
    bool scheduledNotifyEnabled = false;
    std::string scheduledNotifyTime;
    std::int64_t lanMaxCheckAttempts = 3;
    std::int64_t lanNotifyCooldownSec = 600;
    std::int64_t lanFlappingThreshold = 5;
    std::chrono::seconds lanFlappingWindow{600};
    std::int64_t lanDeviceAutoRemoveDays = 0;
    std::vector<std::string> notificationDeviceIDs;
    std::string alertWebhookURL;
};

// The settings as the service holds them (the NIC sampler's switch and
// interval are its own and left out), and the other way round: values out of
// range keep the ones in force.
MutableSettings mutableSettingsOf(const Config& cfg, const ServiceSettings& st);
void applyMutableSettingsTo(Config& cfg, ServiceSettings& st, const MutableSettings& in);

}  // namespace probe
