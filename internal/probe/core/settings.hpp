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

// Where a setting lives while the service runs: in the record the service
// holds, in one of the four changeable fields of Config, or in the NIC
// sampler (which the service tells itself).
enum class SettingHome { Record, RefreshInterval, BroadbandDomesticOnly, DomesticSites, GlobalSites, NICSampler };

// What a value must be to be put in force; a value that fails keeps the one
// in force. Texts and times of day are never refused, only made fit.
struct SettingRule {
    enum Kind {
        Any,
        AtLeast,    // an integer of at least min
        Seconds,    // at least min, and a count of seconds a duration holds
        NonEmpty,   // a list with at least one item
        Trimmed,    // a text, white space trimmed off both ends
        TimeOfDay,  // normalizeHHMM with time as the default
        Present,    // the map given at all; null or absent keeps it
    } kind = Any;
    std::int64_t min = 0;
    std::string_view time;
};

namespace settingrules {
inline constexpr SettingRule any{};
inline constexpr SettingRule atLeast(std::int64_t n) {
    return {SettingRule::AtLeast, n, {}};
}
inline constexpr SettingRule seconds(std::int64_t n) {
    return {SettingRule::Seconds, n, {}};
}
inline constexpr SettingRule nonEmpty{SettingRule::NonEmpty, 0, {}};
inline constexpr SettingRule trimmed{SettingRule::Trimmed, 0, {}};
inline constexpr SettingRule timeOfDay(std::string_view fallback) {
    return {SettingRule::TimeOfDay, 0, fallback};
}
inline constexpr SettingRule present{SettingRule::Present, 0, {}};
// The value of a column that gives none: no fill for a file that lacks the
// key, or, fresh, the value Config starts with.
struct None {};
inline constexpr None none{};
}  // namespace settingrules

using SiteTargets = std::vector<SiteTarget>;
using Texts = std::vector<std::string>;
using SamplingIntervals = std::optional<std::map<std::string, std::int64_t>>;

// Every runtime setting, one row each, in the order of the record and of its
// JSON: member, key, type, home, the value in force with no "settings.json"
// (fresh), what a loaded file that lacks the key gives (lacking; it may name
// `file`, the record read so far), the rule a value applied must pass, and
// whether an empty value is left out of the JSON.
#define PROBE_SETTINGS(X)                                                                                              \
    X(RefreshIntervalSec, "refresh_interval_sec", std::int64_t, RefreshInterval, none, none, seconds(1), false)        \
    X(NICRealtimeEnabled, "nic_realtime_enabled", bool, NICSampler, true, false, any, false)                           \
    X(NICRealtimeIntervalSec, "nic_realtime_interval_sec", std::int64_t, NICSampler, 1, none, atLeast(1), false)       \
    X(BroadbandDomesticOnly, "broadband_domestic_only", bool, BroadbandDomesticOnly, none, true, any, false)           \
    X(DomesticSites, "domestic_sites", SiteTargets, DomesticSites, none, none, nonEmpty, false)                        \
    X(GlobalSites, "global_sites", SiteTargets, GlobalSites, none, none, nonEmpty, false)                              \
    X(AlertWebhookURL, "alert_webhook_url", std::string, Record, "", "", any, false)                                   \
    X(BackgroundMonitorEnabled, "background_monitor_enabled", bool, Record, false, false, any, false)                  \
    X(BackgroundMonitorIntervalSec, "background_monitor_interval_sec", std::int64_t, Record, 60, 60, atLeast(10),      \
      false)                                                                                                           \
    X(NotificationsEnabled, "notifications_enabled", bool, Record, false, file.BackgroundMonitorEnabled, any, false)   \
    X(ClientNotificationEnabled, "client_notification_enabled", bool, Record, true, true, any, false)                  \
    X(NotifyAbnormalTraffic, "notify_abnormal_traffic", bool, Record, true, true, any, false)                          \
    X(NotifyEgressChange, "notify_egress_change", bool, Record, true, true, any, false)                                \
    X(NotifyConnectivityChange, "notify_connectivity_change", bool, Record, true, true, any, false)                    \
    X(NotifyLANDeviceChange, "notify_lan_device_change", bool, Record, true, true, any, false)                         \
    X(LANDeviceOfflineAfterSec, "lan_device_offline_after_sec", std::int64_t, Record, 180, 180, atLeast(10), false)    \
    X(LANDeviceOnlineAfterSec, "lan_device_online_after_sec", std::int64_t, Record, 0, 0, atLeast(0), false)           \
    X(LANDeviceOfflineNotifyDelaySec, "lan_device_offline_notify_delay_sec", std::int64_t, Record, 120, 120,           \
      atLeast(0), false)                                                                                               \
    X(LANDeviceOnlineNotifyDelaySec, "lan_device_online_notify_delay_sec", std::int64_t, Record, 120, 120, atLeast(0), \
      false)                                                                                                           \
    X(AbnormalTrafficThresholdMbps, "abnormal_traffic_threshold_mbps", std::int64_t, Record, 100, 100, atLeast(1),     \
      false)                                                                                                           \
    X(BarkEnabled, "bark_enabled", bool, Record, false, false, any, false)                                             \
    X(BarkServerURL, "bark_server_url", std::string, Record, defaultBarkServerURL, defaultBarkServerURL, trimmed,      \
      false)                                                                                                           \
    X(BarkDeviceKey, "bark_device_key", std::string, Record, "", "", trimmed, false)                                   \
    X(BarkGroup, "bark_group", std::string, Record, "Vantoro", "Vantoro", trimmed, false)                              \
    X(PushPlusEnabled, "pushplus_enabled", bool, Record, false, false, any, false)                                     \
    X(PushPlusToken, "pushplus_token", std::string, Record, "", "", trimmed, false)                                    \
    X(PushPlusTopic, "pushplus_topic", std::string, Record, "", "", trimmed, false)                                    \
    X(DNDEnabled, "dnd_enabled", bool, Record, false, false, any, false)                                               \
    X(DNDStart, "dnd_start", std::string, Record, "", "22:00", timeOfDay("22:00"), false)                              \
    X(DNDEnd, "dnd_end", std::string, Record, "", "08:00", timeOfDay("08:00"), false)                                  \
    X(ScheduledNotifyEnabled, "scheduled_notify_enabled", bool, Record, false, false, any, false)                      \
    X(ScheduledNotifyTime, "scheduled_notify_time", std::string, Record, "", "09:00", timeOfDay("09:00"), false)       \
    X(LANMaxCheckAttempts, "lan_max_check_attempts", std::int64_t, Record, 3, 3, atLeast(1), false)                    \
    X(LANNotifyCooldownSec, "lan_notify_cooldown_sec", std::int64_t, Record, 600, 600, atLeast(60), false)             \
    X(LANFlappingThreshold, "lan_flapping_threshold", std::int64_t, Record, 5, 5, atLeast(3), false)                   \
    X(LANFlappingWindowSec, "lan_flapping_window_sec", std::int64_t, Record, 600, 600, seconds(60), false)             \
    X(LANDeviceAutoRemoveDays, "lan_device_auto_remove_days", std::int64_t, Record, 0, 30, any, false)                 \
    X(TrafficSamplingEnabled, "traffic_sampling_enabled", bool, Record, true, false, any, false)                       \
    X(TrafficSamplingIntervalSec, "traffic_sampling_interval_sec", std::int64_t, Record, 60, none, atLeast(5), false)  \
    X(PerAppSamplingInterval, "per_app_sampling_interval", SamplingIntervals, Record, SamplingIntervals::value_type{}, \
      none, present, true)                                                                                             \
    X(PersistentTrafficBridges, "persistent_traffic_bridges", Texts, Record, Texts{}, Texts{}, any, true)              \
    X(ChartTimeLabelInterval, "chart_time_label_interval", std::int64_t, Record, 0, 0, any, false)                     \
    X(NotificationDeviceIDs, "notification_device_ids", Texts, Record, Texts{}, Texts{}, any, true)

// The one settings record: the body and answer of the settings route, the
// content of "settings.json" and, held by the service, the settings in force
// (but for those whose home is elsewhere). A record of zero values is what a
// body without any known key decodes to; the rules decide which zeros count.
struct MutableSettings {
#define PROBE_SETTING_MEMBER(member, key, type, ...) type member{};
    PROBE_SETTINGS(PROBE_SETTING_MEMBER)
#undef PROBE_SETTING_MEMBER

    bool operator==(const MutableSettings&) const = default;
};

// One row of the table as data, its values in their JSON form: for the
// tests that hold the table, and the page's copy of the rules, against the
// code.
struct SettingRow {
    std::string_view key;
    SettingHome home;
    SettingRule rule;
    std::optional<base::Json> fresh;    // none: Config's or the sampler's own
    std::optional<base::Json> lacking;  // none: no fill
    bool omittedWhenEmpty;
};
const std::vector<SettingRow>& settingRows();

// The settings in force with no "settings.json", but for those whose home is
// Config or the NIC sampler (left at zero here).
MutableSettings freshSettings();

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

// The settings as the service holds them, each from its home (the NIC
// sampler's are left at zero: the service asks the sampler), and the other
// way round: each value applied by its rule into its home (the NIC
// sampler's are left to the service), then the client rule.
MutableSettings mutableSettingsOf(const Config& cfg, const MutableSettings& held);
void applyMutableSettingsTo(Config& cfg, MutableSettings& held, const MutableSettings& in);

// s's count if it passes its setting's rule as it stands, else the fresh
// one: for components handed a record of any origin.
std::int64_t settingInForce(const MutableSettings& s, std::int64_t MutableSettings::*member);

}  // namespace probe
